# SPDX-License-Identifier: MIT
"""End-to-end tests of the command as its users run it: arguments, extraction, file names, the
failures of the input and the output, pipes and devices, and inputs larger than a block."""

import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (AWKWARD, BLOCK, EXAMPLES, IMAGE, PROGRAM, RUNNER, SIGNATURE,
                     THREE_BLOCKS_WITHOUT_G, WINDOWS, CommandTest, message, needs_proc, posix_only,
                     reachable, sparse_contents, sparse_file, usage)


class Arguments(CommandTest):
    def test_fewer_than_two_arguments_print_the_usage_and_touch_nothing(self):
        self.file("in.bin", SIGNATURE)
        for args in [(), ("in.bin",), ("missing.bin",)]:
            with self.subTest(args=args):
                self.assert_run(args, usage(), 1)
                self.assertEqual(self.entries(), ["in.bin"])

    def test_arguments_after_the_second_are_ignored(self):
        self.file("in.bin", b"head" + SIGNATURE + b"tail")
        self.assert_run(("in.bin", "out.gif", "extra", "out2.gif"), b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + b"tail")
        self.assertEqual(self.entries(), ["in.bin", "out.gif"])


class Extraction(CommandTest):
    def test_the_shipped_example_yields_the_image(self):
        shutil.copy(EXAMPLES / "mail-with-image.eml", self.dir)
        self.assert_run(("mail-with-image.eml", "sunset.gif"), b"", 0)
        self.assertEqual((self.dir / "sunset.gif").read_bytes(), IMAGE)

    def test_output_is_the_input_from_its_first_signature_on(self):
        cases = {
            "signature first": (SIGNATURE + IMAGE[6:], SIGNATURE + IMAGE[6:]),
            "header first": (b"x" * 128 + IMAGE, IMAGE),
            "lone G before": (b"GGIF87a" + b"rest", b"GIF87a" + b"rest"),
            "broken partial matches": (b"GIF8GIF87GIF87a!", b"GIF87a!"),
            "later signatures are data": (b"GIF89a" + IMAGE + IMAGE, IMAGE + IMAGE),
            "only the signature": (b"--" + SIGNATURE, SIGNATURE),
            "awkward bytes both sides": (AWKWARD + SIGNATURE + AWKWARD, SIGNATURE + AWKWARD),
            "all byte values": (bytes(range(256)) + SIGNATURE + bytes(range(256)) * 2,
                                SIGNATURE + bytes(range(256)) * 2),
        }
        for name, (contents, expected) in cases.items():
            with self.subTest(name):
                self.file("in.bin", contents)
                self.assert_run(("in.bin", "out.gif"), b"", 0)
                self.assertEqual((self.dir / "out.gif").read_bytes(), expected)

    @posix_only
    def test_a_tight_stack_limit_is_enough(self):
        # The program keeps little on the stack: under a limit of 256 KiB (a tight ulimit -s)
        # each run ends as it does under the usual 8 MiB, never with a crash and no word. The
        # block that the scan reads into, as large as that, has no room there.
        limit = 256 << 10

        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))

        self.file("in.bin", b"head" + IMAGE)
        self.file("plain.txt", b"no image here")
        rows = [
            ("too few arguments", ("in.bin",), usage(), 1),
            ("an image", ("in.bin", "out.gif"), b"", 0),
            ("no image", ("plain.txt", "none.gif"), message("No valid GIF file found!"), 1),
        ]
        for name, args, stdout, status in rows:
            with self.subTest(name):
                self.assert_run(args, stdout, status, preexec_fn=small_stack)
                if status == 0:
                    self.assertEqual((self.dir / "out.gif").read_bytes(), IMAGE)

    def test_an_existing_output_is_truncated_in_place(self):
        self.file("in.bin", b"head" + IMAGE)
        out = self.file("out.gif", b"old contents, longer than the image " * 20)
        if not WINDOWS:
            os.chmod(out, 0o640)
            os.link(out, self.dir / "link.gif")
        before = out.stat()
        self.assert_run(("in.bin", "out.gif"), b"", 0)
        after = out.stat()
        self.assertEqual(out.read_bytes(), IMAGE)
        if not WINDOWS:
            self.assertEqual((after.st_ino, stat.S_IMODE(after.st_mode)), (before.st_ino, 0o640))
            self.assertEqual((self.dir / "link.gif").read_bytes(), IMAGE)

    def test_names_with_percent_signs_are_used_and_printed_literally(self):
        self.file("100%s%n%d.bin", b"x" + SIGNATURE)
        self.assert_run(("100%s%n%d.bin", "%s%s.gif"), b"", 0)
        self.assertEqual((self.dir / "%s%s.gif").read_bytes(), SIGNATURE)
        self.assert_run(("%s%n%x.bin", "out.gif"), message("Unable to open %s%n%x.bin"), 1)


