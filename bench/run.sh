#!/usr/bin/env bash
# Benchmark of morvmd5 against its peers: a plain C loop doing the same system
# calls, md5sum, openssl.
#
# Usage: bash bench/run.sh [--quick] [BINARY]
#   BINARY    morvmd5 to measure; default build/morvmd5, built in Release
#             when it is missing
#   --quick   3 rounds instead of 7, and no 1 GiB file (figures 3 and 4)
#   BENCH_ROUNDS=N in the environment sets the rounds.
#
# Every figure comes from one pair: two commands on the same data, run in
# alternation (A B, then B A, ...) over the rounds, each timed (or its peak RSS
# taken) once per round, a timed run right after an untimed run of itself; the
# medians and their ratio are printed. The script only reports: a missed target does not
# change the exit status, which is non-zero only when a tool is missing or a
# command fails.
set -euo pipefail
export LC_ALL=C.UTF-8  # users run the tool in a UTF-8 locale

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "$@" >&2; }
die() { say "run.sh: $*"; exit 2; }

quick=0
binary=
for arg; do
  case $arg in
    --quick) quick=1 ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) die "unknown option $arg (see --help)" ;;
    *) binary=$arg ;;
  esac
done
rounds=${BENCH_ROUNDS:-$((quick ? 3 : 7))}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"

n_small=20000      # figures 1, 2
big_mib=1024       # figures 3, 4
n_repeats=200000   # figure 5
n_missing=1000000  # figure 6

for t in perl md5sum xargs openssl cc awk sort; do
  command -v "$t" >/dev/null || die "needs '$t'"
done
/usr/bin/time -f %M -o /dev/null true 2>/dev/null || die "needs GNU time as /usr/bin/time (package time)"

if [[ -z $binary ]]; then
  binary=$repo/build/morvmd5
  if [[ ! -x $binary ]]; then
    say "building $binary (Release) ..."
    cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release -DMORV_TESTS=OFF >/dev/null
    cmake --build "$repo/build" -j"$(nproc)" >/dev/null
  fi
fi
[[ -x $binary ]] || die "no executable morvmd5 at '$binary'"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

# ------------------------------------------------------------------- data
# Every command runs inside the data directory, on short relative paths.

data=$(mktemp -d "${TMPDIR:-/tmp}/morvmd5-bench.XXXXXX")
trap 'rm -rf -- "$data"' EXIT
trap 'exit 130' INT TERM
cd "$data"
ln -s "$binary" morvmd5
cc -O2 -Wall -Wextra -o plain_loop "$repo/bench/plain_loop.c" -lcrypto

say "making data in $data ..."
mkdir small
perl -e '
  my $n = shift;
  open(my $rnd, "<:raw", "/dev/urandom") or die "urandom: $!";
  open(my $list, ">", "small.list") or die "small.list: $!";
  for my $i (0 .. $n - 1) {
    my $size = 100 + int(rand(3997));  # 100 to 4096 bytes
    read($rnd, my $bytes, $size) == $size or die "urandom: short read";
    open(my $f, ">:raw", "small/$i") or die "small/$i: $!";
    print $f $bytes;
    close($f) or die "small/$i: $!";
    print $list "small/$i\n";
  }
  close($list) or die "small.list: $!";
' "$n_small"
cat small.list small.list > small-twice.list
head -n 1 small.list > one.list
awk -v n="$n_repeats" '{ for (i = 0; i < n; i++) print; exit }' small.list > repeats.list
# 36 bytes before each LF: 18 of prefix, 18 digits.
awk -v n="$n_missing" 'BEGIN { for (i = 1; i <= n; i++) printf "no-such-dir/entry-%018d\n", i }' \
  > missing.list
: > empty.list
if ((!quick)); then
  head -c "$((big_mib * 1024 * 1024))" /dev/urandom > big
  echo big > big.list
fi
# The peer must do the same work: the same lines out on a list with repeats.
cmp -s <(./morvmd5 < small-twice.list) <(./plain_loop < small-twice.list) \
  || die "morvmd5 and plain_loop disagree on small-twice.list"
# Page cache warm for every timed run.
xargs -d '\n' cat < small.list > /dev/null
if ((!quick)); then cat big > /dev/null; fi

# ------------------------------------------------------------ measurement

# time_once CMD: seconds of one run of CMD, after an untimed run of itself.
if command -v hyperfine >/dev/null; then
  timer=$(hyperfine --version)
  time_once() {
    hyperfine --runs 1 --warmup 1 --style none --export-json hf.json -- "$1" > hf.log 2>&1 \
      || { cat hf.log >&2; die "command failed: $1"; }
    awk -F': *' '/"mean":/ { sub(/,$/, "", $2); print $2 + 0; exit }' hf.json
  }
else
  timer="bash's clock (install hyperfine to time with it)"
  now_us() {
    if [[ -n ${EPOCHREALTIME:-} ]]; then
      local t=${EPOCHREALTIME/[.,]/}
      echo "$((10#$t))"
    else
      echo "$(($(date +%s%N) / 1000))"
    fi
  }
  time_once() {
    local t0 t1
    eval "$1" || die "command failed: $1"
    t0=$(now_us)
    eval "$1" || die "command failed: $1"
    t1=$(now_us)
    awk -v d="$((t1 - t0))" 'BEGIN { printf "%.6f\n", d / 1e6 }'
  }
fi

