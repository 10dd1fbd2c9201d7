#!/usr/bin/env bash
# Builds the Debian package from this tree: a Release build of the programs
# alone in build-pkg, then cpack. Prints the path of the .deb it made.
#   scripts/package.sh [extra cmake options, e.g. -DVEL_WERROR=ON]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_tool cpack cmake
need_tool dpkg-deb dpkg
cmake -S . -B build-pkg -DVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build-pkg -j "$(jobs)" >/dev/null
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/*.deb
