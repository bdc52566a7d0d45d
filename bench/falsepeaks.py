#!/usr/bin/python3
"""Sensitivity and false peaks of zelk peaks with one fixed width per spectrum
and with --fwhm auto (the width calibration of zelk fit).

Usage: bench/falsepeaks.py BINDIR [DRAWS]

Imports the measured spectra of tests/data/real into a fresh experiment in a
temporary folder, fits each (its lines; the four CsI sources pooled), then
counts the known lines each search finds (a peak within its own FWHM) and the
peaks it reports on peak-free copies: the spectrum's smooth continuum (a
running median over six peak widths, then a running mean over two) drawn with
Poisson noise DRAWS times (default 20).
"""
import csv
import io
import os
import subprocess
import sys
import tempfile

import numpy as np

bindir = os.path.abspath(sys.argv[1])
draws = int(sys.argv[2]) if len(sys.argv) > 2 else 20
real = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "real")
fixed = {"hpge_kelp_8k": 6, "hpge_beach_4k": 4, "hpge_mix_1k": 2, "hpge_cave_bg_16k": 10,
         "csi_ba133": 4, "csi_co60": 8, "csi_cs137": 8, "csi_eu152": 8, "csi_th232_bg": 20}
tmp = tempfile.mkdtemp()
env = dict(os.environ, ZELK_EXPERIMENT=os.path.join(tmp, "x.db"))


def zelk(*args, stdin=None):
    r = subprocess.run([os.path.join(bindir, "zelk"), *args], input=stdin, capture_output=True,
                       text=True, env=env, cwd=tmp)
    return r


def peaks(name, width):
    r = zelk("peaks", name, "--fwhm", str(width), "--format", "csv")
    return list(csv.DictReader(io.StringIO(r.stdout)))


names = sorted(fixed) + ["csi_am241"]
for n in names:
    subprocess.run([os.path.join(bindir, "textload"), "-from", os.path.join(real, n + ".txt"), "-to", n],
                   env=env, cwd=tmp, check=True, capture_output=True)
for n in fixed:
    if n.startswith("hpge") or n in ("csi_eu152", "csi_th232_bg"):
        zelk("fit", n, "--lines", os.path.join(real, n + ".lines"))
zelk("fit", "csi_ba133", "csi_co60", "csi_cs137", "csi_eu152", "--sources", "Ba-133,Co-60,Cs-137,Eu-152")

totals = {"fixed": [0, 0, 0.0], "auto": [0, 0, 0.0]}
rng = np.random.default_rng(20261213)
print(f"{'spectrum':18} {'lines':>5} {'fixed':>5} {'auto':>5} {'false/draw fixed':>16} {'auto':>6}")
for n, w in fixed.items():
    lines = [float(l.split()[0]) for l in open(os.path.join(real, n + ".lines")) if l.strip()]
    found = {}
    for kind, width in (("fixed", w), ("auto", "auto")):
        rows = peaks(n, width)
        found[kind] = sum(any(r["energy"] and abs(float(r["energy"]) - e) <= float(r["fwhm_keV"])
                              for r in rows) for e in lines)
    counts = np.loadtxt(os.path.join(real, n + ".txt"))
    half = max(7, 3 * w)
    pad = np.pad(counts, half, mode="edge")
    med = np.array([np.median(pad[k:k + 2 * half + 1]) for k in range(len(counts))])
    k2 = max(1, w)
    cont = np.convolve(np.pad(med, k2, mode="edge"), np.ones(2 * k2 + 1) / (2 * k2 + 1), mode="valid")
    copy = n + "_free"
    zelk("copy", n, copy)
    false = {"fixed": 0, "auto": 0}
    for _ in range(draws):
        drawn = rng.poisson(np.maximum(cont, 0))
        zelk("put", copy, stdin="\n".join(str(int(v)) for v in drawn) + "\n")
        false["fixed"] += len(peaks(copy, w))
        false["auto"] += len(peaks(copy, "auto"))
    print(f"{n:18} {len(lines):5d} {found['fixed']:5d} {found['auto']:5d} "
          f"{false['fixed'] / draws:16.2f} {false['auto'] / draws:6.2f}")
    for kind in totals:
        totals[kind][0] += len(lines)
        totals[kind][1] += found[kind]
        totals[kind][2] += false[kind] / draws
print(f"{'all':18} {totals['fixed'][0]:5d} {totals['fixed'][1]:5d} {totals['auto'][1]:5d} "
      f"{totals['fixed'][2]:16.2f} {totals['auto'][2]:6.2f}")
