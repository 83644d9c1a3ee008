#!/usr/bin/env bash
# Benchmark of morvmd5 against md5sum, openssl and itself.
#
# Usage: bench/run.sh [--quick] [--runs N] [BINARY]
#
# Makes its own data in a temporary directory (removed at exit), runs the
# measured commands in alternation (A B A B ...) and prints the medians in
# one table.  It only reports: no figure makes it fail.  The exit status is
# non-zero only when a needed tool is missing or a measured command fails.
set -euo pipefail
# Everything runs in a UTF-8 locale, as users run the tool (in the C locale
# its lines go through the platform converter, a few per cent slower).
export LC_ALL=C.UTF-8

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ---------------------------------------------------------------- options

quick=0
runs=5
binary=$repo_root/build/morvmd5

usage() {
    cat <<EOF
usage: bench/run.sh [--quick] [--runs N] [BINARY]
  --quick   smaller data for a smoke run
  --runs N  timed runs of each command (default 5)
  BINARY    morvmd5 to measure (default: build/morvmd5 in the repo)
EOF
}

die() { echo "run.sh: $*" >&2; exit 2; }

parse_args() {
    while (($#)); do
        case $1 in
            --quick) quick=1 ;;
            --runs)
                [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive number"
                runs=$2; shift ;;
            --runs=*)
                runs=${1#--runs=}
                [[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive number" ;;
            -h|--help) usage; exit 0 ;;
            -*) usage >&2; exit 2 ;;
            *) binary=$1 ;;
        esac
        shift
    done
}

set_sizes() {
    if ((quick)); then
        n_small=2000            # figure 1, 2: files in the list
        big_mib=64              # figure 3, 4: size of the one big file
        n_repeats=100000        # figure 5: repeats of one path
        n_missing=100000        # figure 6: distinct missing paths
    else
        n_small=20000
        big_mib=1024
        n_repeats=200000
        n_missing=1000000
    fi
}

# ------------------------------------------------------------------ tools

have_hyperfine=0

check_tools() {
    local t
    for t in perl md5sum xargs openssl awk sort head seq mktemp; do
        command -v "$t" >/dev/null || die "needs '$t', which is not installed"
    done
    # Peak RSS comes from GNU time's %M (KiB); other 'time's lack it.
    /usr/bin/time -f %M -o /dev/null true 2>/dev/null \
        || die "needs GNU time as /usr/bin/time (apt-get install time)"
    [[ -x $binary ]] || die "no executable morvmd5 at '$binary'"
    if command -v hyperfine >/dev/null; then
        have_hyperfine=1
    fi
}

cpu_model() {
    local m
    m=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
    [[ -n $m ]] || m=$(uname -m)
    echo "$m"
}

# ------------------------------------------------------------------- data

data=""
cleanup() { [[ -n $data ]] && rm -rf -- "$data"; }

# Every measured command runs inside $data with relative paths, so the
# commands print short and the lists name short paths.
make_data() {
    data=$(mktemp -d "${TMPDIR:-/tmp}/morvmd5-bench.XXXXXX")
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    cd "$data"
    ln -s "$binary" morvmd5

    say "making data in $data ..."
    make_small_files "$n_small"
    cat small.list small.list > small-twice.list
    head -c "$((big_mib * 1024 * 1024))" /dev/urandom > big
    echo big > big.list
    head -n 1 small.list > one.list
    awk -v n="$n_repeats" '{ for (i = 0; i < n; i++) print; exit }' small.list > repeats.list
    # 36 bytes each before the LF: 18 of prefix, 18 digits.
    awk -v n="$n_missing" 'BEGIN { for (i = 1; i <= n; i++) printf "no-such-dir/entry-%018d\n", i }' \
        > missing.list
    : > empty.list
}

# N files small/0 ... small/N-1 of 100 to 4096 random bytes, listed in small.list.
make_small_files() {
    mkdir small
    perl -e '
        my $n = shift;
        open(my $rnd, "<:raw", "/dev/urandom") or die "urandom: $!";
        open(my $list, ">", "small.list") or die "small.list: $!";
        for my $i (0 .. $n - 1) {
            my $size = 100 + int(rand(3997));
            read($rnd, my $bytes, $size) == $size or die "urandom: short read";
            open(my $f, ">:raw", "small/$i") or die "small/$i: $!";
            print $f $bytes;
            close($f) or die "small/$i: $!";
            print $list "small/$i\n";
        }
        close($list) or die "small.list: $!";
    ' "$1"
}

# Untimed read of everything the commands will read, so that every timed
# run finds the files in the page cache.
warm_cache() {
    xargs -d '\n' cat < small.list > /dev/null
    cat big > /dev/null
}

# ----------------------------------------------------------------- timing

say() { echo "$@" >&2; }

