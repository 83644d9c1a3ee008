#!/usr/bin/env bash
# Installs what is missing, builds morvmd5 (build/), and runs it on an example:
# a list of paths given twice, with one file changed in between.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
printf 'one\n' >"$demo/a.txt"
printf 'two\n' >"$demo/b.txt"
{
  printf '%s\n' "$demo/a.txt" "$demo/b.txt" "$demo/missing.txt"
  sleep 0.2
  printf 'changed\n' >"$demo/b.txt"
  printf '%s\n' "$demo/a.txt" "$demo/b.txt"
} | LC_ALL=C.UTF-8 ./build/morvmd5
echo "(first pass: every path; second pass: only the changed b.txt)" >&2
