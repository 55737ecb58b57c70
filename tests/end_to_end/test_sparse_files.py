# SPDX-License-Identifier: MIT
"""End-to-end tests on sparse files, made as disk images are: truncated to their size, with data
written at chosen offsets and holes between. A hole reads as zeros, so the output is byte for
byte what the same bytes written out in full would give; and where the program moves bytes
through the descriptors, the holes after the signature stay holes in the output, which takes
about the room on the disk that the input's data takes."""

import itertools
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import (PORTABLE_IO, SIGNATURE, THREE_BLOCKS_WITHOUT_G, WINDOWS, CommandTest,
                     message, needs_proc, posix_only, reachable, sparse_contents, sparse_file,
                     why_no_holes)

MiB = 1 << 20
# Data before the signature holds no 'G', so that the only partial matches are the rows' own.
LEAD = THREE_BLOCKS_WITHOUT_G
TAIL = random.Random(16).randbytes(MiB).replace(SIGNATURE, b"GIF87b")
STREAMS = WINDOWS or PORTABLE_IO

# Each row: a name, the input's size and its data (offset: bytes), with holes everywhere else.
ROWS = [
    ("holes before the signature", 5 * MiB + 23, {
        0: LEAD[:5000],
        2 * MiB: LEAD[:100],
        4 * MiB + 17: SIGNATURE + TAIL,
    }),
    ("the signature the first bytes after a hole", 3 * MiB + 4000, {
        0: LEAD[:4096],
        3 * MiB: SIGNATURE + TAIL[:4000 - 6],
    }),
    ("a partial signature right before a hole, the signature the first bytes after it",
     2 * MiB + 500, {
         MiB - 5: b"GIF87",
         2 * MiB: SIGNATURE + TAIL[:494],
     }),
    ("holes inside the tail and at its end", 12 * MiB, {
        0: LEAD[:1000] + SIGNATURE + TAIL[:70000],
        2 * MiB: TAIL[:5000],
        5 * MiB + 1: TAIL[:3],
        7 * MiB - 100: TAIL,
    }),
    ("the signature out of line with the blocks, holes in the tail", 9 * MiB, {
        MiB + 3: SIGNATURE + TAIL[:1000],
        3 * MiB + 1: TAIL[:200000],
        6 * MiB + 4095: TAIL[:2],
    }),
    ("nothing but a hole after the signature", 5 * MiB, {MiB + 3: SIGNATURE}),
    ("the signature in the last bytes of a file of holes", 5 * MiB, {5 * MiB - 6: SIGNATURE}),
    ("no signature among data and holes", 6 * MiB, {0: LEAD[:9000], 3 * MiB: TAIL[:9000]}),
    ("nothing but a hole", 6 * MiB, {}),
]
# A signature cut by a hole at each of its five places never matches: the hole's zeros end the
# partial match, with or without a signature further on.
for cut in range(1, len(SIGNATURE)):
    ROWS += [
        (f"a signature cut by a hole after {cut} bytes", 3 * MiB, {
            MiB - 4096: LEAD[:4096 - cut] + SIGNATURE[:cut],
            2 * MiB: SIGNATURE[cut:] + TAIL[:1000],
        }),
        (f"a signature cut by a hole after {cut} bytes, one further on", 3 * MiB, {
            MiB - cut: SIGNATURE[:cut],
            2 * MiB: SIGNATURE[cut:] + TAIL[:1000] + SIGNATURE + TAIL[:3000],
        }),
    ]


def allocated(path):
    return os.stat(path).st_blocks * 512


def assert_holes_kept(test, output, input_path, pieces):
    """The output takes no more room than the input, but for a block for each piece of data,
    which the output's offsets may cut across."""
    if STREAMS:
        test.skipTest("the bytes are right; the stream build writes holes out as zeros, so there "
                      "are none to keep")
    slack = os.stat(output).st_blksize * (len(pieces) + 1)
    test.assertLessEqual(allocated(output), allocated(input_path) + slack,
                         "the holes were written out")


class HoleTest(CommandTest):
    """A test in a directory whose file system keeps holes and tells where they are."""

    def setUp(self):
        super().setUp()
        reason = why_no_holes(self.dir)
        if reason:
            self.skipTest(reason)


