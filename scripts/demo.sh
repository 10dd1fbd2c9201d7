#!/usr/bin/env bash
# Builds the programs and imports the sample FidoNet area in examples/fido into
# a new base build/demo/AREA (files AREA.VHD, AREA.VDT, ...), then shows each
# base it made with veldump and checks it (veldump -c fails the script when a
# base is not sound).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
cmake -S . -B build -DVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs)" >/dev/null
rm -rf build/demo
mkdir -p build/demo
build/bin/fido2vel examples/fido build/demo/area
echo
ls -l build/demo
for base in build/demo/area; do
    echo
    build/bin/veldump "$base"
    echo
    build/bin/veldump -c "$base"
done
