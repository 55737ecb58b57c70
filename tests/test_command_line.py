# SPDX-License-Identifier: MIT
"""End-to-end tests: the built KADLOWEN started with exact argument vectors on real files, pipes
and devices, its standard output, standard error, exit status and output file compared byte for
byte.

KADLOWEN names the executable. KADLOWEN_RUNNER, when set, is a launcher put in front of it (wine
for the Windows build); the program then runs under Windows rules: messages end in CR LF and the
POSIX devices do not exist. KADLOWEN_BLOCK_SIZE is the size of the program's reads, from its one
definition. KADLOWEN_FAULT_INJECTION names the fault injection library, where the build has one,
and KADLOWEN_PORTABLE_IO says that the program moves its bytes through the C library's streams."""

import os
import pathlib
import random
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ["KADLOWEN"]
RUNNER = shlex.split(os.environ.get("KADLOWEN_RUNNER", ""))
WINDOWS = PROGRAM.lower().endswith(".exe")
LINE_END = b"\r\n" if WINDOWS else b"\n"
BLOCK = int(os.environ["KADLOWEN_BLOCK_SIZE"])
FAULT_INJECTION = os.environ.get("KADLOWEN_FAULT_INJECTION")
PORTABLE_IO = os.environ.get("KADLOWEN_PORTABLE_IO") == "1"
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

SIGNATURE = b"GIF87a"
# Bytes that a text stream would translate or take as its end, on both sides of the signature.
AWKWARD = bytes([0x0A, 0x0D, 0x1A, 0x00, 0xFF, 0x0D, 0x0A, 0x1A, 0x1A, 0x00])
IMAGE = (EXAMPLES / "sunset.gif").read_bytes()
# Three blocks of every byte value but 'G', so that no part of a signature is in them.
THREE_BLOCKS_WITHOUT_G = bytes(range(256)).replace(b"G", b"g") * (3 * BLOCK // 256)


def message(text):
    return text.encode() + LINE_END


def usage():
    return message("Usage is  KADLOWEN infile outfile")


def posix_only(test):
    return unittest.skipIf(WINDOWS, "Windows has no /dev, /proc, unprivileged users or hard links "
                           "to test this with")(test)


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def file(self, name, contents):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(contents)
        return path

    def run_program(self, *args, stdin=subprocess.DEVNULL, user=None, env=None, pass_fds=(),
                    preexec_fn=None):
        program = PROGRAM
        if user is not None and RUNNER:
            program = self.program_for_anyone()
        command = RUNNER + [program, *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        result = subprocess.run(command, cwd=self.dir, stdin=stdin, capture_output=True,
                                env=env, pass_fds=pass_fds, timeout=120, preexec_fn=preexec_fn)
        return result.stdout, result.stderr, result.returncode

    def assert_run(self, args, stdout, status, **options):
        """Runs the program and checks its whole visible behaviour: output, error stream, status."""
        self.assertEqual(self.run_program(*args, **options), (stdout, b"", status))

    def program_for_anyone(self):
        """A copy of the program that any user may read. A launcher (qemu) opens the program as a
        file, which needs read permission on it and search permission on every directory above
        it, and the build may lie under a home directory that others cannot enter."""
        directory = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-program-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        os.chmod(directory, 0o755)
        copy = directory / pathlib.Path(PROGRAM).name
        shutil.copy(PROGRAM, copy)
        os.chmod(copy, 0o755)
        return str(copy)

    def entries(self):
        return sorted(p.name for p in self.dir.iterdir())

    def unprivileged_user(self):
        """The user to run as where a permission must be refused: nobody when the tests run as
        root (who may write any file), else the tests' own user."""
        if os.geteuid() != 0:
            return None
        if shutil.which("setpriv") is None:
            self.skipTest("running as root, and setpriv is missing to drop the privilege")
        os.chmod(self.dir, 0o755)
        for path in self.dir.iterdir():
            os.chmod(path, stat.S_IMODE(path.stat().st_mode) | 0o444)
        return 65534  # nobody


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
        for size in [10, 5 << 20]:
            with self.subTest(size=size):
                self.file("in.bin", b"head" + SIGNATURE + b"\0" * size)
                self.assert_run(("in.bin", "/dev/full"), message("Unable to write /dev/full"), 1)

    @posix_only
    def test_a_write_that_fails_part_way_through_the_copy_is_reported(self):
        # The file size limit stops the copy part-way with EFBIG, once the signal that would
        # otherwise end the process is ignored.
        data = b"head" + SIGNATURE + random.Random(3).randbytes(5 << 20)
        self.file("in.bin", data)
        limit = 1 << 20

        def limit_the_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.assert_run(("in.bin", "out.gif"), message("Unable to write out.gif"), 1,
                        preexec_fn=limit_the_file_size)
        self.assertEqual((self.dir / "out.gif").read_bytes(), data[4:4 + limit])


@posix_only
class PipesAndDevices(CommandTest):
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

    def test_output_to_a_pipe(self):
        self.file("in.bin", b"head" + IMAGE * 2000)
        read_end, write_end = os.pipe()
        received = bytearray()

        def drain():
            with os.fdopen(read_end, "rb") as pipe:
                received.extend(pipe.read())

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            self.assert_run(("in.bin", f"/dev/fd/{write_end}"), b"", 0, pass_fds=(write_end,))
        finally:
            os.close(write_end)
            reader.join()
        self.assertEqual(bytes(received), IMAGE * 2000)

    def test_a_file_in_proc_that_claims_to_be_empty_is_copied_in_full(self):
        # The program's own environment, read through /proc, is larger than one block.
        env = {"LEAD": "x" * 1000, "IMAGE": "GIF87a" + "y" * 120000, "MORE": "z" * 120000}
        expected = b"".join(f"{k}={v}".encode() + b"\0" for k, v in env.items())
        expected = expected[expected.index(SIGNATURE):]
        self.assert_run(("/proc/self/environ", "out.gif"), b"", 0, env=env)
        self.assertEqual((self.dir / "out.gif").read_bytes(), expected)

    def test_copies_between_file_systems_fall_back_to_reads_and_writes(self):
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm here to put the input on another file system")
        data = b"head" + SIGNATURE + os.urandom(3 << 20)
        with tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="kadlowen-") as other:
            other.write(data)
            other.flush()
            self.assert_run((other.name, "out.gif"), b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), data[4:])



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


