#!/usr/bin/env bash
# Runs the simulator: with no arguments the built-in default update, writing
# its report, summary and screens into out/ under the current folder.
# Arguments go to vkflash-sim; paths in them are taken from where you stand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The build runs in the repository; its output is shown only when it fails.
if ! (cd "$root" && scripts/configure-host.sh && cmake --build build/host --target vkflash-sim) >"$log" 2>&1; then
  cat "$log" >&2
  echo "sim.sh: building vkflash-sim failed (output above)" >&2
  exit 2
fi
exec "$root/build/host/tools/sim/vkflash-sim" "$@"
