#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the example input: a GIF 87a image behind a mail header, with a signature look-alike
(GIF89a) in the header so that the example shows which signature the command anchors on.

Run from anywhere: python3 examples/make_example.py"""

import pathlib
import struct

WIDTH, HEIGHT = 48, 32
PALETTE = [(0x10, 0x20, 0x60), (0xf0, 0xc0, 0x20), (0xe0, 0x30, 0x30), (0xff, 0xff, 0xff)]


def pixels():
    """A sun over two bands of colour: index per pixel, row by row."""
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if (x - 34) ** 2 + (y - 10) ** 2 <= 36:
                yield 1
            elif y > 22:
                yield 2 if (x + y) % 8 < 4 else 3
            else:
                yield 0


def lzw(indices, min_code_size):
    """Variable-width LZW as GIF uses it, codes packed from the low bit up."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code, width):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    width, next_code = min_code_size + 1, end + 1
    emit(clear, width)
    run = ()
    for index in indices:
        if run + (index,) in table:
            run += (index,)
            continue
        emit(table[run], width)
        if next_code < 4096:
            table[run + (index,)] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table = {(i,): i for i in range(clear)}
            width, next_code = min_code_size + 1, end + 1
        run = (index,)
    emit(table[run], width)
    emit(end, width)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif87a():
    screen = struct.pack("<HHBBB", WIDTH, HEIGHT, 0x80 | (1 << 4) | 1, 0, 0)
    colours = b"".join(bytes(rgb) for rgb in PALETTE)
    image = b"," + struct.pack("<HHHHB", 0, 0, WIDTH, HEIGHT, 0)
    data = lzw(list(pixels()), 2)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return b"GIF87a" + screen + colours + image + bytes([2]) + blocks + b"\x00;"


HEADER = (
    b"From: camera@example.org\r\n"
    b"Subject: sunset (not a GIF89a, the image below is 87a)\r\n"
    b"Content-Type: image/gif\r\n"
    b"\r\n"
)

if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent
    (here / "sunset.gif").write_bytes(gif87a())
    (here / "mail-with-image.eml").write_bytes(HEADER + gif87a())
