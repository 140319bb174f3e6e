#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A soak run of `veldrano-host poll --site`: LINES x UNITS simulated units on
pseudo-terminal pairs, the history in SQLite, MQTT to a mosquitto broker of
the run's own on 127.0.0.1, and a fault schedule scaled to --duration. It
checks what was stored, published and received, and writes a JSON report and
a short table.

  tests/soak/soak.py --tool build/tools/veldrano-host [--duration 120]
      [--lines 3] [--units 3] [--faults unit,broker,disk,kill,vanish,reload]
      [--report FILE.json] [--keep DIR]

--faults: a comma list of unit, broker, disk, kill, vanish (a line's port goes
away and comes back), reload (SIGHUP with a unit added to the site), or "all",
the default.

Exit status 0 when every check passed, 1 when one failed, 77 when the run
cannot be made here (no broker, not native), 2 for bad arguments.
Everything runs on the real clock (a soak), every wait bounded.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import select

SKIP = 77
BROKER = "/usr/sbin/mosquitto"
ALL_FAULTS = ["unit", "broker", "disk", "kill", "vanish", "reload"]
DEFAULT_FAULTS = ALL_FAULTS

# The poll line's timing, in the site file. Period: from a unit's cycle to
# its next; a line of 3 units takes about 1 s a cycle with these pauses.
PERIOD_MS = 2000
PAUSE_MS = 100
ANSWER_TIMEOUT_MS = 500
# A gap in a unit's records is a fault when it is longer than this outside
# every fault window: two periods, and the history's one-second time stamps.
GAP_LIMIT_S = 2 * PERIOD_MS / 1000 + 1.5
# How long past its window a fault may still keep a unit's records away: a
# time-out of each of the four queries and a cycle (the tool's start after a
# kill is counted in its own window).
FAULT_TAIL_S = 4 * ANSWER_TIMEOUT_MS / 1000 + 2 * PERIOD_MS / 1000
# And more for these: the tool's start after the kill (the plug-in, the
# devices, the history), and a vanished port's return, which the tool finds
# at its next reopening: the waits double from 1 s up to 60 s, so the next
# one comes at most as long after the return as the port was away (plus the
# first second), and never more than 60 s after it.
EXTRA_TAIL_S = {"kill": 3, "vanish": 10}
REOPEN_LONGEST_WAIT_S = 60


def extra_tail(fault, start, end):
    """How long past its window the fault may keep a unit's records away,
    beyond FAULT_TAIL_S."""
    tail = EXTRA_TAIL_S.get(fault, 0)
    if fault == "vanish":
        tail += min(end - start + 1, REOPEN_LONGEST_WAIT_S)
    return tail
# RSS: the tool holds a fixed set of devices and lines; what may grow is
# SQLite's page caches (2,000 KiB each by default: the writer's connection
# and the outbox's; the retention thread's is not opened without --keep-*),
# 4 MiB as the history grows, and the allocator's slack, while the outbox
# keeps its backlog on disk. Beyond 8 MiB over its size 10 s after its start
# an instance grows without a bound.
RSS_GROWTH_LIMIT_KB = 8 * 1024
SAMPLE_S = 2.0
# CPU: 9 units every 2 s take the tool about 2 % of a core here; over half a
# core for 10 s, it spins.
CPU_LIMIT = 0.5
# The tool's own lines on standard error (not the plug-in's): each said once
# per change of state; more than this many times, it says it in a loop.
REPEAT_LIMIT = 100

# The fault schedule: (fault, kind, start, end) as fractions of the run.
# unit: line 0's unit 2 silent, then late (past the answer time-out), then
# damaged (bad CHKSUM), then well again. broker: away, then back. disk: the
# history's file system full, then room again. kill: SIGKILL, then a restart.
# vanish: line 2's port goes away and comes back. reload: SIGHUP after the
# site file gained unit 4 on line 1.
SCHEDULE = [
    ("unit", "silent", 0.10, 0.17),
    ("unit", "late", 0.17, 0.23),
    ("unit", "damaged", 0.23, 0.29),
    ("broker", "away", 0.33, 0.43),
    ("disk", "full", 0.48, 0.57),
    ("kill", "down", 0.62, 0.64),
    ("vanish", "gone", 0.70, 0.77),
    ("reload", "hup", 0.84, 0.84),
]
FAULTY_LINE, FAULTY_ADR = 0, 2
VANISH_LINE = 2
RELOAD_LINE, RELOAD_ADR = 1, 4


