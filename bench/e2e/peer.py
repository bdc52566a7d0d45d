#!/usr/bin/python3
"""What a user would otherwise write: the nine jobs of the suite as one small
numpy/scipy script, run once per job like the programs.

Spectra are kept as .npy files in a folder (the peer's "experiment"); the
analyses read the text spectrum files and their calibration files
("a0 a1 s0 s1": energy = a0 + a1 * channel, with the errors of a0 and a1).

    peer.py textload STORE FILE NAME
    peer.py textload-batch STORE DIR ZDIR FILE NAME [FILE NAME]...
    peer.py recload STORE FILE NAME
    peer.py countsum STORE RESULT [FACTOR] NAME...
    peer.py areacalc CAL FILE LO HI
    peer.py crestscan FILE LO HI PEAKS WIDTH
    peer.py photofraction CAL FILE TAG...
    peer.py photofraction-batch CAL FILE... -limit TAG...
    peer.py gaussfind CAL FILE FWHM ACCEPT
"""
import os
import struct
import sys

import numpy as np


def readtext(path):
    return np.loadtxt(path, dtype=np.int64, usecols=0, ndmin=1)


def readcal(path):
    with open(path) as f:
        a0, a1, s0, s1 = (float(x) for x in f.read().split()[:4])
    return a0, a1, s0, s1


def energy(cal, x, sx):
    a0, a1, s0, s1 = cal
    return a0 + a1 * x, np.sqrt(s0**2 + (s1 * x) ** 2 + (a1 * sx) ** 2)


def store(folder, name, counts):
    path = os.path.join(folder, name + ".npy")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    np.save(path, counts.astype(np.int32))


def textload(folder, path, name):
    store(folder, name, readtext(path))


def textload_batch(folder, adir, zdir, pairs):
    for path, name in zip(pairs[0::2], pairs[1::2]):
        store(folder, zdir + "/" + name, readtext(adir + "/" + path))


def recload(folder, path, name):
    with open(path, "rb") as f:
        data = f.read()
    (l1,) = struct.unpack_from("<i", data, 0)
    title = data[4:12].decode("latin-1").rstrip(" \0")
    (n,) = struct.unpack_from("<i", data, 12)
    at = 4 + l1 + 4
    (l2,) = struct.unpack_from("<i", data, at)
    counts = np.frombuffer(data, dtype="<f4", count=n, offset=at + 4).astype(np.float64)
    counts = np.sign(counts) * np.floor(np.abs(counts) + 0.5)
    store(folder, name, counts)
    with open(os.path.join(folder, name + ".title"), "w") as f:
        f.write(title)


def countsum(folder, result, words):
    total = np.zeros(16384, dtype=np.float32)
    last = 0
    factor = None
    for w in words:
        try:
            factor = float(w)
            continue
        except ValueError:
            pass
        c = np.load(os.path.join(folder, w + ".npy")).astype(np.float64)
        term = (1.0 if factor is None else factor) * c
        factor = None
        total[: len(term)] = (total[: len(term)] + term).astype(np.float32)
        last = max(last, len(term))
    store(folder, result, np.trunc(total[:last]))


def areacalc(cal, path, lo, hi):
    c = readtext(path)[lo : hi + 1].astype(np.float64)
    n = hi - lo
    i = np.arange(n + 1, dtype=np.float64)
    b = ((n - i) * c[0] + i * c[n]) / n
    total, back = c.sum(), b.sum()
    area = total - back
    centroid = (i * (c - b)).sum() / area
    d = i - centroid
    cerr = np.sqrt(((c + b) * d * d).sum()) / area
    width = 2.35 * np.sqrt(((c - b) * d * d).sum() / area)
    g = (2.35 * d) ** 2 - width**2
    werr = np.sqrt((g * g * (c + b)).sum()) / (2 * width * area)
    e, se = energy(cal, lo + centroid, cerr)
    print("Integration of %s" % os.path.basename(path))
    print("Limits = %4d and %4d, Total area =%13.2f, Background area =%12.2f" % (lo, hi, total, back))
    print("Centroid =%9.2f+/-%6.4f, Energy =%9.2f+/-%6.4f keV" % (lo + centroid, cerr, e, se))
    print("Peak width =%6.2f+/-%6.4f, Peak area =%13.2f+/-%9.2f" % (width, werr, area, np.sqrt(total + back)))


def crestscan(path, lo, hi, npeaks, width):
    c = readtext(path)[lo : hi + 1]
    free = np.ones(len(c), dtype=bool)
    found = []
    for _ in range(min(npeaks, 32)):
        masked = np.where(free, c, -1)
        at = len(c) - 1 - int(np.argmax(masked[::-1]))  # ties: the highest channel
        if masked[at] <= 0:
            break
        found.append(lo + at)
        free[max(at - width, 0) : at + width + 1] = False
    print(" ".join(str(p) for p in found))


