# SPDX-License-Identifier: MIT
"""End-to-end tests of the names of inherited descriptors (/dev/stdin, /dev/stdout, /dev/fd/N,
/proc/self/fd/N), which stand for the descriptor the program was given, as in a shell's own
redirections: read from where the caller left it, written at the caller's position and never cut;
on files a shell opened, sockets, pipes and a terminal; and the shell's file size limit."""

import os
import pty
import random
import socket
import subprocess
import termios
import threading

from harness import (IMAGE, PORTABLE_IO, PROGRAM, RUNNER, SIGNATURE, THREE_BLOCKS_WITHOUT_G,
                     CommandTest, message, needs_proc, posix_only)

DATA = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
EXTRACTED = SIGNATURE + IMAGE
# Two images in one file; the first twelve bytes end inside the first one.
TWO = b"lead" + SIGNATURE + b"first" + SIGNATURE + b"second" * 100
# Larger than the file size limit below, 2048 blocks of 512 bytes in a POSIX shell.
LARGE = b"head" + SIGNATURE + random.Random(5).randbytes(3 << 20)
LIMIT = 2048 * 512


@posix_only
@needs_proc
class ShellRedirections(CommandTest):
    # Each row: a case, a script for sh -c in which K runs the program, the files before the
    # run, the standard output and exit status of the script, and the files after it.
    ROWS = [
        ("the output between two lines that the caller writes to the same file",
         "{ echo hdr; K in.bin /dev/stdout; s=$?; echo trailer; } > f; exit $s",
         {}, b"", 0, {"f": b"hdr\n" + EXTRACTED + b"trailer\n"}),
        ("the output appended to a log", "K in.bin /dev/stdout >> log",
         {"log": b"line 1\nline 2\n"}, b"", 0, {"log": b"line 1\nline 2\n" + EXTRACTED}),
        ("the output appended through /dev/fd/3", "K in.bin /dev/fd/3 3>> log",
         {"log": b"line 1\n"}, b"", 0, {"log": b"line 1\n" + EXTRACTED}),
        ("the output into a file opened without cutting it, through /proc/self/fd/1",
         "K in.bin /proc/self/fd/1 1<> f", {"f": b"x" * len(EXTRACTED) + b"rest"}, b"", 0,
         {"f": EXTRACTED + b"rest"}),
        ("the input read from where the caller left it",
         "{ head -c 12 > /dev/null; K /dev/stdin out.gif; } < two.bin", {"two.bin": TWO},
         b"", 0, {"out.gif": TWO[TWO.index(b"second") - 6:], "two.bin": TWO}),
        ("the input and the output one file, through two descriptors",
         "K /dev/stdin /dev/fd/3 < in.bin 3>> in.bin", {},
         message("Unable to create /dev/fd/3: it is the input file"), 1, {}),
        # Standard output and standard error, where the messages go, are the input: nothing is
        # written there.
        ("the input and the output one file, standard output and error included",
         "K /dev/stdin /dev/stdout < in.bin >> in.bin 2>&1", {}, b"", 1, {}),
        # The program's input is descriptor 3, which it did not inherit: the name is opened as a
        # name, and leads to the input.
        ("an output descriptor that was not inherited", "K in.bin /dev/fd/3", {},
         message("Unable to create /dev/fd/3: it is the input file"), 1, {}),
        ("an input descriptor that is not open", "K /dev/fd/5 out.gif", {},
         message("Unable to open /dev/fd/5"), 1, {}),
        ("an output descriptor open for reading only", "K in.bin /dev/stdin < other",
         {"other": b"keep me"}, message("Unable to create /dev/stdin"), 1,
         {"other": b"keep me"}),
        ("an input descriptor open for writing only", "K /dev/fd/3 out.gif 3>> other",
         {"other": b"keep me"}, message("Unable to open /dev/fd/3"), 1, {"other": b"keep me"}),
        # A standard output that takes no message leaves it to standard error, here the
        # script's standard output.
        ("standard output a full device, the input missing", "K nothing out.gif 2>&1 > /dev/full",
         {}, message("Unable to open nothing"), 1, {}),
        ("standard output a full device, and the output too",
         "K in.bin /dev/stdout 2>&1 > /dev/full", {}, message("Unable to write /dev/stdout"), 1,
         {}),
        # The shell leaves SIGXFSZ at its default, which would end the program without a word.
        ("the shell's file size limit", "ulimit -f 2048; K large.bin out.gif",
         {"large.bin": LARGE}, message("Unable to write out.gif"), 1,
         {"out.gif": LARGE[4:4 + LIMIT], "large.bin": LARGE}),
    ]

    def test_descriptors_that_a_shell_hands_over(self):
        for case, script, before, stdout, status, after in self.ROWS:
            with self.subTest(case):
                for path in self.dir.iterdir():
                    path.unlink()
                files = {"in.bin": DATA, **before}
                for name, contents in files.items():
                    self.file(name, contents)
                self.assertEqual(self.run_script(script), (stdout, b"", status))
                expected = {**files, **after}
                self.assertEqual({p.name: p.read_bytes() for p in self.dir.iterdir()}, expected)