# Inputs for the fault injection table, each a few blocks long so that the scan and the copy both
# take several reads. "early": the signature in the first block; "late": in the third block;
# "split": cut by the first block boundary after three of its bytes; "none": no signature.
def _fault_inputs():
    rng = random.Random(7)
    body = rng.randbytes(BLOCK * 2 + 12345).replace(b"GIF87a", b"GIF87b")
    lead = THREE_BLOCKS_WITHOUT_G
    return {
        "early": lead[:1000] + SIGNATURE + body,
        "late": lead[:2 * BLOCK + 500] + SIGNATURE + body[:BLOCK],
        "split": lead[:BLOCK - 3] + SIGNATURE + body,
        "none": lead + body,
    }


READ_FAILS = ("Unable to read in.bin", 1)
WRITE_FAILS = ("Unable to write out.gif", 1)
CREATE_FAILS = ("Unable to create out.gif", 1)
NO_SIGNATURE = ("No valid GIF file found!", 1)
SUCCEEDS = (None, 0)

# Each row: a name, the input, the faults (see tests/fault_injection.cpp), the message and status,
# and what becomes of the output: "exact" (the whole image), "prefix" (a prefix of the image, after
# a failure in the copy), "absent" (never created) or "untouched" (an existing output keeps its
# contents). KERNEL marks the rows that only make sense where copy_file_range runs; FALLBACK
# marks the rows whose copy_file_range faults only force the plain copy, which the stream build
# always takes (there those faults are dropped); DESCRIPTORS, the rows that need the program to
# wait on a descriptor.
KERNEL, FALLBACK, DESCRIPTORS = "kernel", "fallback", "descriptors"
FORCE_PLAIN = "copy_file_range:input:1=EXDEV"
FAULT_ROWS = [
    # Read errors, wherever they happen.
    ("read EIO at the first read", "early", "read:input:1=EIO", READ_FAILS, "absent"),
    ("read EIO during the scan", "late", "read:input:2=EIO", READ_FAILS, "absent"),
    ("read EIO at the read that completes a split signature", "split", "read:input:2=EIO",
     READ_FAILS, "absent"),
    ("read EIO during the plain copy", "early", f"{FORCE_PLAIN}; read:input:3=EIO", READ_FAILS,
     "prefix", FALLBACK),
    ("read EIO inside copy_file_range, and after it", "early",
     "copy_file_range:input:1=EIO; read:input:2-=EIO", READ_FAILS, "prefix", KERNEL),
    ("read EIO at the final end-of-input read", "early", "read:input:end=EIO", READ_FAILS,
     "prefix"),
    ("read EIO at the end of a scan that finds nothing", "none", "read:input:end=EIO",
     READ_FAILS, "absent"),
    # Interrupted and would-block calls are tried again.
    ("read EINTR once", "early", "read:input:1=EINTR", SUCCEEDS, "exact"),
    ("read EINTR five times in a row", "late", "read:input:2-6=EINTR", SUCCEEDS, "exact"),
    ("read EINTR in the plain copy", "early", f"{FORCE_PLAIN}; read:input:2-4=EINTR", SUCCEEDS,
     "exact", FALLBACK),
    ("write EINTR once", "early", "write:output:1=EINTR", SUCCEEDS, "exact"),
    ("write EINTR five times in a row", "early", f"{FORCE_PLAIN}; write:output:2-6=EINTR",
     SUCCEEDS, "exact", FALLBACK),
    ("copy_file_range EINTR once", "early", "copy_file_range:input:1=EINTR", SUCCEEDS, "exact",
     KERNEL),
    ("copy_file_range EINTR five times in a row", "early", "copy_file_range:input:1-5=EINTR",
     SUCCEEDS, "exact", KERNEL),
    ("read EAGAIN", "late", "read:input:1-2=EAGAIN", SUCCEEDS, "exact", DESCRIPTORS),
    ("write EAGAIN", "early", "write:output:1=EAGAIN", SUCCEEDS, "exact", DESCRIPTORS),
    ("copy_file_range EAGAIN", "early", "copy_file_range:input:1=EAGAIN", SUCCEEDS, "exact",
     KERNEL),
    # Short reads and writes, everywhere, still give the exact image.
    ("reads of 1 byte", "split", "read:input:*=short:1", SUCCEEDS, "exact"),
    ("reads of half the request", "late", "read:input:*=short:half", SUCCEEDS, "exact"),
    ("reads of an odd size", "split", f"{FORCE_PLAIN}; read:input:*=short:4093", SUCCEEDS,
     "exact", FALLBACK),
    ("writes of 1 byte", "early", "write:output:*=short:1", SUCCEEDS, "exact"),
    ("writes of half the request", "early", f"{FORCE_PLAIN}; write:output:*=short:half",
     SUCCEEDS, "exact", FALLBACK),
    ("writes of an odd size", "split", f"{FORCE_PLAIN}; write:output:*=short:4093", SUCCEEDS,
     "exact", FALLBACK),
    ("copy_file_range of an odd size", "early", "copy_file_range:input:*=short:40093", SUCCEEDS,
     "exact", KERNEL),
    ("copy_file_range of half the request", "early", "copy_file_range:input:*=short:half",
     SUCCEEDS, "exact", KERNEL),
    ("a write that writes nothing", "early", "write:output:1=zero", WRITE_FAILS, "prefix"),
]
for error in ["ENOSPC", "EDQUOT", "EFBIG", "EIO"]:
    FAULT_ROWS += [
        (f"write {error} at the first write", "early", f"write:output:1={error}", WRITE_FAILS,
         "prefix"),
        (f"write {error} at a later write", "early", f"{FORCE_PLAIN}; write:output:3={error}",
         WRITE_FAILS, "prefix", FALLBACK),
        (f"write {error} after half a write", "early",
         f"write:output:1=short:half; write:output:2={error}", WRITE_FAILS, "prefix"),
    ]
