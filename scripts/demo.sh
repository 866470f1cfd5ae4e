#!/usr/bin/env bash
# Builds the library and the velotone tool, then runs the tool on its embedded example signal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELOTONE_BUILD_TESTS=OFF >/dev/null
cmake --build build --target velotone_cli
mkdir -p out
tool=build/velotone
$tool example out/example.wav
$tool info out/example.wav
# Further demonstrations are added as the families arrive.
for step in scripts/demo.d/*.sh; do
  [ -e "$step" ] && bash "$step" "$tool" out
done
echo "demo outputs are in out/"
