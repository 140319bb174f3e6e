#!/usr/bin/env bash
# veldrano-host publishing a replay to a mosquitto broker on loopback, against
# the same replay without --mqtt: records per second acknowledged; the
# backlog's cost per record (CPU time and database bytes, broker away); peak
# RSS with a backlog of BACKLOG records, in the history and in memory (--no-db).
# The record payloads the tool published, taken by a subscriber, are then
# published again by veldrano_mqtt_pub (the least a libmosquitto client does,
# QoS 1, the same window) to the same broker: its rate and the tool's share.
#   bench/mqtt_throughput.sh [BUILD_DIR]
#   env: MB (10, the replayed capture), BACKLOG (100000 records), TOOL
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mb=${MB:-10}
backlog=${BACKLOG:-100000}
tool=${TOOL:-$build/tools/veldrano-host}
minimal=${MINIMAL:-$build/bench/veldrano_mqtt_pub}
broker=/usr/sbin/mosquitto
[ -x "$tool" ] || { echo "no $tool: build veldrano-host (Release)" >&2; exit 1; }
[ -x "$broker" ] || { echo "mqtt_throughput: no mosquitto broker installed, skipped"; exit 0; }
[ -x "$minimal" ] || { echo "no $minimal: build veldrano_mqtt_pub (Release)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "mqtt_throughput: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
broker_pid=
cleanup() {
    [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
down=$(free_port)  # nothing listens there: the broker is away
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' \
    "$port" >broker.conf
"$broker" -c broker.conf >broker.log 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.05
done

"$here"/make_capture.sh line.cap "$mb"
# The capture holds about 2,070 records per MiB.
"$here"/make_capture.sh backlog.cap $(((backlog + 2069) / 2070))

# run NAME CAPTURE ARGS...: wall s, CPU s, peak RSS KiB, records, acked, db bytes.
run() {
    local name=$1 cap=$2
    shift 2
    rm -f h.db h.db-wal h.db-shm
    /usr/bin/time -f '%e %U %S %M' -o time.txt "$tool" replay "$cap" "$@" >out.jsonl 2>err.txt
    local records acked db=0
    records=$(grep -c '"event":"record"' out.jsonl || true)
    acked=$(tail -n 1 out.jsonl | python3 -c 'import json, sys
s = json.loads(sys.stdin.read()); print(s.get("mqtt", {}).get("acked", "-"))')
    [ -f h.db ] && db=$(($(stat -c %s h.db) + $(stat -c %s h.db-wal 2>/dev/null || echo 0)))
    read -r wall user sys rss <time.txt
    echo "$name $wall $(echo "$user + $sys" | bc -l) $rss $records $acked $db"
}

plain=$(run plain line.cap --db h.db)
# A subscriber takes the records the tool publishes, for the minimal publisher;
# the runs measured have no subscriber.
records=$(echo "$plain" | cut -d' ' -f5)
"$minimal" capture "$port" 'bench/+/record' records.txt "$records" 60 >capture.log &
capture_pid=$!
for _ in $(seq 100); do grep -q subscribed capture.log && break; sleep 0.05; done
run capture line.cap --db h.db --mqtt "mqtt://127.0.0.1:$port" --mqtt-prefix bench >/dev/null
wait "$capture_pid"
pub=$(run mqtt line.cap --db h.db --mqtt "mqtt://127.0.0.1:$port" --mqtt-prefix bench)
# The same payloads, one topic, right after the tool in the same window.
m_records=0 m_acked=0 m_wall=0 m_cpu=0
read -r m_records m_acked m_wall m_cpu < <("$minimal" publish "$port" bench/1/record records.txt) ||
    echo "mqtt_throughput: the minimal publisher did not finish" >&2
minimal_row="minimal $m_wall $m_cpu 0 $m_records $m_acked 0"
away=$(run away line.cap --db h.db --mqtt "mqtt://127.0.0.1:$down" --mqtt-prefix bench)
nodb_plain=$(run nodb_plain line.cap --no-db)
nodb_away=$(run nodb_away line.cap --no-db --mqtt "mqtt://127.0.0.1:$down" --mqtt-backlog "$backlog")
big_plain=$(run big_plain backlog.cap --db h.db)
big_away=$(run big_away backlog.cap --db h.db --mqtt "mqtt://127.0.0.1:$down")
big_nodb_plain=$(run big_nodb_plain backlog.cap --no-db)
big_nodb_away=$(run big_nodb_away backlog.cap --no-db --mqtt "mqtt://127.0.0.1:$down" \
    --mqtt-backlog "$backlog")

python3 - "$plain" "$pub" "$away" "$nodb_plain" "$nodb_away" "$big_plain" "$big_away" \
    "$big_nodb_plain" "$big_nodb_away" "$minimal_row" <<'PY'
import sys
rows = {}
for a in sys.argv[1:]:
    name, wall, cpu, rss, records, acked, db = a.split()
    rows[name] = dict(wall=float(wall), cpu=float(cpu), rss=int(rss) / 1024,
                      records=int(records), acked=acked, db=int(db))
p, m = rows["plain"], rows["mqtt"]
print(f"replay of {p['records']} records, history on, broker on loopback:")
print(f"  {'':28} {'wall s':>8} {'CPU s':>8} {'records/s':>10} {'acked':>8} {'RSS MB':>7}")
for name, label in (("plain", "without --mqtt"), ("mqtt", "--mqtt")):
    r = rows[name]
    print(f"  {label:28} {r['wall']:8.2f} {r['cpu']:8.2f} {r['records'] / r['wall']:10.0f} "
          f"{r['acked']:>8} {r['rss']:7.1f}")
if m["acked"] != "-" and int(m["acked"]) > 0:
    print(f"  published and acknowledged: {int(m['acked']) / m['wall']:.0f} records/s "
          f"(to the end of the run, the drain included)")
print(f"  CPU added by --mqtt: {(m['cpu'] - p['cpu']) / p['records'] * 1e6:.1f} us per record")
mp = rows["minimal"]
if mp["records"] > 0 and mp["wall"] > 0:
    rate = int(mp["acked"]) / mp["wall"]
    print(f"  minimal publisher, the same {mp['records']} payloads: {rate:.0f} records/s "
          f"acknowledged, {mp['cpu'] / mp['records'] * 1e6:.1f} us CPU per record")
    if m["acked"] != "-":
        print(f"  the tool's rate over the minimal publisher's: "
              f"{int(m['acked']) / m['wall'] / rate * 100:.0f} %")
a, np_, na = rows["away"], rows["nodb_plain"], rows["nodb_away"]
print("backlog (broker away), per record:")
print(f"  history outbox: {(a['cpu'] - p['cpu']) / p['records'] * 1e6:.1f} us CPU, "
      f"{(a['db'] - p['db']) / p['records']:.1f} database bytes")
print(f"  --no-db memory: {(na['cpu'] - np_['cpu']) / np_['records'] * 1e6:.1f} us CPU")
bp, ba, bnp, bna = (rows[k] for k in ("big_plain", "big_away", "big_nodb_plain", "big_nodb_away"))
print(f"peak RSS with a backlog of {ba['records']} records (broker away):")
print(f"  history: {ba['rss']:.1f} MB (the same replay without --mqtt: {bp['rss']:.1f} MB)")
print(f"  --no-db: {bna['rss']:.1f} MB (without --mqtt: {bnp['rss']:.1f} MB), "
      f"{(bna['rss'] - bnp['rss']) * 1024 * 1024 / bna['records']:.0f} bytes a record held")
PY
