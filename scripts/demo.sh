#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo program. Without a camera named
# in ORQ_SIMULATED_CAMERAS, a simulated "ORQK43MC Pro" stands in; arguments go to the demo
# (orqdemo -h lists them), and the images land in build/demo-images unless -o says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target orqdemo
export ORQ_SIMULATED_CAMERAS="${ORQ_SIMULATED_CAMERAS:-ORQK43MC Pro}"
if [[ " $* " != *" -o "* ]]; then
  set -- -o build/demo-images "$@"
fi
./build/release/orqdemo "$@"
