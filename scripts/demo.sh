#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target orqdemo
./build/release/orqdemo "$@"
