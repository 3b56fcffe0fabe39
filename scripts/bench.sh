#!/usr/bin/env bash
# Measures the driver's image path and the simulator on a Release host build
# (build/release, no sanitizers) and prints each figure against its anchor,
# measured in the same run, best of several runs; then the instructions the
# driver's module image executes in a boot with nothing pending (callgrind).
#
# Usage: scripts/bench.sh [--runs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/configure-host.sh release
log=$(mktemp)
cmake --build build/release -j"${VK_JOBS:-6}" --target vkflash-bench vkflash-sim >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
build/release/bench/vkflash-bench --examples "$root/examples" "$@"

command -v valgrind >/dev/null || { echo "(valgrind is not installed: no instruction counts)"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/nothing-pending.json" <<'JSON'
{ "name": "nothing-pending",
  "boots": [ { "steps": [ { "ready_to_lock": true }, { "trigger": "update3" }, { "exit_boot_services": true } ] } ] }
JSON
valgrind --tool=callgrind --callgrind-out-file="$scratch/cg.out" \
  build/release/tools/sim/vkflash-sim -q "$scratch/nothing-pending.json" -o "$scratch/out" >/dev/null 2>"$scratch/valgrind.log"
# Instructions by object file: the driver's module image against the whole process.
callgrind_annotate --inclusive=no --threshold=100 "$scratch/cg.out" 2>/dev/null | awk '
  /PROGRAM TOTALS/ { total = $1; gsub(/,/, "", total) }
  # The module images run from mapped copies, which callgrind cannot name.
  /^ *[0-9,]+ .*\[\?\?\?\]/ { n = $1; gsub(/,/, "", n); driver += n }
  END {
    printf "instructions (callgrind), one vkflash-sim boot with nothing pending\n"
    printf "  %-44s %12d\n", "in the module images (driver, trigger)", driver
    printf "  %-44s %12d\n", "in the whole process", total
  }'
