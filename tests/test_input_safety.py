# SPDX-License-Identifier: MIT
"""End-to-end tests of the rule that the input is never destroyed, tried as a hostile user
would: no message ever lands in the input, a file of the input's name in any of its overlay's
layers is the input (whatever a writer does to it meanwhile), a mount of another namespace or a
chain of loop devices that cannot be followed is refused, a refused output is left as it was, and
the names of the standard descriptors are known however they are spelt. Also what the check
cannot tell, written as it is: a new file that shadows the input, layers renamed after mounting,
fuse-overlayfs."""

import os
import pathlib
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

from harness import (FAULT_INJECTION, IMAGE, PROGRAM, RUNNER, SIGNATURE, THREE_BLOCKS_WITHOUT_G,
                     CommandTest, message, needs_proc, needs_sys, posix_only)
from test_aliases import mount_overlay_layer_by_layer

DATA = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
EXTRACTED = SIGNATURE + IMAGE
NO_SIGNATURE = THREE_BLOCKS_WITHOUT_G[:5000]
PROGRAM_COMMAND = shlex.join(RUNNER + [PROGRAM])


def is_the_input(name):
    return message(f"Unable to create {name}: it is the input file")


def cannot_create(name):
    return message(f"Unable to create {name}")


class SafetyTest(CommandTest):
    def script(self, script, cwd=None):
        """Runs `script` in sh, in which K runs the program and PROGRAM is its command (for exec);
        its standard output, standard error and exit status."""
        result = subprocess.run(["sh", "-c", f"PROGRAM={shlex.quote(PROGRAM_COMMAND)}; "
                                 f"K() {{ {PROGRAM_COMMAND} \"$@\"; }}; {script}"],
                                cwd=cwd or self.dir, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def assert_files(self, expected, directory=None):
        """Checks that the directory holds exactly the files `expected` ({name: contents}), each
        byte for byte; a difference is told by its place, not printed whole."""
        directory = directory or self.dir
        found = {p.name: p.read_bytes() for p in directory.iterdir() if p.is_file()}
        self.assertEqual(sorted(found), sorted(expected))
        for name, contents in expected.items():
            self.assert_bytes(found[name], contents, name)

    def assert_bytes(self, actual, expected, what):
        if actual != expected:
            at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                      min(len(actual), len(expected)))
            self.fail(f"{what}: {len(actual)} bytes, not {len(expected)}, the first difference "
                      f"at {at}: {actual[at:at + 16]!r}")

    def needs_root(self):
        if os.geteuid() != 0:
            self.skipTest("mounting and loop devices need root")

    def background(self, command, **options):
        """Starts `command`, which prints a line once it is ready, and waits for that line; the
        process is ended at cleanup."""
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, **options)

        def end():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.addCleanup(end)
        if not select.select([process.stdout], [], [], 60)[0] or not process.stdout.readline():
            error = process.stderr.read().decode(errors="replace").strip() \
                if process.poll() is not None else "it did not start"
            self.skipTest(f"cannot run {command[0]} here: {error}")
        return process


@posix_only
@needs_proc
class NoMessageIntoTheInput(SafetyTest):
    # Each row: a case and a script whose standard output is the input H itself, so that any
    # message would land in it. The run ends with status 1 and writes nothing anywhere.
    ROWS = [
        ("the input read and written on one descriptor, its name /dev/stdout",
         "K H /dev/stdout 1<>H", DATA),
        ("the output appended to the input, its name /dev/stdout", "K H /dev/stdout >>H", DATA),
        ("standard input and output one descriptor of the input",
         "{ K /dev/stdin /dev/stdout; } <>H >&0", DATA),
        ("a new output while standard output is the input", "K H out.gif >>H", DATA),
        ("an output that is another file while standard output is the input",
         "K H other 1<>H", DATA),
        ("no signature, with standard output appending to the input", "K H out.gif >>H",
         NO_SIGNATURE),
        ("the output named as the input, standard output appending to it", "K H H >>H", DATA),
    ]

    def test_standard_output_on_the_input_gets_no_message(self):
        for case, script, contents in self.ROWS:
            with self.subTest(case):
                for path in self.dir.iterdir():
                    path.unlink()
                self.file("H", contents)
                self.file("other", b"keep me")
                self.assertEqual(self.script(script), (b"", b"", 1))
                self.assert_files({"H": contents, "other": b"keep me"})

    @needs_sys
    def test_a_loop_device_over_the_input_with_standard_output_on_the_file(self):
        self.needs_root()
        path = self.file("H", DATA + bytes(-len(DATA) % 512))
        contents = path.read_bytes()
        loop = self.attach_loop(path)
        for output in ["/dev/stdout", "out.gif"]:
            with self.subTest(output=output):
                self.assertEqual(self.script(f"K {loop} {output} 1<>H"), (b"", b"", 1))
                self.assert_bytes(path.read_bytes(), contents, "H")
                self.assertFalse((self.dir / "out.gif").exists())


@posix_only
@needs_proc
class SpellingsOfStandardOutput(SafetyTest):
    # Every name that the system resolves through descriptor 1 of the program stands for that
    # descriptor: written where the caller left it, never cut. PID is the program's own process.
    NAMES = ["/dev/stdout", "/dev//stdout", "/dev/./stdout", "//dev/stdout", "/dev/fd/1",
             "/dev/fd//1", "/dev/fd/./1", "/dev/fd/../fd/1", "/proc/self/fd/1",
             "/proc/thread-self/fd/1", "/proc/self/../self/fd/1", "/proc/PID/fd/1"]

    def test_each_spelling_is_written_after_what_the_caller_wrote(self):
        for name in self.NAMES:
            spelt = name.replace("PID", "$$")
            forms = [
                ("after a header", f"{{ echo header; exec $PROGRAM in.bin {spelt}; }} > f",
                 {}, {"f": b"header\n" + EXTRACTED}),
                ("appended to a log", f"exec $PROGRAM in.bin {spelt} >> log",
                 {"log": b"line 1\nline 2\n"}, {"log": b"line 1\nline 2\n" + EXTRACTED}),
            ]
            for form, script, before, after in forms:
                with self.subTest(name, form=form):
                    for path in self.dir.iterdir():
                        path.unlink()
                    self.file("in.bin", DATA)
                    for file, contents in before.items():
                        self.file(file, contents)
                    self.assertEqual(self.script(script), (b"", b"", 0))
                    self.assert_files({"in.bin": DATA, **after})
