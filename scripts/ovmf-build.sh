#!/usr/bin/env bash
# Builds OVMF's X64 platform with SMM from the fetched EDK II tree, with
# VkFlashPkg integrated as a firmware tree takes it in and the test platform
# of VkFlashTestPkg/ around it (VkFlashTestPkg/Ovmf/VkFlashOvmfX64.dsc).
#
# No EDK II file is kept in the repository: the flash description is derived
# here, in the build workspace, from OvmfPkg/OvmfPkgX64.fdf, with one
# !include of VkFlashTestPkg/Ovmf/VkFlashPeiFv.fdf.inc at the end of its PEI
# volume and one of VkFlashTestPkg/Ovmf/VkFlashDxeFv.fdf.inc at the end of its
# DXE volume. The result is cached under .cache/ovmf/<hash of every input>, so
# a second run with nothing changed takes no build at all.
#
# Usage: scripts/ovmf-build.sh [DEBUG|RELEASE]   (the secure-flash driver's
#        target; the firmware around it is always OVMF's DEBUG build)
# Prints the folder that holds OVMF_CODE.fd, OVMF_VARS.fd and the test
# platform's UEFI applications.
# Environment: OVMF_JOBS (EDK II build threads, default min(nproc, 6)).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
driver_target=${1:-DEBUG}
case "$driver_target" in DEBUG|RELEASE) ;; *) echo "ovmf-build.sh: DEBUG or RELEASE" >&2; exit 2 ;; esac

fail() { echo "ovmf-build.sh: $*" >&2; exit 1; }
. "$root/scripts/lib/edk2-env.sh"

"$root/scripts/install-deps.sh"
edk2=$("$root/scripts/fetch-edk2.sh")
edk2=$(cd "$edk2" && pwd)

# The flags of Debian's 4 MiB SMM image. S3 stays off at run time (X64 PEI
# with SMM cannot resume), which the harness tells QEMU.
flags=(-D SMM_REQUIRE=TRUE -D SECURE_BOOT_ENABLE=TRUE -D FD_SIZE_4MB
       -D NETWORK_ENABLE=FALSE -D TPM2_ENABLE=FALSE
       -D VKFLASH_DRIVER_TARGET="$driver_target")

# Every input: our packages, this script, the flags and the EDK II tree's
# identity (its path and the stock descriptions we build on).
hash=$( {
  echo "${flags[*]}"
  echo "$edk2"
  # Named by absolute path: sha256sum prints the name, and the harness and a
  # user call this script by different paths.
  sha256sum "$root/scripts/ovmf-build.sh" "$root/scripts/lib/edk2-env.sh" "$edk2/OvmfPkg/OvmfPkgX64.dsc" "$edk2/OvmfPkg/OvmfPkgX64.fdf"
  cd "$root" && find VkFlashPkg VkFlashTestPkg tools/pictures -type f ! -name CMakeLists.txt -print0 \
    | LC_ALL=C sort -z | xargs -0 sha256sum
} | sha256sum | cut -c1-16)
cache="$root/.cache/ovmf/$driver_target-$hash"
if [ -f "$cache/OVMF_CODE.fd" ]; then
  echo "$cache"
  exit 0
fi

jobs=${OVMF_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -le 6 ] || jobs=6
ws="$root/.cache/ovmf-ws"
mkdir -p "$ws/VkFlashOvmf"
edk2_prepare_workspace "$edk2" "$ws" "$jobs"

