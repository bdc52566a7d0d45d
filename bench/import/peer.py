#!/usr/bin/python3
"""What a user would otherwise write for bench/import/run: a plain Python
script that reads SPE, N42 (counted zeros), CHN and CNF files and stores each
spectrum (counts, first channel, live and real time, start, calibration,
title, source file and format) in an SQLite database, all in one
transaction, replacing a spectrum of the same name. Prints
"NAME: N channels, FORMAT" per spectrum, as zelk import does.

    peer.py DB FILE...
"""
import array
import os
import sqlite3
import struct
import sys
import xml.etree.ElementTree as ET


def read_spe(data):
    lines = data.decode("latin-1").split("\n")
    lines = [l.rstrip("\r") for l in lines]
    sec, s = None, {"first": 0, "title": "", "live": None, "real": None, "start": "", "energy": []}
    i = 0
    while i < len(lines):
        l = lines[i]
        if l.startswith("$"):
            sec = l[1:].rstrip(":")
            i += 1
            if sec == "DATA":
                first, last = (int(v) for v in lines[i].split())
                s["first"] = first
                n = last - first + 1
                s["counts"] = [int(v) for v in lines[i + 1 : i + 1 + n]]
                if len(s["counts"]) != n:
                    raise ValueError("$DATA cut short")
                i += 1 + n
            elif sec == "MEAS_TIM":
                s["live"], s["real"] = (float(v) for v in lines[i].split())
                i += 1
            elif sec == "SPEC_ID":
                s["title"] = lines[i]
                i += 1
            elif sec == "DATE_MEA":
                s["start"] = lines[i]
                i += 1
            elif sec == "MCA_CAL":
                n = int(lines[i].split()[0])
                s["energy"] = [float(v) for v in lines[i + 1].split()[:n]]
                i += 2
            continue
        i += 1
    return s


def duration(text):
    # PT#H#M#S
    t, v, out = text.strip()[2:], "", 0.0
    for c in t:
        if c in "HMS":
            out += float(v) * {"H": 3600, "M": 60, "S": 1}[c]
            v = ""
        else:
            v += c
    return out


def read_n42(data):
    root = ET.fromstring(data)
    ns = root.tag[: root.tag.index("}") + 1] if root.tag.startswith("{") else ""
    cal = {}
    for e in root.iter(ns + "EnergyCalibration"):
        cal[e.get("id")] = [float(v) for v in e.find(ns + "CoefficientValues").text.split()]
    m = next(root.iter(ns + "RadMeasurement"))
    sp = m.find(ns + "Spectrum")
    cd = sp.find(ns + "ChannelData")
    raw = [float(v) for v in cd.text.split()]
    counts = []
    if cd.get("compressionCode") == "CountedZeroes":
        i = 0
        while i < len(raw):
            if raw[i] == 0:
                counts.extend([0] * int(raw[i + 1]))
                i += 2
            else:
                counts.append(int(raw[i]))
                i += 1
    else:
        counts = [int(v) for v in raw]
    live = sp.find(ns + "LiveTimeDuration")
    real = m.find(ns + "RealTimeDuration")
    start = m.find(ns + "StartDateTime")
    return {
        "first": 0,
        "counts": counts,
        "title": "",
        "live": duration(live.text) if live is not None else None,
        "real": duration(real.text) if real is not None else None,
        "start": start.text.strip() if start is not None else "",
        "energy": cal.get(sp.get("energyCalibrationReference"), []),
    }


def read_chn(data):
    if struct.unpack_from("<h", data, 0)[0] != -1:
        raise ValueError("not CHN")
    real, live = struct.unpack_from("<II", data, 8)
    first, n = struct.unpack_from("<HH", data, 28)
    if len(data) < 32 + 4 * n + 512:
        raise ValueError("cut short")
    counts = list(struct.unpack_from("<%dI" % n, data, 32))
    t = 32 + 4 * n
    tag = struct.unpack_from("<h", data, t)[0]
    energy = list(struct.unpack_from("<3f" if tag == -102 else "<2f", data, t + 4))
    date = data[16:24].decode("latin-1")
    start = "%s %s:%s" % (date, data[24:28].decode("latin-1"), data[6:8].decode("latin-1"))
    title = data[t + 321 : t + 321 + data[t + 320]].decode("latin-1")
    return {"first": first, "counts": counts, "title": title, "live": live / 50, "real": real / 50,
            "start": start, "energy": energy}


def camfloat(data, at):
    u = struct.unpack_from("<I", data, at)[0]
    return struct.unpack("<f", struct.pack("<I", ((u >> 16) | (u << 16)) & 0xFFFFFFFF))[0] / 4


def read_cnf(data):
    blocks = {}
    for e in range(0x70, 0x70 + 64 * 0x30, 0x30):
        bid = struct.unpack_from("<I", data, e)[0]
        if bid == 0:
            break
        blocks.setdefault(bid, struct.unpack_from("<I", data, e + 0x0A)[0])
    dat, acqp, samp = blocks[0x12005], blocks[0x12000], blocks.get(0x12001)
    n = struct.unpack_from("<H", data, dat + 0x2A)[0]
    at = dat + struct.unpack_from("<H", data, dat + 0x10)[0] + struct.unpack_from("<H", data, dat + 0x28)[0]
    counts = list(struct.unpack_from("<%dI" % n, data, at))
    flags = struct.unpack_from("<H", data, acqp + 4)[0]
    recoff = 0 if flags in (0x0700, 0x0300) else struct.unpack_from("<H", data, acqp + 0x22)[0]
    r = acqp + 0x30 + recoff
    t = acqp + 0x30 + struct.unpack_from("<H", data, acqp + 0x24)[0] + 1
    start, real, live = struct.unpack_from("<Qqq", data, t)
    energy = [camfloat(data, r + 0x44 + 4 * k) for k in range(4)]
    title = data[samp + 0x30 : samp + 0x70].decode("latin-1").strip("\0 ") if samp else ""
    return {"first": 0, "counts": counts, "title": title, "live": -live / 1e7 or None, "real": -real / 1e7 or None,
            "start": str(start), "energy": energy}


READERS = {".spe": ("spe", read_spe), ".n42": ("n42", read_n42), ".chn": ("chn", read_chn), ".cnf": ("cnf", read_cnf)}


def main():
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(
        "CREATE TABLE IF NOT EXISTS spectra (name TEXT PRIMARY KEY, first INTEGER, counts BLOB, live REAL,"
        " real REAL, start TEXT, calibration TEXT, title TEXT, source TEXT, format TEXT)"
    )
    db.execute("BEGIN IMMEDIATE")
    out = []
    for path in sys.argv[2:]:
        base = os.path.basename(path)
        stem, ext = os.path.splitext(base)
        fmt, reader = READERS[ext.lower()]
        with open(path, "rb") as f:
            s = reader(f.read())
        energy = list(s["energy"])
        while energy and energy[-1] == 0:
            energy.pop()
        cal = " ".join(repr(v) for v in energy) + " keV" if energy else None
        db.execute(
            "INSERT OR REPLACE INTO spectra VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (stem, s["first"], array.array("i", s["counts"]).tobytes(), s["live"], s["real"], s["start"], cal,
             s["title"], base, fmt),
        )
        out.append("%s: %d channels, %s\n" % (stem, len(s["counts"]), fmt))
    db.execute("COMMIT")
    db.close()
    sys.stdout.write("".join(out))


main()
