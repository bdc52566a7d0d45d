#!/usr/bin/env bash
# Import cost of detector files against text: one spectrum of 16,384
# channels as a text file for textload, as an SPE file and as an N42 file for
# zelk import; each imported RUNS times into a fresh experiment, and the
# median wall time of each is printed with its ratio to textload's.
#
#   bench/detimport/run.sh [BINDIR] [RUNS]
#
# BINDIR holds textload and zelk; default: the folder of zelk found on PATH.
set -euo pipefail

bindir=$(cd "${1:-$(dirname "$(command -v zelk)")}" && pwd)
runs=${2:-21}
channels=16384
[[ -x $bindir/textload && -x $bindir/zelk ]] || {
    echo "no textload and zelk in $bindir" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/detimport-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export ZELK_EXPERIMENT="$work/setup.db"

# The same counts three ways: text, SPE (with times, start and calibration)
# and the N42 that zelk exports from the SPE.
awk -v channels="$channels" 'BEGIN {
    srand(20240101)
    for (i = 0; i < channels; i++)
        print int(20000 / (1 + i / 64) + 5000 * exp(-((i - 4000) ^ 2) / 50) + rand() * 100)
}' >s.txt
{
    printf '$SPEC_ID:\r\nbenchmark\r\n$DATE_MEA:\r\n01/12/2014 15:12:28\r\n$MEAS_TIM:\r\n3564 3600\r\n'
    printf '$DATA:\r\n0 %d\r\n' $((channels - 1))
    awk '{ printf "%8d\r\n", $1 }' s.txt
    printf '$MCA_CAL:\r\n3\r\n-1.556560E-002 1.000000E-001 0.000000E+000 keV\r\n'
} >s.spe
"$bindir/zelk" import s.spe --name s >/dev/null
"$bindir/zelk" export s --format n42 >s.n42

# Wall time of one run into a new experiment, in microseconds.
once_us() {
    rm -f "$work"/run.db*
    local a b
    a=$(date +%s%N)
    ZELK_EXPERIMENT="$work/run.db" "$@" >/dev/null
    b=$(date +%s%N)
    echo $(((b - a) / 1000))
}

median_ms() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }'; }

# Each import must hold the text's counts, or the figure means nothing.
for f in s.spe s.n42; do
    rm -f "$work"/run.db*
    ZELK_EXPERIMENT="$work/run.db" "$bindir/zelk" import "$f" --name x >/dev/null
    ZELK_EXPERIMENT="$work/run.db" "$bindir/zelk" get x | awk '{ print $2 }' | cmp -s - s.txt ||
        { echo "$f does not import the counts of s.txt" >&2; exit 1; }
done

# The three side by side, round by round, so that the machine's load falls
# on all of them alike.
: >t.times
: >s.times
: >n.times
for ((k = 0; k < runs; k++)); do
    once_us "$bindir/textload" -from s.txt -to s >>t.times
    once_us "$bindir/zelk" import s.spe >>s.times
    once_us "$bindir/zelk" import s.n42 >>n.times
done
text=$(median_ms <t.times)
spe=$(median_ms <s.times)
n42=$(median_ms <n.times)
awk -v t="$text" -v s="$spe" -v n="$n42" -v runs="$runs" 'BEGIN {
    printf "16384 channels, median of %d runs each:\n", runs
    printf "  textload (text)   %8.2f ms\n", t
    printf "  zelk import spe   %8.2f ms  %.2f x textload\n", s, s / t
    printf "  zelk import n42   %8.2f ms  %.2f x textload\n", n, n / t
}'
