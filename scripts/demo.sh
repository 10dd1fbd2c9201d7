#!/usr/bin/env bash
# Builds the programs and imports the sample FidoNet area in examples/fido into
# a new base build/demo/AREA (files AREA.VHD, AREA.VDT, ...), and the sample
# Internet messages in examples/inet into build/demo/INET.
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

# Internet messages: every file of examples/inet into build/demo/INET.
echo
build/bin/INET2VEL 'examples/inet/*.TXT' build/demo/inet
build/bin/veldump build/demo/inet
