#!/bin/bash
# Builds the TestDisk test images into the directory given as $1, each left
# read-only (mode 0444). Names: mbr.img gpt.img fat.img card.img card-odd.img
# card-plus3.img fat32-end.img named-gpt.img chs16.img lost-table.img and,
# with "ntfs" as $2 (needs root and a working ntfs-3g), bare-ntfs.img holding
# two deleted files (sub/a.png, photo.png), whose contents stay beside it as
# bare-ntfs.a.png and bare-ntfs.photo.png; two deleted files in mbr.img's
# NTFS partition (sub/a.bin, photo.bin), kept as mbr.a.bin and mbr.photo.bin.
# With "brackets" as $2 (root and ntfs-3g as well) only three NTFS partitions
# whose name or label holds brackets, each with the same two deleted files
# kept beside it: gpt-photos.img (GPT partition named "Photos [2024]"),
# mbr-data-old.img (label "Data [old]") and mbr-backup-2019.img (label
# "Backup [2019] A").
# With "labels" as $2 (root and ntfs-3g) only four MBR images whose label
# reads unlike a label: mbr-lead.img (NTFS "  lead"), mbr-trail.img (NTFS
# "trail  "), mbr-break.img (NTFS "two", a line break, "lines"), each with
# the same two deleted files kept beside it, and mbr-chs.img (FAT32 "- CHS 1
# 2 3").
# With "fill" as $2 (root and ntfs-3g) only fill.img: MBR, 256 MiB, one NTFS
# partition at 2048 holding 120 deleted files of 1 MiB of random bytes
# (file-001.bin ... file-060.bin at the root, docs/file-061.bin ...
# docs/file-120.bin), more than a 100 MiB destination holds; each file's
# bytes stay beside it as fill.<its path, "/" written "__">.
# With "deep" as $2 (root and ntfs-3g) only deep.img: MBR, 64 MiB, one NTFS
# partition at 2048 holding deleted files whose paths inside the volume are
# 40, 100, 150, 200, 230 and 260 bytes long (d<len>/.../f<len>.bin: folders
# of 20 "a"s, the file's name filling the rest), each kept beside the image
# as deep-<len>.bin.
# With "tree" as $2 (root and ntfs-3g) only tree.img: MBR, 64 MiB, one NTFS
# partition at 2048 holding deleted files at the root and in folders one to
# four deep (text that compresses well, random bytes, a file mostly of
# zeros), each kept beside the image as tree.<its path, "/" written "__">;
# tree.list names their paths, one a line.
# With "names" as $2 (root and ntfs-3g) only names.img: MBR, 64 MiB, one
# NTFS partition at 2048 holding deleted files whose names a destination may
# make one or refuse: a burst of 12 photos in a folder path of 122 bytes,
# Photo.JPG, photo.jpg and PHOTO.jpg in one folder, three names of more than
# 255 bytes that share their first 255, and a:b.jpg and CON.txt. Each is kept
# as names.<its path, "/" written "__"> (a name over 255 bytes under its line
# number in names.list instead: names.long<N>), and names.list names them.
# With "names-fit" as $2 the same without the three names over 255 bytes.
set -euo pipefail
out=$1
mode=${2:-}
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

# Writes an NTFS file system labelled $4 into image $1 at sector $2, $3
# sectors long. In "ntfs" and "brackets" modes two deleted files lie in it (sub/a.bin,
# photo.bin), whose contents stay beside the image as $5.a.bin and
# $5.photo.bin.
ntfs_partition() {
  local image=$1 start=$2 sectors=$3 label=$4 kept=$5 part=ntfs-part.tmp
  truncate -s $((sectors * 512)) $part
  quiet mkntfs -F -Q -q -p "$start" -H 255 -S 63 -L "$label" $part
  if [[ $mode == ntfs || $mode == brackets || $mode == labels ]]; then
    part_mnt=$(mktemp -d)
    quiet ntfs-3g $part "$part_mnt"
    unmount_part() { umount "$part_mnt" 2>/dev/null || true; rmdir "$part_mnt" 2>/dev/null || true; }
    trap unmount_part EXIT
    mkdir "$part_mnt/sub"
    head -c 300000 /dev/urandom >"$part_mnt/sub/a.bin"
    head -c 700000 /dev/urandom >"$part_mnt/photo.bin"
    sync
    cp "$part_mnt/sub/a.bin" "$kept.a.bin"
    cp "$part_mnt/photo.bin" "$kept.photo.bin"
    rm "$part_mnt/sub/a.bin" "$part_mnt/photo.bin"
    umount "$part_mnt"
    rmdir "$part_mnt"
    trap - EXIT
  fi
  dd if=$part of="$image" bs=512 seek="$start" conv=notrunc status=none
  rm -f $part
}

