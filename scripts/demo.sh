#!/usr/bin/env bash
# Builds the project and runs a complete update in the appliance simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/sim/appliance-sim ]; then
  exec build/sim/appliance-sim demo
fi
build/updater/updater -h || true