class FileNames(CommandTest):
    def test_any_file_name_opens_and_is_printed_as_given(self):
        # Cyrillic, CJK and accented names, and a path longer than the 260 characters that
        # Windows once allowed.
        long_path = "d" * 100 + "/" + "é" * 100 + "/" + "f" * 70 + ".bin"
        for name in ["файл.bin", "画像データ.bin", "café crème.bin", long_path]:
            with self.subTest(name):
                self.file(name, b"xx" + SIGNATURE + b"tail")
                out = name[:-len(".bin")] + " выход.gif"
                self.assert_run((name, out), b"", 0)
                self.assertEqual((self.dir / out).read_bytes(), SIGNATURE + b"tail")
                self.assert_run((name, name), message(f"Unable to create {name}: it is the "
                                                      "input file"), 1)
                missing = name[:-len(".bin")] + " нет.bin"
                self.assert_run((missing, out), message(f"Unable to open {missing}"), 1)


class InputFailures(CommandTest):
    def test_an_input_that_cannot_be_opened_is_named_as_given(self):
        (self.dir / "a directory").mkdir()
        for name in ["missing.bin", "Sub/../MISSING.GIF", "a directory"]:
            with self.subTest(name):
                self.assert_run((name, "out.gif"), message(f"Unable to open {name}"), 1)
                self.assertFalse((self.dir / "out.gif").exists())

    def test_without_a_signature_no_output_is_created_or_touched(self):
        inputs = {
            "empty": b"",
            "ends inside a partial match": b"data GIF87",
            "only the later version": b"GIF89a" + IMAGE[6:],
            "lower case": b"gif87a",
            "awkward bytes only": AWKWARD * 100,
        }
        self.file("keep.gif", b"previous contents")
        for name, contents in inputs.items():
            with self.subTest(name):
                self.file("in.bin", contents)
                for out in ["new.gif", "keep.gif", "no/such/dir/out.gif"]:
                    self.assert_run(("in.bin", out), message("No valid GIF file found!"), 1)
                self.assertEqual(self.entries(), ["in.bin", "keep.gif"])
                self.assertEqual((self.dir / "keep.gif").read_bytes(), b"previous contents")

    @posix_only
    @needs_proc
    def test_a_read_error_is_reported_not_taken_for_the_end(self):
        # Reading a process's memory from address 0 fails with an I/O error.
        self.assert_run(("/proc/self/mem", "out.gif"), message("Unable to read /proc/self/mem"), 1)
        self.assertFalse((self.dir / "out.gif").exists())