# rss_once CMD: peak RSS in KiB of one run of CMD (GNU time's %M).
rss_once() {
  eval "/usr/bin/time -f %M -o rss.out $1" || die "command failed: $1"
  tail -n 1 rss.out
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.6g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

commands=()

# pair METRIC A B: runs A and B alternately over the rounds with METRIC
# (time_once or rss_once) and sets $a and $b to their medians and $ratio to
# a / b.
pair() {
  local metric=$1 cmd_a=$2 cmd_b=$3 r
  local -a as=() bs=()
  commands+=("$cmd_a" "$cmd_b")
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      as+=("$($metric "$cmd_a")"); bs+=("$($metric "$cmd_b")")
    else
      bs+=("$($metric "$cmd_b")"); as+=("$($metric "$cmd_a")")
    fi
  done
  a=$(median "${as[@]}")
  b=$(median "${bs[@]}")
  ratio=$(calc %.3f "$a / $b")
}

# row FIGURE TEXT RESULT [TARGET MET]
row() {
  local line
  line=$(printf '%-2s %-44s %-34s %s' "$1" "$2" "$3" "${4:+$4 ${5:-}}")
  echo "${line%"${line##*[! ]}"}"
}
met() { awk "BEGIN { print (($1) ? \"(met)\" : \"(missed)\") }"; }
secs() { calc '%.3f s / %.3f s = %.3f' "$a, $b, $ratio"; }

# ----------------------------------------------------------------- report

echo "morvmd5 benchmark$( ((quick)) && echo ' (--quick: no 1 GiB file)')"
echo "machine: $(nproc) cores, $(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) at start"
echo "binary:  $binary"
echo "timer:   $timer; peak RSS: GNU time"
echo "method:  $rounds rounds of each pair A B / B A alternating, each run after an untimed"
echo "         run of itself, medians, page cache warm, LC_ALL=$LC_ALL, output to /dev/null"
echo

once="./morvmd5 < small.list > /dev/null"
twice="./morvmd5 < small-twice.list > /dev/null"

say "figure 1: $n_small small files ..."
pair time_once "$once" "./plain_loop < small.list > /dev/null"
row 1 "$n_small small files, morvmd5 / plain C loop" "$(secs)" "<= 1.05" "$(met "$ratio <= 1.05")"
pair time_once "$once" "xargs -d '\\n' md5sum < small.list > /dev/null"
row "" "$n_small small files, morvmd5 / md5sum" "$(secs)" "<= 0.70" "$(met "$ratio <= 0.70")"

# The doubled list does the first pass exactly as the single one, then a
# second pass that drops every line: the difference of the medians is that
# pass alone (one look, open, read and digest of an unchanged file and one
# table lookup per line, no output).
say "figure 2: the same list twice ..."
pair time_once "$twice" "$once"
row 2 "same list twice, second pass" "$(calc '%.2f us per dropped line' "($a - $b) * 1e6 / $n_small")"

if ((!quick)); then
  say "figure 3: one $big_mib MiB file ..."
  mine="./morvmd5 < big.list > /dev/null"
  pair time_once "$mine" "md5sum big > /dev/null"
  t_mine=$a
  row 3 "$big_mib MiB file, morvmd5 / md5sum" "$(secs)" "<= 0.95" "$(met "$ratio <= 0.95")"
  pair time_once "$mine" "openssl md5 big > /dev/null"
  row "" "$big_mib MiB file, morvmd5 / openssl md5" "$(secs)"
  say "figure 3: openssl speed -bytes 65536 md5 ..."
  commands+=("openssl speed -bytes 65536 md5")
  # openssl prints "md5   650248.19k": thousands of bytes per second.
  speed=$(openssl speed -bytes 65536 md5 2>/dev/null | awk '$1 == "md5" { v = $NF; sub(/k$/, "", v); print v }')
  [[ -n $speed ]] || die "no md5 figure from openssl speed"
  mine_kBps=$(calc %.0f "$big_mib * 1048576 / $t_mine / 1000")
  ratio=$(calc %.3f "$mine_kBps / $speed")
  row "" "morvmd5 kB/s / openssl speed md5 kB/s" "$mine_kBps / $(calc %.0f "$speed") = $ratio" \
    ">= 0.92" "$(met "$ratio >= 0.92")"

  say "figure 4: peak RSS on the $big_mib MiB file ..."
  pair rss_once "$mine" "md5sum big > /dev/null"
  row 4 "peak RSS, $big_mib MiB file, morvmd5 / md5sum" \
    "$(calc '%.2f MiB / %.2f MiB' "$a / 1024, $b / 1024")" "<= 8 MiB" "$(met "$a <= 8 * 1024")"
fi

say "figure 5: peak RSS over $n_repeats repeats of one path ..."
pair rss_once "./morvmd5 < repeats.list > /dev/null" "./morvmd5 < one.list > /dev/null"
diff=$(calc %.2f "($a - $b) / 1024")
row 5 "peak RSS, $n_repeats repeats minus 1 line" \
  "$(calc '%.2f - %.2f = %+.2f MiB' "$a / 1024, $b / 1024, $diff")" \
  "within 1 MiB" "$(met "$diff <= 1 && $diff >= -1")"

say "figure 6: peak RSS over $n_missing distinct missing paths ..."
pair rss_once "./morvmd5 < missing.list > /dev/null 2> /dev/null" "./morvmd5 < empty.list > /dev/null"
per=$(calc %.1f "($a - $b) * 1024 / $n_missing")
row 6 "table cost, $n_missing distinct 36-byte lines" "$per bytes per entry" "<= 80" "$(met "$per <= 80")"

echo
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) at end"
echo "commands (in the data directory):"
printf '  %s\n' "${commands[@]}" | awk '!seen[$0]++'