@posix_only
@needs_proc
class SocketsPipesAndTerminals(CommandTest):
    def run_with(self, args, stdin, stdout, pass_fds=()):
        """Runs the program with the given standard input and output; returns its standard
        error and exit status."""
        result = subprocess.run(RUNNER + [PROGRAM, *args], cwd=self.dir, stdin=stdin,
                                stdout=stdout, stderr=subprocess.PIPE, pass_fds=pass_fds,
                                timeout=120)
        return result.stderr, result.returncode

    def feed(self, end, data):
        """Writes `data` to the socket `end` from a thread, then ends that direction."""
        def send():
            try:
                end.sendall(data)
                end.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the program stopped reading; its result says why
        thread = threading.Thread(target=send)
        thread.start()
        self.addCleanup(thread.join)

    def drain(self, end):
        """Reads the socket `end` to its end in a thread; the bytes, once joined."""
        received = bytearray()

        def receive():
            while chunk := end.recv(1 << 16):
                received.extend(chunk)
        thread = threading.Thread(target=receive)
        thread.start()
        return thread, received

    def test_a_socket_as_the_input_the_output_or_both(self):
        for case in ["input", "output", "both"]:
            with self.subTest(case):
                self.file("in.bin", DATA)
                (self.dir / "out.gif").unlink(missing_ok=True)
                ours, theirs = socket.socketpair()
                self.addCleanup(ours.close)
                with theirs:
                    if case in ("input", "both"):
                        self.feed(ours, DATA)
                    drained, received = self.drain(ours)
                    args = {"input": ("/dev/stdin", "out.gif"), "output": ("in.bin", "/dev/stdout"),
                            "both": ("/dev/stdin", "/dev/stdout")}[case]
                    stdin = theirs if case != "output" else subprocess.DEVNULL
                    stdout = theirs if case != "input" else subprocess.DEVNULL
                    result = self.run_with(args, stdin, stdout)
                if case == "input":
                    ours.shutdown(socket.SHUT_RDWR)
                drained.join()
                self.assertEqual(result, (b"", 0))
                written = (self.dir / "out.gif").read_bytes() if case == "input" \
                    else bytes(received)
                self.assertEqual(written, EXTRACTED)
                self.assertEqual((self.dir / "in.bin").read_bytes(), DATA)

    def test_the_two_ends_of_one_pipe_are_one_storage(self):
        if PORTABLE_IO:
            self.skipTest("the stream build waits for a whole block from the pipe before it "
                          "looks at it, and the pipe, whose writing end it holds, never ends")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        data = b"lead" + SIGNATURE + b"tail"
        os.write(write_end, data)
        stdout, stderr, status = self.run_program(f"/dev/fd/{read_end}", f"/dev/fd/{write_end}",
                                                  pass_fds=(read_end, write_end))
        os.close(write_end)
        self.assertEqual((stdout, stderr, status),
                         (message(f"Unable to create /dev/fd/{write_end}: it is the input file"),
                          b"", 1))
        # Nothing was written into the pipe.
        self.assertEqual(os.read(read_end, 1 << 16), b"")

    def test_the_same_terminal_as_input_and_output(self):
        if PORTABLE_IO:
            self.skipTest("the stream build reads on after a terminal's end of input, so it "
                          "would wait for a second ^D")
        # A terminal that passes bytes as they are, ends the input at ^D, and echoes nothing.
        try:
            leader, follower = pty.openpty()
        except OSError as error:  # a chroot without /dev/pts mounted, for one
            self.skipTest(f"no terminal to be had here: {error}")
        self.addCleanup(os.close, leader)
        self.addCleanup(os.close, follower)
        attributes = termios.tcgetattr(follower)
        attributes[1] &= ~termios.OPOST
        attributes[3] &= ~(termios.ECHO | termios.ISIG | termios.IEXTEN)
        termios.tcsetattr(follower, termios.TCSANOW, attributes)
        terminal = os.ttyname(follower)
        line = b"typed in GIF87a and more\n"
        for args in [("/dev/stdin", "/dev/stdout"), (terminal, terminal)]:
            with self.subTest(args=args):
                os.write(leader, line + b"\x04")
                self.assertEqual(self.run_with(args, follower, follower), (b"", 0))
                self.assertEqual(self.read_waiting(leader), b"GIF87a and more\n")

    def read_waiting(self, descriptor):
        """What waits to be read on `descriptor`, without waiting for more."""
        os.set_blocking(descriptor, False)
        try:
            return os.read(descriptor, 1 << 16)
        except BlockingIOError:
            return b""
