#!/usr/bin/env bash
# `veldrano-host listen --site` on a live site: N pseudo-terminal lines, each
# fed a polled conversation of U units at the line's pace (baud / 10 bytes a
# second, in 10 ms ticks), the tool measured from outside over a window after
# a warm-up: its CPU share of one core, wake-ups, records; and instructions
# per line byte under callgrind. README.md, "Live site".
#   bench/live_site.sh [options]
#     --build DIR        the Release build (default build-bench-h, else build-bench)
#     --lines N --units U one case (default: the matrix 1x1 1x32 32x1 32x8 32x32)
#     --history MODE     db, no-db or both (default both)
#     --baud B           (9600)       --duration S  the window (20)
#     --warmup S         (2)          --callgrind CASES  e.g. "1x1:no-db 32x1:db",
#                                     "none" (default "1x1:no-db 1x1:db 1x32:no-db")
#     --qemu ARMHF_BUILD the armhf tool under qemu-arm instead (QEMU_LD_PREFIX:
#                        a -L for qemu-arm; none by default, see README)
#     --phase P          spread: each line written at its own moment of the
#                        tick, as lines of their own UARTs (default); same:
#                        every line at once
#     --keep DIR         keep the captures, site files and logs in DIR
#     --http N           the tool with --http on a free port of 127.0.0.1, N
#                        clients reading /events and one scraping /metrics
#                        every second (their own processes, in no figure);
#                        0: no --http (default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=
lines=
units=
history=both
baud=9600
duration=20
warmup=2
cg_cases="1x1:no-db 1x1:db 1x32:no-db"
qemu_build=
keep=
phase=spread
http=0
while (($#)); do
    case $1 in
        --build) build=$2 ;;
        --lines) lines=$2 ;;
        --units) units=$2 ;;
        --history) history=$2 ;;
        --baud) baud=$2 ;;
        --duration) duration=$2 ;;
        --warmup) warmup=$2 ;;
        --callgrind) cg_cases=$2 ;;
        --qemu) qemu_build=$2 ;;
        --keep) keep=$2 ;;
        --phase) phase=$2 ;;
        --http) http=$2 ;;
        *) sed -n '2,25p' "$0" >&2; exit 2 ;;
    esac
    shift 2
done
if [ -z "$build" ]; then
    for b in build-bench-h build-bench; do [ -d "$root/$b" ] && { build=$root/$b; break; }; done
fi
build=$(cd "${build:?no build directory: --build}" && pwd)
feed=$build/bench/veldrano_live_feed
tool=$build/tools/veldrano-host
for f in "$feed" "$tool"; do [ -x "$f" ] || { echo "no $f: build it (Release)" >&2; exit 1; }; done
# The captures come from the native tool's simulated site in any case.
run=("$tool")
if [ -n "$qemu_build" ]; then
    qtool=$(cd "$qemu_build" && pwd)/tools/veldrano-host
    [ -x "$qtool" ] || { echo "no $qtool: build the armhf tool" >&2; exit 1; }
    run=(qemu-arm ${QEMU_LD_PREFIX:+-L "$QEMU_LD_PREFIX"} "$qtool")
    cg_cases=none  # callgrind does not run the emulator's guest
fi
case $history in db) modes=(db) ;; no-db) modes=(no-db) ;; both) modes=(no-db db) ;;
    *) echo "--history: db, no-db or both" >&2; exit 2 ;; esac
if [ -n "$lines$units" ]; then
    cases=("${lines:?--lines N}x${units:?--units U}")
else
    cases=(1x1 1x32 32x1 32x8 32x32)
fi

if [ -n "$keep" ]; then
    mkdir -p "$keep" && work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
settings=$root/examples/settings/listener.json

# capture U LINE BYTES: a conversation of U units (ADR 1..U, each line its
# own seed) of at least BYTES; made once, kept in $work.
capture() {
    local f=$work/cap-u$1-l$2.cap
    local want=$3
    if [ ! -s "$f" ] || (($(stat -c %s "$f") < want)); then
        # A unit's round (four requests and their answers) is about 375 bytes.
        local rounds=$((want / (375 * $1) + 2))
        (cd "$work" && "$tool" simulate --units "$1" --rounds "$rounds" --interval 0 --no-db \
            --seed "$(($2 + 1))" --settings "$settings" --workdir "$root/examples" \
            --capture "$f" >/dev/null 2>"$work/simulate.log")
    fi
    echo "$f"
}

# site N U FILE: N listening lines at $work/line<i>, U units on each; data ids
# line * 1000 + ADR.
site() {
    local i k sep=
    {
        echo '{"name": "bench", "lines": ['
        for ((i = 0; i < $1; i++)); do
            printf '%s{"port": "%s/line%d", "name": "line%d", "baud_rate": %d, "role": "listen", "units": [' \
                "$sep" "$work" "$i" "$i" "$baud"
            for ((k = 1; k <= $2; k++)); do
                printf '%s{"adr": %d, "data_id": %d, "settings": "%s", "workdir": "%s"}' \
                    "$([ "$k" = 1 ] || echo ,)" "$k" $(((i + 1) * 1000 + k)) "$settings" \
                    "$root/examples"
            done
            echo ']}'
            sep=,
        done
        echo ']}'
    } >"$3"
}

