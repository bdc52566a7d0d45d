#!/usr/bin/python3
"""Campaign-sized inputs for bench/import/run: N files of one format, each a
sample file of tests/data/formats with its counts varied (file k adds a
small amount of its own to every count the format lets change freely), so
that no two files are alike and each stays valid.

    make.py FORMAT SAMPLE N OUTDIR      (FORMAT: spe, n42, chn, cnf)

Files are OUTDIR/FORMAT-00000.EXT and on.
"""
import os
import re
import struct
import sys


def bump(k, i):
    return (k * 7 + i * 13) % 5


def spe(data, k):
    # The counts are the lines of $DATA after its "first last" line.
    text = data.decode("latin-1")
    head, rest = text.split("$DATA:\r\n", 1)
    rng, rest = rest.split("\r\n", 1)
    first, last = (int(v) for v in rng.split())
    lines = rest.split("\r\n")
    n = last - first + 1
    counts = [str(int(v) + bump(k, i)) for i, v in enumerate(lines[:n])]
    return (head + "$DATA:\r\n" + rng + "\r\n" + "\r\n".join(counts + lines[n:])).encode("latin-1")


def n42(data, k):
    # Counted zeros: a 0 is followed by its run length; other counts change,
    # staying above 0.
    text = data.decode("utf-8")
    m = re.search(r"(<ChannelData[^>]*>)([^<]*)(</ChannelData>)", text)
    vals = m.group(2).split()
    out, i, ch = [], 0, 0
    while i < len(vals):
        v = float(vals[i])
        if v == 0:
            out += [vals[i], vals[i + 1]]
            ch += int(float(vals[i + 1]))
            i += 2
            continue
        out.append(str(int(v) + bump(k, ch)))
        ch += 1
        i += 1
    return (text[: m.start(2)] + " ".join(out) + text[m.end(2):]).encode("utf-8")


def chn(data, k):
    n = struct.unpack_from("<H", data, 30)[0]
    b = bytearray(data)
    counts = struct.unpack_from("<%dI" % n, data, 32)
    struct.pack_into("<%dI" % n, b, 32, *[c + bump(k, i) for i, c in enumerate(counts)])
    return bytes(b)


def cnf(data, k):
    # The spectrum block, found through the directory at 0x70.
    at = None
    for e in range(0x70, 0x70 + 64 * 0x30, 0x30):
        bid = struct.unpack_from("<I", data, e)[0]
        if bid == 0:
            break
        if bid == 0x12005:
            off = struct.unpack_from("<I", data, e + 0x0A)[0]
            at = off
            break
    n = struct.unpack_from("<H", data, at + 0x2A)[0]
    c = at + struct.unpack_from("<H", data, at + 0x10)[0] + struct.unpack_from("<H", data, at + 0x28)[0]
    b = bytearray(data)
    counts = struct.unpack_from("<%dI" % n, data, c)
    struct.pack_into("<%dI" % n, b, c, *[v + bump(k, i) for i, v in enumerate(counts)])
    return bytes(b)


def main():
    fmt, sample, n, outdir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    vary = {"spe": spe, "n42": n42, "chn": chn, "cnf": cnf}[fmt]
    data = open(sample, "rb").read()
    os.makedirs(outdir, exist_ok=True)
    for k in range(n):
        with open(os.path.join(outdir, "%s-%05d.%s" % (fmt, k, fmt)), "wb") as f:
            f.write(vary(data, k))


main()
