#!/usr/bin/env bash
# Builds the Debian package from this tree: a Release build of the programs
# alone in build-pkg, then cpack (which strips the programs). Prints the path
# of the .deb it made.
#   scripts/package.sh [extra cmake options, e.g. -DVEL_WERROR=ON]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
need_tool cpack cmake
need_tool dpkg-deb dpkg
# Built with Debian's flags for packages (hardening with bind-now among them)
# where dpkg-buildflags is there; the build type's own flags come after them.
flags=()
if command -v dpkg-buildflags >/dev/null 2>&1; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags=("-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
        "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi
cmake -S . -B build-pkg -DVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release "${flags[@]}" "$@" >/dev/null
cmake --build build-pkg -j "$(jobs)" >/dev/null
rm -f build-pkg/*.deb
# cpack's progress notes are shown only when it fails.
out=$(cd build-pkg && cpack -G DEB 2>&1) || { echo "$out" >&2; exit 1; }
ls build-pkg/*.deb