def photofraction(cal, path, tags):
    c = readtext(path)[:8192]
    a0, a1 = cal[0], cal[1]
    ch100 = int((100.0 - a0) / a1)
    tags = sorted(tags)
    peak = sum(int(c[lo : hi + 1].sum()) for lo, hi in zip(tags[0::2], tags[1::2]))
    total = int(c[ch100 : tags[-1] + 1].sum())
    print("Photofraction for spectrum %s (channel for 100 keV is %4d)" % (os.path.basename(path), ch100))
    print("Peak: %7d, Total: %7d, Peak/Total: %8.4f%%" % (peak, total, 100.0 * peak / total))


def gaussfind(cal, path, fwhm, accept):
    from scipy import ndimage

    y = np.maximum(readtext(path), 0).astype(np.float64)
    n = len(y)
    sigma = fwhm / 2.35482
    m = int(3 * sigma + 0.5)
    length = 2 * m + 1
    d = np.arange(-m, m + 1, dtype=np.float64)
    g = np.exp(-0.5 * d * d / sigma**2) / (np.sqrt(2 * np.pi) * sigma)
    w = (1.0 / length - g) ** 2
    # Correlation with the Gaussian less the local mean, against 1.6 standard deviations.
    a = np.correlate(y, g, "valid")
    v = np.correlate(y, w, "valid")
    t0 = np.convolve(y, np.ones(length), "valid")
    t = 1.6 * np.sqrt(v)
    dd = a - t0 / length - t
    s = np.zeros(n)
    s[m : n - m] = np.where(dd > 0, dd + t, 0.0)
    s[: length + 1] = 0
    s[n - length :] = 0
    regions, count = ndimage.label(s > 0)
    marked = ndimage.binary_dilation(s > 0, iterations=m)
    x = np.arange(n, dtype=np.float64)
    print("No.     Channel            Area           Fwhm       ENERGY ")
    number = 0
    for sl in ndimage.find_objects(regions):
        lo, hi = sl[0].start, sl[0].stop
        wgt = s[lo:hi]
        c = (x[lo:hi] * wgt).sum() / wgt.sum()
        width = np.sqrt(max((x[lo:hi] ** 2 * wgt).sum() / wgt.sum() - c * c, 0.0)) / 0.68
        h = max(int((length - (hi - lo)) * 0.5 + 0.5), 0)
        blo, bhi = max(lo - h - m, 0), min(hi + h + m, n)
        bg = [j for j in range(blo, bhi) if not marked[j]]
        if not bg:
            continue
        b = y[bg].mean()
        rlo, rhi = max(lo - h, 0), min(hi + h, n)
        area = (y[rlo:rhi] - b).sum()
        aerr = np.sqrt((y[rlo:rhi] + b / len(bg)).sum())
        if not (0.5 * sigma <= width <= 2 * sigma) or area <= 0 or (accept < 100 and aerr / area > accept / 100):
            continue
        cerr = np.sqrt(((y[rlo:rhi] + b / len(bg)) * (x[rlo:rhi] - c) ** 2).sum()) / abs(area)
        e, se = energy(cal, c, cerr)
        number += 1
        print("%3d  %7.2f(%5.3f) %10.1f(%6.1f)   %5.2f %10.4f(%7.4f)" % (number, c, cerr, area, aerr, width * 2.35482, e, se))


def main(argv):
    job, args = argv[1], argv[2:]
    if job == "textload":
        textload(args[0], args[1], args[2])
    elif job == "textload-batch":
        textload_batch(args[0], args[1], args[2], args[3:])
    elif job == "recload":
        recload(args[0], args[1], args[2])
    elif job == "countsum":
        countsum(args[0], args[1], args[2:])
    elif job == "areacalc":
        areacalc(readcal(args[0]), args[1], int(args[2]), int(args[3]))
    elif job == "crestscan":
        crestscan(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]))
    elif job == "photofraction":
        photofraction(readcal(args[0]), args[1], [int(t) for t in args[2:]])
    elif job == "photofraction-batch":
        cut = args.index("-limit")
        tags = [int(t) for t in args[cut + 1 :]]
        for path in args[1:cut]:
            photofraction(readcal(args[0]), path, tags)
    elif job == "gaussfind":
        gaussfind(readcal(args[0]), args[1], float(args[2]), float(args[3]))
    else:
        sys.exit("peer.py: unknown job " + job)


if __name__ == "__main__":
    main(sys.argv)
