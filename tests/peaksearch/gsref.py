#!/usr/bin/env python3
"""Independent reference of the peak search, written from the method's
description (not from the C++), used to derive the expected report rows of
gaussfind_test.cpp. Single-precision steps are rounded through struct;
extended-precision sums are approximated by double, which is enough for the
printed digits (the test rows are checked against both).

usage: gsref.py FIRST FWHM ACCEPT < counts (one per line)
prints: number channel chanerr area areaerr fwhm, with the printed fields.
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def window(fwhm):
    sigma = f32(f32(fwhm) / f32(2.35482))
    m = int(f32(f32(3.0 * sigma) + 0.5))
    L = 2 * m + 1
    a = f32(0.5 / f32(sigma * sigma))
    g = f32(1.0 / f32(f32(2.5066285) * sigma))
    G = [0.0] * (L + 1)
    W = [0.0] * (L + 1)
    invL = 1.0 / float(L)
    for i in range(1, L + 1):
        d = i - m - 1
        arg = f32(-float(d * d) * a)
        e = f32(math.exp(arg))
        G[i] = f32(e * g)
        W[i] = f32((invL - G[i]) ** 2)
    return sigma, m, L, G, W


def search(y, first, fwhm, accept):
    n = len(y) - 1  # y[1..n]
    sigma, m, L, G, W = window(fwhm)
    S = [0.0] * (n + 1)
    for k in range(L + 1, n - L + 1):
        t0 = v = a = 0.0
        for j in range(k - m, k + m + 1):
            i = j - k + m + 1
            t0 += y[j]
            v += y[j] * W[i]
            a += y[j] * G[i]
        t = f32(f32(1.6) * math.sqrt(v))
        d = f32(a - t0 / L - t)
        if d > 0:
            S[k] = f32(d + t)

    def margin(R):
        hv = f32((L - R) * 0.5 + 0.5)
        return int(hv) if hv > 0 else 0

    on = False
    start = 0
    for k in range(L + 1, n - L + 1):
        if not on:
            if S[k] > 0:
                on, start = True, k
            continue
        if S[k] > 0:
            continue
        on = False
        e = k - 1
        h = margin(e - start + 1)
        j = start - 1
        while j >= start - h and S[j] == 0:
            S[j] = -1.0
            j -= 1
        j = e + 1
        while j <= e + h and S[j] == 0:
            S[j] = -1.0
            j += 1

    peaks = []
    regions = []
    on = False
    for k in range(1, n + 1):
        if S[k] > 0:
            x = float(k - 1)
            p1 = x * S[k]
            p2 = x * x * S[k]
            if not on:
                on, start, sm, m1, m2 = True, k, S[k], p1, p2
            else:
                sm += S[k]
                m1 += p1
                m2 += p2
            continue
        if not on:
            continue
        on = False
        e = k - 1
        c = m1 / sm
        vv = max(m2 / sm - c * c, 0.0)
        w = math.sqrt(vv) / f32(0.68)
        h = margin(e - start + 1)
        nb, B = 0, 0.0
        for j in range(start - h - 1, start - h - m - 1, -1):
            if j >= 1 and S[j] == 0:
                nb += 1
                B += y[j]
        for j in range(e + h + 1, e + h + m + 1):
            if j <= n and S[j] == 0:
                nb += 1
                B += y[j]
        if nb == 0:
            taken, j = 0, e + h + 1
            while j <= n and taken < m:
                if S[j] == 0:
                    nb += 1
                    taken += 1
                    B += y[j]
                j += 1
        regions.append((start, e, h, nb, c, w))
        if nb == 0:
            continue
        b = B / nb
        vb = b / nb
        A = V = V2 = 0.0
        for i in range(start - h, e + h + 1):
            A += y[i] - b
            V += y[i] + vb
            V2 += (y[i] + vb) * (i - 1 - c) ** 2
        sA = f32(math.sqrt(V))
        wok = w >= 0.5 * sigma and w <= 2.0 * sigma
        aok = accept >= 100 or (A > 0 and sA / A <= f32(f32(accept) / 100.0))
        if wok and aok:
            peaks.append((len(peaks) + 1, f32(first + c), f32(math.sqrt(V2) / abs(A)), A, sA,
                          w * f32(2.35482)))
    return peaks, regions


def main():
    first = int(sys.argv[1])
    fwhm = float(sys.argv[2])
    accept = float(sys.argv[3])
    y = [0.0] + [float(max(int(t), 0)) for t in sys.stdin.read().split()]
    peaks, regions = search(y, first, fwhm, accept)
    for r in regions:
        print('region', r)
    for p in peaks:
        print('peak %d %.6f %.6f %.6f %.6f %.6f' % p)
        print('row  %3d  %7.2f(%5.3f) %10.1f(%6.1f)   %5.2f' % p)


if __name__ == '__main__':
    main()
