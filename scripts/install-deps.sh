#!/usr/bin/env bash
# Installs the Debian packages the host build, the tests, the benchmark, the target build and the
# QEMU harness need (clang, lld and the LLVM tools 14 for EDK II's CLANGDWARF toolchain, which
# takes them from /usr/lib/llvm-14/bin; Debian's kernel, busybox-static, systemd-boot-efi's stub
# and cpio for the Linux that scripts/linux-image.sh builds for the harness); with --fuzz also clang's libFuzzer and sanitizer runtimes
# (the fuzzing build). Does nothing when they are all there already.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config uuid-dev nasm python3 dpkg-dev
      libgtest-dev libgmock-dev libfreetype-dev fonts-dejavu-core libpng-dev
      nlohmann-json3-dev libcli11-dev libssl-dev sbsigntool openssl gnu-efi
      qemu-system-x86 ovmf mtools valgrind acpica-tools clang-14 lld-14 llvm-14
      linux-image-amd64 busybox-static systemd-boot-efi cpio)
[ "${1:-}" = --fuzz ] && pkgs+=(clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
# INITRD=No: the kernel is only booted with the initramfs of scripts/linux-image.sh, so the
# kernel's own hook need not spend half a minute making one for this machine.
$SUDO env DEBIAN_FRONTEND=noninteractive INITRD=No apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