# Mounts a fresh NTFS file system in image $1 (MBR, $2 MiB, partition at
# 2048) at $part_mnt; finish_ntfs_image writes it back in.
start_ntfs_image() {
  local image=$1 mib=$2
  truncate -s "${mib}M" "$image"
  printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q "$image"
  truncate -s $(((mib * 2048 - 2048) * 512)) ntfs-part.tmp
  quiet mkntfs -F -Q -q -p 2048 -H 255 -S 63 -L DATA ntfs-part.tmp
  part_mnt=$(mktemp -d)
  quiet ntfs-3g ntfs-part.tmp "$part_mnt"
  unmount_part() { umount "$part_mnt" 2>/dev/null || true; rmdir "$part_mnt" 2>/dev/null || true; }
  trap unmount_part EXIT
}
finish_ntfs_image() {
  umount "$part_mnt"
  rmdir "$part_mnt"
  trap - EXIT
  dd if=ntfs-part.tmp of="$1" bs=1M seek=1 conv=notrunc status=none
  rm -f ntfs-part.tmp
  chmod 0444 "$1"
}

if [[ $mode == fill ]]; then
  start_ntfs_image fill.img 256
  mkdir "$part_mnt/docs"
  for i in $(seq -f %03g 1 60); do head -c 1048576 /dev/urandom | tee "fill.file-$i.bin" >"$part_mnt/file-$i.bin"; done
  for i in $(seq -f %03g 61 120); do
    head -c 1048576 /dev/urandom | tee "fill.docs__file-$i.bin" >"$part_mnt/docs/file-$i.bin"
  done
  sync
  rm -r "$part_mnt"/file-*.bin "$part_mnt/docs"
  finish_ntfs_image fill.img
  exit 0
fi

if [[ $mode == names || $mode == names-fit ]]; then
  start_ntfs_image names.img 64
  : >names.list
  burst="Users/Public/Pictures/Summer 2019 at the lake house with grandma and grandpa/Day 03 - hiking along the ridge to a windmill"
  n=0
  put_named() {  # path, bytes
    local path=$1 size=$2 kept
    n=$((n + 1))
    mkdir -p "$part_mnt/$(dirname "$path")"
    head -c "$size" /dev/urandom >"$part_mnt/$path"
    kept="names.${path//\//__}"
    if (($(printf %s "$kept" | wc -c) > 250)); then kept="names.long$n"; fi
    cp "$part_mnt/$path" "$kept"
    printf '%s\n' "$path" >>names.list
  }
  for i in $(seq 41 52); do put_named "$burst/IMG_00$i.jpg" $((20000 + i * 300)); done
  put_named Camera/Photo.JPG 31000
  put_named Camera/photo.jpg 32000
  put_named Camera/PHOTO.jpg 33000
  long=$(printf 'é%.0s' $(seq 1 128))
  if [[ $mode == names ]]; then
    for k in 1 2 3; do put_named "Letters/$long-$k.txt" $((4000 + k * 100)); done
  fi
  put_named "Odd/a:b.jpg" 5000
  put_named Odd/CON.txt 6000
  sync
  while read -r path; do rm "$part_mnt/$path"; done <names.list
  finish_ntfs_image names.img
  exit 0
fi

if [[ $mode == tree ]]; then
  # Deleted files where people keep them: at the root, in a folder, in
  # folders four deep and in a third folder; text that compresses well, a
  # file mostly of zeros, random bytes. Each is kept beside the image under
  # its path with "/" written "__" (tree.<path>), and tree.list names them.
  start_ntfs_image tree.img 64
  : >tree.list
  put() {  # path, then how: random N | text N | zeros N
    local path=$1 how=$2 n=$3
    mkdir -p "$part_mnt/$(dirname "$path")"
    case $how in
      random) head -c "$n" /dev/urandom >"$part_mnt/$path" ;;
      text) { yes "The quarterly figures, line by line, as the person wrote them." || true; } | head -c "$n" >"$part_mnt/$path" ;;
      zeros) { head -c 5000 /dev/urandom; head -c "$n" /dev/zero; head -c 5000 /dev/urandom; } >"$part_mnt/$path" ;;
    esac
    cp "$part_mnt/$path" "tree.${path//\//__}"
    echo "$path" >>tree.list
  }
  put note1.txt text 20000
  put photo.jpg random 700000
  put Documents/report.txt text 1028890
  put Documents/letter.bin random 90000
  for k in 1 2 3; do put "Users/Public/Pictures/$k/img$k.jpg" random $((150000 * k)); done
  put Videos/clip1.mp4 random 900000
  put Videos/blank.vob zeros 600000
  sync
  while read -r path; do rm "$part_mnt/$path"; done <tree.list
  finish_ntfs_image tree.img
  exit 0
