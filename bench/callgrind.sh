#!/usr/bin/env bash
# Instructions per operation, free of machine noise: each operation runs N
# times inside count_loop under callgrind, which collects count_loop only;
# the loop's own cost (the "empty" operation) is taken off.
#   bench/callgrind.sh [BUILD_DIR]     (default build-bench; N=2000 by default)
set -euo pipefail
build=${1:-build-bench}
n=${N:-2000}
driver=$build/bench/veldrano_count_driver
[ -x "$driver" ] || { echo "no $driver: build the target veldrano_count_driver" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# total OP COUNT: instructions of count_loop running OP COUNT times.
total() {
    valgrind --tool=callgrind --toggle-collect=count_loop --callgrind-out-file="$work/$1.out" \
        "$driver" "$1" "$2" >/dev/null 2>"$work/$1.log" || { cat "$work/$1.log" >&2; exit 1; }
    awk '/^summary:/ { print $2 }' "$work/$1.out"
}

empty=$(total empty "$n")
# per_op OP [COUNT]: instructions of one OP, the empty loop's share taken off.
per_op() {
    local m=${2:-$n}
    awk -v t="$(total "$1" "$m")" -v e="$empty" -v n="$n" -v m="$m" \
        'BEGIN { printf "%.0f", (t - e * m / n) / m }'
}

printf '%-34s %14s\n' "operation (callgrind, $n runs)" "instructions"
row() { printf '%-34s %14s\n' "$1" "$2"; }
row "listener: command frame" "$(per_op listener_command)"
row "listener: answer 0x43" "$(per_op listener_answer_43)"
row "listener: answer 0x44" "$(per_op listener_answer_44)"
row "listener: answer 0x47" "$(per_op listener_answer_47)"
for mode in 1 2 5; do
    row "listener: closing 0x42, mode $mode" "$(per_op listener_close_42_mode$mode)"
done
row "  mode 5, 7 signals with values" "$(per_op listener_close_42_values_mode5)"
for mode in 1 2 5; do
    r=$(per_op listener_round_mode$mode)
    row "listener: round, mode $mode" "$r"
    row "  a frame of that round" "$(awk -v r="$r" 'BEGIN { printf "%.0f", r / 8 }')"
done
row "  of a round: the clock read" "$(per_op round_clock)"
row "  of a round: the console line" "$(per_op console_line)"
row "driver: poll chain, mode 1" "$(per_op poll_chain_mode1)"
d=$(per_op decode_round)
row "frame: decode one round (374 B)" "$d"
row "  a byte" "$(awk -v d="$d" 'BEGIN { printf "%.1f", d / 374 }')"
row "frame: encode a command" "$(per_op encode_command)"
row "settings: InitSetting, mode 5, 1,000" "$(per_op init_thresholds 3)"
