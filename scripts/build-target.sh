#!/usr/bin/env bash
# Builds SecureFlashDxe.efi with EDK II's own build for X64: the package's own
# description (VkFlashPkg/VkFlashPkg.dsc, MdePkg and MdeModulePkg instances
# alone) with each toolchain, GCC5 and CLANGDWARF (clang and lld 14), and the
# QEMU test platform (VkFlashTestPkg/VkFlashTestPkg.dsc, OVMF's timer and debug
# port) with GCC5, DEBUG, which is what the QEMU harness boots. For every image
# it checks what neither the compiler nor the linker reports:
#   - a namespace-scope object with a constructor: its .init_array entry is
#     dropped by the EDK II link without a word, so the map file must not
#     mention init_array;
#   - a declaration that does not match its definition across C and C++ (a
#     missing EFIAPI): GCC's LTO reports it as a type mismatch; clang's LTO
#     turns such a call into unreachable code, so the module's bitcode is
#     linked and LLVM's lint looks at every call;
#   - an undefined reference in the build log, and any symbol our objects use
#     that no linked library defines (LTO would hide one that only dead code
#     uses);
#   - a .cpp file in a module folder that its .inf does not list;
#   - a RELEASE SecureFlashDxe.efi of more than 44 KiB.
# The EDK II workspace lives in .cache/target-ws; its package path holds
# copies of VkFlashPkg/ and VkFlashTestPkg/ alone, as a firmware tree takes
# them in, so the build reaches nothing else of the repository. The package's
# images go to build/target/VkFlashPkg/<TARGET>_<TOOLCHAIN>/; the test
# platform's, with the QEMU harness's boot program VkFlashRunner.efi, to
# build/target/DEBUG/.
#
# Usage: scripts/build-target.sh [DEBUG] [RELEASE] [GCC5] [CLANGDWARF]
#        (every target and toolchain of a kind when none of it is named)
# Environment: VK_JOBS (EDK II build threads, default nproc), CLANG_BIN (the
# LLVM tools' prefix, default /usr/lib/llvm-14/bin/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

targets=()
toolchains=()
for arg in "$@"; do
  case "$arg" in
    DEBUG|RELEASE) targets+=("$arg") ;;
    GCC5|CLANGDWARF) toolchains+=("$arg") ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-target.sh: unknown argument '$arg' (DEBUG, RELEASE, GCC5 or CLANGDWARF)" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(DEBUG RELEASE)
[ ${#toolchains[@]} -gt 0 ] || toolchains=(GCC5 CLANGDWARF)

# The most a RELEASE SecureFlashDxe.efi may take in the firmware volume. GCC5
# stays under it through the package's size options in each .inf (no SSE, as
# EDK II gives clang; data at its ABI alignment; no inlining that grows code).
release_limit=$((44 * 1024))

fail() { echo "build-target.sh: $*" >&2; exit 1; }
. "$root/scripts/lib/edk2-env.sh"

"$root/scripts/install-deps.sh"
edk2=$("$root/scripts/fetch-edk2.sh")
edk2=$(cd "$edk2" && pwd)

# tools_def.txt's CLANGDWARF takes clang, llvm-ar and lld through this prefix;
# Debian's versioned folder keeps the build on clang 14 whatever else is
# installed.
export CLANG_BIN=${CLANG_BIN:-/usr/lib/llvm-14/bin/}

jobs=${VK_JOBS:-$(nproc 2>/dev/null || echo 4)}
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

# clang's LTO object files are LLVM bitcode (the "BC" 0xC0DE magic).
is_bitcode() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 4243c0de ]; }

