# SPDX-License-Identifier: MIT
"""End-to-end tests of the Windows build under wine, on what only Windows has: named pipes as the
input, whose server ends the connection by closing its end or by disconnecting the client; no
file created by a run that is refused or fails; files told apart by their volume and ID under
any of their names; and the main stream of a file told from a named one. A disk or a volume
opened whole, the console and real streams are not there under wine."""

import os
import subprocess
import unittest

from harness import (BLOCK, IMAGE, PROGRAM, RUNNER, SIGNATURE, THREE_BLOCKS_WITHOUT_G, WINDOWS,
                     CommandTest, message)

# The named pipe's server that the build makes beside the program (named_pipe_server.cpp), and
# the launcher that starts it with standard output a file held for appending (start_exactly.cpp).
PIPE_SERVER = os.environ.get("KADLOWEN_PIPE_SERVER")
START_EXACTLY = os.environ.get("KADLOWEN_START_EXACTLY")


# Names that lead to the named pipe NAME, each through other links of the system's namespace.
PIPE_SPELLINGS = [
    "\\\\.\\pipe\\{}",
    "\\\\?\\pipe\\{}",
    "\\\\.\\GLOBALROOT\\Device\\NamedPipe\\{}",
    "\\\\.\\Global\\pipe\\{}",
    "\\\\.\\GLOBALROOT\\??\\pipe\\{}",
    "\\\\.\\GLOBALROOT\\DosDevices\\pipe\\{}",
    "\\\\.\\Global\\Global\\pipe\\{}",
    "\\\\?\\GLOBALROOT\\DosDevices\\Global\\pipe\\{}",
    "\\\\.\\gLoBaL\\GLOBALROOT\\Device\\NamedPipe\\{}",
]


def windows_only(test):
    return unittest.skipUnless(WINDOWS, "only Windows has named pipes, volumes and streams")(test)


