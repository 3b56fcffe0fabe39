#!/usr/bin/env bash
# Sets up a host build: the Debian packages, the EDK II tree and the CMake
# configuration. Building is left to the caller.
#
# Usage: scripts/configure-host.sh [debug|release]
#   debug   (default) build/host: -O0 with AddressSanitizer and UBSan, what the tests run under
#   release build/release: -O3 without sanitizers, what the benchmark measures
# VK_HOST_BUILD=release in the environment does the same as the argument.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
kind=${1:-${VK_HOST_BUILD:-debug}}
case "$kind" in
  debug)   dir=build/host;    options=(-DCMAKE_BUILD_TYPE=Debug) ;;
  release) dir=build/release; options=(-DCMAKE_BUILD_TYPE=Release -DVK_SANITIZE=OFF) ;;
  *) echo "configure-host.sh: unknown build '$kind' (debug or release)" >&2; exit 2 ;;
esac
scripts/install-deps.sh
edk2=$(scripts/fetch-edk2.sh)
cmake -S . -B "$dir" -G Ninja -DEDK2_DIR="$edk2" "${options[@]}" >/dev/null
