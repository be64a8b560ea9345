#!/usr/bin/env bash
# Builds the appliance simulator (with the updater and the stand-ins it puts
# into appliances) and runs its demonstration: a complete update, one that
# fails its verification and rolls back, and the refusal paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target appliance-sim
exec build/sim/appliance-sim demo
