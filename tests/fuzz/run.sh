#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   tests/fuzz/run.sh [--seconds N] [BUILD_DIR]
#
# BUILD_DIR defaults to build-fuzz at the top of the repository. Each target
# starts from a copy of its seed corpus in a scratch directory (the repository
# is left as it is) and runs for N seconds (default 60); the targets run side
# by side. Prints each target's executions, from libFuzzer's closing
# "Done N runs" line, and exits non-zero when any target found a crash; the
# crashing input is then kept in the scratch directory that is printed.
set -euo pipefail

usage() {
  echo "usage: $0 [--seconds N] [BUILD_DIR]" >&2
  exit 2
}

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
seconds=60
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#--seconds=}"; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$build" ] || usage; build="$1"; shift ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "$0: --seconds needs a whole number" >&2; exit 2 ;; esac
[ "$seconds" -gt 0 ] || { echo "$0: --seconds must be at least 1" >&2; exit 2; }
build="${build:-$repo/build-fuzz}"

targets=(fuzz_utf8 fuzz_utf16 fuzz_utf32 fuzz_lines fuzz_render)

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
cmake -S "$repo" -B "$build" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORV_FUZZ=ON -DMORV_TESTS=OFF -DMORV_SANITIZE=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/morv-fuzz.XXXXXX")"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
  cp "$here/corpus/$t/"* "$scratch/$t/corpus/" 2>/dev/null || true
  extra=()
  # Long enough for streams that take more than one full read.
  [ "$t" = fuzz_lines ] && extra=(-max_len=20000)
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t/artifacts/" "${extra[@]}" "$scratch/$t/corpus" \
    >"$scratch/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  runs="$(sed -n 's/^Done \([0-9][0-9]*\) runs in .*/\1/p' "$scratch/$t/log" | tail -n 1)"
  found="$(find "$scratch/$t/artifacts" -type f | head -n 1)"
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    printf '%-12s CRASH (exit %s)%s\n' "$t" "$status" "${runs:+ after $runs runs}"
    [ -n "$found" ] && printf '%-12s input kept: %s\n' "" "$found" &&
      printf '%-12s input hex: %s\n' "" "$(od -An -tx1 -v "$found" | tr -s ' \n' ' ' | head -c 600)"
    # The check's own message, or the sanitizer's verdict.
    awk '/^\*\*\* fuzz check failed/ { on = 1 } /^==[0-9]+==/ { on = 0 }
         on || /runtime error:|^SUMMARY:/ { print }' "$scratch/$t/log" | head -n 20 |
      sed 's/^/             | /'
    printf '%-12s log: %s\n' "" "$scratch/$t/log"
  else
    printf '%-12s %s runs in %s s\n' "$t" "${runs:-?}" "$seconds"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a crash; scratch directory kept: $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