@windows_only
class NamedPipeInput(CommandTest):
    def serve(self, name, mode, contents):
        """Starts the server of \\\\.\\pipe\\NAME with `contents`, ending the connection by `mode`
        (close or disconnect), and returns it once a client may open the pipe."""
        self.file("served.bin", contents)
        server = subprocess.Popen(RUNNER + [PIPE_SERVER, name, mode, "served.bin"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(server.stdout.close)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        self.assertEqual(server.stdout.readline(), b"ready\r\n")
        return server

    def run_on_pipe(self, mode, contents, output, stdout, status):
        """Runs the program on a named pipe that serves `contents` and checks what it prints and
        its status, and that the server handed every byte over."""
        name = f"kadlowen-test-{os.getpid()}-{mode}"
        server = self.serve(name, mode, contents)
        self.assert_run((f"\\\\.\\pipe\\{name}", output), stdout, status)
        self.assertEqual(server.wait(timeout=60), 0, "the server could not hand every byte over")

    def test_a_pipe_is_read_to_its_end_whichever_way_its_server_ends_it(self):
        # Whole blocks, each read full before the server ends the connection: the scan reads the
        # first block, the copy the rest.
        head = THREE_BLOCKS_WITHOUT_G[:BLOCK - 3]
        image = (IMAGE * (3 * BLOCK // len(IMAGE) + 1))[:3 * BLOCK - len(SIGNATURE) + 3]
        served = head + SIGNATURE + image
        self.assertEqual(len(served), 4 * BLOCK)
        for mode in ["close", "disconnect"]:
            for existing in [False, True]:
                with self.subTest(mode=mode, existing_output=existing):
                    if existing:
                        self.file("out.gif", b"an older image, longer than none")
                    else:
                        (self.dir / "out.gif").unlink(missing_ok=True)
                    self.run_on_pipe(mode, served, "out.gif", b"", 0)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + image)

    def test_a_pipe_whose_server_closes_is_read_to_its_last_byte(self):
        # Bytes that do not fill the last block, still in the pipe when the server closes it.
        served = b"junk" + SIGNATURE + IMAGE * 50
        self.run_on_pipe("close", served, "out.gif", b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + IMAGE * 50)

    def test_a_pipe_whose_server_flushes_waits_and_disconnects_is_read_to_its_last_byte(self):
        # Less than a block: the read that gets the last bytes returns them, and the next one
        # meets the disconnect as the end. A read that waited on for a whole block would lose
        # them to it.
        served = b"junk" + SIGNATURE + IMAGE * 3
        self.assertLess(len(served), BLOCK)
        self.run_on_pipe("linger", served, "out.gif", b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + IMAGE * 3)

    def test_a_pipe_without_a_signature_creates_no_output(self):
        for mode in ["close", "disconnect"]:
            with self.subTest(mode=mode):
                self.run_on_pipe(mode, THREE_BLOCKS_WITHOUT_G + b"GIF89a", "out.gif",
                                 message("No valid GIF file found!"), 1)
                self.assertEqual(self.entries(), ["served.bin"])

    def test_a_pipe_refused_as_the_output_is_left_to_its_next_client(self):
        # The server only writes, so the pipe cannot be opened for writing. Asking what it is
        # would connect to it and hang up, and the one client it serves would be gone: under
        # none of the names that lead to it is it opened to be compared.
        self.file("in.bin", b"head" + SIGNATURE + IMAGE)
        for number, spelling in enumerate(PIPE_SPELLINGS):
            with self.subTest(spelling):
                name = f"kadlowen-test-{os.getpid()}-outbound-{number}"
                output = spelling.format(name)
                server = self.serve(name, "close", b"junk" + SIGNATURE + IMAGE)
                self.assert_run(("in.bin", output), message(f"Unable to create {output}"), 1)
                self.assert_run((f"\\\\.\\pipe\\{name}", "out.gif"), b"", 0)
                self.assertEqual(server.wait(timeout=60), 0,
                                 "the server could not hand every byte over")
                self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + IMAGE)
                (self.dir / "out.gif").unlink()

    def test_a_pipe_that_cannot_be_read_is_left_to_its_next_client(self):
        # The server only reads, so the pipe cannot be opened as the input, and its name is
        # looked up to tell whether standard output, a file, is the file it names. Under none of
        # the names that lead to it is it opened for that: a pipe is no file, so the message
        # goes to standard output, and the next client, the program writing an image into the
        # pipe, is still served.
        self.file("in.bin", b"head" + SIGNATURE + IMAGE)
        for number, spelling in enumerate(PIPE_SPELLINGS):
            with self.subTest(spelling):
                name = f"kadlowen-test-{os.getpid()}-inbound-{number}"
                input_name = spelling.format(name)
                # What the server receives is kept in served.bin.
                server = self.serve(name, "receive", b"")
                with open(self.dir / "log.txt", "wb") as log:
                    result = subprocess.run(RUNNER + [PROGRAM, input_name, "out.gif"],
                                            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((result.stderr, result.returncode), (b"", 1))
                self.assertEqual((self.dir / "log.txt").read_bytes(),
                                 message(f"Unable to open {input_name}"))
                self.assert_run(("in.bin", f"\\\\.\\pipe\\{name}"), b"", 0)
                self.assertEqual(server.wait(timeout=60), 0, "the server lost what it was sent")
                self.assertEqual((self.dir / "served.bin").read_bytes(), SIGNATURE + IMAGE)
                self.assertEqual(self.entries(), ["in.bin", "log.txt", "served.bin"])

    def test_the_message_goes_to_a_file_when_the_input_is_a_pipe(self):
        # Standard output is a file and the input a pipe: the two cannot be one, so the message
        # is written, not kept back for fear of writing it into the input.
        name = f"kadlowen-test-{os.getpid()}-log"
        server = self.serve(name, "close", b"no image here")
        with open(self.dir / "log.txt", "wb") as log:
            result = subprocess.run(RUNNER + [os.environ["KADLOWEN"], f"\\\\.\\pipe\\{name}",
                                              "out.gif"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((result.stderr, result.returncode), (b"", 1))
        self.assertEqual(server.wait(timeout=60), 0)
        self.assertEqual((self.dir / "log.txt").read_bytes(), message("No valid GIF file found!"))
        self.assertEqual(self.entries(), ["log.txt", "served.bin"])


@windows_only
class CharacterDevices(CommandTest):
    def test_nul_passes_its_bytes_both_ways_and_is_never_the_input(self):
        # NUL keeps nothing: as the input it ends at once, as the output it takes the image, and
        # the two are never one.
        self.file("in.bin", b"head" + SIGNATURE + IMAGE)
        cases = [
            (("NUL", "out.gif"), message("No valid GIF file found!"), 1),
            (("in.bin", "NUL"), b"", 0),
            (("NUL", "NUL"), message("No valid GIF file found!"), 1),
        ]
        for args, stdout, status in cases:
            with self.subTest(args=args):
                self.assert_run(args, stdout, status)
                self.assertEqual(self.entries(), ["in.bin"])


@windows_only
class NothingCreatedOnARefusal(CommandTest):
    def test_a_refused_or_failing_run_leaves_no_new_file(self):
        original = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
        cases = [
            (("in.bin", "in.bin"), message("Unable to create in.bin: it is the input file")),
            (("in.bin", "IN.BIN"), message("Unable to create IN.BIN: it is the input file")),
            (("in.bin", "hard.bin"), message("Unable to create hard.bin: it is the input file")),
            (("in.bin", "missing\\out.gif"), message("Unable to create missing\\out.gif")),
            (("in.bin", "directory"), message("Unable to create directory")),
            (("plain.bin", "out.gif"), message("No valid GIF file found!")),
            (("absent.bin", "out.gif"), message("Unable to open absent.bin")),
            # Not opened for writing, and then looked up by its name: still the input.
            (("locked.bin", "locked.bin"),
             message("Unable to create locked.bin: it is the input file")),
            (("locked.bin", "LOCKED.BIN"),
             message("Unable to create LOCKED.BIN: it is the input file")),
        ]
        self.file("in.bin", original)
        self.file("locked.bin", original).chmod(0o444)
        self.file("plain.bin", THREE_BLOCKS_WITHOUT_G)
        os.link(self.dir / "in.bin", self.dir / "hard.bin")
        (self.dir / "directory").mkdir()
        before = self.entries()
        for args, stdout in cases:
            with self.subTest(args=args):
                self.assert_run(args, stdout, 1)
                self.assertEqual(self.entries(), before)
                self.assertEqual((self.dir / "in.bin").read_bytes(), original)


@windows_only
class Identity(CommandTest):
    def test_the_input_is_known_under_every_name_and_no_other_file_is_taken_for_it(self):
        # The volume and the ID that the system gives for each handle, whatever the name.
        original = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
        self.file("in.bin", original)
        os.link(self.dir / "in.bin", self.dir / "hard.bin")
        os.symlink("in.bin", self.dir / "soft.bin")
        for name in ["hard.bin", "soft.bin", ".\\in.bin", "In.Bin"]:
            with self.subTest(name):
                self.assert_run(("in.bin", name),
                                message(f"Unable to create {name}: it is the input file"), 1)
                self.assertEqual((self.dir / "in.bin").read_bytes(), original)
        # The same contents in another file are another file.
        self.file("copy.bin", original)
        self.assert_run(("in.bin", "copy.bin"), b"", 0)
        self.assertEqual((self.dir / "copy.bin").read_bytes(), SIGNATURE + IMAGE)
        self.assertEqual((self.dir / "in.bin").read_bytes(), original)

    def test_a_named_stream_of_the_input_is_written_and_the_main_stream_is_refused(self):
        # Where the file system keeps streams, in.bin:img is a stream of the input beside its
        # main one; where it keeps none (wine's), a file of its own. Either way it is written.
        original = b"head" + SIGNATURE + IMAGE
        self.file("in.bin", original)
        self.assert_run(("in.bin", "in.bin:img"), b"", 0)
        self.assert_run(("in.bin:img", "out.gif"), b"", 0)
        self.assertEqual((self.dir / "out.gif").read_bytes(), SIGNATURE + IMAGE)
        self.assertEqual((self.dir / "in.bin").read_bytes(), original)
        self.assert_run(("in.bin:img", "in.bin:img"),
                        message("Unable to create in.bin:img: it is the input file"), 1)


@windows_only
class StandardOutputOnTheInput(CommandTest):
    """Standard output a handle on the input, which the system may not describe: no message is
    written into it, and a run that has none to write goes on."""

    def run_with_output_on(self, file_name, mode, args):
        """Runs the program with standard output `file_name` opened in `mode` (r+b as by 1<>, ab
        as by >>); its standard error and exit status."""
        with open(self.dir / file_name, mode) as stdout:
            result = subprocess.run(RUNNER + [PROGRAM, *args], cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=subprocess.PIPE, timeout=120)
        return result.stderr, result.returncode

    def test_a_message_goes_to_standard_error_and_never_into_the_input(self):
        original = b"head" + SIGNATURE + IMAGE
        cases = [
            (original, "missing\\out.gif", message("Unable to create missing\\out.gif"), 1,
             None),
            (THREE_BLOCKS_WITHOUT_G, "out.gif", message("No valid GIF file found!"), 1, None),
            (original, "out.gif", b"", 0, SIGNATURE + IMAGE),
        ]
        for contents, output, stderr, status, written in cases:
            for mode in ["r+b", "ab"]:
                with self.subTest(output=output, status=status, mode=mode):
                    self.file("in.bin", contents)
                    (self.dir / "out.gif").unlink(missing_ok=True)
                    self.assertEqual(self.run_with_output_on("in.bin", mode, ("in.bin", output)),
                                     (stderr, status))
                    self.assertEqual((self.dir / "in.bin").read_bytes(), contents)
                    if written is None:
                        self.assertEqual(self.entries(), ["in.bin"])
                    else:
                        self.assertEqual((self.dir / "out.gif").read_bytes(), written)

    def run_appending(self, log_name, args):
        """Runs the program as a launcher does that holds `log_name` for appending alone, shared
        with writers alone, as its standard output; its standard error and exit status."""
        if not START_EXACTLY:
            self.fail("KADLOWEN_START_EXACTLY names no launcher")
        program = "Z:" + os.path.abspath(PROGRAM).replace("/", "\\")
        command_line = subprocess.list2cmdline([program, *args])
        units = command_line.encode("utf-16-be").hex()
        result = subprocess.run(RUNNER + [START_EXACTLY, "--append", log_name, units],
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.stdout, b"")
        return result.stderr, result.returncode

    def test_an_input_that_standard_output_holds_for_appending_gets_no_message(self):
        # The launcher's sharing keeps the input from being opened for reading. The name is
        # looked up without reading it, found to be standard output's file, and the message goes
        # to standard error; for another input that cannot be opened, into the log as ever.
        original = b"head" + SIGNATURE + IMAGE
        self.file("in.bin", original)
        self.assertEqual(self.run_appending("in.bin", ("in.bin", "out.gif")),
                         (message("Unable to open in.bin"), 1))
        self.assertEqual((self.dir / "in.bin").read_bytes(), original)
        self.assertEqual(self.run_appending("log.txt", ("absent.bin", "out.gif")), (b"", 1))
        self.assertEqual((self.dir / "log.txt").read_bytes(), message("Unable to open absent.bin"))
        self.assertEqual(self.entries(), ["in.bin", "log.txt"])
