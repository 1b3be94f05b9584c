#!/usr/bin/env python3
"""The include-order check: every project #include points at its own folder
or at a folder of a lower floor.

The floors are read from the numbered list that opens the README's Layout
section, ground first, so the order is written in one place. A line there
names one floor's folders in backquotes; "tests/*/" stands for each test
program's folder. A file belongs to the longest listed folder that holds it.
Folders of one floor do not include each other. A file of the project that
lies on no floor fails the check too, so a new folder is given its place.

Usage: include_order.py <repository root>. Exit status 0 when every include
points down, 1 with one line per fault ("file:line: ..."), 2 when the README
has no order to check against.
"""
import os
import re
import sys

SOURCE_FOLDERS = ("base", "platform", "src", "app", "tools", "tests", "bench", "fuzz")
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".inc")
FLOOR_LINE = re.compile(r"^\s*(\d+)\.\s+(.*)$")
FOLDER = re.compile(r"`([^`]+/)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_floors(root):
    """{folder: floor number} from the README's Layout section."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        lines = readme.read().splitlines()
    try:
        start = lines.index("## Layout")
    except ValueError:
        return {}
    floors = {}
    in_list = False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        match = FLOOR_LINE.match(line)
        if not match:
            if in_list and not line.strip():
                break
            continue
        in_list = True
        for folder in FOLDER.findall(match.group(2)):
            floors[folder.rstrip("/")] = int(match.group(1))
    return floors


def project_files(root):
    for top in SOURCE_FOLDERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def room_of(path, floors):
    """The listed folder that holds `path` (longest first), or None."""
    folder = os.path.dirname(path)
    while folder:
        if folder in floors:
            return folder
        parts = folder.split("/")
        if len(parts) == 2 and parts[0] == "tests" and "tests/*" in floors:
            return folder
        folder = os.path.dirname(folder)
    return None


def floor_of(room, floors):
    if room in floors:
        return floors[room]
    return floors["tests/*"]


def check(root):
    floors = read_floors(root)
    if not floors:
        print("README.md: the Layout section opens with no numbered list of floors")
        return 2
    faults = []
    for path in project_files(root):
        room = room_of(path, floors)
        if room is None:
            faults.append(f"{path}:1: lies in a folder that is on no floor of the README's Layout list")
            continue
        floor = floor_of(room, floors)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                # Includes name their file from the repository root; one that
                # names no project folder (a system header in quotes) is not ours.
                if not target.startswith(tuple(top + "/" for top in SOURCE_FOLDERS)):
                    continue
                target_room = room_of(target, floors)
                if target_room is None:
                    faults.append(f"{path}:{number}: includes {target}, in a folder that is on no floor")
                elif target_room != room and floor_of(target_room, floors) >= floor:
                    faults.append(
                        f"{path}:{number}: includes {target} ({target_room}/, floor "
                        f"{floor_of(target_room, floors)}) from {room}/ (floor {floor}): "
                        "an include must point at its own folder or a lower floor")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: include_order.py <repository root>", file=sys.stderr)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
