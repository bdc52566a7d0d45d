#!/usr/bin/env python3
"""Bad detector files are refused by the program itself: every file of
malformed/, an empty file, and the first sample of each format cut at the
eighth of the 16 lengths of refuse_test.cpp (8/17 of it). Each refusal is one "zelk: import: FILE: ..." line on standard
error, no output, a non-zero status, and the experiment exactly as it was
(a spectrum imported before keeps its counts, and nothing is added).
refuse_test.cpp runs every sample cut at 16 lengths through zelk import's
core, in one process; these cases show that the program reports the same.

CSV samples are not cut: a CSV has no declared length, so a cut at a line
end is a shorter valid file, and a cut inside a number another number.

    refuse_test.py ZELK DATA_DIR
"""
import os
import subprocess
import sys
import tempfile



def run(zelk, db, *args):
    r = subprocess.run([zelk, "-e", db, *args], capture_output=True)
    return r.returncode, r.stdout, r.stderr


def main():
    zelk, data = sys.argv[1], sys.argv[2]
    problems = []
    tried = 0
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "e.db")
        keep = os.path.join(tmp, "keep.csv")
        with open(keep, "w") as f:
            f.write("channel,count\n0,5\n1,7\n")
        status, _, err = run(zelk, db, "import", keep)
        assert status == 0, err
        listed = run(zelk, db, "list")[1]
        before = run(zelk, db, "get", "keep")[1] + run(zelk, db, "show", "keep")[1]

        def refused(path, what):
            nonlocal tried
            tried += 1
            status, out, err = run(zelk, db, "import", path)
            lines = err.decode("latin-1").splitlines()
            prefix = "zelk: import: " + path + ": "
            if status == 0 or out or len(lines) != 1 or not lines[0].startswith(prefix):
                problems.append(f"{what}: status {status}, output {out[:80]!r}, error {err[:200]!r}")
            if run(zelk, db, "list")[1] != listed:
                problems.append(f"{what}: the experiment's spectra changed")

        empty = os.path.join(tmp, "empty.spe")
        open(empty, "wb").close()
        refused(empty, "empty file")
        for n in sorted(os.listdir(os.path.join(data, "malformed"))):
            refused(os.path.join(data, "malformed", n), "malformed/" + n)
        cut_formats = set()
        for root, dirs, names in os.walk(data):
            dirs.sort()
            rel_root = os.path.relpath(root, data)
            if rel_root == "." or rel_root.split(os.sep)[0] == "malformed":
                continue
            for n in sorted(names):
                stem, ext = os.path.splitext(n)
                if ext.lower() == ".csv" or ext.lower() in cut_formats:
                    continue
                cut_formats.add(ext.lower())
                with open(os.path.join(root, n), "rb") as f:
                    whole = f.read()
                size = len(whole) * 8 // 17  # the eighth of refuse_test.cpp's 16 cuts
                cut = os.path.join(tmp, f"{stem}-{size}{ext}")
                with open(cut, "wb") as f:
                    f.write(whole[:size])
                refused(cut, f"{rel_root}/{n} cut to {size} bytes")
                os.remove(cut)
        # The spectrum that was there before is untouched by all of them.
        if run(zelk, db, "get", "keep")[1] + run(zelk, db, "show", "keep")[1] != before:
            problems.append("the spectrum imported first changed")
    for p in problems:
        print(p)
    print(f"{tried} files tried, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
