#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
#   deps.sh build   compiler, CMake, libcrypto headers
#   deps.sh test    build + GoogleTest and the tools the end-to-end tests use
#   deps.sh ci      test + clang/libFuzzer, valgrind, man page checker
set -euo pipefail

build=(cmake make g++ libssl-dev)
test=("${build[@]}" libgtest-dev strace locales util-linux groff-base)
ci=("${test[@]}" clang libclang-rt-14-dev valgrind man-db)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  ci) wanted=("${ci[@]}") ;;
  *) echo "usage: $0 build|test|ci" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
