# SPDX-License-Identifier: MIT
"""Debian's prometheus scraping simulate --units 3 --http every second: a
PromQL query through its HTTP API returns a unit's value and an alarm
point's state; promtool checks the exposition."""
import json
import os
import shutil
import subprocess
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrun  # noqa: E402

webrun.skip_under_emulator()
prometheus = shutil.which("prometheus") or "/usr/bin/prometheus"
if not os.path.exists(prometheus):
    webrun.skip("prometheus not installed (Debian prometheus)")

NAMES = [{"index": 0, "name": "supply air", "unit": "°C", "scale": 0.1}]
tool = webrun.Tool(["--units", "3", "--values", "names.json", "--interval", "100"],
                   {"names.json": json.dumps({"values": NAMES})})
port = webrun.free_port()
config = os.path.join(tool.dir, "prometheus.yml")
with open(config, "w") as f:
    f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: veldrano\n    static_configs:\n"
            "      - targets: ['127.0.0.1:%d']\n" % tool.port)
log = open(os.path.join(tool.dir, "prometheus.log"), "wb")
prom = subprocess.Popen([prometheus, "--config.file=" + config, "--web.listen-address=127.0.0.1:%d" % port,
                         "--storage.tsdb.path=" + os.path.join(tool.dir, "tsdb")],
                        stdout=log, stderr=subprocess.STDOUT)


def query(q):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(q))
    with urllib.request.urlopen(url, timeout=5) as r:
        got = json.loads(r.read())
    return got["data"]["result"] if got.get("status") == "success" else []


try:
    value = tool.wait("the unit's value in prometheus",
                      lambda: query('veldrano_value{data_id="2",name="supply air"}'), 30)
    v = float(value[0]["value"][1])
    assert abs(v - 124.5) <= 0.51, v
    assert value[0]["metric"]["unit"] == "°C", value
    alarms = tool.wait("an alarm point in prometheus", lambda: query('veldrano_alarm_active{data_id="1"}'), 10)
    assert all(a["value"][1] in ("0", "1") for a in alarms) and all(a["metric"]["text"] for a in alarms), alarms
    up = query('veldrano_unit_answering == 1')
    assert len(up) == 3, up
    print("prometheus: supply air of data id 2 = %s, %d alarm points of data id 1" % (v, len(alarms)))
    promtool = shutil.which("promtool") or "/usr/bin/promtool"
    body = tool.get("/metrics")[2]
    p = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr
finally:
    prom.terminate()
    try:
        prom.wait(timeout=10)
    except subprocess.TimeoutExpired:
        prom.kill()
    log.close()
    tool.cleanup()
print("ok")
