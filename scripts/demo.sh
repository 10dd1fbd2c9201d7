#!/usr/bin/env bash
# Builds the programs and imports every sample in examples/ into new bases
# under build/demo, then shows each base it made with veldump and checks it
# (veldump -c fails the script when a base is not sound).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
need_build_tools
cmake -S . -B build -DVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(jobs)" >/dev/null
rm -rf build/demo
mkdir -p build/demo

# The FidoNet area in examples/fido into build/demo/AREA (AREA.VHD, ...).
build/bin/fido2vel examples/fido build/demo/area

# The QWK packet in examples/qwk, one base per conference in build/demo/qwk
# (1.VHD, 7.VHD, ...); the same packet as a packet file, examples/HARBOUR.QWK,
# into build/demo/qwkfile, when the build reads packet files.
echo
mkdir -p build/demo/qwk build/demo/qwkfile
(cd build/demo/qwk && ../../bin/qwk2vel ../../../examples/qwk)
echo
(cd build/demo/qwkfile && ../../bin/qwk2vel ../../../examples/HARBOUR.QWK) || true
echo

# The FidoNet inbound of examples/pkt, a packet and a bundle of two more,
# tossed into the bases its areas file names (CHAT, TECH and NET of
# build/demo/pkt), the packets kept where they are.
mkdir -p build/demo/pkt
(cd build/demo/pkt && ../../bin/pkt2vel -k -a ../../../examples/pkt/areas ../../../examples/pkt/inbound) || true
echo

# Internet messages: every file of examples/inet into build/demo/INET.
build/bin/INET2VEL 'examples/inet/*.TXT' build/demo/inet

# The legacy store of examples/legacy: its two sub-boards and its mail store,
# imported into the bases FIDOTECH, QLINK and MAIL of build/demo/legacy. The
# programs show their progress on one line that each entry overwrites.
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

for vhd in $(find build/demo -name '*.VHD' | sort); do
    base="${vhd%.VHD}"
    echo
    echo "== $base"
    build/bin/veldump "$base"
    echo
    build/bin/veldump -c "$base"
done

# The sample area's texts as UTF-8: two of its messages are written in the
# IBM PC and the Cyrillic DOS character sets.
echo
echo "== build/demo/AREA, texts as UTF-8"
build/bin/veldump -u build/demo/AREA
