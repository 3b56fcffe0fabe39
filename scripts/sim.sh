#!/usr/bin/env bash
# Runs the simulator: with no arguments the built-in default update, writing
# its report and summary into out/. Arguments go to vkflash-sim.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/configure-host.sh
cmake --build build/host --target vkflash-sim >/dev/null
exec build/host/tools/sim/vkflash-sim "$@"
