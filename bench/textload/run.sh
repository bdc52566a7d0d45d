#!/usr/bin/env bash
# Throughput of textload-batch: makes 1,000 text spectrum files of 4,096
# channels and imports all of them in one run into a fresh experiment.
#
#   bench/textload/run.sh [BINDIR] [FILES] [CHANNELS]
#
# BINDIR holds the installed programs (textload-batch and zelk); default: the
# folder of textload-batch found on PATH.
set -euo pipefail

bindir=${1:-$(dirname "$(command -v textload-batch)")}
files=${2:-1000}
channels=${3:-4096}
[[ -x $bindir/textload-batch && -x $bindir/zelk ]] || {
    echo "no textload-batch and zelk in $bindir" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/textload-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"

# Counts of a plausible shape: a falling continuum, one peak, some noise.
awk -v files="$files" -v channels="$channels" -v dir="$work/data" 'BEGIN {
    srand(20240101)
    for (f = 0; f < files; f++) {
        name = sprintf("%s/s%04d.txt", dir, f)
        for (i = 0; i < channels; i++) {
            c = int(20000 / (1 + i / 64) + 5000 * exp(-((i - 1000 - f) ^ 2) / 50) + rand() * 100)
            print c > name
        }
        close(name)
    }
}'

args=()
for ((f = 0; f < files; f++)); do
    printf -v n 's%04d' "$f"
    args+=("$n.txt" "$n")
done

export ZELK_EXPERIMENT="$work/experiment.db"
cd "$work"
# Wall time, and the process's own CPU time (which a busy machine changes less).
TIMEFORMAT='%R %U %S'
times=$({ time "$bindir/textload-batch" data bench "${args[@]}" >"$work/out"; } 2>&1) ||
    { echo "textload-batch failed:" >&2; cat "$work/out" >&2; exit 1; }
read -r real user sys <<<"$times"

# The import must be complete and right, or the figure means nothing.
imported=$("$bindir/zelk" list | grep -c '^bench/')
[[ $imported -eq $files ]] || { echo "only $imported of $files spectra imported" >&2; exit 1; }
last=$(printf 's%04d' $((files - 1)))
"$bindir/zelk" get "bench/$last" | awk '{ print $2 }' | cmp -s - "data/$last.txt" ||
    { echo "bench/$last does not hold the counts of data/$last.txt" >&2; exit 1; }

awk -v s="$real" -v cpu="$(awk -v u="$user" -v y="$sys" 'BEGIN { print u + y }')" \
    -v files="$files" -v channels="$channels" 'BEGIN {
    printf "textload-batch: %d files of %d channels in %.3f s (cpu %.3f s): %.1f ms per 100 files, %.0f spectra/s\n",
           files, channels, s, cpu, s * 1e5 / files, files / s
}'
