#!/bin/bash
# Builds the TestDisk test images into the directory given as $1, each left
# read-only (mode 0444). Names: mbr.img gpt.img fat.img card.img card-odd.img
# fat32-end.img named-gpt.img chs16.img and, with
# "ntfs" as $2 (needs root and a working ntfs-3g), bare-ntfs.img holding two
# deleted files (sub/a.png, photo.png), whose contents stay beside it as
# bare-ntfs.a.png and bare-ntfs.photo.png, and two deleted files in mbr.img's
# NTFS partition (sub/a.bin, photo.bin), kept as mbr.a.bin and mbr.photo.bin.
set -euo pipefail
out=$1
# Runs a command, showing its chatter only when it fails.
quiet() {
  local log
  if ! log=$("$@" 2>&1); then
    printf '%s\n' "$log" >&2
    return 1
  fi
}
cd "$out"
export PATH=$PATH:/usr/sbin:/sbin

# MBR, 128 MiB: FAT32 in partition 1, NTFS in partition 2.
truncate -s 128M mbr.img
printf 'label: dos\nstart=2048, size=131072, type=c\nstart=133120, size=129024, type=7\n' \
  | sfdisk -q mbr.img
quiet mkfs.vfat -F 32 -n FATPART --offset 2048 mbr.img 65536
truncate -s $((129024 * 512)) ntfs-part.tmp
quiet mkntfs -F -Q -q -p 133120 -H 255 -S 63 -L NTFSPART ntfs-part.tmp
if [[ ${2:-} == ntfs ]]; then
  # Two deleted files in the NTFS partition (sub/a.bin, photo.bin); their
  # contents stay beside the image as mbr.a.bin and mbr.photo.bin.
  part_mnt=$(mktemp -d)
  quiet ntfs-3g ntfs-part.tmp "$part_mnt"
  unmount_part() { umount "$part_mnt" 2>/dev/null || true; rmdir "$part_mnt" 2>/dev/null || true; }
  trap unmount_part EXIT
  mkdir "$part_mnt/sub"
  head -c 300000 /dev/urandom >"$part_mnt/sub/a.bin"
  head -c 700000 /dev/urandom >"$part_mnt/photo.bin"
  sync
  cp "$part_mnt/sub/a.bin" mbr.a.bin
  cp "$part_mnt/photo.bin" mbr.photo.bin
  rm "$part_mnt/sub/a.bin" "$part_mnt/photo.bin"
  umount "$part_mnt"
  rmdir "$part_mnt"
  trap - EXIT
fi
dd if=ntfs-part.tmp of=mbr.img bs=512 seek=133120 conv=notrunc status=none
rm -f ntfs-part.tmp

# GPT, 64 MiB: one FAT partition with a partition name and a filesystem label.
truncate -s 64M gpt.img
printf 'label: gpt\nstart=2048, size=102400, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="data"\n' \
  | sfdisk -q gpt.img
quiet mkfs.vfat -n GPTFAT --offset 2048 gpt.img 51200

# FAT without a partition table.
quiet mkfs.vfat -C -n TESTVOL fat.img 8192

# A camera's card: FAT32 filling the image without a partition table, eleven
# photos copied in and seven of them deleted. card-odd.img is the same card
# cut to a size that is no whole number of TestDisk's cylinders. The photos'
# bytes are fixed: the deep search reads the backup boot sector as a second
# volume and takes its label from whatever lies where that volume's root
# folder would be, which is inside the first photo. Random bytes there gave
# that volume a random label now and then.
for card in card.img:64M card-odd.img:50000K; do
  name=${card%%:*}
  truncate -s "${card#*:}" "$name"
  quiet mkfs.vfat -F 32 -n CAMERA "$name"
  for i in $(seq 1 11); do
    { printf '\xff\xd8\xff\xe0'; head -c $((i * 3000 - 4)) /dev/zero; } >"photo$i.jpg"
    quiet mcopy -i "$name" "photo$i.jpg" ::/
    rm "photo$i.jpg"
  done
  for i in $(seq 1 7); do quiet mdel -i "$name" "::/photo$i.jpg"; done
done

# MBR, 64 MiB: one FAT32 partition from sector 2048 to the disk's last sector.
truncate -s 64M fat32-end.img
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q fat32-end.img
quiet mkfs.vfat -F 32 -n ENDPART --offset 2048 fat32-end.img 64512

# GPT, 16 MiB: one partition named "Holiday Pics" that holds no file system.
truncate -s 16M named-gpt.img
printf 'label: gpt\nstart=2048, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="Holiday Pics"\n' \
  | sfdisk -q named-gpt.img

# MBR table made with a 16-head, 32-sector geometry, 64 MiB.
truncate -s 64M chs16.img
printf 'o\nn\np\n1\n2048\n43007\nt\nc\nn\np\n2\n43008\n131071\nt\n2\n7\nw\n' \
  | quiet fdisk -c=dos -u=sectors -H 16 -S 32 chs16.img

if [[ ${2:-} == ntfs ]]; then
  truncate -s 32M bare-ntfs.img
  quiet mkntfs -F -Q -q -L BARENTFS bare-ntfs.img
  mnt=$(mktemp -d)
  quiet ntfs-3g bare-ntfs.img "$mnt"
  unmount() { umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true; }
  trap unmount EXIT
  mkdir "$mnt/sub"
  printf '\x89PNG\r\n\x1a\nsub-a-%s\n' "$(seq 1 400 | tr -d '\n')" >"$mnt/sub/a.png"
  printf '\x89PNG\r\n\x1a\nphoto-%s\n' "$(seq 1 900 | tr -d '\n')" >"$mnt/photo.png"
  sync
  # The originals stay beside the image, for comparing what is undeleted.
  cp "$mnt/sub/a.png" bare-ntfs.a.png
  cp "$mnt/photo.png" bare-ntfs.photo.png
  rm "$mnt/sub/a.png" "$mnt/photo.png"
  umount "$mnt"
  rmdir "$mnt"
  trap - EXIT
fi

chmod 0444 ./*.img