# The flash description: OVMF's own, its relative !includes made absolute
# (they resolve next to the including file), our volume contents appended to
# the PEI and DXE volumes just before the next section.
fdf="$ws/VkFlashOvmf/VkFlashOvmfX64.fdf"
awk '
  /^!include [A-Za-z0-9_]+\.fdf\.inc/ { sub(/^!include /, "!include OvmfPkg/") }
  /^\[FV\.DXEFV\]/ { print "!include VkFlashTestPkg/Ovmf/VkFlashPeiFv.fdf.inc"; print "" }
  /^\[FV\.FVMAIN_COMPACT\]/ { print "!include VkFlashTestPkg/Ovmf/VkFlashDxeFv.fdf.inc"; print "" }
  /^INF +MdeModulePkg\/Universal\/Variable\/RuntimeDxe\/VariableSmm\.inf/ { print "!include VkFlashTestPkg/Ovmf/VkFlashSmmFv.fdf.inc" }
  { print }
' "$edk2/OvmfPkg/OvmfPkgX64.fdf" > "$fdf.new"
grep -q 'VkFlashDxeFv.fdf.inc' "$fdf.new" || fail "no [FV.FVMAIN_COMPACT] section in OvmfPkgX64.fdf"
grep -q 'VkFlashPeiFv.fdf.inc' "$fdf.new" || fail "no [FV.DXEFV] section in OvmfPkgX64.fdf"
grep -q 'VkFlashSmmFv.fdf.inc' "$fdf.new" || fail "no VariableSmm.inf in OvmfPkgX64.fdf"
cmp -s "$fdf.new" "$fdf" && rm "$fdf.new" || mv "$fdf.new" "$fdf"

# The files the flash description takes from the workspace: the update
# screens' pictures, drawn by the same program the host build runs, and the
# "ttf" font packages at every cell height the screens use, rendered from the
# DejaVu Sans the virtual platform draws with.
gen="$ws/VkFlashOvmf"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -f "$font" ] || fail "no $font (Debian package fonts-dejavu-core)"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$gen/vkflash-pictures" "$root/tools/pictures/main.cpp"
g++ -std=c++20 -O2 -Wall -Wextra -Werror $(pkg-config --cflags freetype2) -o "$gen/MakeFontPackages" \
  "$root/VkFlashTestPkg/Tools/MakeFontPackages.cpp" $(pkg-config --libs freetype2)
rm -rf "$gen/pictures"
mkdir -p "$gen/pictures"
"$gen/vkflash-pictures" "$gen/pictures"
# Font style and sizes as the driver's screens ask for them.
"$gen/MakeFontPackages" "$gen/fonts.bin" "$font" 0x10000000 13 18 21 32 48

edk2_enter_workspace "$edk2" "$ws" "$ws:$edk2:$root"

log="$ws/build-$driver_target.log"
echo "building OVMF with SecureFlashDxe $driver_target (-n $jobs, log: $log)" >&2
start=$(date +%s)
if ! build -p VkFlashTestPkg/Ovmf/VkFlashOvmfX64.dsc -f VkFlashOvmf/VkFlashOvmfX64.fdf \
     -a X64 -t GCC5 -b DEBUG -n "$jobs" "${flags[@]}" > "$log" 2>&1; then
  grep -v '^"' "$log" | grep -E -B2 -A6 'error|undefined reference' | head -n 60 >&2 || true
  fail "OVMF build failed (log: $log)"
fi
echo "OVMF built in $(( $(date +%s) - start )) s" >&2

fv="$ws/Build/OvmfX64/DEBUG_GCC5"
mkdir -p "$cache.tmp"
cp "$fv/FV/OVMF_CODE.fd" "$fv/FV/OVMF_VARS.fd" "$cache.tmp/"
for efi in "$fv"/X64/*.efi; do
  case "$(basename "$efi")" in VkFlash*|Vk*) cp "$efi" "$cache.tmp/" ;; esac
done
cp "$fv/X64/SecureFlashDxe.efi" "$cache.tmp/" 2>/dev/null || true
rm -rf "$cache"
mv "$cache.tmp" "$cache"
# Firmware of older inputs is not needed again; keep the newest two per target.
ls -1dt "$root/.cache/ovmf/$driver_target"-* 2>/dev/null | tail -n +3 | xargs -r rm -rf
echo "$cache"
