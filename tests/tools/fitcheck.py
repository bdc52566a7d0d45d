#!/usr/bin/python3
# Checks the fit `zelk fit --json` printed (standard input) against numpy's
# weighted polyfit of the same points: coefficients and covariance agree to
# 1e-9 relative. Exit status 0 when they do.
import json
import sys

import numpy as np

fit = json.load(sys.stdin)
pts = fit["points"]
x = np.array([p["channel"] for p in pts])
y = np.array([p["energy"] for p in pts])
s = np.array([p["sigma"] for p in pts])
deg = len(fit["coefficients"]) - 1
c, cov = np.polyfit(x, y, deg, w=1 / s, cov="unscaled")
c, cov = c[::-1], cov[::-1, ::-1] * fit["scale"]
chi2 = float(np.sum(((np.polyval(c[::-1], x) - y) / s) ** 2))
got_c = np.array(fit["coefficients"])
got_cov = np.array(fit["covariance"])
bad = []
for j in range(deg + 1):
    if abs(got_c[j] - c[j]) > 1e-9 * abs(c[j]):
        bad.append(f"c{j}: {got_c[j]!r} numpy {c[j]!r}")
    for k in range(deg + 1):
        ref = np.sqrt(cov[j, j] * cov[k, k])
        if abs(got_cov[j, k] - cov[j, k]) > 1e-9 * ref:
            bad.append(f"cov{j}{k}: {got_cov[j, k]!r} numpy {cov[j, k]!r}")
if abs(fit["chi2"] - chi2) > 1e-6 * max(chi2, 1e-3):
    bad.append(f"chi2: {fit['chi2']!r} numpy {chi2!r}")
if fit["scale"] != max(1.0, fit["chi2"] / fit["dof"]):
    bad.append("scale is not max(1, chi2/dof)")
print("\n".join(bad) if bad else f"degree {deg}, {len(pts)} points: agree")
sys.exit(1 if bad else 0)
