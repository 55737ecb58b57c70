# SPDX-License-Identifier: MIT
"""End-to-end tests of files past the 2 GiB and 4 GiB marks, where 32-bit file sizes and offsets
run out: inputs over 4 GiB scanned to their last bytes and copied nearly whole, and existing
outputs over 2 GiB cut to the image; and of files dated where a 32-bit count of seconds runs
out, whose status a program with 32-bit times cannot read. The inputs are sparse files: only
the bytes a test places take room on the disk, the rest are holes that read as zeros. Each row
removes its files as soon as it is done, so that no more than one large output is on the disk at
a time."""

import os
import shutil

from harness import AWKWARD, IMAGE, PORTABLE_IO, WINDOWS, CommandTest, why_no_holes

GIB = 1 << 30
# Bytes that break a partial match of the signature, so that the scan must start it afresh.
BROKEN_MATCH = b"GIF8" + AWKWARD

# Each input: its size and the bytes placed in it at offsets (negative ones from its end), and
# the offset of its first signature, where the output starts.
INPUTS = {
    "signature in the last bytes, past 4 GiB (the scan)": (
        4 * GIB + 4099,
        {0: BROKEN_MATCH, 2 * GIB - 2: BROKEN_MATCH, 4 * GIB - 2: BROKEN_MATCH,
         -len(IMAGE): IMAGE},
        4 * GIB + 4099 - len(IMAGE)),
    "signature near the start, more than 4 GiB after it (the copy)": (
        4 * GIB + 70001,
        {0: BROKEN_MATCH, 1000: IMAGE, 2 * GIB - 3: AWKWARD, 2 * GIB + 1000 - 3: AWKWARD,
         4 * GIB - 3: AWKWARD, 4 * GIB + 1000 - 3: AWKWARD, -len(IMAGE): IMAGE},
        1000),
}

# Existing outputs: just past the largest size a signed 32-bit number holds, and past 4 GiB.
EXISTING_OUTPUT_SIZES = {"2 GiB and a byte": 2 * GIB + 1, "4 GiB and a byte": 4 * GIB + 1}

COMPARED_AT_ONCE = 16 << 20

# Dates that a signed 32-bit count of seconds since 1970 cannot hold: past January 2038, and
# past 2106, beyond an unsigned one too.
DATES_BEYOND_32_BITS = {"2040-01-01": 2208988800, "2200-01-01": 7258118400}


def sparse_file(path, size, pieces):
    with open(path, "wb") as file:
        file.truncate(size)
        for offset, data in pieces.items():
            file.seek(offset if offset >= 0 else size + offset)
            file.write(data)


def differs_at(path, expected_path, expected_from):
    """The first offset at which the file differs from the expected file read from
    `expected_from` on, or None when it is that file's tail to the byte."""
    with open(path, "rb") as got, open(expected_path, "rb") as expected:
        expected.seek(expected_from)
        offset = 0
        while True:
            got_block = got.read(COMPARED_AT_ONCE)
            expected_block = expected.read(COMPARED_AT_ONCE)
            if got_block != expected_block:
                return offset + next((index for index, (a, b) in
                                      enumerate(zip(got_block, expected_block)) if a != b),
                                     min(len(got_block), len(expected_block)))
            if not got_block:
                return None
            offset += len(got_block)


class LargeFiles(CommandTest):
    def remove_at_once(self, *names):
        for name in names:
            (self.dir / name).unlink(missing_ok=True)

    def test_inputs_over_four_gibibytes_are_scanned_and_copied_exactly(self):
        for name, (size, pieces, start) in INPUTS.items():
            with self.subTest(name):
                # Where the copy cannot keep holes (the stream build, a file system without
                # them), the output takes room for all it holds.
                free = shutil.disk_usage(self.dir).free
                if (PORTABLE_IO or WINDOWS or why_no_holes(self.dir)) and free < size - start + GIB:
                    self.skipTest(f"{free >> 20} MiB free beside the test's files, too little "
                                  f"for an output of {(size - start) >> 20} MiB")
                try:
                    sparse_file(self.dir / "in.bin", size, pieces)
                    self.assert_run(("in.bin", "out.gif"), b"", 0)
                    self.assertEqual((self.dir / "out.gif").stat().st_size, size - start)
                    self.assertIsNone(differs_at(self.dir / "out.gif", self.dir / "in.bin", start),
                                      "the output's first byte that is not the input's")
                finally:
                    self.remove_at_once("in.bin", "out.gif")

    def test_an_existing_output_over_two_gibibytes_is_cut_to_the_image(self):
        self.file("in.bin", b"head" + IMAGE)
        for name, size in EXISTING_OUTPUT_SIZES.items():
            with self.subTest(name):
                try:
                    sparse_file(self.dir / "out.gif", size, {0: b"old ", -4: b"tail"})
                    before = (self.dir / "out.gif").stat()
                    self.assert_run(("in.bin", "out.gif"), b"", 0)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), IMAGE)
                    if not WINDOWS:
                        # Cut in place, not removed and made anew.
                        self.assertEqual((self.dir / "out.gif").stat().st_ino, before.st_ino)
                finally:
                    self.remove_at_once("out.gif")

    def test_files_dated_beyond_32_bit_seconds_are_read_and_cut(self):
        for date, seconds in DATES_BEYOND_32_BITS.items():
            for dated in ["in.bin", "out.gif"]:
                with self.subTest(date, dated=dated):
                    self.remove_at_once("out.gif")
                    self.file("in.bin", b"head" + IMAGE)
                    if dated == "out.gif":
                        self.file("out.gif", b"previous contents " * 100)
                    os.utime(self.dir / dated, (seconds, seconds))
                    if (self.dir / dated).stat().st_mtime != seconds:
                        self.skipTest(f"the file system here cannot date a file {date}")
                    self.assert_run(("in.bin", "out.gif"), b"", 0)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), IMAGE)
