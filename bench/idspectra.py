#!/usr/bin/env python3
"""Identification over the shared field-source spectra, as a user runs it.

Each SPE file of ../shared/data/idspectra is imported with `zelk import`
under a neutral name (s0001, ...) into a throwaway experiment and identified
with `zelk identify NAME --format json`; the manifest is read only to score
the first nuclide named against the source's nuclides. Prints, per detector,
the share of bare (Unshielded) and of all sources whose first nuclide is one
of the source's, what the background spectrum alone yields, and the pairs
(source -> first named) that were wrong.

usage: bench/idspectra.py ZELK [IDSPECTRA_DIR]   (skips, status 0, when the
folder is missing)
"""
import collections
import csv
import json
import os
import subprocess
import sys
import tempfile


def main():
    zelk = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "..", "shared", "data", "idspectra")
    manifest = os.path.join(root, "manifest.tsv")
    if not os.path.exists(manifest):
        print("skipped: no %s" % manifest)
        return 0
    rows = list(csv.DictReader(open(manifest), delimiter="\t"))
    stats = collections.defaultdict(lambda: [0, 0, 0, 0])  # bare hit, bare n, all hit, all n
    wrong = collections.Counter()
    background = {}
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, ZELK_EXPERIMENT=os.path.join(tmp, "id.db"))
        for i, r in enumerate(rows):
            name = "s%04d" % i
            path = os.path.join(root, r["file"])
            p = subprocess.run([zelk, "import", path, "--name", name], env=env, capture_output=True, text=True)
            if p.returncode != 0:
                print("import failed: %s: %s" % (r["file"], p.stderr.strip()))
                continue
            p = subprocess.run([zelk, "identify", name, "--format", "json"], env=env, capture_output=True, text=True)
            named = []
            if p.returncode == 0:
                named = [n["nuclide"] for n in json.loads(p.stdout)["nuclides"]]
            subprocess.run([zelk, "delete", name], env=env, capture_output=True)
            det = r["detector"]
            if r["nuclides"] == "background":
                background[det] = (named, p.stderr.strip())
                continue
            truth = {n.strip() for n in r["nuclides"].replace("+", ",").split(",") if n.strip()}
            hit = bool(named) and named[0] in truth
            s = stats[det]
            if r["shielding"] == "Unshielded":
                s[0] += hit
                s[1] += 1
            s[2] += hit
            s[3] += 1
            if not hit:
                wrong[(det, r["nuclides"], named[0] if named else "-")] += 1
            if os.environ.get("IDBENCH_VERBOSE"):
                print("%s %-20s %-14s %s" % ("+" if hit else "-", r["file"], r["shielding"], " ".join(named)))
    print("detector              bare            all shieldings")
    for det, s in sorted(stats.items()):
        print("%-20s %3d/%3d %5.1f %%  %3d/%3d %5.1f %%" % (det, s[0], s[1], 100.0 * s[0] / max(s[1], 1), s[2], s[3],
                                                         100.0 * s[2] / max(s[3], 1)))
    for det, (named, err) in sorted(background.items()):
        print("background %-20s %s %s" % (det, " ".join(named) if named else "(none)", err))
    print("wrong first nuclide (detector, source, named first, count):")
    for (det, src, got), n in sorted(wrong.items(), key=lambda x: (-x[1], x[0])):
        print("  %s\t%s\t%s\t%d" % (det, src, got, n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
