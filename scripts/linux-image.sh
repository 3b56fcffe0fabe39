#!/usr/bin/env bash
# Builds the Linux the OVMF harness boots: Debian's linux-image-amd64 kernel
# and a busybox-static initramfs holding vkflash-request-static and the init
# of scripts/linux/init, made into one EFI image with systemd-boot-efi's stub
# (its sections added with objcopy; Debian 12 has no ukify). The image is
# unsigned: the harness signs it with the key its Secure Boot machine trusts.
# The result is cached under .cache/linux/<hash of every input>.
#
# Usage: scripts/linux-image.sh [VKFLASH_REQUEST_STATIC]
#        (default build/host/tools/request/vkflash-request-static)
# Prints the path of the EFI image.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "linux-image.sh: $*" >&2; exit 1; }
request=${1:-$root/build/host/tools/request/vkflash-request-static}
[ -x "$request" ] || fail "no $request (build the host tools first)"

"$root/scripts/install-deps.sh"
# The kernel the meta package names, by its release.
kpkg=$(dpkg-query -W -f='${Depends}' linux-image-amd64 | grep -o 'linux-image-[^ ,]*' | head -n 1)
release=${kpkg#linux-image-}
kernel=/boot/vmlinuz-$release
modules=/lib/modules/$release
stub=/usr/lib/systemd/boot/efi/linuxx64.efi.stub
busybox=/bin/busybox
[ -f "$kernel" ] && [ -d "$modules" ] || fail "no $kernel or $modules"
[ -f "$stub" ] || fail "no $stub (Debian package systemd-boot-efi)"

# What the init needs that Debian builds as modules: the q35 machine's AHCI
# disk, FAT for the ESP (and the code page and character set FAT defaults
# to), efivarfs.
wanted=(ahci sd_mod vfat nls_cp437 nls_ascii efivarfs)
cmdline="console=ttyS0,115200 quiet loglevel=3 panic=-1 rdinit=/init"

hash=$( {
  echo "$release ${wanted[*]} $cmdline"
  sha256sum "$root/scripts/linux-image.sh" "$root/scripts/linux/init" "$request" "$kernel" "$stub" "$busybox"
} | sha256sum | cut -c1-16)
cache="$root/.cache/linux/$hash"
if [ -f "$cache/vkflash-linux.efi" ]; then
  echo "$cache/vkflash-linux.efi"
  exit 0
fi

work="$root/.cache/linux/$hash.tmp"
rm -rf "$work"
mkdir -p "$work/root/bin" "$work/root/lib/modules" "$work/root/proc" "$work/root/sys" "$work/root/dev" \
         "$work/root/tmp" "$work/root/boot"
cp "$busybox" "$work/root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$work/root/bin/$applet"
done
strip -o "$work/root/bin/vkflash-request" "$request"
cp "$root/scripts/linux/init" "$work/root/init"

# Each module after the modules it needs (modules.dep lists them, those to
# load first last), each once.
declare -A seen=()
order=()
for name in "${wanted[@]}"; do
  line=$(grep -E "/$name\.ko:" "$modules/modules.dep") || fail "no module $name in $modules"
  path=${line%%:*}
  read -r -a deps <<< "${line#*:}"
  for (( i = ${#deps[@]} - 1; i >= 0; i-- )); do
    [ -n "${seen[${deps[i]}]:-}" ] || { seen[${deps[i]}]=1; order+=("${deps[i]}"); }
  done
  [ -n "${seen[$path]:-}" ] || { seen[$path]=1; order+=("$path"); }
done
: > "$work/root/lib/modules/load-order"
for path in "${order[@]}"; do
  cp "$modules/$path" "$work/root/lib/modules/$(basename "$path")"
  basename "$path" >> "$work/root/lib/modules/load-order"
done

# Uncompressed: under TCG a compressed archive costs more to unpack than it
# saves in reading.
(cd "$work/root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) > "$work/initrd.cpio"
printf '%s' "$cmdline" > "$work/cmdline"
# The stub's own sections end below 0x20000; the kernel and the initramfs
# follow far above, where systemd's documentation places them.
objcopy \
  --add-section .cmdline="$work/cmdline" --change-section-vma .cmdline=0x30000 \
  --add-section .linux="$kernel" --change-section-vma .linux=0x2000000 \
  --add-section .initrd="$work/initrd.cpio" --change-section-vma .initrd=0x3000000 \
  "$stub" "$work/vkflash-linux.efi"
mkdir -p "$cache.new"
mv "$work/vkflash-linux.efi" "$cache.new/"
rm -rf "$cache" "$work"
mv "$cache.new" "$cache"
# Images of older inputs are not needed again; keep the newest two.
ls -1dt "$root/.cache/linux"/* 2>/dev/null | tail -n +3 | xargs -r rm -rf
echo "$cache/vkflash-linux.efi"
