# SPDX-License-Identifier: MIT
"""The live page in headless chromium against simulate --units 3 --http: the
units' named values shown, an alarm raised and a unit falling silent while the
page is open shown without a reload, the history chart drawn; screenshots at
390 and 1280 px."""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrun  # noqa: E402

webrun.skip_under_emulator()
for prog in ("chromium", "chromedriver"):
    if not shutil.which(prog) and not os.path.exists("/usr/bin/" + prog):
        webrun.skip(prog + " not installed (Debian chromium, chromium-driver)")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webrun.skip("python3-selenium not installed")

HOSTILE = '<img src=x onerror="document.title=1">'
NAMES = [{"index": 0, "name": "supply air", "unit": "°C", "scale": 0.1},
         {"index": 11, "name": HOSTILE, "unit": "%", "scale": 1}]
# Alarm byte 8 raised from the 20th poll cycle on, for 20 cycles; the unit at
# address 2 silent from the 45th cycle to the end.
SILENT_ADR = 2
SCENARIO = {"alarms": {"8": [0] * 20 + [1] * 20},
            "faults": [{"cycle": 45, "until": -1, "kind": "silent", "adr": SILENT_ADR}]}

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
tool = webrun.Tool(["--units", "3", "--values", "names.json", "--scenario", "scenario.json", "--interval", "100"],
                   {"names.json": json.dumps({"values": NAMES}), "scenario.json": json.dumps(SCENARIO)})
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--disable-extensions", "--disable-background-networking"):
    options.add_argument(a)
service = Service(executable_path="/usr/bin/chromedriver")
driver = webdriver.Chrome(service=service, options=options)
artifacts = os.environ.get("VELDRANO_ARTIFACTS", tool.dir)
try:
    driver.set_page_load_timeout(20)
    driver.set_window_size(1280, 900)
    driver.get(tool.base + "/")

    def texts(selector):
        # Read in one go: the page redraws its elements at every state.
        return driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent)", selector)

    def units_shown():
        names = texts(".unit td.name")
        return len(texts(".unit")) == 3 and names.count("supply air") == 3 and names.count(HOSTILE) == 3

    tool.wait("three units with their named values", units_shown, 15)
    assert driver.title != "1", "a value name ran as HTML"
    assert not driver.find_elements(By.CSS_SELECTOR, "img"), "a value name became an element"
    values = texts(".unit td.v")
    assert any(v.endswith("°C") for v in values), values

    # The alarm byte raised: the page shows it within 2 s of the state saying so.
    def raised():
        return any(a["key"] == "ALARM8" for a in tool.state()["alarms"])

    tool.wait("alarm byte 8 raised in /api/state", raised, 20)
    said = time.monotonic()
    tool.wait("the raised alarm on the page",
              lambda: any("ALARM8" in t for t in texts(".alarm")), 2)
    print("alarm shown %.2f s after the state had it, no reload" % (time.monotonic() - said))
    driver.save_screenshot(os.path.join(artifacts, "web-1280.png"))
    driver.set_window_size(390, 844)
    time.sleep(0.3)
    width = driver.execute_script("return document.documentElement.scrollWidth")
    assert width <= 390, "the page is wider than a phone: %d px" % width
    driver.save_screenshot(os.path.join(artifacts, "web-390.png"))

    # The unit at address 2 falls silent: the page marks its card, and only
    # its card, within 3 s of the state saying so; its answering gauge is 0.
    def silent_units():
        return [u["data_id"] for u in tool.state()["units"] if not u["answering"]]

    driver.set_window_size(1280, 900)
    silent_ids = tool.wait("a unit silent in /api/state", silent_units, 30)
    said = time.monotonic()
    unit = [u for u in tool.state()["units"] if u["data_id"] in silent_ids][0]
    assert silent_ids == [unit["data_id"]] and unit["adr"] == SILENT_ADR, tool.state()["units"]

    def marked():
        return driver.execute_script(
            "return Array.from(document.querySelectorAll('.unit')).map(c => "
            "[c.dataset.dataId, c.classList.contains('silent'), c.querySelector('.badge.answer').textContent])")

    want = sorted([str(u["data_id"]), u["data_id"] in silent_ids, "silent" if u["data_id"] in silent_ids else "answers"]
                  for u in tool.state()["units"])
    tool.wait("the silent unit marked on the page", lambda: sorted(marked()) == want, 3)
    print("silent unit shown %.2f s after the state had it, no reload" % (time.monotonic() - said))
    metrics = tool.get("/metrics")[2].decode("utf-8")
    for u in tool.state()["units"]:
        gauge = 'veldrano_unit_answering{data_id="%d",line="%s"} %d' % (
            u["data_id"], u["line"], 0 if u["data_id"] in silent_ids else 1)
        assert gauge in metrics.splitlines(), gauge + " not in /metrics"
    driver.save_screenshot(os.path.join(artifacts, "web-silent-1280.png"))

    # The history chart of unit 1.
    driver.set_window_size(1280, 900)
    driver.get(tool.base + "/history?data_id=1")
    tool.wait("the chart drawn", lambda: driver.execute_script("return document.body.dataset.drawn") == "1", 10)
    canvases = driver.find_elements(By.CSS_SELECTOR, "#values canvas")
    assert canvases, "no chart canvas"
    driver.save_screenshot(os.path.join(artifacts, "web-history-1280.png"))
    print("screenshots in " + artifacts)
finally:
    driver.quit()
    tool.cleanup()
print("ok")
