#!/usr/bin/env python3
"""Wall time of `zelk identify` on the measured 16k-channel HPGe spectrum.

Loads tests/data/real/hpge_cave_bg_16k.txt into a throwaway experiment,
fits it from its known lines (so identify searches at the width
calibration's widths), and runs `zelk identify` 50 times; prints the
median and the slowest run. Then again without the width calibration (the
width taken from the spectrum's own peaks, which adds pilot searches).
The whole command is timed: reading the counts, the peak search, loading
the 2,924-line library and the identification itself.

usage: bench/identifytime.py BINDIR
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    bindir = os.path.abspath(sys.argv[1])
    zelk = os.path.join(bindir, "zelk")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "real")
    name = "hpge_cave_bg_16k"
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, ZELK_EXPERIMENT=os.path.join(tmp, "t.db"))
        subprocess.run([os.path.join(bindir, "textload"), "-from", os.path.join(src, name + ".txt"), "-to", name],
                       env=env, check=True, capture_output=True, cwd=tmp)
        subprocess.run([zelk, "fit", name, "--lines", os.path.join(src, name + ".lines")], env=env, check=True,
                       capture_output=True)

        def timed(label, name):
            runs = []
            for _ in range(50):
                t = time.perf_counter()
                p = subprocess.run([zelk, "identify", name], env=env, capture_output=True, text=True)
                runs.append(time.perf_counter() - t)
                if p.returncode != 0:
                    sys.exit("identify failed: " + p.stderr)
            first = p.stdout.splitlines()[1].split()[0] if len(p.stdout.splitlines()) > 1 else "-"
            print("%-40s median %.1f ms, slowest %.1f ms (first named: %s)" %
                  (label, 1000 * statistics.median(runs), 1000 * max(runs), first))

        timed(name + ", width calibration", name)
        # The same counts and energy calibration, without width facts.
        show = subprocess.run([zelk, "show", name], env=env, capture_output=True, text=True).stdout
        cal = [l for l in show.splitlines() if l.startswith("calibration:")][0].split()
        subprocess.run([os.path.join(bindir, "textload"), "-from", os.path.join(src, name + ".txt"), "-to", "bare"],
                       env=env, check=True, capture_output=True, cwd=tmp)
        subprocess.run([zelk, "calibrate", "bare"] + cal[1:6], env=env, check=True, capture_output=True)
        timed(name + ", width from its own peaks", "bare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