FAULT_ROWS += [
    (f"copy_file_range {error}", "early", f"copy_file_range:output:1={error}", WRITE_FAILS,
     "prefix", KERNEL) for error in ["ENOSPC", "EDQUOT", "EFBIG"]
]
FAULT_ROWS += [
    # An error that may belong to either file leaves the plain copy to tell which.
    ("copy_file_range EIO, then the output fails", "early",
     "copy_file_range:output:1=EIO; write:output:2-=EIO", WRITE_FAILS, "prefix", KERNEL),
    ("copy_file_range EIO that does not come back", "early", "copy_file_range:output:1=EIO",
     SUCCEEDS, "exact", KERNEL),
]
for error in ["EXDEV", "ENOSYS", "EOPNOTSUPP", "EINVAL", "EBADF"]:
    FAULT_ROWS += [
        (f"copy_file_range {error} at once: the plain copy does it all", "early",
         f"copy_file_range:input:1={error}", SUCCEEDS, "exact", KERNEL),
        (f"copy_file_range {error} after some bytes moved", "early",
         f"copy_file_range:input:1=short:100003; copy_file_range:input:2={error}", SUCCEEDS,
         "exact", KERNEL),
    ]
FAULT_ROWS += [
    # Closing: a failed close of the output is a failed write; a failed close of the input
    # after a good run ends with 255 and no message, and after any failure changes nothing.
    ("fclose of the output fails", "early", "fclose:output:1=EIO", WRITE_FAILS, "prefix"),
    ("fclose of the input fails after a good run", "early", "fclose:input:1=EIO", (None, 255),
     "exact"),
    ("fclose of the input fails after a read error in the scan", "late",
     "read:input:2=EIO; fclose:input:1=EIO", READ_FAILS, "absent"),
    ("fclose of the input fails after no signature", "none", "fclose:input:1=EIO", NO_SIGNATURE,
     "absent"),
    ("fclose of the input fails after the output could not be opened", "early",
     "open:output:1=EACCES; fclose:input:1=EIO", CREATE_FAILS, "absent"),
    ("fclose of the input fails after a failed write", "early",
     "write:output:1=ENOSPC; fclose:input:1=EIO", WRITE_FAILS, "prefix"),
    ("fclose of the input fails after a read error in the copy", "early",
     f"{FORCE_PLAIN}; read:input:3=EIO; fclose:input:1=EIO", READ_FAILS, "prefix", FALLBACK),
    # Opening and cutting the output.
    ("open of the output fails", "early", "open:output:1=ENOSPC", CREATE_FAILS, "absent"),
    ("ftruncate of an existing output fails", "early", "ftruncate:output:1=EIO", CREATE_FAILS,
     "untouched"),
    # The first failure wins: one message, even when a second failure follows.
    ("a read error in the copy, then the output's close fails", "early",
     f"{FORCE_PLAIN}; read:input:3=EIO; fclose:output:1=EIO", READ_FAILS, "prefix", FALLBACK),
    ("a failed write, then the output's close fails", "early",
     "write:output:1=ENOSPC; fclose:output:1=EIO", WRITE_FAILS, "prefix"),
]