def die_with_parent():
    """In a child before its exec: SIGKILL when the soak ends, however it
    ends (a test runner's time-out), so no broker or tool outlives it."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def data_id(line, adr):
    return (line + 1) * 1000 + adr


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


# ---------------------------------------------------------------- the units


def lchksum(lenid):
    s = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF)
    return (-s) & 0xF


def encode(ver, adr, cid1, cid2, info):
    lenid = 2 * len(info)
    body = "%02X%02X%02X%02X%04X" % (ver, adr, cid1, cid2, (lchksum(lenid) << 12) | lenid)
    body += "".join("%02X" % b for b in info)
    chk = (-sum(body.encode())) & 0xFFFF
    return b"~" + body.encode() + b"%04X\r" % chk


class Unit:
    """An air-conditioning unit in the polling driver's layout."""

    def __init__(self, adr):
        self.adr = adr
        self.cycle = 0
        self.mode = "ok"  # ok, silent, late, damaged

    def base(self, k):
        return 200 + self.adr * 10 + k

    def info(self, cid2):
        if cid2 == 0x42:
            self.cycle += 1
            vals = [self.base(k) + (self.cycle % 7) for k in range(18)]
            out = bytearray()
            for k, v in enumerate(vals):
                if k == 12:
                    out.append(6)  # the count byte before values 12..17
                out += struct.pack(">h", v)
            return bytes(out)
        if cid2 == 0x43:
            return bytes([0, 1, 1, 0, 1, 0, 0, 1, 0, 0])
        if cid2 == 0x44:
            return bytes([0]) + bytes((self.adr + k) % 3 for k in range(35))
        if cid2 == 0x47:
            return bytes(range(33))
        return None


def record_is_of(rec, did):
    """Whether a stored record (the data id, 18 analog values, 9 status, 35
    alarm and 33 parameter bytes, little-endian) is one of the unit's."""
    if len(rec) < 117 or struct.unpack_from("<i", rec, 0)[0] != did:
        return False
    u = Unit(did % 1000)
    analog = struct.unpack_from("<18h", rec, 4)
    offsets = {v - u.base(k) for k, v in enumerate(analog)}
    return (len(offsets) == 1 and 0 <= offsets.pop() < 7
            and rec[40:49] == u.info(0x43)[1:] and rec[49:84] == u.info(0x44)[1:]
            and rec[84:117] == u.info(0x47))


