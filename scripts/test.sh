#!/usr/bin/env bash
# Builds everything and runs every test: the host build under AddressSanitizer
# and UndefinedBehaviorSanitizer with its GoogleTest suites, a short run of
# every fuzz harness (the clang build in build/fuzz), the driver's target
# build with EDK II's own build, that image booted in OVMF, and OVMF built
# with the package inside running whole update boots: the harness's runs and
# every example that real firmware can run, against the simulator's run of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Each step's time goes to the log, so a slow machine shows where it went.
times=()
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-14s %5d s' "$name" $((SECONDS - start)))")
}
step configure scripts/configure-host.sh
step host-build cmake --build build/host
step host-tests ctest --test-dir build/host --output-on-failure -j"$(nproc)"
# Every fuzz harness for a short while from its seeds: a finding fails the run.
step fuzz scripts/fuzz.sh 12 --jobs 2
step target-build scripts/build-target.sh
# The real image in OVMF under QEMU: the entry, and an update run without image.
step qemu-smoke scripts/qemu-smoke.sh --no-build
# OVMF built with the package integrated (cached), for both driver targets.
step ovmf-build eval 'scripts/ovmf-build.sh DEBUG >/dev/null && scripts/ovmf-build.sh RELEASE >/dev/null'
# Real update boots in it: the harness's runs, and beside them every example
# the OVMF world takes, run in both worlds and compared (screens included).
# Each boot is one QEMU process, so the two keep two cores busy.
ovmf_runs() {
  local log=build/compare-worlds.log worlds status=0
  mkdir -p build
  (scripts/compare-worlds.py --examples build/worlds/DEBUG --target DEBUG -q &&
    scripts/compare-worlds.py --examples build/worlds/RELEASE --target RELEASE -q) >"$log" 2>&1 &
  worlds=$!
  scripts/ovmf-harness.py || status=$?
  wait "$worlds" || status=$?
  cat "$log"
  return "$status"
}
step ovmf-runs ovmf_runs
printf 'test.sh: %s\n' "${times[@]}"
echo "test.sh: every step passed in $SECONDS s"
