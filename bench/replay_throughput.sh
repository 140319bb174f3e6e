#!/usr/bin/env bash
# `veldrano-host replay` as a process on a long capture (bench/make_capture.sh):
# wall time (hyperfine medians, or a loop of runs without it), MB/s, peak RSS,
# with and without a history, output to /dev/null and to a pipe; the decoder
# alone on the same capture for the ratio; instructions per record of the
# whole tool under callgrind on a smaller capture.
#   bench/replay_throughput.sh [BUILD_DIR]
#   env: MB (100), RUNS (5), CG_MB (2; 0: no callgrind), TOOL (another
#   veldrano-host, e.g. an older build), BEFORE (a veldrano-host to measure
#   side by side with TOOL, in the same hyperfine runs: "before" rows)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mb=${MB:-100}
runs=${RUNS:-5}
cg_mb=${CG_MB:-2}
tool=${TOOL:-$build/tools/veldrano-host}
[ -x "$tool" ] || { echo "no $tool: build veldrano-host (Release)" >&2; exit 1; }
tools=("$tool")
labels=("")
if [ -n "${BEFORE:-}" ]; then
    [ -x "$BEFORE" ] || { echo "no $BEFORE" >&2; exit 1; }
    tools=("$BEFORE" "$tool")
    labels=(" before" " after")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$here"/make_capture.sh line.cap "$mb"
bytes=$(stat -c %s line.cap)
records=$("$tool" replay line.cap --no-db 2>/dev/null | grep -c '"event":"record"' || true)

# cmd CASE TOOL: the command line of a case.
cmd() {
    case $1 in
        nodb_null) echo "'$2' replay line.cap --no-db >/dev/null 2>&1" ;;
        nodb_pipe) echo "'$2' replay line.cap --no-db 2>&1 | cat >/dev/null" ;;
        db_null) echo "'$2' replay line.cap --db h.db >/dev/null 2>&1" ;;
        db_pipe) echo "'$2' replay line.cap --db h.db 2>&1 | cat >/dev/null" ;;
    esac
}
cases=(nodb_null nodb_pipe db_null db_pipe)

# median_s CASE: the median wall time of RUNS runs of each tool, in seconds,
# one a line; with hyperfine, the tools in one invocation.
median_s() {
    if command -v hyperfine >/dev/null; then
        local c t args=()
        for t in "${tools[@]}"; do args+=("bash -c \"$(cmd "$1" "$t")\""); done
        hyperfine -N --style none --runs "$runs" --prepare 'rm -f h.db h.db-wal h.db-shm' \
            --export-json "$1.json" "${args[@]}" >/dev/null 2>&1
        python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["results"]: print(r["median"])' "$1.json"
    else
        for t in "${tools[@]}"; do
            c=$(cmd "$1" "$t")
            for _ in $(seq "$runs"); do
                rm -f h.db h.db-wal h.db-shm
                local t0 t1
                t0=$(date +%s.%N)
                bash -c "$c"
                t1=$(date +%s.%N)
                echo "$t1 - $t0" | bc -l
            done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
        done
    fi
}
# rss_mb db|nodb TOOL: peak RSS of one run.
rss_mb() {
    [ -x /usr/bin/time ] || { echo -; return; }
    rm -f h.db h.db-wal h.db-shm
    local db=--no-db
    [ "$1" = db ] && db="--db h.db"
    # shellcheck disable=SC2086
    /usr/bin/time -f %M -o rss.txt "$2" replay line.cap $db >/dev/null 2>&1
    awk '{ printf "%.1f", $1 / 1024 }' rss.txt
}

decode=$(VELDRANO_BENCH_CAPTURE=$work/line.cap "$build"/bench/veldrano_bench \
    --benchmark_filter='replay/read_decode$' --benchmark_repetitions="$((runs < 3 ? 3 : runs))" \
    --benchmark_report_aggregates_only=true --benchmark_out=decode.json \
    --benchmark_out_format=json >/dev/null 2>&1 &&
    python3 -c 'import json,sys
for b in json.load(open("decode.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median": print(b["bytes_per_second"] / 1e6)')

printf 'capture: %s bytes (%.1f MB), %s records; %s runs each, medians\n' \
    "$bytes" "$(echo "$bytes / 1000000" | bc -l)" "$records" "$runs"
printf 'decoder alone (read and decode): %.0f MB/s\n\n' "$decode"
printf '%-22s %10s %10s %12s %12s %10s\n' "replay" "s" "MB/s" "records/s" "of decoder" "RSS MB"
for c in "${cases[@]}"; do
    mapfile -t secs < <(median_s "$c")
    for i in "${!tools[@]}"; do
        rss=-
        case $c in
            nodb_null) rss=$(rss_mb nodb "${tools[$i]}") ;;
            db_null) rss=$(rss_mb db "${tools[$i]}") ;;
        esac
        awk -v c="$c${labels[$i]}" -v s="${secs[$i]}" -v b="$bytes" -v r="$records" \
            -v d="$decode" -v rss="$rss" \
            'BEGIN { printf "%-22s %10.2f %10.1f %12.0f %11.1f%% %10s\n", c, s, b / s / 1e6,
                     r / s, 100 * (b / s / 1e6) / d, rss }'
    done
done

if [ "$cg_mb" != 0 ] && command -v valgrind >/dev/null; then
    "$here"/make_capture.sh small.cap "$cg_mb"
    head -c 0 small.cap >empty.cap
    small_records=$("$tool" replay small.cap --no-db 2>/dev/null | grep -c '"event":"record"' || true)
    # ir TOOL FILE ARGS...: instructions of the whole tool on a capture.
    ir() {
        local t=$1 f=$2
        shift 2
        rm -f h.db h.db-wal h.db-shm
        valgrind --tool=callgrind --callgrind-out-file=cg.out "$t" replay "$f" "$@" \
            >/dev/null 2>&1
        awk '/^summary:/ { print $2 }' cg.out
    }
    echo
    printf '%-30s %16s\n' "callgrind ($small_records records)" "instructions/record"
    for db in --no-db "--db h.db"; do
        for i in "${!tools[@]}"; do
            # shellcheck disable=SC2086
            full=$(ir "${tools[$i]}" small.cap $db)
            # shellcheck disable=SC2086
            base=$(ir "${tools[$i]}" empty.cap $db)
            awk -v n="$db${labels[$i]}" -v f="$full" -v b="$base" -v r="$small_records" \
                'BEGIN { printf "%-30s %16.0f\n", "replay " n, (f - b) / r }'
        done
    done
fi
