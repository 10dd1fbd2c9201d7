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

# The legacy store of examples/legacy (written by examples/make_legacy.py):
# its two sub-boards and its mail store, imported into the bases FIDOTECH,
# QLINK and MAIL of build/demo/legacy. The programs show their progress on one
# line that each entry overwrites.
mkdir -p build/demo/legacy
(
    cd build/demo/legacy
    export VELBBS=../../../examples/legacy
    for sub in fidotech qlink; do
        ../../bin/subs2vel "$sub"
        echo
    done
    ../../bin/mail2vel
    echo
)
echo
ls -l build/demo/legacy
for base in FIDOTECH QLINK MAIL; do
    echo
    build/bin/veldump "build/demo/legacy/$base"
done
