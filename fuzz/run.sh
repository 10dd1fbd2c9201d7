#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   fuzz/run.sh [seconds per target, default 600] [target ...]
# Findings land in build-fuzz/findings/<target>/; the seed corpora in
# fuzz/corpus/<target>/ are read, new inputs go to build-fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_tool clang++ "clang libclang-rt-14-dev"
need_tool cmake cmake
secs="${1:-600}"
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVEL_FUZZ=ON -DVEL_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(jobs)" >/dev/null
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$f")"); done
fi
status=0
for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t" "fuzz/corpus/$t"
    echo "== $t: $secs s"
    if ! "build-fuzz/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
        "build-fuzz/corpus/$t" "fuzz/corpus/$t" 2> "build-fuzz/findings/$t.log"; then
        echo "$t: finding, see build-fuzz/findings/$t.log"
        tail -40 "build-fuzz/findings/$t.log"
        status=1
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/findings/$t.log" || true
done
exit $status
