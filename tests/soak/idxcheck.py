#!/usr/bin/env python3
"""Checks a partial download against its source: every block that the ".idx" beside the data
file marks as on disk must hold the source's bytes.

    idxcheck.py SOURCE DATA          (the index is DATA.idx)
Prints "marked M of T blocks" (and the counter when it disagrees with the bits); exit 1 when
a marked block differs, when the index does not fit the source, or when it cannot be read.
With no index it prints "no index" and exits 0.
"""
import os
import struct
import sys

BLOCK = 16384


def read_index(path):
    with open(path, "rb") as f:
        raw = f.read()
    (s,) = struct.unpack_from("<I", raw, 0)
    (n,) = struct.unpack_from("<I", raw, 4 + s)
    h = 56 + s + 2 * n
    file_size, downloaded = struct.unpack_from("<QQ", raw, h - 16)
    total, filled = struct.unpack_from("<II", raw, h)
    bitmap = raw[h + 8:h + 8 + (total + 7) // 8]
    if len(bitmap) != (total + 7) // 8:
        raise ValueError("block area shorter than its block count")
    return file_size, total, filled, bitmap


def main():
    source, data = sys.argv[1], sys.argv[2]
    idx = data + ".idx"
    if not os.path.exists(idx):
        print("no index")
        return 0
    try:
        file_size, total, filled, bitmap = read_index(idx)
    except (OSError, struct.error, ValueError) as e:
        print(f"index unreadable: {e}")
        return 1
    src_size = os.path.getsize(source)
    if file_size != src_size or total != (src_size + BLOCK - 1) // BLOCK:
        print(f"index says {file_size} bytes in {total} blocks, source has {src_size}")
        return 1
    marked = 0
    wrong = []
    with open(source, "rb") as s, open(data, "rb") as d:
        for i in range(total):
            if not bitmap[i // 8] & (0x80 >> (i % 8)):
                continue
            marked += 1
            s.seek(i * BLOCK)
            d.seek(i * BLOCK)
            if s.read(BLOCK) != d.read(BLOCK):
                wrong.append(i)
    note = "" if filled == marked else f" (counter says {filled})"
    print(f"marked {marked} of {total} blocks{note}")
    if wrong:
        print(f"{len(wrong)} marked block(s) differ from the source, first: {wrong[:8]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
