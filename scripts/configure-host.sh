#!/usr/bin/env bash
# Sets up the host build in build/host: the Debian packages, the EDK II tree
# and the CMake configuration. Building is left to the caller.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
edk2=$(scripts/fetch-edk2.sh)
cmake -S . -B build/host -G Ninja -DEDK2_DIR="$edk2" -DCMAKE_BUILD_TYPE=Debug >/dev/null
