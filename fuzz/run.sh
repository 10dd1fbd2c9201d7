#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   fuzz/run.sh [seconds per target, default 600] [target ...]
# FUZZ_JOBS=n runs n targets at a time (default 1). Findings land in
# build-fuzz/findings/<target>/ and each run's log in
# build-fuzz/findings/<target>.log; the seed corpora in fuzz/corpus/<target>/
# are read, new inputs go to build-fuzz/corpus/<target>/. Exit code 1 when a
# target found something.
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

# One target: 0 when it ran its time without a finding.
run_one() {
    local t="$1" log="build-fuzz/findings/$1.log"
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t" "fuzz/corpus/$t"
    # The store steps print their lines on standard output: closed (-close_fd_mask=1).
    if "build-fuzz/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
        -artifact_prefix="build-fuzz/findings/$t/" -print_final_stats=1 \
        "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
        echo "== $t: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)," \
            "peak $(grep -oE 'stat::peak_rss_mb: *[0-9]+' "$log" | grep -oE '[0-9]+$') MB"
        return 0
    fi
    echo "== $t: finding, see $log"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5
    return 1
}

status=0
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [[ $running -ge ${FUZZ_JOBS:-1} ]]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [[ $running -gt 0 ]]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
