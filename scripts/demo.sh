#!/usr/bin/env bash
# Sets up the machine, builds the library and the velotone tool, and runs `velotone demo`:
# the embedded example signal through the library's families (outputs in velotone-demo/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTONE_BUILD_TESTS=OFF >/dev/null
cmake --build build --target velotone_cli
build/velotone demo velotone-demo