fi

if [[ $mode == deep ]]; then
  start_ntfs_image deep.img 64
  for len in 40 100 150 200 230 260; do
    dir="d$len"
    while (( ${#dir} + 21 + 12 < len )); do dir="$dir/$(printf 'a%.0s' $(seq 20))"; done
    name="f$len"
    while (( ${#dir} + 1 + ${#name} + 4 < len )); do name="${name}x"; done
    mkdir -p "$part_mnt/$dir"
    head -c $((10000 + len)) /dev/urandom >"$part_mnt/$dir/$name.bin"
    cp "$part_mnt/$dir/$name.bin" "deep-$len.bin"
    echo "$dir/$name.bin" >"deep-$len.path"
  done
  sync
  for len in 40 100 150 200 230 260; do rm "$part_mnt/$(cat "deep-$len.path")"; done
  finish_ntfs_image deep.img
  exit 0
fi

if [[ $mode == labels ]]; then
  # Labels that read unlike labels, 64 MiB each, MBR: NTFS labels with spaces
  # at either end and with a line break (each with the two deleted files),
  # and a FAT32 label that reads like the disk's geometry.
  for made in "mbr-lead:  lead" "mbr-trail:trail  " "mbr-break:two
lines"; do
    name=${made%%:*}
    truncate -s 64M "$name.img"
    printf 'label: dos\nstart=2048, size=102400, type=7\n' | sfdisk -q "$name.img"
    ntfs_partition "$name.img" 2048 102400 "${made#*:}" "$name"
  done
  truncate -s 64M mbr-chs.img
  printf 'label: dos\nstart=2048, size=102400, type=c\n' | sfdisk -q mbr-chs.img
  quiet mkfs.vfat -F 32 -n "- CHS 1 2 3" --offset 2048 mbr-chs.img 51200
  chmod 0444 ./*.img
  exit 0
fi

if [[ $mode == brackets ]]; then
  # Brackets in a GPT partition's name and in NTFS labels, 64 MiB each.
  truncate -s 64M gpt-photos.img
  printf 'label: gpt\nstart=2048, size=102400, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Photos [2024]"\n' \
    | sfdisk -q gpt-photos.img
  ntfs_partition gpt-photos.img 2048 102400 PHOTOS gpt-photos
  for made in "mbr-data-old:Data [old]" "mbr-backup-2019:Backup [2019] A"; do
    name=${made%%:*}
    truncate -s 64M "$name.img"
    printf 'label: dos\nstart=2048, size=102400, type=7\n' | sfdisk -q "$name.img"
    ntfs_partition "$name.img" 2048 102400 "${made#*:}" "$name"
  done
  chmod 0444 ./*.img
  exit 0
fi

# MBR, 128 MiB: FAT32 in partition 1, NTFS in partition 2.
truncate -s 128M mbr.img
printf 'label: dos\nstart=2048, size=131072, type=c\nstart=133120, size=129024, type=7\n' \
  | sfdisk -q mbr.img
quiet mkfs.vfat -F 32 -n FATPART --offset 2048 mbr.img 65536
ntfs_partition mbr.img 133120 129024 NTFSPART mbr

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
# card-plus3.img is 64 MiB and three sectors: the partition list gives the
# whole image to the volume, the search the volume's own size.
for card in card.img:64M card-odd.img:50000K card-plus3.img:$((64 * 1024 * 1024 + 3 * 512)); do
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

# MBR, 64 MiB, whose table was lost: one FAT32 volume at sector 2048, the
# four partition entries zeroed, the signature kept. Only the deep search
# finds it, and gives it in cylinders, heads and sectors.
truncate -s 64M lost-table.img
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q lost-table.img
quiet mkfs.vfat -F 32 -n LOSTPART --offset 2048 lost-table.img 64512
dd if=/dev/zero of=lost-table.img bs=1 seek=446 count=64 conv=notrunc status=none

# GPT, 16 MiB: one partition named "Holiday Pics" that holds no file system.
truncate -s 16M named-gpt.img
printf 'label: gpt\nstart=2048, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="Holiday Pics"\n' \
  | sfdisk -q named-gpt.img

# MBR table made with a 16-head, 32-sector geometry, 64 MiB.
truncate -s 64M chs16.img
printf 'o\nn\np\n1\n2048\n43007\nt\nc\nn\np\n2\n43008\n131071\nt\n2\n7\nw\n' \
  | quiet fdisk -c=dos -u=sectors -H 16 -S 32 chs16.img

if [[ $mode == ntfs ]]; then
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