class SimLine:
    """One pty pair: the tool opens the slave through LINK, the units answer
    on the master."""

    def __init__(self, index, link, adrs):
        self.index = index
        self.link = link
        self.units = {a: Unit(a) for a in adrs}
        self.lock = threading.Lock()
        self.master = self.slave = None
        self.stop = False
        self.later = []  # (due, bytes)
        self.requests = 0
        self.open()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        m, s = os.openpty()
        tty.setraw(s)
        os.set_blocking(m, False)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(s), self.link)
        with self.lock:
            self.master, self.slave = m, s

    def vanish(self):
        with self.lock:
            m, s = self.master, self.slave
            self.master = self.slave = None
        os.unlink(self.link)
        os.close(m)
        os.close(s)

    def answer(self, text):
        try:
            ver, adr, cid1, cid2 = (int(text[i : i + 2], 16) for i in (0, 2, 4, 6))
        except ValueError:
            return
        u = self.units.get(adr)
        if u is None or cid1 != 0x60 or u.mode == "silent":
            return
        info = u.info(cid2)
        frame = encode(ver, adr, 0x60, 0 if info is not None else 4, info or b"")
        if u.mode == "damaged":
            frame = frame[:-2] + (b"1" if frame[-2:-1] == b"0" else b"0") + b"\r"
        due = time.monotonic() + (ANSWER_TIMEOUT_MS / 1000 + 0.4 if u.mode == "late" else 0)
        self.later.append((due, frame))

    def run(self):
        buf = b""
        while not self.stop:
            with self.lock:
                m = self.master
            if m is None:
                time.sleep(0.05)
                buf = b""
                continue
            try:
                r, _, _ = select.select([m], [], [], 0.02)
                if r:
                    buf += os.read(m, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            while True:
                a = buf.find(b"~")
                if a < 0:
                    buf = b""
                    break
                e = buf.find(b"\r", a)
                if e < 0:
                    buf = buf[a:]
                    break
                self.requests += 1
                self.answer(buf[a + 1 : e].decode("ascii", "replace"))
                buf = buf[e + 1 :]
            now = time.monotonic()
            due = [f for t, f in self.later if t <= now]
            self.later = [(t, f) for t, f in self.later if t > now]
            for f in due:
                try:
                    os.write(m, f)
                except OSError:
                    pass


# ----------------------------------------------------------- broker, client


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Broker:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.proc = None
        with open(os.path.join(folder, "broker.conf"), "w") as f:
            f.write(
                "user root\nallow_anonymous true\npersistence true\n"
                "persistence_location %s/\nmax_queued_messages 1000000\n"
                "log_dest file %s/broker.log\nlistener %d 127.0.0.1\n"
                % (folder, folder, self.port)
            )

    def start(self):
        self.proc = subprocess.Popen(
            [BROKER, "-c", os.path.join(self.folder, "broker.conf")],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.folder, "broker.err"), "a"),
            preexec_fn=die_with_parent,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def varint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_str(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


class Subscriber:
    """An MQTT 3.1.1 client with a session kept by the broker (clean session
    off, QoS 1), reconnecting every 0.5 s while the broker is away: every
    record the broker takes reaches it, possibly twice."""

    def __init__(self, port, topic):
        self.port, self.topic = port, topic
        self.messages = []  # (time, topic, payload)
        self.stop = False
        self.connects = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read_exact(self, s, n):
        b = b""
        while len(b) < n:
            c = s.recv(n - len(b))
            if not c:
                raise OSError("closed")
            b += c
        return b

    def packet(self, s):
        h = self.read_exact(s, 1)[0]
        n, mul = 0, 1
        for _ in range(4):
            c = self.read_exact(s, 1)[0]
            n += (c & 0x7F) * mul
            mul *= 128
            if not c & 0x80:
                break
        return h, self.read_exact(s, n) if n else b""

    def session(self):
        s = socket.create_connection(("127.0.0.1", self.port), 2)
        try:
            var = mqtt_str("MQTT") + bytes([4, 0x00]) + struct.pack(">H", 30)  # clean off
            pay = mqtt_str("veldrano-soak-subscriber")
            s.sendall(bytes([0x10]) + varint(len(var) + len(pay)) + var + pay)
            h, body = self.packet(s)
            if h != 0x20 or body[1] != 0:
                raise OSError("CONNACK %r" % body)
            sub = struct.pack(">H", 1) + mqtt_str(self.topic) + bytes([1])
            s.sendall(bytes([0x82]) + varint(len(sub)) + sub)
            self.connects += 1
            s.settimeout(0.5)
            last_ping = time.monotonic()
            while not self.stop:
                if time.monotonic() - last_ping > 10:
                    s.sendall(b"\xc0\x00")
                    last_ping = time.monotonic()
                try:
                    h, body = self.packet(s)
                except socket.timeout:
                    continue
                if h >> 4 == 3:
                    qos = (h >> 1) & 3
                    tl = struct.unpack(">H", body[:2])[0]
                    topic = body[2 : 2 + tl].decode()
                    rest = body[2 + tl :]
                    if qos:
                        pid, rest = rest[:2], rest[2:]
                        s.sendall(b"\x40\x02" + pid)
                    self.messages.append((time.time(), topic, rest))
        finally:
            s.close()

    def run(self):
        while not self.stop:
            try:
                self.session()
            except (OSError, IndexError):
                time.sleep(0.5)


# ------------------------------------------------------------------- run


class Soak:
    def __init__(self, args):
        self.a = args
        self.faults = set(args.faults)
        self.t0 = None
        self.windows = []  # (fault, kind, start, end) in time.time(), and lines hit
        self.instances = []  # per start of the tool: dict
        self.samples = []  # (t, instance, rss_kb, db_bytes, rows)
        self.notes = []
        self.failures = []
        self.disk_mount = None

    # -- set-up
    def prepare(self):
        a = self.a
        self.work = a.keep or tempfile.mkdtemp(prefix="veldrano-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.dbdir = os.path.join(self.work, "db")
        os.makedirs(self.dbdir, exist_ok=True)
        if "disk" in self.faults:
            if os.geteuid() != 0:
                self.faults.discard("disk")
                self.notes.append("disk: not run: mounting a small file system needs root")
            elif subprocess.call(["mount", "-t", "tmpfs", "-o", "size=%dk" % a.disk_kb,
                                  "soak", self.dbdir], stderr=subprocess.DEVNULL) != 0:
                self.faults.discard("disk")
                self.notes.append("disk: not run: mount -t tmpfs refused here")
            else:
                self.disk_mount = self.dbdir
        self.db = os.path.join(self.dbdir, "history.db")
        self.site_file = os.path.join(self.work, "site.json")
        self.lines = []
        for i in range(a.lines):
            adrs = list(range(1, a.units + 1))
            if i == RELOAD_LINE:
                adrs.append(RELOAD_ADR)  # answers, though the site names it after the reload
            self.lines.append(SimLine(i, os.path.join(self.work, "line%d" % i), adrs))
        self.write_site(reloaded=False)
        self.broker = Broker(self.work)
        if not self.broker.start():
            raise RuntimeError("the broker did not start: " + self.work + "/broker.log")
        self.sub = Subscriber(self.broker.port, "soak/+/record")
        deadline = time.monotonic() + 10
        while self.sub.connects == 0 and time.monotonic() < deadline:
            time.sleep(0.05)

    def write_site(self, reloaded):
        lines = []
        for i in range(self.a.lines):
            adrs = list(range(1, self.a.units + 1))
            if reloaded and i == RELOAD_LINE:
                adrs.append(RELOAD_ADR)
            lines.append({
                "port": self.lines[i].link, "name": "line%d" % i, "baud_rate": 9600,
                "role": "poll", "pause_ms": PAUSE_MS, "answer_timeout_ms": ANSWER_TIMEOUT_MS,
                "period_ms": PERIOD_MS,
                "units": [{"adr": a, "data_id": data_id(i, a),
                           "settings": {"appSetting": {"b_mode": 2}}} for a in adrs]})
        tmp = self.site_file + ".new"
        with open(tmp, "w") as f:
            json.dump({"name": "soak", "lines": lines}, f, indent=1)
        os.replace(tmp, self.site_file)

    # -- the tool
    def start_tool(self):
        n = len(self.instances)
        out = os.path.join(self.work, "tool%d.out" % n)
        err = os.path.join(self.work, "tool%d.err" % n)
        cmd = [self.a.tool, "poll", "--site", self.site_file, "--db", self.db,
               "--mqtt", "mqtt://127.0.0.1:%d" % self.broker.port, "--mqtt-prefix", "soak",
               "--mqtt-stats", "10"]
        p = subprocess.Popen(cmd, stdout=open(out, "w"), stderr=open(err, "w"),
                             stdin=subprocess.DEVNULL, cwd=self.work,
                             preexec_fn=die_with_parent)
        self.instances.append({"pid": p.pid, "proc": p, "out": out, "err": err,
                               "start": time.time(), "end": None, "how": None})
        log("tool %d started, pid %d" % (n, p.pid))
        return p

    def tool(self):
        return self.instances[-1]["proc"]

    def end_tool(self, sig):
        inst = self.instances[-1]
        p = inst["proc"]
        if p.poll() is None:
            p.send_signal(sig)
        try:
            p.wait(30 if sig == signal.SIGTERM else 10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)
            self.failures.append("the tool did not end within 30 s of %s" % sig.name)
        inst["end"] = time.time()
        inst["how"] = "%s, %s" % (sig.name, status_text(p.returncode))
        log("tool %d ended: %s" % (len(self.instances) - 1, inst["how"]))

    # -- sampling
    def sample(self):
        inst = self.instances[-1]
        rss = None
        try:
            with open("/proc/%d/status" % inst["pid"]) as f:
                for ln in f:
                    if ln.startswith("VmRSS:"):
                        rss = int(ln.split()[1])
        except OSError:
            pass
        cpu = None
        try:
            with open("/proc/%d/stat" % inst["pid"]) as f:
                fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
        size = sum(os.path.getsize(self.db + s) for s in ("", "-wal")
                   if os.path.exists(self.db + s))
        self.samples.append((time.time(), len(self.instances) - 1, rss, size, cpu))

    # -- faults
    def at(self, frac):
        return self.t0 + frac * self.a.duration

    def fault_unit(self, kind):
        self.lines[FAULTY_LINE].units[FAULTY_ADR].mode = kind

    def fill_disk(self):
        # 64 KiB at a time, then the last bytes 512 at a time, until ENOSPC.
        filler = os.path.join(self.dbdir, "filler")
        for size in (65536, 512):
            try:
                with open(filler, "ab", buffering=0) as f:
                    for _ in range(1 << 20):
                        f.write(b"\0" * size)
            except OSError:
                pass

    def free_disk(self):
        os.unlink(os.path.join(self.dbdir, "filler"))

    def run(self):
        a = self.a
        events = []
        for fault, kind, s, e in SCHEDULE:
            if fault in self.faults:
                events.append((s, fault, kind, "begin"))
                events.append((e, fault, kind, "end"))
        events.sort(key=lambda x: x[0])
        self.t0 = time.time()
        self.start_tool()
        next_sample = self.t0
        open_windows = {}
        end = self.at(1.0)
        while True:
            now = time.time()
            if now >= end:
                break
            while events and self.at(events[0][0]) <= now:
                _, fault, kind, phase = events.pop(0)
                self.do(fault, kind, phase, open_windows)
            if now >= next_sample:
                self.sample()
                next_sample += SAMPLE_S
            p = self.tool()
            if p.poll() is not None and self.instances[-1]["end"] is None:
                inst = self.instances[-1]
                inst["end"] = time.time()
                inst["how"] = "died, " + status_text(p.returncode)
                self.failures.append("the tool ended by itself at %.0f s: %s: %s"
                                     % (inst["end"] - self.t0, status_text(p.returncode),
                                        last_lines(inst["err"])))
                log("tool died: " + self.failures[-1])
                self.windows.append(("died", "down", inst["end"], end, None))
            time.sleep(0.05)
        for key in list(open_windows):
            fault, kind = key
            self.do(fault, kind, "end", open_windows)
        if self.tool().poll() is None:
            self.end_tool(signal.SIGTERM)
        self.t_end = time.time()

    def do(self, fault, kind, phase, open_windows):
        log("%s %s: %s" % (fault, kind, phase))
        now = time.time()
        if phase == "begin":
            open_windows[(fault, kind)] = now
        else:
            start = open_windows.pop((fault, kind), now)
        lines = None  # every line
        if fault == "unit":
            self.fault_unit(kind if phase == "begin" else "ok")
            lines = [(FAULTY_LINE, FAULTY_ADR)]
        elif fault == "broker":
            self.broker.stop() if phase == "begin" else self.broker.start()
        elif fault == "disk":
            self.fill_disk() if phase == "begin" else self.free_disk()
        elif fault == "kill":
            if phase == "begin":
                self.sample()
                self.kill_rows = self.rows()
                self.end_tool(signal.SIGKILL)
            else:
                self.start_tool()
        elif fault == "vanish":
            self.lines[VANISH_LINE].vanish() if phase == "begin" else self.lines[VANISH_LINE].open()
            lines = [(VANISH_LINE, u) for u in range(1, self.a.units + 1)]
        elif fault == "reload" and phase == "begin":
            self.write_site(reloaded=True)
            if self.tool().poll() is None:
                self.tool().send_signal(signal.SIGHUP)
            self.reload_at = now
        if phase == "end":
            self.windows.append((fault, kind, start, now, lines))

    # -- results
    def rows(self):
        if not os.path.exists(self.db):
            return []
        c = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=5)
        try:
            return c.execute("SELECT id, data_id, time, record FROM history ORDER BY id").fetchall()
        finally:
            c.close()

    def in_window(self, t0, t1, line, adr):
        """Whether a gap of the unit from t0 to t1 lies within the fault
        windows that may keep its records away: each widened by a gap's
        bound before it and its tail after it, those that touch merged."""
        spans = []
        for fault, kind, s, e, hit in self.windows:
            if fault in ("broker", "reload"):
                continue  # neither may cost a record
            if hit is not None and (line, adr) not in hit:
                continue
            spans.append([s - GAP_LIMIT_S, e + FAULT_TAIL_S + extra_tail(fault, s, e)])
        spans.sort()
        merged = []
        for sp in spans:
            if merged and sp[0] <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], sp[1])
            else:
                merged.append(sp)
        return any(s <= t0 and t1 <= e for s, e in merged)

    def check(self):
        a = self.a
        rows = self.rows()
        report = {"duration_s": round(self.t_end - self.t0, 1), "lines": a.lines,
                  "units_per_line": a.units, "faults": sorted(self.faults), "period_ms": PERIOD_MS,
                  "notes": self.notes}
        # Every record the tool showed was committed first (README): each one
        # is in the history, and so is every row seen just before the kill.
        stored = {}
        for rid, did, t, rec in rows:
            stored.setdefault(did, []).append((rid, t, rec))
        shown = 0
        lost, unstored_full = [], []
        keys = {(did, bytes(rec)) for _, did, _, rec in rows}
        full = [(s, e) for f, _, s, e, _ in self.windows if f == "disk"]
        for inst in self.instances:
            for ev in events_of(inst["out"]):
                if ev.get("event") != "record":
                    continue
                shown += 1
                if (ev["data_id"], bytes.fromhex(ev["hex"])) in keys:
                    continue
                t = parse_time(ev.get("time"))
                if t is not None and any(s - 2 <= t <= e + FAULT_TAIL_S for s, e in full):
                    unstored_full.append((ev["data_id"], ev.get("time")))
                else:
                    lost.append((ev["data_id"], ev.get("time")))
        # While the disk is full a record cannot be stored; the tool shows it
        # all the same (a finding, not a lost stored record).
        report["shown_not_stored_disk_full"] = len(unstored_full)
        # Each row holds one unit's answers, none of another query or unit:
        # the values of one cycle of its own, its status, no alarm, its
        # parameters (a late answer taken for another query shows here).
        wrong = [rid for rid, did, _, rec in rows if not record_is_of(bytes(rec), did)]
        report["rows_not_of_their_unit"] = len(wrong)
        if wrong:
            self.failures.append("%d rows hold what their unit did not answer, ids %s"
                                 % (len(wrong), wrong[:10]))
        ids = {r[0] for r in rows}
        before_kill = getattr(self, "kill_rows", [])
        lost_at_kill = [r[0] for r in before_kill if r[0] not in ids]
        report["shown_records"] = shown
        report["shown_not_stored"] = len(lost)
        report["rows_before_kill_missing"] = len(lost_at_kill)
        if lost:
            self.failures.append("%d records shown on standard output are not in the history, "
                                 "e.g. %s" % (len(lost), lost[:3]))
        if lost_at_kill:
            self.failures.append("%d rows stored before the kill are gone" % len(lost_at_kill))
        if before_kill and len(self.instances) > 1:
            last = max(r[0] for r in before_kill)
            after = [r[0] for r in rows if r[0] > last]
            first_after = min(after) if after else None
            report["kill"] = {"last_id_before": last, "first_id_after": first_after,
                              "rows_after": len(after)}
            if not after:
                self.failures.append("no row stored after the restart")
            elif first_after <= last:
                self.failures.append("the restart stored id %d at or below %d, the last "
                                     "before the kill" % (first_after, last))
        # The disk: the tool serves on while it cannot store (records shown),
        # says so, and every unit is stored again once there is room.
        for f, _, ws, we, _ in self.windows:
            if f != "disk":
                continue
            words = [x["line"] for x in said(self.instances) if "full" in x["line"]]
            resumed = {did for did, rs in stored.items()
                       if any((parse_time(t) or 0) > we + 1 for _, t, _ in rs)}
            not_resumed = sorted(set(data_id(i, u) for i in range(a.lines)
                                     for u in range(1, a.units + 1)) - resumed)
            report["disk"] = {"said": words, "shown_not_stored": len(unstored_full),
                              "units_not_stored_after": not_resumed}
            # SQLite may find room in pages it already has (the WAL's) for
            # the whole window: nothing lost, nothing to say.
            if not words and unstored_full:
                self.failures.append("the disk was full, %d records were not stored and the "
                                     "tool said nothing of it" % len(unstored_full))
            if we < self.t_end - FAULT_TAIL_S - 2 and not_resumed:
                self.failures.append("no row stored after the disk had room again for data "
                                     "ids %s" % not_resumed)
        # MQTT: the rule of docs/mqtt.md, highest seq kept per data id (and
        # run, none with a history); a stored row never received is a gap.
        kept, dups, received = {}, 0, {}
        for t, topic, payload in self.sub.messages:
            try:
                m = json.loads(payload)
            except ValueError:
                self.failures.append("a record message that is not JSON on " + topic)
                continue
            key = (m.get("data_id"), m.get("run"))
            seq = m.get("seq")
            received.setdefault(m.get("data_id"), set()).add(seq)
            if key in kept and seq <= kept[key]:
                dups += 1
            else:
                kept[key] = seq
        mqtt_missing = []
        for did, rs in stored.items():
            got = received.get(did, set())
            mqtt_missing += [rid for rid, _, _ in rs if rid not in got]
        away = [(ws, we) for f, _, ws, we, _ in self.windows if f == "broker"]
        while_away = [rid for rid, _, t, _ in rows
                      if any(ws <= (parse_time(t) or 0) <= we for ws, we in away)]
        report["mqtt"] = {"received": len(self.sub.messages), "duplicates": dups,
                          "stored_while_broker_away": len(while_away),
                          "of_those_not_received": len([r for r in while_away
                                                        if r in set(mqtt_missing)]),
                          "stored_not_received": len(mqtt_missing),
                          "subscriber_connects": self.sub.connects}
        if mqtt_missing:
            self.failures.append("%d stored records never reached the subscriber, ids %s"
                                 % (len(mqtt_missing), mqtt_missing[:10]))
        # Published per the tool's summaries (each instance that ended well).
        published = 0
        for inst in self.instances:
            for ev in events_of(inst["out"]):
                if ev.get("event") == "summary" and "mqtt" in ev:
                    published += ev["mqtt"].get("published", 0)
        report["mqtt"]["published_by_summaries"] = published
        # What the tool counted per unit, summed over the summaries it wrote.
        counted = {}
        for inst in self.instances:
            for ev in events_of(inst["out"]):
                if ev.get("event") != "summary":
                    continue
                for ln in ev.get("lines", []):
                    for ad in ln.get("addresses", []):
                        c = counted.setdefault(ad.get("data_id"), {})
                        for k in ("timeouts", "late_or_stray_dropped", "bad_frames"):
                            c[k] = c.get(k, 0) + ad.get(k, 0)
        # Per unit: expected from the cycle and the time it was answering,
        # stored, gaps outside the fault windows.
        units = []
        run_s = self.t_end - self.t0
        for i in range(a.lines):
            adrs = list(range(1, a.units + 1))
            if "reload" in self.faults and i == RELOAD_LINE:
                adrs.append(RELOAD_ADR)
            for adr in adrs:
                did = data_id(i, adr)
                begin = self.reload_at if adr == RELOAD_ADR else self.t0
                away = 0.0
                for fault, kind, s, e, hit in self.windows:
                    if fault in ("broker", "reload"):
                        continue
                    if hit is None or (i, adr) in hit:
                        away += max(0.0, min(e, self.t_end) - max(s, begin))
                answering = max(0.0, self.t_end - begin - away)
                expected = round(answering * 1000 / PERIOD_MS)
                rs = stored.get(did, [])
                times = [parse_time(t) for _, t, _ in rs]
                gaps = []
                prev = begin
                for t in times + [self.t_end]:
                    if t is None:
                        continue
                    if t - prev > GAP_LIMIT_S and not self.in_window(prev, t, i, adr):
                        gaps.append([round(prev - self.t0, 1), round(t - self.t0, 1)])
                    prev = max(prev, t)
                units.append({"data_id": did, "line": i, "adr": adr, "expected": expected,
                              "stored": len(rs), "received": len(received.get(did, ())),
                              "gaps": gaps, "tool_counted": counted.get(did, {})})
                for g in gaps:
                    self.failures.append("data id %d: no record from %.1f s to %.1f s, "
                                         "outside every fault window" % (did, g[0], g[1]))
                if adr == RELOAD_ADR and not rs:
                    self.failures.append("data id %d: the unit added by the reload never "
                                         "gave a record" % did)
        report["units"] = units
        report["expected"] = sum(u["expected"] for u in units)
        report["stored"] = len(rows)
        # RSS and the database's size.
        rss = []
        for inst_no in sorted({s[1] for s in self.samples}):
            ss = [s for s in self.samples if s[1] == inst_no and s[2] is not None]
            if not ss:
                continue
            t_start = self.instances[inst_no]["start"]
            base = [s for s in ss if s[0] - t_start >= 10] or ss
            growth = max(s[2] for s in base) - base[0][2]
            # CPU: the largest share of a core over 10 s (5 samples).
            cs = [x for x in ss if x[4] is not None]
            peak, peak_at = 0.0, None
            for j in range(len(cs) - 5):
                share = (cs[j + 5][4] - cs[j][4]) / (cs[j + 5][0] - cs[j][0])
                if share > peak:
                    peak, peak_at = share, cs[j][0] - self.t0
            total = (cs[-1][4] / (cs[-1][0] - t_start)) if cs else None
            if peak > CPU_LIMIT:
                self.failures.append("instance %d: the tool took %.0f %% of a core over 10 s "
                                     "from %.0f s (bound %.0f %%)"
                                     % (inst_no, 100 * peak, peak_at, 100 * CPU_LIMIT))
            rss.append({"instance": inst_no, "samples": len(ss),
                        "cpu_mean_share": round(total, 4) if total is not None else None,
                        "cpu_peak_10s_share": round(peak, 3),
                        "cpu_peak_at_s": round(peak_at, 1) if peak_at is not None else None,
                        "max_kb": max(s[2] for s in ss), "at_10s_kb": base[0][2],
                        "growth_kb": growth, "slope_kb_per_min": slope(base, 2)})
            if growth > RSS_GROWTH_LIMIT_KB:
                self.failures.append("instance %d: RSS grew %d KiB (bound %d KiB)"
                                     % (inst_no, growth, RSS_GROWTH_LIMIT_KB))
        report["rss"] = rss
        db = [s for s in self.samples]
        report["db"] = {"max_bytes": max((s[3] for s in db), default=0),
                        "end_bytes": db[-1][3] if db else 0,
                        "slope_bytes_per_min": slope(db, 3)}
        report["instances"] = [{"pid": x["pid"], "start_s": round(x["start"] - self.t0, 1),
                                "end_s": round(x["end"] - self.t0, 1) if x["end"] else None,
                                "how": x["how"]} for x in self.instances]
        report["windows"] = [{"fault": f, "kind": k, "from_s": round(s - self.t0, 1),
                              "to_s": round(e - self.t0, 1)} for f, k, s, e, _ in self.windows]
        report["tool_said"] = said(self.instances)
        # A failure is said once per change, not once per try.
        for x in report["tool_said"]:
            if x["line"].startswith("veldrano-host:") and x["count"] > REPEAT_LIMIT:
                self.failures.append("the tool said %d times: %s" % (x["count"], x["line"]))
        report["failures"] = self.failures
        return report

    def cleanup(self):
        for inst in self.instances:
            if inst["proc"].poll() is None:
                inst["proc"].kill()
                inst["proc"].wait(10)
        for ln in self.lines if hasattr(self, "lines") else []:
            ln.stop = True
        if hasattr(self, "sub"):
            self.sub.stop = True
        if hasattr(self, "broker"):
            self.broker.stop()
        if self.disk_mount:
            if self.a.keep:
                for f in os.listdir(self.dbdir):
                    if f.startswith("history"):
                        shutil.copy(os.path.join(self.dbdir, f), self.work)
            subprocess.call(["umount", self.disk_mount])
        if not self.a.keep and hasattr(self, "work"):
            shutil.rmtree(self.work, ignore_errors=True)


