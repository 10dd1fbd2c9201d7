#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize the same tests run in
# an AddressSanitizer/UndefinedBehaviorSanitizer build (folder build-asan),
# with --tsan in a ThreadSanitizer build (folder build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_gtest
dir=build
# Warnings are errors here (and so in CI); a user's release build only warns.
flags=(-DVEL_TESTS=ON -DVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
"") ;;
--sanitize)
    dir=build-asan
    flags+=(-DVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    ;;
--tsan)
    # Optimised: the threads then run as close together as in a release,
    # where a race shows, and the slowest suites stay within their time.
    dir=build-tsan
    flags+=(-DVEL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    # A report fails the test that caused it, not only the line it prints.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    ;;
*)
    echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(jobs)"
ctest --test-dir "$dir" --output-on-failure -j "$(jobs)"
