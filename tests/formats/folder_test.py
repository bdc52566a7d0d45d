#!/usr/bin/env python3
"""Every sample file of the formats folder imports with `zelk import` and
gives what expected.json says: counts (SHA-256, first channel, number),
live and real time, start time and energy calibration. Files of one
measurement that expected.json calls identical give identical counts. Each
imported spectrum, exported with `zelk export --format spe` and `--format
n42` and imported again, gives the same counts, times, start and
calibration (N42 needs a start, a live and a real time and channel 0 first:
a spectrum without them must be refused by that export). Runs
over the whole folder (malformed/ aside), so a file added there is checked
too; a file without an entry in expected.json fails.

    folder_test.py ZELK DATA_DIR
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

REL = 1e-6


def run(zelk, db, *args):
    r = subprocess.run([zelk, "-e", db, *args], capture_output=True)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    if b == 0:
        return abs(a) <= 1e-30
    return abs(a - b) <= REL * abs(b)


def trimmed(c):
    c = list(c or [])
    while c and c[-1] == 0:
        c.pop()
    return c


def counts_of(zelk, db, name):
    status, out, err = run(zelk, db, "get", name)
    assert status == 0, err
    return [int(line.split()[1]) for line in out.splitlines()]


def check_file(zelk, path, key, want, problems):
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "e.db")
        status, out, err = run(zelk, db, "import", path)
        if status != 0:
            problems.append(f"{key}: import failed: {err.strip()}")
            return None
        names = [line.split(": ")[0] for line in out.splitlines()]
        spectra = want["spectra"]
        if len(names) != len(spectra):
            problems.append(f"{key}: {len(names)} spectra stored, {len(spectra)} expected")
            return None
        hashes = []
        for name, exp in zip(names, spectra):
            status, js, err = run(zelk, db, "show", name, "--format", "json")
            if status != 0:
                problems.append(f"{key}: show {name}: {err.strip()}")
                continue
            got = json.loads(js)
            counts = counts_of(zelk, db, name)
            text = "".join(f"{c}\n" for c in counts)
            sha = hashlib.sha256(text.encode()).hexdigest()
            hashes.append(sha)
            where = f"{key} [{name}]"
            checks = [
                ("first channel", got["first"], exp["first_channel"], got["first"] == exp["first_channel"]),
                ("channels", got["count"], exp["num_channels"], got["count"] == exp["num_channels"]),
                ("counts sha256", sha, exp["counts_sha256"], sha == exp["counts_sha256"]),
                ("live time", got["live_time"], exp["live_time_s"], close(got["live_time"], exp["live_time_s"])),
                ("real time", got["real_time"], exp["real_time_s"], close(got["real_time"], exp["real_time_s"])),
                ("start time", got["start_time"], exp.get("start_time"), got["start_time"] == exp.get("start_time")),
            ]
            want_cal = trimmed(exp.get("energy_calibration_keV"))
            got_cal = trimmed(got["coefficients"])
            cal_ok = len(want_cal) == len(got_cal) and all(close(a, b) for a, b in zip(got_cal, want_cal))
            checks.append(("calibration", got_cal, want_cal, cal_ok))
            if want_cal:
                checks.append(("calibration unit", got["unit"], "keV", got["unit"] == "keV"))
            for what, g, w, ok in checks:
                if not ok:
                    problems.append(f"{where}: {what} {g!r}, expected {w!r}")
            round_trip(zelk, db, tmp, name, got, sha, where, problems)
        return hashes


KEPT = ("first", "count", "live_time", "real_time", "start_time", "kind", "unit", "coefficients", "title")


def round_trip(zelk, db, tmp, name, got, sha, where, problems):
    # A live time N42 lacks is written as the real time, marked unknown.
    n42_possible = got["first"] == 0 and got["start_time"] is not None and got["real_time"] is not None
    for fmt in ("spe", "n42"):
        status, out, err = run(zelk, db, "export", name, "--format", fmt)
        if fmt == "n42" and not n42_possible:
            if status != 1 or out or not err.startswith("zelk: export: "):
                problems.append(f"{where}: export to n42 without its facts: status {status}, {err.strip()}")
            continue
        if status != 0:
            problems.append(f"{where}: export --format {fmt}: {err.strip()}")
            continue
        path = os.path.join(tmp, "again." + fmt)
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(out)
        status, _, err = run(zelk, db, "import", path, "--name", "again")
        if status != 0:
            problems.append(f"{where}: import of its {fmt} export: {err.strip()}")
            continue
        again = json.loads(run(zelk, db, "show", "again", "--format", "json")[1])
        text = "".join(f"{c}\n" for c in counts_of(zelk, db, "again"))
        if hashlib.sha256(text.encode()).hexdigest() != sha:
            problems.append(f"{where}: counts differ after {fmt} export and import")
        for k in KEPT:
            want = got[k]
            if fmt == "spe" and k == "real_time" and got["live_time"] is None:
                want = None  # SPE holds the two times together or neither
            if again[k] != want:
                problems.append(f"{where}: {k} {again[k]!r} after {fmt} export and import, was {got[k]!r}")


def main():
    zelk, data = sys.argv[1], sys.argv[2]
    with open(os.path.join(data, "expected.json")) as f:
        expected = json.load(f)
    files = expected["files"]
    problems = []
    seen = {}
    checked = 0
    for root, dirs, names in os.walk(data):
        dirs.sort()
        rel_root = os.path.relpath(root, data)
        if rel_root.split(os.sep)[0] == "malformed":
            continue
        for n in sorted(names):
            if rel_root == "." :
                continue  # expected.json, PROVENANCE.md, .gitattributes
            rel = os.path.normpath(os.path.join(rel_root, n))
            key = "data/formats/" + rel.replace(os.sep, "/")
            if key not in files:
                problems.append(f"{key}: not in expected.json")
                continue
            hashes = check_file(zelk, os.path.join(data, rel), key, files[key], problems)
            checked += 1
            if hashes:
                seen[key] = hashes
    for cc in expected.get("cross_checks", []):
        ref = cc["reference_file"]
        for comp in cc["comparisons"]:
            if comp.get("counts") == "identical" and ref in seen and comp["file"] in seen:
                if seen[ref][0] != seen[comp["file"]][0]:
                    problems.append(f"{comp['file']}: counts differ from {ref}")
    for p in problems:
        print(p)
    print(f"{checked} files checked, {len(problems)} problems")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
