#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
# Idempotent, and quiet and quick when everything is already there.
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
  # The destinations people bring, for the root rows that recover onto them:
  # xfs, btrfs, exFAT (mkfs.exfat, and mount.exfat-fuse as a desktop mounts
  # it), FAT through FUSE, and setfattr for NTFS folder attributes.
  xfsprogs btrfs-progs exfatprogs exfat-fuse fusefat attr
  e2fsprogs util-linux mount
  clang-14 libclang-rt-14-dev llvm-14
  lld
  fuse3 libfuse3-dev gddrescue
  pkexec
  libwebkit2gtk-4.1-dev xvfb xauth xdotool openbox x11-utils
  # dbus-run-session, for the window's private session bus where there is
  # none: nothing the window needs depends on it (GTK's dconf settings reach
  # their service through that bus).
  dbus-daemon
)
# The page's module tests need Node 18 or later; Debian's nodejs where none is on PATH.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi

# One dpkg-query for the whole list: a start with nothing missing takes a moment.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed["${name%%:*}"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
