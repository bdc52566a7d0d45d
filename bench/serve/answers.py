#!/usr/bin/env python3
"""Benchmark of the spectrum page's API answers on 127.0.0.1 only: an
experiment of the real 16,384-channel HPGe spectrum, a 1,024-channel HPGe
and a CsI spectrum (calibrated) in a temporary folder, one server on a free
loopback port, and per spectrum the time of each answer the page asks for
(its counts, the peak fit, identify's JSON), one client on a kept-alive
connection: the first (cold: the server process that answers fits the
spectrum then, and keeps the answer until the spectrum changes) and N more.

Prints a Markdown table on standard output.

    bench/serve/answers.py [ZELK] [N]

ZELK defaults to build/bin/zelk, N to 20.
"""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data", "real")
NAMES = ["hpge_cave_bg_16k", "hpge_mix_1k", "csi_cs137"]


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    zelk = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "zelk")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    tmp = tempfile.mkdtemp(prefix="zelk-answers-")
    db = os.path.join(tmp, "e.db")
    server = None
    try:
        for name in NAMES:
            subprocess.run([zelk, "-e", db, "import", os.path.join(DATA, name + ".txt"), "--format", "csv",
                            "--name", name], check=True, capture_output=True)
            with open(os.path.join(DATA, name + ".cal")) as f:
                a = f.read().split()
            subprocess.run([zelk, "-e", db, "calibrate", name, "poly", "keV", *a[:3]], check=True)
        server = subprocess.Popen([zelk, "serve", "--port", "0"], env=dict(os.environ, ZELK_EXPERIMENT=db),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        url = server.stdout.readline().decode().strip()
        port = int(url.rsplit(":", 1)[1].strip("/"))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        print("| spectrum | answer | bytes | first ms | p50 ms | p90 ms | max ms |")
        print("|---|---|---|---|---|---|---|")
        for name in NAMES:
            for what in ["", "/peaks?fit=1", "/identify?format=json"]:
                target = "/api/spectra/" + name + what
                times = []
                size = 0
                for k in range(n + 1):
                    t0 = time.perf_counter()
                    conn.request("GET", target)
                    r = conn.getresponse()
                    body = r.read()
                    dt = time.perf_counter() - t0
                    if r.status != 200:
                        raise SystemExit("%s: %d %s" % (target, r.status, body[:200]))
                    size = len(body)
                    if k:
                        times.append(dt * 1000)
                    else:
                        first = dt * 1000
                print("| %s | %s | %d | %.2f | %.2f | %.2f | %.2f |" % (name, what or "counts", size, first,
                                                                        pct(times, 50), pct(times, 90), max(times)))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
