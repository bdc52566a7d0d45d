#!/usr/bin/env bash
# Concurrent writers on a server experiment: SPECTRA small text spectra
# imported by one textload-batch process, then the same number split over
# WRITERS processes at once, each into its own folder of names, on the server
# ZELK_TEST_PG names (run it under scripts/pgtemp), first as new spectra, then
# again, replacing each one. Prints both wall times,
# the time per spectrum, their ratio (WRITERS writers against one: the time
# of one spectrum) and the throughput of WRITERS writers in that of one
# (spectra a second; WRITERS would be perfect scaling). ROUNDS rounds (one
# writer, then WRITERS) run one after the other, and each prints its figures.
#
#   scripts/pgtemp bench/pgwriters/run.sh [BINDIR] [SPECTRA] [WRITERS] [ROUNDS]
set -euo pipefail

bindir=$(cd "${1:-$(dirname "$(command -v textload-batch)")}" && pwd)
spectra=${2:-4000}
writers=${3:-8}
rounds=${4:-1}
[[ -x $bindir/textload-batch ]] || { echo "no textload-batch in $bindir" >&2; exit 2; }
[[ -n ${ZELK_TEST_PG:-} ]] || { echo "ZELK_TEST_PG names no server (run under scripts/pgtemp)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pgwriters-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
for i in $(seq 0 255); do echo $((i * 7 % 101)); done > "$work/s.txt"

# A database of its own for each round, made empty.
base=${ZELK_TEST_PG%%\?*}
query=${ZELK_TEST_PG#"$base"}
admin="$ZELK_TEST_PG"
fresh() {
    psql -q "$admin" -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1" >/dev/null
    echo "${base%/*}/$1$query"
}
# The pairs of one writer's share: the same file under names 1..n.
pairs() { for k in $(seq 1 "$1"); do printf ' s.txt s%d' "$k"; done; }

export ZELK_EXPERIMENT
# One writer's import of SPECTRA pairs, then WRITERS writers' of as many in
# all, each into a database made for it; then the same imports again, which
# replace every spectrum (a lookup that finds it, its deletion, the new one).
share=$((spectra / writers))
one_db= many_db=
import_one() {
    ZELK_EXPERIMENT=$one_db
    start=$(date +%s.%N)
    # shellcheck disable=SC2046
    "$bindir/textload-batch" "$work" one $(pairs "$spectra") >/dev/null
    one=$(echo "$(date +%s.%N) - $start" | bc)
}
import_many() {
    ZELK_EXPERIMENT=$many_db
    start=$(date +%s.%N)
    pids=()
    for w in $(seq 1 "$writers"); do
        # shellcheck disable=SC2046
        "$bindir/textload-batch" "$work" "w$w" $(pairs "$share") >/dev/null &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    many=$(echo "$(date +%s.%N) - $start" | bc)
}
report() {
    printf '%s, 1 writer:   %d spectra in %.2f s (%.0f us a spectrum)\n' "$1" "$spectra" "$one" \
        "$(echo "$one * 1000000 / $spectra" | bc -l)"
    printf '%s, %d writers: %d spectra in %.2f s (%.0f us a spectrum)\n' "$1" "$writers" "$((share * writers))" \
        "$many" "$(echo "$many * 1000000 / ($share * $writers)" | bc -l)"
    printf '%s, ratio %d writers / 1: %.2f\n' "$1" "$writers" "$(echo "$many / $one * $spectra / ($share * $writers)" | bc -l)"
    printf '%s, throughput %d writers / 1: %.2f\n' "$1" "$writers" \
        "$(echo "$one / $many * ($share * $writers) / $spectra" | bc -l)"
}
round() {
    one_db=$(fresh pgwriters_one)
    ZELK_EXPERIMENT=$one_db "$bindir/textload-batch" "$work" warm s.txt s0 >/dev/null
    many_db=$(fresh pgwriters_many)
    ZELK_EXPERIMENT=$many_db "$bindir/textload-batch" "$work" warm s.txt s0 >/dev/null
    import_one
    import_many
    report new
    import_one
    import_many
    report replacing
}
for r in $(seq 1 "$rounds"); do
    [[ $rounds -eq 1 ]] || echo "round $r"
    round
done
