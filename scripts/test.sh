#!/usr/bin/env bash
# Builds everything and runs every test: the host build under AddressSanitizer
# and UndefinedBehaviorSanitizer with its GoogleTest suites, the driver's
# target build with EDK II's own build, that image booted in OVMF, and OVMF
# built with the package inside running whole update boots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/configure-host.sh
cmake --build build/host
ctest --test-dir build/host --output-on-failure -j"$(nproc)"
scripts/build-target.sh
# The real image in OVMF under QEMU: the entry, and an update run without image.
scripts/qemu-smoke.sh --no-build
# OVMF built with the package integrated (cached), and real update boots in it.
scripts/ovmf-harness.py
