#!/usr/bin/env bash
# Builds the programs (Release) and runs the benchmark: every importer against
# the floor of its job, at 1,000, 10,000 and 100,000 messages of the bench
# corpus and of short mail by default.
#   bench/run.sh [--sizes 200] [--rounds 1] ...   (see bench/run.py --help)
#   bench/run.sh --figures ...   also draws bench/scaling.svg and bench/xfloor.svg
#                                from this run (bench/figures.py; matplotlib)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_tool python3 python3
figures=0
args=()
for a in "$@"; do
    if [[ "$a" == "--figures" ]]; then figures=1; else args+=("$a"); fi
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs)" >/dev/null
if [[ $figures == 0 ]]; then
    exec python3 bench/run.py ${args[@]+"${args[@]}"}
fi
csv=$(mktemp --suffix=.csv)
trap 'rm -f "$csv"' EXIT
python3 bench/run.py --csv "$csv" ${args[@]+"${args[@]}"}
python3 bench/figures.py --out bench "$csv"
