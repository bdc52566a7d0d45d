#!/usr/bin/python3
"""Turns the measurements of bench/e2e/run (a TSV file: kind, experiment,
name, value) and the kernels' Google Benchmark JSON into the Markdown report."""
import json
import sys

ANALYSIS = ["areacalc", "crestscan", "photofraction", "photofraction-batch", "gaussfind", "gaussfind-50"]
IMPORTS = ["textload", "textload-batch", "recload", "countsum"]
INPUT = {
    "areacalc": "one spectrum, a 41-channel region",
    "crestscan": "one spectrum, 4001 channels, 10 peaks",
    "photofraction": "one spectrum, 3 regions",
    "photofraction-batch": "5 spectra, 3 regions each",
    "gaussfind": "one spectrum of 8192 channels, fwhm 6",
    "gaussfind-50": "the same at fwhm 50",
    "textload": "one file of 8192 channels",
    "textload-batch": "10 files of 4096 channels",
    "recload": "one spe file of 8192 channels",
    "countsum": "two spectra of 8192 channels",
}
ANALYSIS_LIMIT = 1.5  # against the suite's no-op
FLOOR_LIMIT = {"gaussfind-50": 1.3}  # against the bare floor; 1.2 for the others
FLOOR_DEFAULT = 1.2
BATCH_LIMIT = 1.15  # textload-batch against the limit of its job
OPEN_LIMIT = 1.2  # opening after 1,000 single imports, against a checkpointed experiment
PEER_FACTOR = 20
BATCH_RATE = 5000
KERNEL_LIMIT_US = 1000


def load(path):
    data = {}
    with open(path) as f:
        for line in f:
            kind, exp, name, value = line.rstrip("\n").split("\t", 3)
            data[(kind, exp, name)] = value
    return data


def ms(v):
    return "%.1f" % v if v >= 10 else "%.2f" % v


