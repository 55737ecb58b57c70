#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Gives every entry of each zip named the owner root (user and group 0), in place. CPack writes
the builder's own user and group into each entry's Info-ZIP Unix field (0x7875), so that the same
files zipped by two users would differ; nothing else changes, not even a size or an offset.

Usage: zip_owners.py ZIP..."""

import struct
import sys

END_OF_DIRECTORY = b"PK\5\6"
DIRECTORY_ENTRY = b"PK\1\2"
LOCAL_HEADER = b"PK\3\4"
UNIX_OWNERS = 0x7875


def clear_owners(data, start, length, path):
    """Zeroes the user and group in the Unix field among the extra fields at data[start:]."""
    end = start + length
    while start + 4 <= end:
        field, size = struct.unpack_from("<HH", data, start)
        body = start + 4
        if field == UNIX_OWNERS and size > 0 and data[body] == 1:
            offset = body + 1
            for _ in ("user", "group"):
                width = data[offset]
                if offset + 1 + width > body + size:
                    sys.exit(f"{path}: a Unix field overruns its size")
                data[offset + 1:offset + 1 + width] = bytes(width)
                offset += 1 + width
        start = body + size


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as file:
            data = bytearray(file.read())
        end = data.rfind(END_OF_DIRECTORY)
        if end < 0:
            sys.exit(f"{path}: not a zip (no end of central directory)")
        count, _, directory = struct.unpack_from("<HII", data, end + 10)
        entry = directory
        for _ in range(count):
            if data[entry:entry + 4] != DIRECTORY_ENTRY:
                sys.exit(f"{path}: no central directory entry at {entry}")
            name, extra, comment = struct.unpack_from("<HHH", data, entry + 28)
            local = struct.unpack_from("<I", data, entry + 42)[0]
            clear_owners(data, entry + 46 + name, extra, path)
            if data[local:local + 4] != LOCAL_HEADER:
                sys.exit(f"{path}: no local header at {local}")
            local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
            clear_owners(data, local + 30 + local_name, local_extra, path)
            entry += 46 + name + extra + comment
        with open(path, "wb") as file:
            file.write(data)


main()
