#!/usr/bin/env bash
# Builds SecureFlashDxe.efi with EDK II's own build for X64 / GCC5 and checks
# what neither the compiler nor the linker reports:
#   - a namespace-scope object with a constructor: its .init_array entry is
#     dropped by the EDK II link without a word, so the map file must not
#     mention init_array;
#   - an LTO type mismatch or an undefined reference in the build log, and any
#     symbol our objects use that no linked library defines (LTO would hide
#     one that only dead code uses);
#   - a .cpp file in a module folder that its .inf does not list.
# The EDK II workspace lives in .cache/target-ws; its package path holds
# copies of VkFlashPkg/ and VkFlashTestPkg/ alone, as a firmware tree takes
# them in, so the build reaches nothing else of the repository. The images,
# and the QEMU harness's boot program VkFlashRunner.efi (VkFlashTestPkg/), are
# copied to build/target/<TARGET>/.
#
# Usage: scripts/build-target.sh [DEBUG] [RELEASE]   (both when none is named)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

targets=()
for arg in "$@"; do
  case "$arg" in
    DEBUG|RELEASE) targets+=("$arg") ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-target.sh: unknown target '$arg' (DEBUG or RELEASE)" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(DEBUG RELEASE)

fail() { echo "build-target.sh: $*" >&2; exit 1; }
. "$root/scripts/lib/edk2-env.sh"

"$root/scripts/install-deps.sh"
edk2=$("$root/scripts/fetch-edk2.sh")
edk2=$(cd "$edk2" && pwd)

jobs=$(nproc 2>/dev/null || echo 4)
ws="$root/.cache/target-ws"
out="$root/build/target"
mkdir -p "$out"
edk2_prepare_workspace "$edk2" "$ws" "$jobs"

# Every .cpp in a module's folder must be in that module's [Sources]; one that
# is not would be built by the host but silently left out of the target.
while IFS= read -r inf; do
  dir=$(dirname "$inf")
  while IFS= read -r cpp; do
    rel=${cpp#"$dir"/}
    grep -Eq "^[[:space:]]*${rel//./\\.}([[:space:]]|\$|\|)" "$inf" \
      || fail "${cpp#"$root"/} is not listed in [Sources] of ${inf#"$root"/}"
  done < <(find "$dir" -name '*.cpp' | sort)
done < <(find "$root/VkFlashPkg" -name '*.inf' | sort)

# Copied with their time stamps, so that re-runs stay incremental.
packages="$ws/packages"
rm -rf "$packages"
mkdir -p "$packages"
cp -a "$root/VkFlashPkg" "$root/VkFlashTestPkg" "$packages/"
edk2_enter_workspace "$edk2" "$ws" "$edk2:$packages"

for target in "${targets[@]}"; do
  log="$ws/build-$target.log"
  echo "building SecureFlashDxe $target (log: $log)" >&2
  if ! build -p VkFlashTestPkg/VkFlashTestPkg.dsc -a X64 -t GCC5 -b "$target" -n "$jobs" > "$log" 2>&1; then
    # The compile commands themselves are long and carry -Werror: show only
    # the diagnostics and build.py's summary.
    grep -v '^"' "$log" | grep -E -A4 'error|warning|undefined reference' | head -n 60 >&2 || true
    fail "$target build failed (log: $log)"
  fi

  # Diagnostics only: the link command itself names the option.
  if grep -n -E '\[-W(error=)?lto-type-mismatch\]' "$log" >&2; then
    fail "$target: LTO type mismatch between declarations (log: $log)"
  fi
  if grep -n 'undefined reference' "$log" >&2; then
    fail "$target: undefined reference (log: $log)"
  fi

  build_dir="$ws/Build/VkFlashPkg/${target}_GCC5/X64"
  module_dir="$build_dir/VkFlashPkg/SecureFlashDxe/SecureFlashDxe"
  map="$module_dir/DEBUG/SecureFlashDxe.map"
  efi="$build_dir/SecureFlashDxe.efi"

  # LTO drops code it can prove dead before the linker looks for symbols, so a
  # missing symbol there would pass the link. Every symbol our objects use must
  # come from one of the libraries the module links.
  libs="$module_dir/OUTPUT/static_library_files.lst"
  [ -f "$libs" ] || fail "$target: no library list at $libs"
  unresolved=$(LC_ALL=C join -v1 \
    <(grep '/X64/VkFlashPkg/' "$libs" | xargs gcc-nm -A -P -u \
        | awk '{ f = $1; sub(/:$/, "", f); sub(/.*\//, "", f); print $2, f }' | LC_ALL=C sort -k1,1) \
    <(xargs gcc-nm -P --defined-only < "$libs" 2>/dev/null \
        | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | LC_ALL=C sort -u))
  if [ -n "$unresolved" ]; then
    echo "$unresolved" | sed 's/^/  undefined: /' >&2
    fail "$target: symbols that no linked library provides"
  fi
  [ -f "$map" ] || fail "$target: no map file at $map"
  [ -f "$efi" ] || fail "$target: no image at $efi"
  if grep -n 'init_array' "$map" >&2; then
    fail "$target: $map has init_array: a namespace-scope object has a dynamic initializer, which never runs"
  fi

  runner="$build_dir/VkFlashRunner.efi"
  [ -f "$runner" ] || fail "$target: no runner image at $runner"

  mkdir -p "$out/$target"
  cp "$efi" "$map" "$runner" "$out/$target/"
  echo "$target SecureFlashDxe.efi: $(stat -c %s "$out/$target/SecureFlashDxe.efi") bytes -> ${out#"$root"/}/$target/SecureFlashDxe.efi"
  echo "$target VkFlashRunner.efi: $(stat -c %s "$out/$target/VkFlashRunner.efi") bytes -> ${out#"$root"/}/$target/VkFlashRunner.efi"
done
