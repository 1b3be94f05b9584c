#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
# Idempotent, and quiet when everything is already there.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config
  libsqlite3-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 file
  imagemagick zip
  testdisk
  unicode-data
  ntfs-3g fdisk dosfstools mtools
  e2fsprogs util-linux mount
  clang-14 libclang-rt-14-dev llvm-14
  lld
  fuse3 libfuse3-dev gddrescue
  pkexec
  libwebkit2gtk-4.1-dev xvfb xauth xdotool openbox x11-utils
)
# The page's module tests need Node 18 or later; Debian's nodejs where none is on PATH.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