# measure N U MODE WARMUP DURATION [PREFIX...]: one run; the feeder's report
# (key=value lines) on standard output.
measure() {
    local n=$1 u=$2 mode=$3 wu=$4 dur=$5 i caps=() hist
    # One poll cycle of every unit and a round more, ahead of the paced bytes
    # (a unit's first record closes its second cycle).
    local preroll=$(((u + 1) * 400))
    shift 5
    for ((i = 0; i < n; i++)); do
        caps+=("$(capture "$u" "$i" $((preroll + baud * (wu + dur + 5) / 10)))")
    done
    site "$n" "$u" "$work/site-$n-$u.json"
    rm -f "$work"/h.db*
    if [ "$mode" = db ]; then hist=(--db "$work/h.db"); else hist=(--no-db); fi
    local web=() pids=() port k
    if ((http > 0)); then
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        web=(--http "127.0.0.1:$port")
        # The clients retry until the tool listens; each ends with the tool.
        for ((k = 0; k < http; k++)); do
            curl -sN --retry 600 --retry-connrefused --retry-delay 1 --retry-max-time 200 \
                -o /dev/null "http://127.0.0.1:$port/events" >/dev/null 2>&1 &
            pids+=($!)
        done
        (
            end=$((SECONDS + 600))
            while ((SECONDS < end)); do
                curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/metrics" || true
                sleep 1
            done
        ) >/dev/null 2>&1 &
        pids+=($!)
    fi
    "$feed" --baud "$baud" --warmup "$wu" --duration "$dur" --ready-timeout 120 \
        --preroll "$preroll" --phase "$phase" \
        --stderr "$work/tool-$n-$u-$mode.log" "$work" "${caps[@]}" -- \
        "$@" "${run[@]}" listen --site "$work/site-$n-$u.json" "${hist[@]}" "${web[@]}"
    if ((${#pids[@]})); then
        kill "${pids[@]}" 2>/dev/null || true
        wait "${pids[@]}" 2>/dev/null || true
    fi
}

get() { sed -n "s/^$1=//p" <<<"$2"; }

load() { cut -d' ' -f1 /proc/loadavg; }

echo "live site: ${#cases[@]} cases x ${#modes[@]}, ${duration} s each after ${warmup} s," \
    "$baud baud, lines' phase $phase, tool: ${run[*]}; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
rows=()
for c in "${cases[@]}"; do
    n=${c%x*} u=${c#*x}
    for m in "${modes[@]}"; do
        l0=$(load)
        r=$(measure "$n" "$u" "$m" "$warmup" "$duration")
        behind=no
        # Still unread at the window's end beyond what the tool lets wait
        # between its wake-ups (100 ms of a listened line at 9600 baud) and a
        # tick more, or a pty that took less than was due: the tool did not
        # keep up, its figures are not those of a line at pace.
        if (($(get unread_bytes "$r") > 12 * n * baud / 1000 || $(get refused_ticks "$r") > 0)); then
            behind=yes
        fi
        # The tool ends on SIGINT with status 130; anything else is a failure
        # of the run, its figures kept but marked.
        if [ "$(get exit "$r")" != 130 ]; then
            behind="$behind, exit $(get exit "$r")"
            echo "  $c $m: the tool exited with $(get exit "$r") (--keep DIR keeps its log)" >&2
        fi
        rows+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$c" "$m" \
            "$(get cpu_pct "$r")" "$(get user_s "$r")" "$(get sys_s "$r")" \
            "$(get wakeups_per_s "$r")" "$(get records_per_s "$r")" "$(get bytes_per_s "$r")" \
            "$(get cpu_ns_per_byte "$r")" "$(get cpu_us_per_record "$r")" \
            "$(get main_cpu_us_per_record "$r")" "$behind" "$l0-$(load)")")
        echo "  $c $m: $(get cpu_pct "$r") % of a core, $(get wakeups_per_s "$r") wake-ups/s," \
            "$(get records_per_s "$r") records/s (exit $(get exit "$r"))" >&2
    done
done

# Instructions per line byte: two runs under callgrind, of DUR1 and DUR2
# seconds; the difference of their instructions over the difference of the
# bytes the tool took (fed less still unread), so that start and end cancel.
declare -A ipb
if [ "$cg_cases" != none ] && command -v valgrind >/dev/null; then
    cg1=${CG_DUR1:-3} cg2=${CG_DUR2:-9}
    for cm in $cg_cases; do
        c=${cm%:*} m=${cm#*:} n=${c%x*} u=${c#*x}
        ins=() took=() note=
        for d in "$cg1" "$cg2"; do
            rm -f "$work"/cg.out
            r=$(measure "$n" "$u" "$m" 2 "$d" valgrind --tool=callgrind \
                --callgrind-out-file="$work/cg.out")
            ins+=("$(sed -n 's/^summary: //p' "$work/cg.out")")
            took+=($(($(get fed_bytes "$r") - $(get unread_bytes "$r"))))
            if (($(get unread_bytes "$r") > 2 * n * baud / 1000)); then note=" (behind)"; fi
        done
        ipb[$cm]=$(awk -v i1="${ins[0]}" -v i2="${ins[1]}" -v b1="${took[0]}" -v b2="${took[1]}" \
            'BEGIN { printf "%.0f", (i2 - i1) / (b2 - b1) }')$note
        echo "  callgrind $cm: ${ipb[$cm]} instructions a line byte" >&2
    done
fi

((http == 0)) || echo "--http with $http clients on /events and one on /metrics every second"
printf '\n| case (lines x units) | history | CPU %% of a core | user s | sys s | wake-ups/s | records/s | line bytes/s | CPU ns a byte | CPU µs a record | line thread µs a record | instructions a byte | behind | load |\n'
printf '| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |\n'
for row in "${rows[@]}"; do
    IFS=$'\t' read -r c m cpu us ss wk rec bps nsb usr mur behind ld <<<"$row"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$c" "$m" \
        "$cpu" "$us" "$ss" "$wk" "$rec" "$bps" "$nsb" "$usr" "$mur" "${ipb[$c:$m]:-n/a}" "$behind" "$ld"
done
if [ -n "$qemu_build" ]; then
    echo
    echo "Under qemu-arm: the CPU time is the emulator's on this machine, not an ARM unit's."
fi
