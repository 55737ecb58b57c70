"""End-to-end tests: the built KADLOWEN started with exact argument vectors on real files, pipes
and devices, its standard output, standard error, exit status and output file compared byte for
byte.

KADLOWEN names the executable. KADLOWEN_RUNNER, when set, is a launcher put in front of it (wine
for the Windows build); the program then runs under Windows rules: messages end in CR LF and the
POSIX devices do not exist."""

import os
import pathlib
import shlex
import shutil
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
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

SIGNATURE = b"GIF87a"
# Bytes that a text stream would translate or take as its end, on both sides of the signature.
AWKWARD = bytes([0x0A, 0x0D, 0x1A, 0x00, 0xFF, 0x0D, 0x0A, 0x1A, 0x1A, 0x00])
IMAGE = (EXAMPLES / "sunset.gif").read_bytes()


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

    def run_program(self, *args, stdin=subprocess.DEVNULL, user=None, env=None, pass_fds=()):
        command = RUNNER + [PROGRAM, *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        result = subprocess.run(command, cwd=self.dir, stdin=stdin, capture_output=True,
                                env=env, pass_fds=pass_fds, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def assert_run(self, args, stdout, status, **options):
        """Runs the program and checks its whole visible behaviour: output, error stream, status."""
        self.assertEqual(self.run_program(*args, **options), (stdout, b"", status))

    def entries(self):
        return sorted(p.name for p in self.dir.iterdir())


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
        user = None
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root, and setpriv is missing to drop the privilege")
            user = 65534  # nobody
            os.chmod(self.dir, 0o755)
            os.chmod(self.dir / "in.bin", 0o644)
        self.assert_run(("in.bin", "out.gif"), message("Unable to create out.gif"), 1, user=user)
        self.assertEqual(out.read_bytes(), b"keep me")

    def test_the_input_named_as_output_is_refused_and_untouched(self):
        original = (self.dir / "in.bin").read_bytes()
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
    def test_a_failed_write_is_reported(self):
        # Small enough to fail on the first write, and large enough to fail in the bulk copy.
        for size in [10, 5 << 20]:
            with self.subTest(size=size):
                self.file("in.bin", b"head" + SIGNATURE + b"\0" * size)
                self.assert_run(("in.bin", "/dev/full"), message("Unable to write /dev/full"), 1)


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
    def test_a_signature_on_either_side_of_every_block_boundary(self):
        # The program reads 256 KiB at a time; the signature is cut at each of its five places.
        block = 256 << 10
        filler = bytes(range(256)).replace(b"G", b"g") * (2 * block // 256)
        for boundary in [block, 2 * block]:
            for at in range(boundary - 6, boundary + 1):
                with self.subTest(at=at):
                    data = filler[:at] + b"GIF8" + SIGNATURE + filler[:block]
                    self.file("in.bin", data)
                    self.assert_run(("in.bin", "out.gif"), b"", 0)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), data[at + 4:])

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
