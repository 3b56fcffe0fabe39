#!/usr/bin/env bash
# Builds everything and runs every test: the host build under AddressSanitizer
# and UndefinedBehaviorSanitizer with its GoogleTest suites, a short run of
# every fuzz harness (the clang build in build/fuzz), the driver's target
# build with EDK II's own build, that image booted in OVMF, and OVMF built
# with the package inside running whole update boots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/configure-host.sh
cmake --build build/host
ctest --test-dir build/host --output-on-failure -j"$(nproc)"
# Every fuzz harness for a short while from its seeds: a finding fails the run.
scripts/fuzz.sh 12 --jobs 2
scripts/build-target.sh
# The real image in OVMF under QEMU: the entry, and an update run without image.
scripts/qemu-smoke.sh --no-build
# OVMF built with the package integrated (cached), and real update boots in it.
scripts/ovmf-harness.py