class SparseFiles(HoleTest):
    def test_each_sparse_input_gives_the_exact_output_and_keeps_its_holes(self):
        # Into a new output, and into one that held bytes of its own, longer than the image,
        # which is cut before the copy.
        for (name, size, pieces), before in itertools.product(ROWS, [None, b"old" * (5 * MiB)]):
            with self.subTest(name, output_before=None if before is None else len(before)):
                input_path = self.dir / "in.bin"
                sparse_file(input_path, size, pieces)
                contents = sparse_contents(pieces, 0, size)
                out = self.dir / "out.gif"
                out.unlink(missing_ok=True)
                if before is not None:
                    self.file("out.gif", before)
                at = contents.find(SIGNATURE)
                if at < 0:
                    self.assert_run(("in.bin", "out.gif"), message("No valid GIF file found!"), 1)
                    if before is None:
                        self.assertFalse(out.exists())
                    else:
                        self.assertTrue(out.read_bytes() == before, "the output was touched")
                    continue
                self.assert_run(("in.bin", "out.gif"), b"", 0)
                self.assertEqual(os.path.getsize(out), size - at)
                self.assertTrue(out.read_bytes() == contents[at:], "the output differs")
                assert_holes_kept(self, out, input_path, pieces)

    def test_a_hole_beyond_four_gibibytes_in_the_tail(self):
        if STREAMS:
            self.skipTest("the stream build would write gibibytes of zeros")
        at = 1000
        far = (5 << 30) + 3
        size = 6 << 30
        pieces = {7: LEAD[:100], at: SIGNATURE + TAIL[:5000], far: TAIL[:7000]}
        sparse_file(self.dir / "in.bin", size, pieces)
        self.assert_run(("in.bin", "out.gif"), b"", 0)
        out = self.dir / "out.gif"
        self.assertEqual(os.path.getsize(out), size - at)
        assert_holes_kept(self, out, self.dir / "in.bin", pieces)
        # Holes read as zeros: the data of the output, where the file system says it is, and
        # the bytes of both pieces, wherever they landed, hold the whole comparison.
        expected = {0: SIGNATURE + TAIL[:5000], far - at: TAIL[:7000]}
        with open(out, "rb") as output:
            for offset, data in expected.items():
                self.assertEqual(os.pread(output.fileno(), len(data), offset), data)
            for start, end in data_extents(output.fileno()):
                for low in range(start, end, 16 * MiB):
                    high = min(low + 16 * MiB, end)
                    self.assertTrue(os.pread(output.fileno(), high - low, low) ==
                                    sparse_contents(expected, low, high), (low, high))

    def test_an_input_on_another_file_system_keeps_its_holes(self):
        if not reachable("/dev/shm") or why_no_holes("/dev/shm"):
            self.skipTest("no /dev/shm with holes here to put the input on")
        pieces = {0: LEAD[:100] + SIGNATURE + TAIL[:30000], 3 * MiB: TAIL[:MiB]}
        with tempfile.TemporaryDirectory(dir="/dev/shm", prefix="kadlowen-") as other:
            input_path = os.path.join(other, "in.bin")
            sparse_file(input_path, 8 * MiB, pieces)
            contents = sparse_contents(pieces, 0, 8 * MiB)
            self.assert_run((input_path, "out.gif"), b"", 0)
            self.assertTrue((self.dir / "out.gif").read_bytes() == contents[100:])
            assert_holes_kept(self, self.dir / "out.gif", input_path, pieces)


# A sparse image, its signature at the start and another one in its second stretch of data, for
# the descriptors that a shell hands over.
SHELL_SIZE = 8 * MiB
SHELL_PIECES = {
    0: SIGNATURE + TAIL[:1000],
    3 * MiB: LEAD[:50] + SIGNATURE + TAIL[:5000],
    6 * MiB: TAIL[:3000],
}
SHELL_IMAGE = sparse_contents(SHELL_PIECES, 0, SHELL_SIZE)


@posix_only
@needs_proc
class SparseFilesInAShell(HoleTest):
    """The output of a run in a shell is written at the caller's position and never cut: the holes
    stay holes where that position is where the next bytes land and nothing of the file lies
    beyond it, and are written as zeros elsewhere (after >>, every write lands at the end). The
    input is read from where the caller left it, a hole as well as data."""
    # Each row: a case, a script for sh -c in which K runs the program on in.bin, the files
    # before the run, the file that receives the image, what it holds afterwards, and whether
    # the holes stay holes in it.
    ROWS = [
        ("the output after a header that the caller wrote",
         "{ printf hdr; K in.bin /dev/stdout; } > f", {}, "f", b"hdr" + SHELL_IMAGE, True),
        ("the output appended to a log", "K in.bin /dev/stdout >> log", {"log": b"line 1\n"},
         "log", b"line 1\n" + SHELL_IMAGE, False),
        ("the output into a longer file opened without cutting it",
         "K in.bin /dev/stdout 1<> f", {"f": b"x" * (SHELL_SIZE + 100)}, "f",
         SHELL_IMAGE + b"x" * 100, False),
        ("the input read from inside a hole, where the caller left it",
         "{ head -c 1048576 > /dev/null; K /dev/stdin out.gif; } < in.bin", {}, "out.gif",
         SHELL_IMAGE[3 * MiB + 50:], True),
    ]

    def test_descriptors_that_a_shell_hands_over(self):
        for case, script, before, name, after, keeps_holes in self.ROWS:
            with self.subTest(case):
                for path in self.dir.iterdir():
                    path.unlink()
                sparse_file(self.dir / "in.bin", SHELL_SIZE, SHELL_PIECES)
                for other, contents in before.items():
                    self.file(other, contents)
                self.assertEqual(self.run_script(script), (b"", b"", 0))
                self.assertTrue((self.dir / name).read_bytes() == after, "the output differs")
                if keeps_holes:
                    assert_holes_kept(self, self.dir / name, self.dir / "in.bin", SHELL_PIECES)

    def test_a_hole_past_the_shells_file_size_limit_is_a_failed_write(self):
        # The output's size, which closes its final hole, is refused by the file size limit (2048
        # blocks of 512 bytes in a POSIX shell): the output keeps the data before the hole, a
        # prefix of the image.
        pieces = {10: SIGNATURE + TAIL[:5000]}
        sparse_file(self.dir / "in.bin", 4 * MiB, pieces)
        contents = sparse_contents(pieces, 0, 4 * MiB)
        self.assertEqual(self.run_script("ulimit -f 2048; K in.bin out.gif"),
                         (message("Unable to write out.gif"), b"", 1))
        written = (self.dir / "out.gif").read_bytes()
        self.assertGreaterEqual(len(written), 5006)
        self.assertTrue(written == contents[10:10 + len(written)], "not a prefix")