class OutputFailures(CommandTest):
    def setUp(self):
        super().setUp()
        self.file("in.bin", b"head" + IMAGE)

    def test_an_output_that_cannot_be_created_is_named_as_given(self):
        (self.dir / "a directory").mkdir()
        for name in ["no/such/dir/out.gif", "a directory"]:
            with self.subTest(name):
                self.assert_run(("in.bin", name), message(f"Unable to create {name}"), 1)
        self.assertEqual(self.entries(), ["a directory", "in.bin"])

    @posix_only
    def test_a_read_only_output_is_refused_and_kept(self):
        out = self.file("out.gif", b"keep me")
        os.chmod(out, 0o444)
        user = self.unprivileged_user()
        self.assert_run(("in.bin", "out.gif"), message("Unable to create out.gif"), 1, user=user)
        self.assertEqual(out.read_bytes(), b"keep me")

    @posix_only
    def test_a_read_only_input_named_as_output_is_still_called_the_input(self):
        # The output cannot even be opened for writing, but the message says why it never may.
        original = (self.dir / "in.bin").read_bytes()
        os.chmod(self.dir / "in.bin", 0o444)
        os.link(self.dir / "in.bin", self.dir / "hard.bin")
        user = self.unprivileged_user()
        for name in ["in.bin", "hard.bin"]:
            with self.subTest(name):
                self.assert_run(("in.bin", name),
                                message(f"Unable to create {name}: it is the input file"), 1,
                                user=user)
                self.assertEqual((self.dir / "in.bin").read_bytes(), original)

    def test_the_input_named_as_output_is_refused_and_untouched(self):
        # Several blocks, so that cutting the output would lose data the scan has not yet read.
        original = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
        self.file("in.bin", original)
        names = ["in.bin", "./in.bin", "../" + self.dir.name + "/in.bin"]
        if not WINDOWS:
            os.link(self.dir / "in.bin", self.dir / "hard.bin")
            os.symlink("in.bin", self.dir / "soft.bin")
            names += ["hard.bin", "soft.bin"]
        for name in names:
            with self.subTest(name):
                self.assert_run(("in.bin", name),
                                message(f"Unable to create {name}: it is the input file"), 1)
                self.assertEqual((self.dir / "in.bin").read_bytes(), original)

    @posix_only
    def test_a_write_that_fails_at_once_is_reported(self):
        # /dev/full refuses the very first write, both for a small and a large input.
        if not reachable("/dev/full"):
            self.skipTest("no /dev/full here")
        for size in [10, 5 << 20]:
            with self.subTest(size=size):
                self.file("in.bin", b"head" + SIGNATURE + b"\0" * size)
                self.assert_run(("in.bin", "/dev/full"), message("Unable to write /dev/full"), 1)

    @posix_only
    def test_a_write_that_fails_part_way_through_the_copy_is_reported(self):
        # The file size limit stops the copy part-way with EFBIG, whether the signal that the
        # limit raises is ignored or left at its default, which would end the process.
        data = b"head" + SIGNATURE + random.Random(3).randbytes(5 << 20)
        self.file("in.bin", data)
        limit = 1 << 20
        for disposition in [signal.SIG_IGN, signal.SIG_DFL]:
            with self.subTest(signal=disposition.name):

                def limit_the_file_size():
                    signal.signal(signal.SIGXFSZ, disposition)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                self.assert_run(("in.bin", "out.gif"), message("Unable to write out.gif"), 1,
                                preexec_fn=limit_the_file_size)
                self.assertEqual((self.dir / "out.gif").read_bytes(), data[4:4 + limit])

    @posix_only
    def test_a_file_size_limit_of_the_image_size_is_met_not_exceeded(self):
        # An image of exactly the limit fits: the output reaches the limit with nothing left to
        # write. One byte less and the image's last byte, or the size that ends its final hole,
        # is refused.
        tail = random.Random(5).randbytes(300000)
        dense = b"head" + SIGNATURE + random.Random(4).randbytes(3 << 20)
        sparse = 3 << 20
        rows = [
            ("a dense image", len(dense), {0: dense}),
            ("a sparse image that ends in a hole", sparse, {4: SIGNATURE + tail}),
            ("a sparse image that ends in data", sparse,
             {4: SIGNATURE + tail, sparse - 100: tail[:100]}),
        ]
        for name, size, pieces in rows:
            image = sparse_contents(pieces, 4, size)
            for limit in [len(image), len(image) - 1]:
                with self.subTest(name, under_the_limit=len(image) - limit):
                    sparse_file(self.dir / "in.bin", size, pieces)
                    (self.dir / "out.gif").unlink(missing_ok=True)

                    def limit_the_file_size():
                        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                    if limit == len(image):
                        self.assert_run(("in.bin", "out.gif"), b"", 0,
                                        preexec_fn=limit_the_file_size)
                        self.assertTrue((self.dir / "out.gif").read_bytes() == image,
                                        "the output differs")
                    else:
                        self.assert_run(("in.bin", "out.gif"), message("Unable to write out.gif"),
                                        1, preexec_fn=limit_the_file_size)
                        written = (self.dir / "out.gif").read_bytes()
                        self.assertTrue(written == image[:len(written)], "not a prefix")