def events_of(path):
    with open(path, errors="replace") as f:
        for ln in f:
            try:
                yield json.loads(ln)
            except ValueError:
                pass


def status_text(rc):
    if rc is not None and rc < 0:
        return "killed by " + signal.Signals(-rc).name
    return "exit status %s" % rc


def last_lines(path, n=3):
    with open(path, errors="replace") as f:
        return " | ".join(f.read().strip().splitlines()[-n:])


def said(instances):
    """What the tool wrote on standard error: each distinct line once, with
    its count."""
    seen = {}
    for inst in instances:
        with open(inst["err"], errors="replace") as f:
            for ln in f:
                ln = ln.strip()
                if ln:
                    seen[ln] = seen.get(ln, 0) + 1
    return [{"line": k, "count": v} for k, v in list(seen.items())[:60]]


def parse_time(t):
    """A history row's time, the host's local clock, to seconds since the
    epoch."""
    for fmt in ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y%m%dT%H%M%S"):
        try:
            return time.mktime(time.strptime(str(t)[:19], fmt))
        except ValueError:
            pass
    return None


def slope(samples, k):
    """Least squares slope of samples[k] over time, per minute."""
    pts = [(s[0], s[k]) for s in samples if s[k] is not None]
    if len(pts) < 3:
        return None
    n = len(pts)
    mt = sum(p[0] for p in pts) / n
    mv = sum(p[1] for p in pts) / n
    den = sum((p[0] - mt) ** 2 for p in pts)
    if den == 0:
        return None
    return round(60 * sum((p[0] - mt) * (p[1] - mv) for p in pts) / den, 1)


