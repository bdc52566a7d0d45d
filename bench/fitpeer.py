#!/usr/bin/python3
"""The scipy peer of the peak fit's speed benchmark (bench/peakfit/run).

Fits the regions fitbench writes (one line each: lo hi freescale k,
k centroids, k sigma0, counts of lo..hi) with the fit's model and estimator:
Gaussian peaks integrated over each bin (erf differences), a linear
continuum, one width scale per region where the C++ fit had it free, Poisson
deviance residuals, scipy.optimize.least_squares (Levenberg-Marquardt,
method "lm", with the analytic Jacobian), from the same starts. Prints the
sum of the areas and the median time of 11 passes over all regions.
"""
import math
import sys
import time

import numpy as np
from scipy.optimize import least_squares
from scipy.special import erf

SQRT2 = math.sqrt(2.0)
SQRT_PI_2 = math.sqrt(math.pi / 2)
MFLOOR = 1e-3


def read(path):
    regions = []
    for line in open(path):
        v = line.split()
        lo, hi, free, k = int(v[0]), int(v[1]), v[2] == "1", int(v[3])
        cen = np.array([float(x) for x in v[4:4 + k]])
        sig0 = np.array([float(x) for x in v[4 + k:4 + 2 * k]])
        n = np.array([float(x) for x in v[4 + 2 * k:]])
        regions.append((lo, hi, free, cen, sig0, n))
    return regions


def fit(lo, hi, free, cen, sig0, n):
    k = len(cen)
    x = np.arange(lo, hi + 1, dtype=float)
    edges = np.arange(lo, hi + 2, dtype=float) - 0.5
    mid = 0.5 * (lo + hi)
    half = max(1.0, 0.5 * (hi - lo))
    t = (x - mid) / half
    e = max(1, min(3, len(n) // 4))
    left, right = n[:e].mean(), n[-e:].mean()
    p0 = [0.5 * (left + right), 0.5 * (right - left)]
    for c, s in zip(cen, sig0):
        j = int(np.clip(round(c) - lo, 0, len(n) - 1))
        h = n[j] - (p0[0] + p0[1] * (c - mid) / half)
        p0 += [max(1.0, h * s * 2 * SQRT_PI_2), c]
    if free:
        p0.append(1.0)
    p0 = np.array(p0)

    def model(p):
        s = p[-1] if free else 1.0
        m = p[0] + p[1] * t
        J = np.zeros((len(n), len(p)))
        J[:, 0] = 1
        J[:, 1] = t
        for i in range(k):
            a, c, sig = p[2 + 2 * i], p[3 + 2 * i], s * sig0[i]
            u = edges - c
            z = u / (SQRT2 * sig)
            cn = 0.5 * (1 + erf(z))
            fn = np.exp(-z * z) / (sig * 2 * SQRT_PI_2)
            P = np.diff(cn)
            m += a * P
            J[:, 2 + 2 * i] = P
            J[:, 3 + 2 * i] = -a * np.diff(fn)
            if free:
                J[:, -1] += a * np.diff(-(u / sig) * fn) * sig0[i]
        return m, J

    def dev(p):
        m, J = model(p)
        mm = np.maximum(m, MFLOOR)
        with np.errstate(divide="ignore", invalid="ignore"):
            D = 2 * (mm - n + np.where(n > 0, n * np.log(np.where(n > 0, n, 1) / mm), 0.0))
        D = np.maximum(D, 0)
        r = np.where(n > mm, 1.0, -1.0) * np.sqrt(D)
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.where(np.sqrt(D) > 1e-12, np.where(n > mm, 1.0, -1.0) * (1 - n / mm) / np.sqrt(D), -1 / np.sqrt(mm))
        return r, d[:, None] * J

    res = least_squares(lambda p: dev(p)[0], p0, jac=lambda p: dev(p)[1], method="lm", xtol=1e-10, ftol=1e-10)
    return sum(res.x[2 + 2 * i] for i in range(k))


def main():
    regions = read(sys.argv[1])
    times = []
    total = 0.0
    for _ in range(11):
        a = time.perf_counter()
        total = sum(fit(*r) for r in regions)
        times.append(time.perf_counter() - a)
    times.sort()
    print(f"peer: {len(regions)} regions, areas sum {total:.1f}, fit {1e3 * times[5]:.3f} ms (median of 11)")


if __name__ == "__main__":
    main()
