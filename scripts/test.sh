#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize the same tests run in
# an AddressSanitizer/UndefinedBehaviorSanitizer build (folder build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_gtest
dir=build
# Warnings are errors here (and so in CI); a user's release build only warns.
flags=(-DVEL_TESTS=ON -DVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release)
if [[ "${1:-}" == "--sanitize" ]]; then
    dir=build-asan
    flags+=(-DVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(jobs)"
ctest --test-dir "$dir" --output-on-failure -j "$(jobs)"
