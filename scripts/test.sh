#!/usr/bin/env bash
# Builds everything and runs every test: the host build under AddressSanitizer
# and UndefinedBehaviorSanitizer with its GoogleTest suites, a short run of
# every fuzz harness (the clang build in build/fuzz), the driver's target
# build with EDK II's own build, that image booted in OVMF, and OVMF built
# with the package inside running whole update boots.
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
# OVMF built with the package integrated (cached), and real update boots in it.
step ovmf scripts/ovmf-harness.py
printf 'test.sh: %s\n' "${times[@]}"
echo "test.sh: every step passed in $SECONDS s"
