#!/usr/bin/env bash
# Runs the simulator: with no arguments the built-in default update, writing
# its report, summary and screens into out/ under the current folder.
# Arguments go to vkflash-sim; paths in them are taken from where you stand.
# --world ovmf runs the scenario in the OVMF build instead (scripts/ovmf-world.py,
# docs/ovmf.md), with the report in the simulator's format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
world=sim
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --world) [ $# -ge 2 ] || { echo "sim.sh: --world needs sim or ovmf" >&2; exit 2; }; world=$2; shift 2 ;;
    --world=*) world=${1#--world=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case "$world" in
  sim) target=vkflash-sim ;;
  ovmf) target=vkflash-image ;;
  *) echo "sim.sh: --world $world: sim or ovmf" >&2; exit 2 ;;
esac
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The build runs in the repository; its output is shown only when it fails.
if ! (cd "$root" && scripts/configure-host.sh && cmake --build build/host --target "$target") >"$log" 2>&1; then
  cat "$log" >&2
  echo "sim.sh: building $target failed (output above)" >&2
  exit 2
fi
if [ "$world" = ovmf ]; then
  exec python3 "$root/scripts/ovmf-world.py" ${args[@]+"${args[@]}"}
fi
exec "$root/build/host/tools/sim/vkflash-sim" ${args[@]+"${args[@]}"}
