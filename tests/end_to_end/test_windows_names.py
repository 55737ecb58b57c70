# SPDX-License-Identifier: MIT
"""End-to-end tests of Windows names that are not valid UTF-16: a name with an unpaired surrogate
means the very file it names, or none, never the file whose name has U+FFFD in its place. Its
message shows the surrogate on a console as it was given, and U+FFFD in a file or a pipe. And
the names that Windows keeps for devices, which as the output create no file.

Wine turns every argument it gets from Linux into valid UTF-16, so these runs go through
start_exactly (KADLOWEN_START_EXACTLY), which starts the program with the exact units. Wine
itself refuses to make a file whose name holds an unpaired surrogate (where NTFS keeps one):
what needs such a file skips, saying so, where the file system cannot store it."""

import os
import pty
import shutil
import subprocess
import unittest

from harness import IMAGE, PROGRAM, RUNNER, SIGNATURE, WINDOWS, CommandTest

START_EXACTLY = os.environ.get("KADLOWEN_START_EXACTLY")

HIGH = "s\ud800.bin"
HIGH_SHOWN = "s\ufffd.bin"
LOW = "o\udc00.gif"
LOW_SHOWN = "o\ufffd.gif"


def units(text):
    """The UTF-16 code units of `text`, lone surrogates and all, as start_exactly takes them."""
    return text.encode("utf-16-be", "surrogatepass").hex()


def shown(text):
    """A message as a file or a pipe receives it: UTF-8, with U+FFFD for a lone surrogate."""
    return "".join("\ufffd" if "\ud800" <= c <= "\udfff" else c for c in text).encode() + b"\r\n"


@unittest.skipUnless(WINDOWS, "a name that is not valid UTF-16 exists on Windows alone")
class NamesAsGiven(CommandTest):
    def setUp(self):
        super().setUp()
        if not START_EXACTLY:
            self.fail("KADLOWEN_START_EXACTLY names no program to start the command exactly")

    def start_exactly(self, *args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=None):
        result = subprocess.run(RUNNER + [START_EXACTLY, *args], cwd=cwd or self.dir, stdin=stdin,
                                stdout=stdout, stderr=subprocess.PIPE, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def run_exactly(self, args, stdout=subprocess.PIPE, screen=None, screen_option="--screen"):
        """Runs the program with `args` as the exact UTF-16 units; its standard output, standard
        error and exit status. With `screen`, the console's lines are kept in that file, and
        `screen_option` says how standard output is the console (start_exactly.cpp)."""
        program = "Z:" + os.path.abspath(PROGRAM).replace("/", "\\")
        command_line = units(subprocess.list2cmdline([program, *args]))
        options = [screen_option, screen] if screen else []
        return self.start_exactly(*options, command_line, stdout=stdout)

    def create_exactly(self, name, contents, directory="."):
        """Makes the file `name` in `directory` with `contents`; None, or why the file system
        could not store the name."""
        source_name = self.dir / "contents"
        source_name.write_bytes(contents)
        with open(source_name, "rb") as source:
            said, error, status = self.start_exactly("--create", units(name), stdin=source,
                                                     cwd=self.dir / directory)
        os.remove(source_name)
        if status != 0:
            return (f"this file system cannot store the name {name!r}: "
                    f"{(said + error).decode(errors='replace').strip()}")
        return None

    def why_unstorable(self, name):
        """Why the file system cannot store `name`, tried in a directory of its own, or None."""
        os.mkdir(self.dir / "probe")
        try:
            return self.create_exactly(name, b"", "probe")
        finally:
            shutil.rmtree(self.dir / "probe")

    def test_a_missing_input_is_never_the_file_named_with_a_replacement(self):
        # Where the lone surrogate became U+FFFD, this input would be the decoy, which holds an
        # image.
        self.file(HIGH_SHOWN, b"decoy" + SIGNATURE)
        expected = shown(f"Unable to open {HIGH}")
        self.assertEqual(expected, b"Unable to open s\xef\xbf\xbd.bin\r\n")
        with self.subTest(stdout="pipe"):
            self.assertEqual(self.run_exactly((HIGH, "out.gif")), (expected, b"", 1))
        with self.subTest(stdout="file"):
            with open(self.dir / "stdout.txt", "wb") as stdout:
                self.assertEqual(self.run_exactly((HIGH, "out.gif"), stdout=stdout),
                                 (None, b"", 1))
            self.assertEqual((self.dir / "stdout.txt").read_bytes(), expected)
            os.remove(self.dir / "stdout.txt")
        self.assertEqual(self.entries(), [HIGH_SHOWN])

    def test_an_input_with_an_unpaired_surrogate_is_that_file(self):
        self.file(HIGH_SHOWN, b"decoy" + SIGNATURE + b"decoy")
        reason = self.create_exactly(HIGH, b"own" + SIGNATURE + b"own")
        if reason is not None:
            self.skipTest(reason)
        self.assertEqual(self.run_exactly((HIGH, "out.gif")), (b"", b"", 0))
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + b"own")

    def test_an_output_with_an_unpaired_surrogate_leaves_the_replacement_named_file_alone(self):
        unstorable = self.why_unstorable(LOW)
        self.file("in.bin", b"head" + IMAGE)
        self.file(LOW_SHOWN, b"not to be written")
        said = self.run_exactly(("in.bin", LOW))
        self.assertEqual((self.dir / LOW_SHOWN).read_bytes(), b"not to be written")
        written = [name for name in self.entries() if name not in ("in.bin", LOW_SHOWN)]
        if unstorable:
            self.assertEqual((said, written), ((shown(f"Unable to create {LOW}"), b"", 1), []))
        else:
            self.assertEqual((said, len(written)), ((b"", b"", 0), 1))
            self.assertEqual((self.dir / written[0]).read_bytes(), IMAGE)

    def test_a_message_on_a_console_shows_the_unpaired_surrogate_as_given(self):
        # On the console's own handle, and on one opened for writing alone, which cannot ask the
        # console's mode and is a console all the same.
        for screen_option in ["--screen", "--write-only-screen"]:
            with self.subTest(screen_option):
                try:
                    controller, terminal = pty.openpty()
                except OSError as error:  # a chroot without /dev/pts mounted, for one
                    self.skipTest(f"no terminal for wine's console to be had here: {error}")
                try:
                    said = self.run_exactly((HIGH, "out.gif"), stdout=terminal, screen="screen",
                                            screen_option=screen_option)
                finally:
                    os.close(terminal)
                    os.close(controller)
                self.assertEqual(said, (None, b"", 1))
                screen = (self.dir / "screen").read_bytes().decode("utf-16-le", "surrogatepass")
                self.assertEqual(screen, f"Unable to open {HIGH}\n")


@unittest.skipUnless(WINDOWS, "device names in every directory are Windows' own")
class DeviceNames(CommandTest):
    def test_a_device_name_as_the_output_takes_the_image_and_creates_no_file(self):
        self.file("in.bin", b"head" + IMAGE)
        (self.dir / "sub").mkdir()
        for name in ["NUL", "Nul.GIF", "nul.txt", "sub\\NUL", "sub/nul.gif"]:
            with self.subTest(name):
                self.assert_run(("in.bin", name), b"", 0)
                self.assertEqual((self.entries(), os.listdir(self.dir / "sub")),
                                 (["in.bin", "sub"], []))
