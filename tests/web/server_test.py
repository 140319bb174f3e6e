# SPDX-License-Identifier: MIT
"""--http against simulate --units 3: what /metrics and /api/state say, names
from a site's value names escaped, requests refused, and the line keeping its
cadence while the server is held by idle connections and a reader that reads
nothing."""
import json
import os
import re
import shutil
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrun  # noqa: E402

webrun.skip_under_emulator()

HOSTILE = '<script>alert(1)</script> "q" \\ b'
NAMES = [
    {"index": 0, "name": "supply air", "unit": "°C", "scale": 0.1},
    {"index": 1, "name": HOSTILE, "unit": "%", "scale": 1},
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


tool = webrun.Tool(["--units", "3", "--values", "names.json", "--interval", "100"],
                   {"names.json": json.dumps({"values": NAMES})})
try:
    tool.wait("three units with a record", lambda: sum(1 for u in tool.state()["units"] if "analog" in u) == 3)
    status, headers, body = tool.get("/metrics")
    metrics = body.decode("utf-8")
    check(status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4"), "metrics type")

    def sample(family, **labels):
        """The value of the one sample of name whose labels include these."""
        found = []
        for line in metrics.splitlines():
            if not line.startswith(family + "{") and not line.startswith(family + " "):
                continue
            if all(('%s="%s"' % (k, v)) in line for k, v in labels.items()):
                found.append(float(line.rsplit(" ", 1)[1]))
        return found[0] if len(found) == 1 else None

    # Per unit: its named values (the base, 245 + 1000 per unit, drifting by 5 at most), scaled.
    esc = HOSTILE.replace("\\", "\\\\").replace('"', '\\"')
    for data_id, base in ((1, 245), (2, 1245), (3, 2245)):
        v = sample("veldrano_value", data_id=data_id, name="supply air", unit="°C", line="simulated line")
        check(v is not None and abs(v - base / 10) <= 0.51, "unit %d supply air %r" % (data_id, v))
        check(sample("veldrano_value", data_id=data_id, name=esc, unit="%") is not None,
              "unit %d: the hostile name escaped in its label" % data_id)
        age = sample("veldrano_record_age_seconds", data_id=data_id)
        check(age is not None and 0 <= age < 10, "unit %d age %r" % (data_id, age))
        check(sample("veldrano_unit_answering", data_id=data_id) == 1, "unit %d answering" % data_id)
        rounds = sample("veldrano_unit_rounds_total", data_id=data_id)
        check(rounds is not None and rounds >= 1, "unit %d rounds %r" % (data_id, rounds))
        check(sample("veldrano_unit_timeouts_total", data_id=data_id) is not None, "unit %d time-outs" % data_id)
        check(sample("veldrano_unit_bad_frames_total", data_id=data_id) is not None,
              "unit %d damaged frames" % data_id)
        check(re.search(r'^veldrano_alarm_active\{data_id="%d",line="simulated line",key="ALARM\d+",'
                        r'alarm_id="\d+",index="\d+",text="[^"]+",level="\d+"\} [01]$' % data_id,
                        metrics, re.M) is not None, "unit %d alarm points" % data_id)
    check(sample("veldrano_line_up", line="simulated line") == 1, "line up")
    check(sample("veldrano_history_bytes") is not None, "history size")
    check(HOSTILE not in metrics, "the hostile name as is in the metrics")
    families = re.findall(r"^# TYPE (\S+) (\S+)$", metrics, re.M)
    helps = re.findall(r"^# HELP (\S+) ", metrics, re.M)
    check([f for f, _ in families] == helps, "a HELP for every TYPE")
    for line in metrics.splitlines():
        if not line.startswith("#"):
            check(any(line.startswith(f + "{") or line.startswith(f + " ") for f, _ in families),
                  "a sample without its TYPE: " + line)
    promtool = shutil.which("promtool")
    if promtool:
        p = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=30)
        check(p.returncode == 0, "promtool check metrics: " + p.stdout.decode() + p.stderr.decode())
    else:
        print("promtool not installed: the exposition not checked by it")

    # /api/state: the MQTT state topic's members per unit.
    state = tool.state()
    check([u["data_id"] for u in state["units"]] == [1, 2, 3], "three units in order")
    for u in state["units"]:
        check(len(u["analog"]) == 18 and re.fullmatch(r"[0-9a-f]{14}", u["stamp"]) is not None, "analog, stamp")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", u["time"]) is not None, "time")
        check(set(u["values"]) == {"supply air", HOSTILE}, "values by name")
        check(abs(u["values"]["supply air"] - u["analog"][0] * 0.1) < 1e-9, "value scaled")
    check(state["lines"][0]["name"] == "simulated line" and state["lines"][0]["up"], "line state")

    # The page and its files: embedded, the hostile name nowhere in them (the
    # page takes it from the state, as text).
    for path, kind in (("/", "text/html"), ("/app.js", "text/javascript"), ("/style.css", "text/css"),
                       ("/history", "text/html"), ("/history.js", "text/javascript"),
                       ("/lib/dygraph.min.js", "text/javascript")):
        status, headers, body = tool.get(path)
        check(status == 200 and headers["Content-Type"].startswith(kind), path)
    check(b"innerHTML" not in tool.get("/app.js")[2], "app.js builds no HTML from text")

    # Requests refused: (request, statuses accepted).
    cases = [
        (b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", {405}),
        (b"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", {405}),
        (b"PUT /api/state HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", {405}),
        (b"GET /../../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", {400, 404}),
        (b"GET /lib/ HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
        (b"GET /lib/dygraph.js HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
        (b"GET /lib/..%2f..%2f..%2fetc%2fpasswd HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
        (b"GET /appxjs HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
        (b"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", {404}),
        (b"GET /api/history?data_id=x HTTP/1.1\r\nHost: a\r\n\r\n", {400}),
        (b"GET /api/history?data_id=1&from=yesterday HTTP/1.1\r\nHost: a\r\n\r\n", {400}),
        (b"GARBAGE\r\n\r\n", {400}),
        (b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", {400, 413, 431, None}),
        (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: a\r\n\r\n", {400, 414, None}),
        (b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"a" * 5000, {405, 413}),  # refused before its body is read
    ]
    for req, ok in cases:
        got = webrun.raw(tool.port, req + b"", timeout=5) if True else b""
        m = re.match(rb"HTTP/1\.[01] (\d+)", got)
        code = int(m.group(1)) if m else None
        check(code in ok, "%r...: %r" % (req[:40], code))
    got = webrun.raw(tool.port, b"HEAD /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    check(got.startswith(b"HTTP/1.1 200") and got.endswith(b"\r\n\r\n"), "HEAD: no body")

    # Live streams are bounded: the 17th is refused while 16 are open.
    streams = []
    for _ in range(16):
        s = socket.create_connection(("127.0.0.1", tool.port), timeout=5)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: a\r\n\r\n")
        streams.append(s)
    for s in streams:
        check(s.recv(4096).startswith(b"HTTP/1.1 200"), "a stream opened")
    got = webrun.raw(tool.port, b"GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", timeout=5)
    check(got.startswith(b"HTTP/1.1 503"), "the 17th stream refused: %r" % got[:20])
    for s in streams:
        s.close()

    # The line's cadence: records counted over a window, unloaded and loaded.
    def count_over(seconds):
        first = tool.records()
        time.sleep(seconds)
        return tool.records() - first

    def rss_kib():
        with open("/proc/%d/status" % tool.proc.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    unloaded = count_over(3)
    rss_before = rss_kib()
    # A thousand idle connections: this side's descriptors raised for them,
    # the tool's limit left as it was started with.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    idle = []
    for _ in range(1000):
        idle.append(socket.create_connection(("127.0.0.1", tool.port), timeout=5))
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", tool.port))
    slow.sendall(b"GET /events HTTP/1.1\r\nHost: a\r\n\r\n")  # and never read
    loaded = count_over(3)
    rss_loaded = rss_kib()
    print("records in 3 s: %d unloaded, %d with 1000 idle connections and a stalled stream; "
          "RSS %d KiB, then %d KiB" % (unloaded, loaded, rss_before, rss_loaded))
    check(unloaded > 0 and loaded >= unloaded * 0.7, "cadence under load: %d vs %d" % (loaded, unloaded))
    # Bounded: the server's fixed pool and the connections' kernel buffers,
    # not a buffer per client that grows.
    check(rss_loaded - rss_before < 16 * 1024, "RSS grew by %d KiB" % (rss_loaded - rss_before))
    # Let go, they free the server's pool: it answers again.
    for s in idle:
        s.close()
    slow.close()
    t0 = time.monotonic()
    tool.wait("an answer once the idle connections are closed",
              lambda: tool.get("/metrics", timeout=2)[0] == 200, 30)
    print("answered again after %.1f s" % (time.monotonic() - t0))
    tool.wait("an answer afterwards", lambda: tool.get("/api/state", timeout=2)[0] == 200, 10)
    check(tool.proc.poll() is None, "the tool still runs")
finally:
    tool.cleanup()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
