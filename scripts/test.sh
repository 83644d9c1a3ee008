#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs the whole
# test suite. SANITIZE=1 builds with AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

if [[ "${SANITIZE:-0}" == 1 ]]; then
  dir=${BUILD_DIR:-build-asan}
  flags=(-DCMAKE_BUILD_TYPE=Debug -DMORV_SANITIZE=ON)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  dir=${BUILD_DIR:-build}
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S . -B "$dir" -DMORV_WERROR=ON -DMORV_TESTS=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" </dev/null