@posix_only
class SparseFilesOntoFat(HoleTest):
    """FAT keeps no holes, and through FUSE it does not even let a file grow past the bytes
    written to it, by a write further on or by its size: the holes of the image arrive there as
    zeros."""
    ROWS = [
        ("holes inside the tail and at its end", 4 * MiB,
         {100: SIGNATURE + TAIL[:1000], 2 * MiB: TAIL[:5000], 3 * MiB: TAIL[:10]}),
        ("nothing but a hole after the signature", 4 * MiB, {100: LEAD[:50] + SIGNATURE}),
    ]

    def test_a_sparse_image_onto_fat_through_fuse(self):
        tools = [shutil.which(tool) for tool in ["mkfs.vfat", "fusefat"]]
        if None in tools:
            self.skipTest("mkfs.vfat or fusefat is not installed")
        mkfs, fusefat = tools
        image, place = self.dir / "fat.img", self.dir / "fat"
        sparse_file(image, 64 * MiB, {})
        subprocess.run([mkfs, str(image)], check=True, capture_output=True)
        place.mkdir()
        result = subprocess.run([fusefat, "-o", "rw+", str(image), str(place)],
                                capture_output=True, text=True)
        # Debian 12's fusefat ends with status 0 where it could not mount: the outputs would go
        # to the directory below.
        if result.returncode != 0 or not os.path.ismount(place):
            self.skipTest(f"cannot mount FAT through FUSE here: {result.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", str(place)], check=True)
        for name, size, pieces in self.ROWS:
            with self.subTest(name):
                sparse_file(self.dir / "in.bin", size, pieces)
                contents = sparse_contents(pieces, 0, size)
                # A new file each time: this FAT file system fails to cut an existing one.
                (place / "out.gif").unlink(missing_ok=True)
                self.assert_run(("in.bin", "fat/out.gif"), b"", 0)
                self.assertTrue((place / "out.gif").read_bytes() ==
                                contents[contents.find(SIGNATURE):], "the output differs")


@posix_only
@needs_proc
class SparseFilesThroughPipes(CommandTest):
    """A pipe has no holes: what passes through it is zeros, and the output is exact all the
    same."""
    pieces = {5: LEAD[:100] + SIGNATURE + TAIL[:1000], 2 * MiB: TAIL[:5000]}
    size = 4 * MiB

    def test_a_sparse_input_through_a_pipe(self):
        sparse_file(self.dir / "in.bin", self.size, self.pieces)
        contents = sparse_contents(self.pieces, 0, self.size)
        with open(self.dir / "in.bin", "rb") as data:
            cat = subprocess.Popen(["cat"], stdin=data, stdout=subprocess.PIPE)
            try:
                self.assert_run(("/dev/stdin", "out.gif"), b"", 0, stdin=cat.stdout)
            finally:
                cat.stdout.close()
                cat.wait()
        self.assertTrue((self.dir / "out.gif").read_bytes() == contents[105:])

    def test_a_sparse_input_into_a_pipe(self):
        sparse_file(self.dir / "in.bin", self.size, self.pieces)
        contents = sparse_contents(self.pieces, 0, self.size)
        received = self.run_into_pipe("in.bin", b"", 0)
        self.assertTrue(received == contents[105:])


def data_extents(descriptor):
    """The stretches of data of an open file, as the file system reports them."""
    extents = []
    position = 0
    while True:
        try:
            start = os.lseek(descriptor, position, os.SEEK_DATA)
        except OSError:
            return extents
        position = os.lseek(descriptor, start, os.SEEK_HOLE)
        extents.append((start, position))


if __name__ == "__main__":
    unittest.main()
