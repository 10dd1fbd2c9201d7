#!/usr/bin/env bash
# Builds the programs and imports the sample FidoNet area in examples/fido into
# a new base build/demo/AREA (files AREA.VHD, AREA.VDT, ...).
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
echo
build/bin/veldump build/demo/area

# The sample QWK packet in examples/qwk, one base per conference in
# build/demo/qwk (1.VHD, 7.VHD, ...).
echo
mkdir -p build/demo/qwk
(cd build/demo/qwk && ../../bin/qwk2vel ../../../examples/qwk)
echo
ls -l build/demo/qwk
for base in build/demo/qwk/*.VHD; do
    echo
    build/bin/veldump "${base%.VHD}"
done
