#!/usr/bin/env bash
# Sets up the fuzzing build in build/fuzz, beside the host build: clang with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer over the driver,
# the EDK II libraries it uses and the platform. Building is left to the caller
# (cmake --build build/fuzz); scripts/fuzz.sh builds and runs the harnesses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh --fuzz
edk2=$(scripts/fetch-edk2.sh)
cmake -S . -B build/fuzz -G Ninja -DEDK2_DIR="$edk2" -DCMAKE_BUILD_TYPE=Debug -DVK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
