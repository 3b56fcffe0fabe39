#!/usr/bin/env bash
# Runs the real SecureFlashDxe.efi inside Debian's OVMF under QEMU (TCG) and
# checks what it did, one QEMU boot per scenario:
#   a  no pending update: the entry leaves a zeroed "SecureFlashInfo" and arms
#      the TELSI call on the third checkpoint;
#   b  a pending update whose image is on no disk: a trigger of the second
#      checkpoint runs the update, which ends with "image file missing".
# The boot program VkFlashRunner.efi does the checks and ends QEMU through
# isa-debug-exit; this script only reads its verdict and exit code.
#
# Usage: scripts/qemu-smoke.sh [--no-build] [--keep] [a] [b]   (both when none is named)
#   --no-build  reuse build/target/DEBUG instead of running build-target.sh
#   --keep      keep the work folder (serial and debug logs) and print its path
# Environment: QEMU_TIMEOUT (seconds per boot, default 120), OVMF_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

build=1
keep=0
scenarios=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --keep) keep=1 ;;
    a|b) scenarios+=("$arg") ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "qemu-smoke.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(a b)

fail() { echo "qemu-smoke.sh: $*" >&2; exit 1; }

ovmf=${OVMF_DIR:-/usr/share/OVMF}
code="$ovmf/OVMF_CODE_4M.fd"
vars="$ovmf/OVMF_VARS_4M.fd"
limit=${QEMU_TIMEOUT:-120}

if [ $build = 1 ]; then
  "$root/scripts/build-target.sh" DEBUG GCC5
else
  "$root/scripts/install-deps.sh"
fi
for tool in qemu-system-x86_64 mformat mmd mcopy timeout; do
  command -v "$tool" > /dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done
[ -f "$code" ] && [ -f "$vars" ] || fail "no OVMF firmware at $code / $vars"

images="$root/build/target/DEBUG"
for f in SecureFlashDxe.efi VkFlashRunner.efi; do
  [ -f "$images/$f" ] || fail "$images/$f is missing (run scripts/build-target.sh DEBUG)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vkflash-qemu.XXXXXX")
if [ $keep = 1 ]; then
  trap 'echo "work folder: $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

# 16 MiB FAT16 volume as the whole disk: OVMF's partition driver takes an
# unpartitioned FAT disk as one volume, and it boots \EFI\BOOT\BOOTX64.EFI.
# MTOOLS_SKIP_CHECK: mtools otherwise refuses a geometry it did not choose.
export MTOOLS_SKIP_CHECK=1
make_disk() {
  local disk=$1 scenario=$2
  rm -f "$disk"
  truncate -s 16M "$disk"
  mformat -i "$disk" -v VKFLASH ::
  mmd -i "$disk" ::/EFI ::/EFI/BOOT ::/vkflash
  mcopy -i "$disk" "$images/VkFlashRunner.efi" ::/EFI/BOOT/BOOTX64.EFI
  mcopy -i "$disk" "$images/SecureFlashDxe.efi" ::/vkflash/SecureFlashDxe.efi
  printf '%s\n' "$scenario" > "$work/scenario.txt"
  mcopy -i "$disk" "$work/scenario.txt" ::/vkflash/scenario.txt
}

describe() {
  case "$1" in
    a) echo "no pending update" ;;
    b) echo "pending update, no image on the disk" ;;
  esac
}

failed=0
summary=()
for s in "${scenarios[@]}"; do
  disk="$work/disk-$s.img"
  serial="$work/serial-$s.log"
  debug="$work/debug-$s.log"
  make_disk "$disk" "$s"
  # Every boot starts from the shipped variable store: nothing of one
  # scenario may leak into the next.
  cp "$vars" "$work/vars-$s.fd"

  start=$(date +%s%N)
  set +e
  timeout --kill-after=5 "$limit" qemu-system-x86_64 \
    -machine q35 -m 256 -display none -no-reboot \
    -serial "file:$serial" \
    -debugcon "file:$debug" -global isa-debugcon.iobase=0x402 \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -drive if=pflash,format=raw,readonly=on,file="$code" \
    -drive if=pflash,format=raw,file="$work/vars-$s.fd" \
    -drive format=raw,file="$disk" \
    > "$work/qemu-$s.log" 2>&1
  rc=$?
  set -e
  ms=$(( ($(date +%s%N) - start) / 1000000 ))

  # The runner's lines, without the terminal's escape sequences around them.
  lines=$(tr -d '\r' < "$serial" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | grep -a -o 'vkflash-runner: .*' || true)
  echo "== scenario $s: $(describe "$s") (QEMU exit $rc, $((ms / 1000)).$(printf '%01d' $((ms % 1000 / 100))) s)"
  [ -z "$lines" ] || echo "$lines" | sed 's/^vkflash-runner: /   /'

  verdict=FAIL
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    why="QEMU did not end within $limit s"
  elif [ $rc != 33 ]; then
    why="QEMU exit $rc, not the runner's pass code 33"
  elif ! grep -q 'RESULT PASS' <<< "$lines"; then
    why="no RESULT PASS line on the serial console"
  elif grep -q ': FAIL:' <<< "$lines"; then
    why="a check failed"
  else
    verdict=PASS
    why=""
  fi
  if [ $verdict = FAIL ]; then
    failed=1
    echo "   -> FAIL: $why"
    if [ -s "$work/qemu-$s.log" ]; then
      sed 's/^/   qemu: /' "$work/qemu-$s.log" | tail -n 10
    fi
    echo "   last lines of the firmware's debug log:"
    tr -d '\r' < "$debug" | tail -n 15 | sed 's/^/   | /'
  fi
  summary+=("scenario $s: $verdict")
done

printf '== %s\n' "${summary[@]}"
if [ $failed = 0 ]; then
  echo "qemu-smoke: PASS"
else
  echo "qemu-smoke: FAIL"
  exit 1
fi
