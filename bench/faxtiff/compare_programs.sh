#!/usr/bin/env bash
# Whole programs against their peers on the same pages, in one run, by CPU
# time (user + system):
#   faxtiff encode  of a 60-page fine text document  vs  pnmtotiff -g3 -fill
#   faxtiff render  of a dense fine page (to PBM)     vs  tifftopnm
# Each command is measured REPEAT times (default 5); the fastest measurement
# counts, as the others lost time to whatever else the machine did. The
# times include starting each program.
#
# Usage: bench/faxtiff/compare_programs.sh [BUILD_DIR] [REPEAT]
#   BUILD_DIR  a build with benchmarks on (default build/release), holding
#              bin/faxtiff and bin/faxtiff_sample_pages
# The peers come from Debian's netpbm package, installed here when missing
# and the script runs as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
repeat=${2:-5}
faxtiff=$build/bin/faxtiff
samples=$build/bin/faxtiff_sample_pages
pages=60

for program in "$faxtiff" "$samples"; do
    if [[ ! -x $program ]]; then
        echo "compare_programs: $program is missing; build with" >&2
        echo "  cmake --preset release -DOV_BENCH=ON && cmake --build build/release --target faxtiff_cli faxtiff_sample_pages" >&2
        exit 2
    fi
done
if ! command -v pnmtotiff >/dev/null || ! command -v tifftopnm >/dev/null; then
    if [[ $(id -u) -eq 0 ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends netpbm >/dev/null
    else
        echo "compare_programs: needs netpbm (apt-get install netpbm)" >&2
        exit 2
    fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$samples" "$pages" "$work/document.pbm" "$work/dense.pbm"
"$faxtiff" encode "$work/dense.pbm" "$work/dense.fax"

# CPU seconds (user + system) of one run of a command whose standard output
# goes to the file given first: the fastest of REPEAT measurements, each of
# INNER runs in a row (so that short runs add up to a measurable time).
cpu_seconds() {
    local output=$1 inner=$2
    shift 2
    local best=""
    for ((measurement = 0; measurement < repeat; measurement++)); do
        /usr/bin/time -f "%U %S" -o "$work/time" \
            bash -c 'output=$1 inner=$2; shift 2; for ((i = 0; i < inner; i++)); do "$@" >"$output" 2>/dev/null; done' \
            cpu_seconds "$output" "$inner" "$@"
        local seconds
        seconds=$(awk -v inner="$inner" '{ printf "%.4f", ($1 + $2) / inner }' "$work/time")
        if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$seconds
        fi
    done
    echo "$best"
}

report() {
    local name=$1 ours=$2 peer=$3 goal=$4
    awk -v name="$name" -v ours="$ours" -v peer="$peer" -v goal="$goal" 'BEGIN {
        ratio = ours > 0 ? peer / ours : 0
        printf "%-8s faxtiff %8.4f s   peer %8.4f s   peer/faxtiff %5.2f   (goal %s)\n", name, ours, peer, ratio, goal
    }'
}

encode_ours=$(cpu_seconds /dev/null 2 "$faxtiff" encode "$work/document.pbm" "$work/ours.fax")
encode_peer=$(cpu_seconds "$work/peer.tif" 2 pnmtotiff -g3 -fill "$work/document.pbm")
render_ours=$(cpu_seconds /dev/null 20 "$faxtiff" render "$work/dense.fax" 1 "$work/ours.pbm")
render_peer=$(cpu_seconds "$work/peer.pbm" 20 tifftopnm "$work/dense.fax")

# Both sides must have done the same work.
ours_pages=$("$faxtiff" info "$work/ours.fax" 2>/dev/null | grep -c '^page' || true)
if ! cmp -s "$work/ours.pbm" "$work/peer.pbm"; then
    echo "compare_programs: faxtiff render and tifftopnm give different bitmaps" >&2
    exit 1
fi

echo "CPU time a run, fastest of $repeat measurements ($pages-page document: $(du -h "$work/document.pbm" | cut -f1) of PBM; pages faxtiff wrote: $ours_pages)"
report encode "$encode_ours" "$encode_peer" "peer/faxtiff >= 4"
report render "$render_ours" "$render_peer" "peer/faxtiff >= 3"