def table(r):
    out = ["soak: %s s, %d lines x %d units, faults %s" % (
        r["duration_s"], r["lines"], r["units_per_line"], ",".join(r["faults"]))]
    out.append("%-8s %8s %8s %8s %8s %8s %8s  %s" % (
        "data id", "expected", "stored", "received", "timeouts", "late", "damaged", "gaps"))
    for u in r["units"]:
        c = u["tool_counted"]
        out.append("%-8d %8d %8d %8d %8s %8s %8s  %s" % (
            u["data_id"], u["expected"], u["stored"], u["received"], c.get("timeouts", "-"),
            c.get("late_or_stray_dropped", "-"), c.get("bad_frames", "-"), u["gaps"] or "-"))
    out.append("%-8s %8d %8d %8d" % ("all", r["expected"], r["stored"], r["mqtt"]["received"]))
    m = r["mqtt"]
    out.append("mqtt: %d duplicates (docs/mqtt.md rule), %d stored not received (%d stored while "
               "the broker was away), %d published per the summaries"
               % (m["duplicates"], m["stored_not_received"], m["stored_while_broker_away"],
                  m["published_by_summaries"]))
    if "kill" in r:
        k = r["kill"]
        out.append("kill: last id before %s, first after %s; %d rows stored before it missing"
                   % (k["last_id_before"], k["first_id_after"], r["rows_before_kill_missing"]))
    if "disk" in r:
        d = r["disk"]
        out.append("disk full: %d records shown, not stored; said: %s; not stored after: %s"
                   % (d["shown_not_stored"], " / ".join(d["said"]) or "nothing",
                      d["units_not_stored_after"] or "-"))
    for x in r["rss"]:
        out.append("rss: instance %d: max %d KiB, growth %d KiB after 10 s, slope %s KiB/min; "
                   "cpu %.1f %% of a core, at most %.0f %% over 10 s"
                   % (x["instance"], x["max_kb"], x["growth_kb"], x["slope_kb_per_min"],
                      100 * (x["cpu_mean_share"] or 0), 100 * x["cpu_peak_10s_share"]))
    out.append("db: max %d bytes, end %d bytes, slope %s bytes/min" % (
        r["db"]["max_bytes"], r["db"]["end_bytes"], r["db"]["slope_bytes_per_min"]))
    for i in r["instances"]:
        out.append("tool: %s s .. %s s: %s" % (i["start_s"], i["end_s"], i["how"]))
    for n in r["notes"]:
        out.append("note: " + n)
    for f in r["failures"]:
        out.append("FAIL: " + f)
    out.append("%d passed, %d failed" % (0 if r["failures"] else 1, 1 if r["failures"] else 0))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", required=True)
    ap.add_argument("--duration", type=float, default=120)
    ap.add_argument("--lines", type=int, default=3)
    ap.add_argument("--units", type=int, default=3)
    ap.add_argument("--faults", default=",".join(DEFAULT_FAULTS))
    ap.add_argument("--disk-kb", type=int, default=16384)
    ap.add_argument("--report")
    ap.add_argument("--keep")
    ap.add_argument("--emulator", default="")
    a = ap.parse_args()
    a.faults = ALL_FAULTS if a.faults == "all" else [f for f in a.faults.split(",") if f]
    bad = [f for f in a.faults if f not in ALL_FAULTS]
    if bad or a.duration < 30 or a.lines < 3 or a.units < 2:
        ap.error("faults from %s; --duration of 30 s or more; 3 lines and 2 units or more"
                 % ",".join(ALL_FAULTS))
    if a.emulator:
        print("soak: skipped: the tool runs under an emulator")
        return SKIP
    if os.environ.get("VELDRANO_SANITIZED"):
        print("soak: skipped: a sanitized build")
        return SKIP
    if not os.access(BROKER, os.X_OK):
        print("soak: skipped: no mosquitto broker at " + BROKER)
        return SKIP
    a.tool = os.path.abspath(a.tool)
    # SIGTERM (a test runner's stop) ends the run through its clean-up: the
    # file system unmounted, the broker stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    s = Soak(a)
    try:
        s.prepare()
        log("work in %s, broker on 127.0.0.1:%d" % (s.work, s.broker.port))
        s.run()
        # The link's last acknowledgements, and the subscriber's last messages.
        want = len(s.rows())
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len({m[2] for m in s.sub.messages}) < want:
            time.sleep(0.2)
        r = s.check()
    finally:
        s.cleanup()
    text = table(r)
    print(text)
    if a.report:
        with open(a.report, "w") as f:
            json.dump(r, f, indent=1)
    return 1 if r["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