now_us() {
    if [[ -n ${EPOCHREALTIME:-} ]]; then
        local t=${EPOCHREALTIME/[.,]/}
        echo "$((10#$t))"
    else
        echo "$(($(date +%s%N) / 1000))"
    fi
}

# Median of the numbers given as arguments.
median() {
    printf '%s\n' "$@" | sort -g | awk '
        { v[NR] = $1 }
        END { printf "%.9g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One round: each command of the group once, in order, each timed right
# after an untimed run of itself (so that no command is measured on caches
# that the one before it left); prints one time in seconds per command, one
# per line.
time_round() {
    if ((have_hyperfine)); then
        time_round_hyperfine "$@"
    else
        time_round_clock "$@"
    fi
}

time_round_hyperfine() {
    local json=$data/hyperfine.json
    hyperfine --runs 1 --warmup 1 --style none --export-json "$json" -- "$@" \
        > "$data/hyperfine.log" 2>&1 \
        || { cat "$data/hyperfine.log" >&2; die "a measured command failed"; }
    # Only the results carry "mean"; they come in the order of the commands.
    grep -o '"mean": *[-0-9.eE+]*' "$json" | awk -F': *' '{ print $2 + 0 }'
}

time_round_clock() {
    local cmd t0 t1
    for cmd in "$@"; do
        eval "$cmd" || die "command failed: $cmd"
        t0=$(now_us)
        eval "$cmd" || die "command failed: $cmd"
        t1=$(now_us)
        awk -v d="$((t1 - t0))" 'BEGIN { printf "%.6f\n", d / 1e6 }'
    done
}

# Times the commands given, alternating over $runs rounds, and sets
# medians[i] (seconds) for the i-th command.
medians=()
time_group() {
    local -a samples=()
    local r i t
    for ((r = 0; r < runs; r++)); do
        i=0
        while read -r t; do
            samples[i]+=" $t"
            i=$((i + 1))
        done < <(time_round "$@")
        ((i == $#)) || die "timing gave $i results for $# commands"
    done
    medians=()
    for ((i = 0; i < $#; i++)); do
        # shellcheck disable=SC2086  # word splitting of the sample list is wanted
        medians[i]=$(median ${samples[i]})
    done
}

# Peak RSS in KiB of one run of a command.
rss_once() {
    local out=$data/rss.out
    eval "/usr/bin/time -f %M -o \"\$out\" $1" || die "command failed: $1"
    tail -n 1 "$out"
}

# Like time_group, for peak RSS (KiB): sets medians[i].
rss_group() {
    local -a samples=()
    local r i cmd kib
    for ((r = 0; r < runs; r++)); do
        i=0
        for cmd in "$@"; do
            kib=$(rss_once "$cmd") || exit 2
            samples[i]+=" $kib"
            i=$((i + 1))
        done
    done
    medians=()
    for ((i = 0; i < $#; i++)); do
        # shellcheck disable=SC2086
        medians[i]=$(median ${samples[i]})
    done
}

# ---------------------------------------------------------------- figures

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# Table rows, printed at the end: figure, result, target, met.
rows=()
row() {
    local line
    line=$(printf '%-3s %-46s %-26s %-14s %s' "$1" "$2" "$3" "$4" "${5:-}")
    rows+=("${line%"${line##*[! ]}"}")
}

# met EXPR: "yes" or "no" for an awk condition (a report only).
met() { awk "BEGIN { print (($1) ? \"yes\" : \"no\") }"; }

commands=()
measured() { commands+=("$1"); }

figures_small() {
    local once="./morvmd5 < small.list > /dev/null"
    local peer="xargs -d '\\n' md5sum < small.list > /dev/null"
    local twice="./morvmd5 < small-twice.list > /dev/null"
    measured "$once"; measured "$peer"; measured "$twice"
    say "figures 1, 2: $n_small small files ..."
    time_group "$once" "$peer" "$twice"
    local t_once=${medians[0]} t_peer=${medians[1]} t_twice=${medians[2]}

    local ratio
    ratio=$(calc %.3f "$t_once / $t_peer")
    row 1 "$n_small small files, all new: morvmd5/md5sum" \
        "$(calc '%.3f s / %.3f s' "$t_once, $t_peer")" "" ""
    row "" "  ratio" "$ratio" "<= 0.70" "$(met "$ratio <= 0.70")"

    # The twice-list run does the first pass exactly as the once-list run,
    # plus a second pass in which every line is dropped.  The difference of
    # the two medians is thus the second pass alone (start-up cancels out):
    # per line it is one read and digest of an unchanged file, one table
    # look-up and no output.
    row 2 "same list twice: second pass (all dropped)" \
        "$(calc '%.2f us/line' "($t_twice - $t_once) * 1e6 / $n_small")" "(report)" ""
}

openssl_md5_kBps() {
    # openssl prints "md5   650248.19k": 1000s of bytes per second.
    openssl speed -bytes 65536 md5 2>/dev/null \
        | awk '$1 == "md5" { v = $NF; sub(/k$/, "", v); print v }'
}

figures_big() {
    local mine="./morvmd5 < big.list > /dev/null"
    local peer="md5sum big > /dev/null"
    local ref="openssl md5 big > /dev/null"
    local speed_cmd="openssl speed -bytes 65536 md5"
    measured "$mine"; measured "$peer"; measured "$ref"; measured "$speed_cmd"
    say "figure 3: one $big_mib MiB file ..."
    time_group "$mine" "$peer" "$ref"
    local t_mine=${medians[0]} t_peer=${medians[1]} t_ref=${medians[2]}

    say "figure 3: $speed_cmd ..."
    local speed
    speed=$(openssl_md5_kBps)
    [[ -n $speed ]] || die "could not read the md5 figure of '$speed_cmd'"

    local bytes=$((big_mib * 1024 * 1024)) ratio mine_kBps
    ratio=$(calc %.3f "$t_mine / $t_peer")
    mine_kBps=$(calc %.0f "$bytes / $t_mine / 1000")
    row 3 "$big_mib MiB file: morvmd5/md5sum" \
        "$(calc '%.3f s / %.3f s' "$t_mine, $t_peer")" "" ""
    row "" "  ratio" "$ratio" "<= 0.95" "$(met "$ratio <= 0.95")"
    ratio=$(calc %.3f "$mine_kBps / $speed")
    row "" "  morvmd5 kB/s / openssl speed md5 kB/s" \
        "$(calc '%.0f / %.0f = %.3f' "$mine_kBps, $speed, $ratio")" ">= 0.92" "$(met "$ratio >= 0.92")"
    row "" "  openssl md5 on the file (reference)" "$(calc '%.3f s' "$t_ref")" "" ""
}

figure_rss_big() {
    local cmd="./morvmd5 < big.list > /dev/null"
    say "figure 4: peak RSS on the $big_mib MiB file ..."
    rss_group "$cmd"
    local mib
    mib=$(calc %.2f "${medians[0]} / 1024")
    row 4 "peak RSS, $big_mib MiB file" "$mib MiB" "<= 8 MiB" "$(met "$mib <= 8")"
}

figure_rss_repeats() {
    local one="./morvmd5 < one.list > /dev/null"
    local many="./morvmd5 < repeats.list > /dev/null"
    measured "$one"; measured "$many"
    say "figure 5: peak RSS, $n_repeats repeats of one path ..."
    rss_group "$one" "$many"
    local diff
    diff=$(calc %.2f "(${medians[1]} - ${medians[0]}) / 1024")
    row 5 "peak RSS, $n_repeats repeats minus 1 line" \
        "$(calc '%.2f - %.2f = %+.2f MiB' "${medians[1]} / 1024, ${medians[0]} / 1024, $diff")" \
        "within 1 MiB" "$(met "$diff <= 1 && $diff >= -1")"
}

figure_table_cost() {
    local empty="./morvmd5 < empty.list > /dev/null"
    local many="./morvmd5 < missing.list > /dev/null 2> /dev/null"
    measured "$empty"; measured "$many"
    say "figure 6: peak RSS, $n_missing distinct missing paths ..."
    rss_group "$empty" "$many"
    local per
    per=$(calc %.1f "(${medians[1]} - ${medians[0]}) * 1024 / $n_missing")
    row 6 "table cost, $n_missing distinct 36-byte lines" "$per B/entry" "<= 80" "$(met "$per <= 80")"
}

# ----------------------------------------------------------------- report

print_header() {
    local timer="bash clock (apt-get install hyperfine to time with hyperfine)"
    if ((have_hyperfine)); then
        timer=$(hyperfine --version)
    fi
    echo "morvmd5 benchmark$( ((quick)) && echo ' (--quick)')"
    echo "machine: $(nproc) cores, $(cpu_model)"
    echo "binary:  ./morvmd5 -> $binary"
    echo "timing:  $timer; peak RSS: GNU time"
    echo "method:  $runs alternating runs of each command (each after an untimed run of itself), medians, page cache warm, LC_ALL=$LC_ALL"
}

print_table() {
    echo
    printf '%-3s %-46s %-26s %-14s %s\n' "#" "figure" "result" "target" "met"
    printf '%s\n' "${rows[@]}"
    echo
    echo "commands measured (in the data directory; peak RSS of figures 4-6 as"
    echo "/usr/bin/time -f %M COMMAND, figure 4 on the same command as figure 3):"
    printf '  %s\n' "${commands[@]}"
}

main() {
    parse_args "$@"
    set_sizes
    check_tools
    binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
    print_header
    make_data
    warm_cache
    figures_small
    figures_big
    figure_rss_big
    figure_rss_repeats
    figure_table_cost
    print_table
}

main "$@"
