#!/usr/bin/env bash
# Builds the programs (Release) and runs the benchmark: every importer against
# copying its source bytes, at 1,000, 10,000 and 50,000 messages by default.
#   bench/run.sh [--sizes 200] [--rounds 1] ...   (see bench/run.py --help)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_tool python3 python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs)" >/dev/null
exec python3 bench/run.py "$@"
