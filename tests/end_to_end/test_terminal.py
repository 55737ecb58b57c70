# SPDX-License-Identifier: MIT
"""End-to-end tests of the messages where people read them: with standard output a terminal (a
console, for the Windows build under wine), a file or a pipe, a name beyond ASCII comes out
right. On a terminal the text is what counts; in a file or a pipe, the exact UTF-8 bytes."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios

from harness import PROGRAM, RUNNER, WINDOWS, CommandTest, message

NAMES = ["café crème.bin", "файл.bin", "画像データ.bin"]

# A console under wine draws its text with escape sequences: the cursor hidden and shown again,
# lines erased, and the cursor moved forward in place of blanks.
ESCAPE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])|\x1b\][^\x07]*\x07")


def shown_text(screen):
    """The text that a terminal shows for what the program wrote to it."""
    def replace(match):
        if match.group(2) == b"C":
            return b" " * int(match.group(1) or 1)
        return b""
    return ESCAPE.sub(replace, screen) if WINDOWS else screen


class MessagesOnATerminal(CommandTest):
    def run_with_stdout(self, args, stdout):
        result = subprocess.run(RUNNER + [PROGRAM, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, timeout=120)
        return result.stderr, result.returncode

    def run_on_terminal(self, args):
        """Runs the program with a terminal as its standard output; returns what reached the
        terminal, its standard error and its exit status."""
        try:
            controller, terminal = pty.openpty()
        except OSError as error:  # a chroot without /dev/pts mounted, for one
            self.skipTest(f"no terminal to be had here: {error}")
        try:
            # Wide enough for every message on one line, and every byte passed on unchanged.
            fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 200, 0, 0))
            attributes = termios.tcgetattr(terminal)
            attributes[1] &= ~termios.OPOST
            termios.tcsetattr(terminal, termios.TCSANOW, attributes)
            stderr, status = self.run_with_stdout(args, terminal)
            os.close(terminal)
            terminal = None
            screen = b""
            while select.select([controller], [], [], 10)[0]:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # every writer has closed the terminal
                    break
                if not chunk:
                    break
                screen += chunk
            return shown_text(screen), stderr, status
        finally:
            os.close(controller)
            if terminal is not None:
                os.close(terminal)

    def test_a_name_shows_right_on_a_terminal_and_stays_utf8_in_files_and_pipes(self):
        for name in NAMES:
            expected = message(f"Unable to open {name}")
            with self.subTest(name, stdout="terminal"):
                self.assertEqual(self.run_on_terminal((name, "out.gif")), (expected, b"", 1))
            with self.subTest(name, stdout="file"):
                with open(self.dir / "stdout.txt", "wb") as stdout:
                    self.assertEqual(self.run_with_stdout((name, "out.gif"), stdout), (b"", 1))
                self.assertEqual((self.dir / "stdout.txt").read_bytes(), expected)
            with self.subTest(name, stdout="pipe"):
                self.assert_run((name, "out.gif"), expected, 1)
