# SPDX-License-Identifier: MIT
"""The tool run with --http on 127.0.0.1 and a free port, for the web tests.

Every wait is bounded in count and time; nothing but loopback is addressed."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77  # what ctest counts as skipped (SKIP_RETURN_CODE)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def skip_under_emulator():
    if os.environ.get("VELDRANO_TOOL_EMULATOR"):
        skip("under " + os.environ["VELDRANO_TOOL_EMULATOR"] + ": the native suite runs the web tests")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tool:
    """simulate --http 127.0.0.1:0 with args, in a folder of its own."""

    def __init__(self, args, files=None):
        self.dir = tempfile.mkdtemp(prefix="veldrano-web-")
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.out = open(os.path.join(self.dir, "out.jsonl"), "wb")
        self.err = open(os.path.join(self.dir, "err.txt"), "w+b")
        argv = [os.environ["VELDRANO_TOOL"], "simulate", "--http", "127.0.0.1:0", "--format", "json"] + args
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=self.out, stderr=self.err)
        self.port = None
        for _ in range(200):  # 10 s at most
            self.err.seek(0)
            m = re.search(rb"http: serving on http://127\.0\.0\.1:(\d+)/", self.err.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.port is None:
            self.err.seek(0)
            said = self.err.read().decode(errors="replace")
            self.stop()
            raise AssertionError("no bound address said: " + said)
        self.base = "http://127.0.0.1:%d" % self.port

    def get(self, path, timeout=5):
        with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()

    def state(self):
        return json.loads(self.get("/api/state")[2])

    def wait(self, what, cond, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                v = cond()
                if v:
                    return v
            except (OSError, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def records(self):
        """Records the tool wrote so far (its JSON Lines on standard output)."""
        self.out.flush()
        with open(os.path.join(self.dir, "out.jsonl"), "rb") as f:
            return f.read().count(b'"event":"record"')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.out.close()
        self.err.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def raw(port, data, timeout=5, read=True):
    """data sent as is on a new connection; what came back until close or timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b""
        got = b""
        try:
            while len(got) < 1 << 20:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        except socket.timeout:
            pass
        return got
