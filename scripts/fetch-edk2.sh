#!/usr/bin/env bash
# Fetches EDK II 2022.11 from Debian's source package, checks it and unpacks it
# once (with Debian's patches applied) into .cache/edk2. Prints the tree's path.
# EDK2_DIR, when set, names an existing tree and nothing is fetched.
set -euo pipefail

if [ -n "${EDK2_DIR:-}" ]; then
  [ -f "$EDK2_DIR/MdePkg/MdePkg.dec" ] || { echo "EDK2_DIR=$EDK2_DIR is not an EDK II tree" >&2; exit 1; }
  echo "$EDK2_DIR"; exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
tree="$cache/edk2"
version=2022.11-6+deb12u2
upstream=2022.11

if [ -f "$tree/.vkflash-unpacked" ]; then echo "$tree"; exit 0; fi

declare -A sums=(
  [edk2_${version}.dsc]=3129d783c9017f738af4453c9f94a2fdfba2ee91cf409c0c3623b31377e76cc6
  [edk2_${upstream}.orig.tar.xz]=64257dd8a2778c969b8a869cd3b6eda2db2a346bfcf24dc729859745968f1fd6
  [edk2_${version}.debian.tar.xz]=a1d848115ae9b140e64d3ab34f7c08210b665bee473e3242a6801c163678780e
)

# Changes to the system's packages and sources need root: sudo when not root.
SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
command -v dpkg-source >/dev/null || { $SUDO apt-get update -qq >&2; $SUDO apt-get install -y -qq dpkg-dev >&2; }

# apt-get source needs a deb-src entry for the machine's own archive.
if ! grep -rqs '^[^#]*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee /etc/apt/sources.list.d/vkflash-deb-src.sources >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/vkflash-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq >&2
fi

dl="$cache/edk2-src"
mkdir -p "$dl"
cd "$dl"
need=0
for f in "${!sums[@]}"; do [ -f "$f" ] || need=1; done
if [ $need = 1 ]; then
  apt-get source --download-only "edk2=$version" >&2 || { $SUDO apt-get update -qq >&2; apt-get source --download-only "edk2=$version" >&2; }
fi
for f in "${!sums[@]}"; do
  echo "${sums[$f]}  $f" | sha256sum -c --quiet - >&2 || { echo "checksum mismatch: $f" >&2; rm -f "$f"; exit 1; }
done

rm -rf "$tree.tmp"
dpkg-source --no-check -x "edk2_${version}.dsc" "$tree.tmp" >&2
rm -rf "$tree"; mv "$tree.tmp" "$tree"
touch "$tree/.vkflash-unpacked"
echo "$tree"
