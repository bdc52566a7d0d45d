#!/usr/bin/python3
"""Sensitivity and false peaks of zelk peaks with one fixed width per spectrum
and with --fwhm auto (the width calibration of zelk fit).

Usage: bench/falsepeaks.py BINDIR [DRAWS]

Imports the measured spectra of tests/data/real into a fresh experiment in a
temporary folder, fits each (its lines; the four CsI sources pooled), then
counts the known lines each search finds (a peak within its own FWHM) and the
peaks it reports on peak-free copies: the spectrum's continuum drawn with
Poisson noise DRAWS times (default 20). The continuum is the spectrum with the
peaks that either search finds in it cut out (1.5 peak widths either side,
bridged by a straight line), then smoothed (a running median over three peak
widths, a running mean over one). The peak width there is the larger of the
fixed width and the one the width calibration gives at that channel. Running
medians of the whole spectrum leave part of a scintillator's broad peaks in
place, or fill the valley beside a strong one: humps that the search at the
detector's width then rightly finds, and one at a narrower width cannot.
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


def modelwidth(name, n):
    """The width calibration's FWHM in channels at each channel (0 where it
    gives none)."""
    facts, cal = {}, []
    for line in zelk("show", name).stdout.splitlines():
        if line.startswith("fact fwhm_w"):
            facts[line[5:12]] = float(line.split()[-1])
        elif line.startswith("calibration: poly keV"):
            cal = [float(v) for v in line.split()[3:7] if v != "err"]
    if len(facts) < 3 or not cal:
        return np.zeros(n)
    x = np.arange(n, dtype=float)
    e = sum(c * x ** j for j, c in enumerate(cal))
    slope = sum(j * c * x ** (j - 1) for j, c in enumerate(cal) if j > 0)
    f2 = facts["fwhm_w0"] + facts["fwhm_w1"] * e + facts["fwhm_w2"] * e * e
    ok = (f2 > 0) & (slope > 0)
    return np.where(ok, np.sqrt(np.where(ok, f2, 0)) / np.where(ok, slope, 1), 0)


def continuum(counts, width, found):
    """The counts with every found peak (1.5 widths either side) replaced by a
    straight line between its neighbours, then a running median over three
    widths and a running mean over one."""
    keep = np.ones(len(counts), dtype=bool)
    for channel, fwhm in found:
        reach = 1.5 * max(fwhm, width[min(len(counts) - 1, max(0, int(round(channel))))])
        keep[max(0, int(np.floor(channel - reach))):int(np.ceil(channel + reach)) + 1] = False
    x = np.arange(len(counts))
    bare = np.interp(x, x[keep], counts[keep]) if keep.any() else counts
    half = np.maximum(2, np.round(1.5 * width)).astype(int)
    med = np.array([np.median(bare[max(0, k - h):k + h + 1]) for k, h in enumerate(half)])
    half = np.maximum(1, np.round(width / 2)).astype(int)
    return np.array([np.mean(med[max(0, k - h):k + h + 1]) for k, h in enumerate(half)])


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
    seen = [(float(r["channel"]), float(r["fwhm"])) for kind in (w, "auto") for r in peaks(n, kind)]
    cont = continuum(counts, np.maximum(w, modelwidth(n, len(counts))), seen)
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
