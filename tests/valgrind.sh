#!/usr/bin/env bash
# Builds without sanitizers and runs the whole test suite once under valgrind memcheck:
#  - unit_tests runs inside valgrind;
#  - e2e_tests runs as usual, but every start of the program goes through a wrapper that runs it
#    inside valgrind, so each end-to-end case checks the real binary for memory errors and leaks.
# Any valgrind error (an invalid access, a use of an undefined value, a definite leak) fails the
# run: the program's status becomes 99, which fails its test case, and the error is written to a
# log of its own, which this script shows and counts. Exits non-zero on any test failure or error.
#
# The program's name in its reports comes from argv[0], which valgrind cannot pass on: the program
# always sees the path valgrind was given. MORV_UNDER_VALGRIND=1 tells the end-to-end cases so;
# those that depend on argv[0], on timing, on resource limits or on valgrind's own memory skip.
#
#   BUILD_DIR   build directory (default build-valgrind)
#   JOBS        shards run at once (default: the number of cores)
#   GTEST_FILTER  as usual, applied to both test programs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

bash scripts/deps.sh test
command -v valgrind >/dev/null || bash scripts/deps.sh ci
valgrind=$(command -v valgrind)

dir=${BUILD_DIR:-build-valgrind}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORV_SANITIZE=OFF -DMORV_WERROR=ON \
  -DMORV_TESTS=ON >/dev/null
cmake --build "$dir" -j"$jobs" --target morvmd5 unit_tests e2e_tests
dir=$(cd "$dir" && pwd)

logs=$dir/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs/program" "$logs/shards"

common=(--tool=memcheck -q --error-exitcode=99 --child-silent-after-fork=yes --leak-check=full
  --errors-for-leak-kinds=definite --show-leak-kinds=definite)

# The wrapper keeps the name morvmd5, so the reports of cases that run the program by its path
# still start with "morvmd5: ". Valgrind's own messages go to a log per process, never to the
# program's standard error, which the cases compare byte by byte. The wrapper opens the log on
# descriptor 200, since valgrind's --log-file takes the lowest free descriptor, which is 0, 1 or 2
# in the cases that start the program with one of them closed. Descriptor 200 stays open in the
# program, as valgrind's own descriptors do. The log folder is writable by all, for the cases that
# run the program as nobody.
wrapper=$dir/valgrind-bin/morvmd5
mkdir -p "$(dirname "$wrapper")"
chmod 1777 "$logs/program"
cat >"$wrapper" <<EOF
#!/bin/bash
exec 200>>"$logs/program/\$\$.log"
exec "$valgrind" ${common[*]} --log-fd=200 "$dir/morvmd5" "\$@"
EOF
chmod +x "$wrapper"

# Runs one test program in $jobs shards at once; the command comes after the shard's name.
failed=0
run_shards() {
  local name=$1
  shift
  local pids=() i
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$@" >"$logs/shards/$name.$i.log" 2>&1 </dev/null &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "--- $name, shard $i failed:" >&2
      grep -E '^\[  FAILED  \]|^==[0-9]+==' "$logs/shards/$name.$i.log" >&2 || tail -n 40 "$logs/shards/$name.$i.log" >&2
      failed=1
    fi
  done
}

echo "unit tests under valgrind ($jobs shards)"
run_shards unit "$valgrind" "${common[@]}" "$dir/tests/unit_tests"
echo "end-to-end tests with the program under valgrind ($jobs shards)"
export MORVMD5=$wrapper MORV_UNDER_VALGRIND=1
run_shards e2e "$dir/tests/e2e_tests"

errors=0
for log in "$logs"/program/*.log; do
  [[ -s "$log" ]] || continue
  echo "--- valgrind, $(basename "$log" .log):" >&2
  cat "$log" >&2
  errors=$((errors + 1))
done

count() { cat "$logs"/shards/*.log | grep -c "$1" || true; }
echo "$errors runs of the program had valgrind errors; $((SECONDS - start)) s in all"
echo "valgrind: $(count '^\[       OK \]') passed, $(count '^\[  FAILED  \] .*(') failed, $(count '^\[  SKIPPED \] .*(') skipped"
[[ $failed -eq 0 && $errors -eq 0 ]]