# lint_calls OUTPUT_DIR: links the bitcode of the module and of every library
# it links (the native objects of assembly sources aside) and prints each call
# whose calling convention, argument count or types differ from the callee's.
# The objects are taken from each library's object list: a library may hold
# two members of one name (BaseLib's LongJump.obj from C and from NASM).
lint_calls() {
  local lib list obj tmp lint
  local bitcode=()
  # EDK II writes both lists without a newline after the last line.
  while IFS= read -r lib || [ -n "$lib" ]; do
    list="$(dirname "$lib")/object_files.lst"
    [ -f "$list" ] || fail "no object list beside $lib"
    while IFS= read -r obj || [ -n "$obj" ]; do
      [ -f "$obj" ] || fail "$obj, listed in $list, is missing"
      if is_bitcode "$obj"; then bitcode+=("$obj"); fi
    done < "$list"
  done < "$1/static_library_files.lst"
  [ ${#bitcode[@]} -gt 0 ] || fail "no bitcode among the objects of $1"
  tmp=$(mktemp -d)
  # Opaque pointers: C and C++ name the same structures differently, which
  # is no mismatch of the call.
  if ! "${CLANG_BIN}llvm-link" -opaque-pointers -o "$tmp/module.bc" "${bitcode[@]}" >&2 \
     || ! lint=$("${CLANG_BIN}opt" -opaque-pointers -passes=lint -disable-output "$tmp/module.bc" 2>&1); then
    rm -rf "$tmp"
    fail "the bitcode of $1 could not be linked and linted"
  fi
  rm -rf "$tmp"
  grep -A1 -E 'Caller and callee calling convention differ|mismatches callee' <<< "$lint" || true
}

# build_image DSC TOOLCHAIN TARGET: builds one platform and checks its
# SecureFlashDxe; sets build_dir and module_dir.
build_image() {
  local dsc=$1 tc=$2 target=$3 platform nm log start libs map unresolved mismatches
  platform=$(basename "$dsc" .dsc)
  log="$ws/build-$platform-${target}_$tc.log"
  echo "building $platform $target with $tc (log: $log)" >&2
  start=$(date +%s)
  if ! build -p "$dsc" -a X64 -t "$tc" -b "$target" -n "$jobs" > "$log" 2>&1; then
    # The compile commands themselves are long and carry -Werror: show only
    # the diagnostics and build.py's summary.
    grep -v '^"' "$log" | grep -E -A4 'error|warning|undefined reference|undefined (hidden )?symbol' | head -n 60 >&2 || true
    fail "$platform $target $tc build failed (log: $log)"
  fi
  echo "  built in $(( $(date +%s) - start )) s" >&2

  # Diagnostics only: the link command itself names the option.
  if grep -n -E '\[-W(error=)?lto-type-mismatch\]' "$log" >&2; then
    fail "$platform $target $tc: LTO type mismatch between declarations (log: $log)"
  fi
  # GNU ld's words and lld's.
  if grep -n -E 'undefined reference|undefined (hidden )?symbol' "$log" >&2; then
    fail "$platform $target $tc: undefined reference (log: $log)"
  fi

  build_dir="$ws/Build/$platform/${target}_$tc/X64"
  module_dir="$build_dir/VkFlashPkg/SecureFlashDxe/SecureFlashDxe"
  map="$module_dir/DEBUG/SecureFlashDxe.map"
  libs="$module_dir/OUTPUT/static_library_files.lst"
  [ -f "$libs" ] || fail "$platform $target $tc: no library list at $libs"
  case "$tc" in
    GCC5) nm=gcc-nm ;;
    *) nm="${CLANG_BIN}llvm-nm" ;;
  esac

  # LTO drops code it can prove dead before the linker looks for symbols, so a
  # missing symbol there would pass the link. Every symbol our objects use must
  # come from one of the libraries the module links.
  unresolved=$(LC_ALL=C join -v1 \
    <(grep '/X64/VkFlashPkg/' "$libs" | xargs "$nm" -A -P -u \
        | awk '{ f = $1; sub(/:$/, "", f); sub(/.*\//, "", f); print $2, f }' | LC_ALL=C sort -k1,1) \
    <(xargs "$nm" -P --defined-only < "$libs" 2>/dev/null \
        | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | LC_ALL=C sort -u))
  if [ -n "$unresolved" ]; then
    echo "$unresolved" | sed 's/^/  undefined: /' >&2
    fail "$platform $target $tc: symbols that no linked library provides"
  fi
  if [ "$tc" = CLANGDWARF ]; then
    mismatches=$(lint_calls "$module_dir/OUTPUT")
    if [ -n "$mismatches" ]; then
      echo "$mismatches" >&2
      fail "$platform $target $tc: calls that do not match their callee's definition"
    fi
  fi
  [ -f "$map" ] || fail "$platform $target $tc: no map file at $map"
  [ -f "$build_dir/SecureFlashDxe.efi" ] || fail "$platform $target $tc: no image at $build_dir/SecureFlashDxe.efi"
  # GNU ld lists the discarded section, lld the output section it made of it.
  if grep -n 'init_array' "$map" >&2; then
    fail "$platform $target $tc: $map has init_array: a namespace-scope object has a dynamic initializer, which never runs"
  fi
}

sizes=()
for target in "${targets[@]}"; do
  for tc in "${toolchains[@]}"; do
    build_image VkFlashPkg/VkFlashPkg.dsc "$tc" "$target"
    dest="$out/VkFlashPkg/${target}_$tc"
    mkdir -p "$dest"
    cp "$build_dir/SecureFlashDxe.efi" "$module_dir/DEBUG/SecureFlashDxe.map" "$dest/"
    size=$(stat -c %s "$dest/SecureFlashDxe.efi")
    sizes+=("$(printf '%-8s %-11s %6d bytes  %s' "$target" "$tc" "$size" "${dest#"$root"/}/SecureFlashDxe.efi")")
    if [ "$target" = RELEASE ] && [ "$size" -gt "$release_limit" ]; then
      fail "RELEASE $tc SecureFlashDxe.efi is $size bytes, more than the $release_limit allowed"
    fi

    # The QEMU harness boots the test platform's GCC5 DEBUG images.
    [ "$tc" = GCC5 ] && [ "$target" = DEBUG ] || continue
    build_image VkFlashTestPkg/VkFlashTestPkg.dsc "$tc" "$target"
    runner="$build_dir/VkFlashRunner.efi"
    [ -f "$runner" ] || fail "$target: no runner image at $runner"
    mkdir -p "$out/$target"
    cp "$build_dir/SecureFlashDxe.efi" "$module_dir/DEBUG/SecureFlashDxe.map" "$runner" "$out/$target/"
    echo "$target SecureFlashDxe.efi (test platform): $(stat -c %s "$out/$target/SecureFlashDxe.efi") bytes -> ${out#"$root"/}/$target/SecureFlashDxe.efi"
    echo "$target VkFlashRunner.efi: $(stat -c %s "$out/$target/VkFlashRunner.efi") bytes -> ${out#"$root"/}/$target/VkFlashRunner.efi"
  done
done

echo "VkFlashPkg's SecureFlashDxe.efi (RELEASE at most $release_limit bytes):"
printf '  %s\n' "${sizes[@]}"