@posix_only
class PipesAndDevices(CommandTest):
    @needs_proc
    def test_input_from_a_pipe_arriving_a_few_bytes_at_a_time(self):
        data = b"GIF8" + b"junk GIF" + SIGNATURE + IMAGE
        chunks = [data[i:i + 3] for i in range(0, len(data), 3)]
        read_end, write_end = os.pipe()

        def dribble():
            with os.fdopen(write_end, "wb", buffering=0) as pipe:
                for chunk in chunks:
                    pipe.write(chunk)
                    time.sleep(0.001)

        writer = threading.Thread(target=dribble)
        writer.start()
        try:
            self.assert_run(("/dev/stdin", "out.gif"), b"", 0, stdin=read_end)
        finally:
            os.close(read_end)
            writer.join()
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + IMAGE)

    @needs_proc
    def test_output_to_a_pipe(self):
        self.file("in.bin", b"head" + IMAGE * 2000)
        self.assertEqual(self.run_into_pipe("in.bin", b"", 0), IMAGE * 2000)

    @needs_proc
    def test_a_file_in_proc_that_claims_to_be_empty_is_copied_in_full(self):
        # The program's own environment, read through /proc, is larger than one block.
        env = {"LEAD": "x" * 1000, "IMAGE": "GIF87a" + "y" * 120000, "MORE": "z" * 120000}
        expected = b"".join(f"{k}={v}".encode() + b"\0" for k, v in env.items())
        expected = expected[expected.index(SIGNATURE):]
        self.assert_run(("/proc/self/environ", "out.gif"), b"", 0, env=env)
        self.assertEqual((self.dir / "out.gif").read_bytes(), expected)

    def test_copies_between_file_systems_fall_back_to_reads_and_writes(self):
        # In a bare chroot /dev/shm is a plain directory beside the test's own.
        if not reachable("/dev/shm") or os.stat("/dev/shm").st_dev == self.dir.stat().st_dev:
            self.skipTest("no /dev/shm here on another file system to put the input on")
        data = b"head" + SIGNATURE + os.urandom(3 << 20)
        with tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="kadlowen-") as other:
            other.write(data)
            other.flush()
            self.assert_run((other.name, "out.gif"), b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), data[4:])



class ClosedStandardOutput(CommandTest):
    def test_a_message_into_a_closed_pipe_is_lost(self):
        # On Linux the broken pipe ends the run with SIGPIPE, as it ends other tools; Windows
        # raises no signal, and the failure keeps its own status.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run(RUNNER + [PROGRAM, "missing.bin", "out.gif"], cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=write_end,
                                    stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)
        status = 1 if WINDOWS else -signal.SIGPIPE
        self.assertEqual((result.stderr, result.returncode, self.entries()), (b"", status, []))


class LargeInputs(CommandTest):
    def test_a_signature_cut_at_each_of_its_places_by_a_block_boundary(self):
        # The program reads a block at a time. The signature starts from six bytes before a
        # boundary (whole in the first block) to the boundary itself (whole in the second), so
        # that the boundary cuts it at each of its five places in between; a broken partial
        # match comes just before it.
        filler = THREE_BLOCKS_WITHOUT_G
        for boundary in [BLOCK, 2 * BLOCK]:
            for start in range(boundary - 6, boundary + 1):
                with self.subTest(boundary=boundary, cut=boundary - start):
                    data = filler[:start - 4] + b"GIF8" + SIGNATURE + filler[:BLOCK]
                    self.file("in.bin", data)
                    self.assert_run(("in.bin", "out.gif"), b"", 0)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), data[start:])

    def test_an_input_beyond_four_gibibytes(self):
        # A sparse file: the signature straddles the 4 GiB mark, and more data follows it.
        path = self.dir / "huge.bin"
        at = (4 << 30) - 3
        with open(path, "wb") as huge:
            huge.write(b"header GIF87")
            huge.seek(at)
            huge.write(SIGNATURE + b"past four gibibytes" + AWKWARD)
        self.assert_run(("huge.bin", "out.gif"), b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(),
                         SIGNATURE + b"past four gibibytes" + AWKWARD)


if __name__ == "__main__":
    unittest.main()
