#!/usr/bin/env python3
"""Independent reference for the quick scan's item ids.

SipHash-1-3 written from the reference description, checked against the
interpreter's own string hash (CPython 3.11+ hashes bytes with SipHash-1-3;
with PYTHONHASHSEED=0 its key is zero), then used to print the expected ids
that tests/classify/item_id_test.cpp holds in its table.

Run: PYTHONHASHSEED=0 python3 tests/classify/item_id_reference.py
"""
import os
import struct
import subprocess
import sys

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return v0, v1, v2, v3


def siphash(message, k0=0, k1=0, c=1, d=3):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573
    whole = len(message) // 8 * 8
    blocks = [struct.unpack_from("<Q", message, i)[0] for i in range(0, whole, 8)]
    last = (len(message) & 0xFF) << 56
    for i, byte in enumerate(message[whole:]):
        last |= byte << (8 * i)
    for m in blocks + [last]:
        v3 ^= m
        for _ in range(c):
            v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(d):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def check_against_interpreter():
    if os.environ.get("PYTHONHASHSEED") != "0" or sys.hash_info.algorithm != "siphash13":
        sys.exit("run with PYTHONHASHSEED=0 on CPython 3.11 or later")
    for n in range(1, 70):
        data = bytes(range(n))
        ours = siphash(data)
        theirs = hash(data) & MASK
        # CPython maps -1 to -2; never met on these inputs.
        assert ours == theirs, (n, hex(ours), hex(theirs))
    # The published SipHash-2-4 example (key 00..0f, message 00..0e).
    key = bytes(range(16))
    k0, k1 = struct.unpack("<QQ", key)
    assert siphash(bytes(range(15)), k0, k1, 2, 4) == 0xA129CA6149BE45E5


def item_id(relative_path, size, modified):
    stream = bytearray()
    running = 0
    runs = relative_path.split(b"/")
    for index, run in enumerate(runs):
        if not run or (index > 0 and run == b"."):
            continue
        stream += run
        running = (running + len(run)) & MASK
        running = ((running >> 2) | (running << 62)) & MASK
    stream += struct.pack("<Q", running)
    stream += struct.pack("<Q", size)
    if modified is None:
        stream += struct.pack("<Q", 0)
    else:
        stream += struct.pack("<QQ", 1, modified)
    return "file-%016x" % siphash(bytes(stream))


CASES = [
    (b"photo.jpg", 102400, 1700000000123),
    (b"a/b/c.txt", 0, None),
    (b"a\\b", 5, 1),
    (b"a/b", 5, 1),
    (b"ab", 5, 1),
    (b"a//b/./c", 7, 0),
    (b"a/b/c", 7, 0),
    (b"./a", 1, 2),
    (b"\xff\xfe.bin", 18446744073709551615, 18446744073709551615),
    (b"", 0, None),
]

# The classification fixture tree of candidate_classification_test.cpp:
# relative path and size; every file's modification time is FIXTURE_MODIFIED.
FIXTURE_MODIFIED = 1700000000123
FIXTURES = [
    (b"photo.jpg", 43), (b"trailing.jpg", 47), (b"big.jpeg", 300027), (b"webp/picture.webp", 24),
    (b"a.gif", 14), (b"archive.zip", 113), (b"x.gif", 67), (b"pdf/report.docx", 48), (b"report.docx", 381),
    (b"slides.pptx", 381), (b"broken.xlsx", 60), (b"notes.ts", 34), (b"clip.ts", 0), (b"video/clip.ts", 1128),
    (b"AutoRecovery save of Budget.xlsb", 252), (b"~WRL0001.tmp", 25), (b"unsaved notes", 3),
    (b"Office/UnsavedFiles/draft.txt", 10), (b"a.mp4", 36), (b"a.m4a", 36), (b"raw.dng", 14),
    (b"readme.txt", 12), (b"corrupt.png", 16), (b"a\\b.jpg", 43), (b"a/b.jpg", 43), (b"cut.jpg", 41),
    (b"badcrc.png", 67), (b"package.docx", 258), (b"plain.docx", 113), (b"unsaved draft.", 3),
]

if __name__ == "__main__":
    check_against_interpreter()
    for path, size, modified in CASES:
        print(path, size, modified, item_id(path, size, modified))
    for path, size in FIXTURES:
        print(path, size, FIXTURE_MODIFIED, item_id(path, size, FIXTURE_MODIFIED))
    print("reference checks passed", file=sys.stderr)