def main():
    d = load(sys.argv[1])
    with open(sys.argv[2]) as f:
        kernels = json.load(f)["benchmarks"]
    # Timings are "WALL\tCPU" (ms); wall() and cpu() take them apart.
    wall = lambda k: float(d[k].split("\t")[0])
    cpu = lambda k: float(d[k].split("\t")[1])
    spectra = int(d[("batch", "-", "spectra")])
    files = int(d[("batch", "-", "files")])
    exps = ("small", "big")
    base = {e: wall(("prog", e, "noop")) for e in exps}
    cbase = {e: cpu(("prog", e, "noop")) for e in exps}
    floor = {e: wall(("prog", e, "floor")) for e in exps}
    out = []
    w = out.append

    big = format(spectra, ",")
    w("## End to end\n")
    w("Median wall time of repeated runs in ms, with the median processor time (user + system) in brackets; "
      "× no-op: wall-time ratio to the no-op baseline in the same experiment (processor-time ratio in brackets); "
      "× floor: wall-time ratio to the floor (bare SQLite, linked as the programs are: open, one lookup by name, "
      "exit). The analyses, the no-op and the floor run in turns.\n")
    w("| job | typical input | 10 spectra | × no-op | × floor | %s spectra | × no-op | × floor | Python "
      "| Python ÷ program (10 / %s) |" % (big, big))
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    fl = [("prog", e, "floor") for e in exps]
    w("| floor: open, one lookup, exit | | %s (%s) | | 1.00 | %s (%s) | | 1.00 | | |"
      % (ms(wall(fl[0])), ms(cpu(fl[0])), ms(wall(fl[1])), ms(cpu(fl[1]))))
    pk = ("peer", "-", "noop")
    w("| no-op: connect, exit | | %s (%s) | 1.00 | %.2f | %s (%s) | 1.00 | %.2f | %s (%s): start, import numpy | |"
      % (ms(base["small"]), ms(cbase["small"]), base["small"] / floor["small"], ms(base["big"]), ms(cbase["big"]),
         base["big"] / floor["big"], ms(wall(pk)), ms(cpu(pk))))
    misses = []
    for name in ANALYSIS + IMPORTS:
        if name == IMPORTS[0]:
            w("| no-op amid the imports | | %s | 1.00 | | %s | 1.00 | | | |" % tuple(
                "%s (%s)" % (ms(wall(("prog", e, "noop-amid-imports"))), ms(cpu(("prog", e, "noop-amid-imports"))))
                for e in exps))
        row = ["%s | %s" % (name, INPUT[name])]
        worst = 0
        worstfloor = 0
        for e in exps:
            k = ("prog", e, name)
            # The imports are compared with the no-op that ran among them.
            b = ("prog", e, "noop" if name in ANALYSIS else "noop-amid-imports")
            r = wall(k) / wall(b)
            worst = max(worst, r)
            row.append("%s (%s) | %.2f (%.2f)" % (ms(wall(k)), ms(cpu(k)), r, cpu(k) / cpu(b)))
            if name in ANALYSIS:
                f = wall(k) / floor[e]
                worstfloor = max(worstfloor, f)
                row.append("%.2f" % f)
            else:
                row.append("")
        p = ("peer", "-", name)
        slowest = max(wall(("prog", e, name)) for e in exps)
        row.append("%s (%s) | %.0f / %.0f" % (ms(wall(p)), ms(cpu(p)), wall(p) / wall(("prog", "small", name)),
                                             wall(p) / wall(("prog", "big", name))))
        w("| " + " | ".join(row) + " |")
        if name in ANALYSIS and worst > ANALYSIS_LIMIT:
            misses.append("%s: %.2f × the no-op baseline (target %.1f)" % (name, worst, ANALYSIS_LIMIT))
        if name in ANALYSIS and worstfloor > FLOOR_LIMIT.get(name, FLOOR_DEFAULT):
            misses.append("%s: %.2f × the floor (target %.1f)" % (name, worstfloor, FLOOR_LIMIT.get(name, FLOOR_DEFAULT)))
        if wall(p) / slowest < PEER_FACTOR:
            misses.append("%s: %.0f × faster than Python (target %d)" % (name, wall(p) / slowest, PEER_FACTOR))
    w("")
    w("The analyses and their no-op each start from a checkpointed experiment: what they cost themselves. The "
      "imports and the no-op among them run as in real use, each finding the experiment as the runs before it "
      "left it. Opening the experiment after 1,000 single-file imports, next to opening it checkpointed (each "
      "no-op run after one more import):\n")
    for e, label in (("small", "10"), ("big", big)):
        k = ("prog", e, "noop-after-imports")
        c = ("prog", e, "noop-checkpointed")
        ratio = wall(k) / wall(c)
        w("- no-op, %s spectra, the log left by the imports holding %s pages: %s ms (%s ms processor); checkpointed "
          "%s ms (%s ms processor): %.2f ×." % (label, d[("wal", e, "pages")], ms(wall(k)), ms(cpu(k)), ms(wall(c)),
                                                ms(cpu(c)), ratio))
        if ratio > OPEN_LIMIT:
            misses.append("opening after 1,000 imports, %s spectra: %.2f × a checkpointed copy (target %.1f)"
                          % (label, ratio, OPEN_LIMIT))
    w("")

    t = wall(("batch", "-", "textload-batch"))
    tc = cpu(("batch", "-", "textload-batch"))
    tl = wall(("batch", "-", "limit"))
    tlc = cpu(("batch", "-", "limit"))
    tp = wall(("batch", "-", "python"))
    tpc = cpu(("batch", "-", "python"))
    rate = files / (t / 1000)
    w("## textload-batch of %s files of 4096 channels\n" % format(files, ","))
    w("| | wall (s) | processor (s) | spectra per second |")
    w("|---|---:|---:|---:|")
    w("| textload-batch (one commit per spectrum) | %.2f | %.2f | %.0f |" % (t / 1000, tc / 1000, rate))
    w("| the limit of the job: parse, store, commit per spectrum, nothing else | %.2f | %.2f | %.0f |"
      % (tl / 1000, tlc / 1000, files / (tl / 1000)))
    w("| Python peer (one .npy file per spectrum) | %.2f | %.2f | %.0f |" % (tp / 1000, tpc / 1000, files / (tp / 1000)))
    w("\ntextload-batch ÷ the limit: %.2f; Python ÷ program: %.1f" % (t / tl, tp / t))
    if t / tl > BATCH_LIMIT:
        misses.append("textload-batch: %.2f × the limit of its job (target %.2f)" % (t / tl, BATCH_LIMIT))
    if rate < BATCH_RATE:
        misses.append("textload-batch: %.0f spectra/s (target %d)" % (rate, BATCH_RATE))
    if tp / t < PEER_FACTOR:
        misses.append("textload-batch of %s files: %.1f × faster than Python (target %d)" % (format(files, ","), tp / t, PEER_FACTOR))
    w("")

    w("## Kernels (Google Benchmark, median of 5 repetitions)\n")
    w("Over 8192 channels (the peak search, integration), 16384 (the summation), text files of 4096 and 16384 counts. "
      "BM_correlateref is the reference form of the correlation (one position at a time), which BM_correlate must equal bit for bit.\n")
    w("| kernel | time (µs) | CPU (µs) | throughput |")
    w("|---|---:|---:|---:|")
    for b in kernels:
        if b.get("error_occurred"):
            w("| %s | error: %s | | |" % (b["run_name"], b.get("error_message", "")))
            misses.append("kernel %s failed: %s" % (b["run_name"], b.get("error_message", "")))
            continue
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        real, cpu = b["real_time"] * scale, b["cpu_time"] * scale
        extra = ""
        if "bytes_per_second" in b:
            extra = "%.0f MB/s" % (b["bytes_per_second"] / 1e6)
        w("| %s | %.1f | %.1f | %s |" % (b["run_name"], real, cpu, extra))
        # Judged by its processor time: what it takes on a core of its own,
        # whatever else the machine runs meanwhile.
        if b["run_name"] == "BM_findpeaks/50" and cpu > KERNEL_LIMIT_US:
            misses.append("peak search kernel at fwhm 50: %.0f µs of processor time (target %d)" % (cpu, KERNEL_LIMIT_US))
    w("")

    w("## Targets\n")
    if misses:
        w("Missed in this run:\n")
        for m in misses:
            w("- " + m)
    else:
        w("All met in this run.")
    w("")

    w("## Machine\n")
    for key in ("cpu", "cores", "memory", "system", "compiler", "sqlite", "python", "loadstart", "load", "date",
                "minutes"):
        label = {"loadstart": "load average at the start", "load": "load average at the end",
                 "minutes": "run time of the script (minutes)"}.get(key, key)
        w("- %s: %s" % (label, d[("meta", "-", key)]))
    print("\n".join(out))


if __name__ == "__main__":
    main()