# The identity check, with the output a hard link to the input and with another, existing file:
# when the identity cannot be told, nothing is cut and the output is refused.
IDENTITY_ROWS = [
    ("fstat of the input fails", "fstat:input:2=EIO"),
    ("fstat of the output fails", "fstat:output:1=ESTALE"),
]


@unittest.skipIf(FAULT_INJECTION is None, "this build has no fault injection library (LD_PRELOAD "
                 "does not reach a Windows program under wine)")
class FaultInjection(CommandTest):
    inputs = _fault_inputs()

    def run_with_faults(self, args, faults):
        log = self.dir / "faults.log"
        env = dict(os.environ, LD_PRELOAD=FAULT_INJECTION, FAULTS=faults, FAULT_LOG=str(log))
        stdout, stderr, status = self.run_program(*args, env=env)
        # Every fault of the row must have been met, or the row tests nothing.
        met = {int(line.split()[0]) for line in log.read_text().splitlines()} if log.exists() \
            else set()
        wanted = [fault for fault in faults.split(";") if fault.strip()]
        missing = [fault.strip() for index, fault in enumerate(wanted) if index not in met]
        self.assertEqual(missing, [], "faults never reached")
        log.unlink(missing_ok=True)
        return stdout, stderr, status

    def test_each_fault_is_reported_and_harms_nothing(self):
        for name, input_kind, faults, (text, status), output, *tags in FAULT_ROWS:
            with self.subTest(name):
                if PORTABLE_IO and KERNEL in tags:
                    print(f"skipped '{name}': the stream build does not use copy_file_range")
                    continue
                if PORTABLE_IO and DESCRIPTORS in tags:
                    print(f"skipped '{name}': the stream build has no descriptor to wait on")
                    continue
                if PORTABLE_IO and FALLBACK in tags:
                    faults = ";".join(fault for fault in faults.split(";")
                                      if not fault.strip().startswith("copy_file_range"))
                data = self.inputs[input_kind]
                self.file("in.bin", data)
                out = self.dir / "out.gif"
                out.unlink(missing_ok=True)
                if output == "untouched":
                    self.file("out.gif", b"previous contents")
                result = self.run_with_faults(("in.bin", "out.gif"), faults)
                self.assertEqual(result, (message(text) if text else b"", b"", status))
                self.assertEqual((self.dir / "in.bin").read_bytes(), data, "the input changed")
                expected = data[data.find(SIGNATURE):]
                if output == "exact":
                    self.assertEqual(out.read_bytes(), expected)
                elif output == "prefix":
                    written = out.read_bytes()
                    self.assertEqual(written, expected[:len(written)], "not a prefix")
                elif output == "absent":
                    self.assertFalse(out.exists())
                else:
                    self.assertEqual(out.read_bytes(), b"previous contents")

    def test_an_identity_that_cannot_be_told_cuts_nothing(self):
        data = self.inputs["early"]
        for name, faults in IDENTITY_ROWS:
            for output in ["hard link", "other file"]:
                with self.subTest(name, output=output):
                    self.file("in.bin", data)
                    (self.dir / "out.gif").unlink(missing_ok=True)
                    if output == "hard link":
                        os.link(self.dir / "in.bin", self.dir / "out.gif")
                    else:
                        self.file("out.gif", b"previous contents")
                    before = (self.dir / "out.gif").read_bytes()
                    self.assertEqual(self.run_with_faults(("in.bin", "out.gif"), faults),
                                     (message("Unable to create out.gif"), b"", 1))
                    self.assertEqual((self.dir / "in.bin").read_bytes(), data)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), before)

    def test_a_read_only_link_to_the_input_whose_status_cannot_be_read(self):
        # The output cannot be opened, so only the message depends on the look-up of its name:
        # the plain refusal when the look-up fails, the input named when it works.
        data = self.inputs["early"]
        self.file("in.bin", data)
        os.chmod(self.dir / "in.bin", 0o444)
        os.link(self.dir / "in.bin", self.dir / "out.gif")
        cases = [("open:output:1=EACCES; stat:output:1=EIO", message("Unable to create out.gif")),
                 ("open:output:1=EACCES",
                  message("Unable to create out.gif: it is the input file"))]
        for faults, expected in cases:
            with self.subTest(faults):
                self.assertEqual(self.run_with_faults(("in.bin", "out.gif"), faults),
                                 (expected, b"", 1))
                self.assertEqual((self.dir / "in.bin").read_bytes(), data)


if __name__ == "__main__":
    unittest.main()
