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
                     CommandTest, message, names_through_links_told, needs_proc, needs_sys,
                     posix_only, reachable)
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
    def script(self, script):
        """As run_script, with PROGRAM the program's command as well (for exec)."""
        return self.run_script(f"PROGRAM={shlex.quote(PROGRAM_COMMAND)}; {script}")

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


@posix_only
@needs_proc
class NoMessageIntoTheInput(SafetyTest):
    # Each row: a case, a script whose standard output is the input H itself, the input's
    # contents, the script's standard output, standard error and status, and the files after it
    # besides H, which never changes (other starts as "keep me"). A message goes to standard
    # error, here a pipe, and nowhere where standard error is the input too; a run that needs no
    # message goes on, as it writes nothing to either.
    ROWS = [
        ("the input read and written on one descriptor, its name /dev/stdout",
         "K H /dev/stdout 1<>H", DATA, is_the_input("/dev/stdout"), 1, {}),
        ("the output appended to the input, its name /dev/stdout",
         "K /dev/stdin /dev/stdout <H >>H", DATA, is_the_input("/dev/stdout"), 1, {}),
        ("standard input and output one descriptor of the input",
         "{ K /dev/stdin /dev/stdout; } <>H >&0", DATA, is_the_input("/dev/stdout"), 1, {}),
        # The input by a name of standard input: where the kernel cannot tell a name through a
        # descriptor link from any other (an emulator), H itself would name standard output.
        ("a new output while standard output is the input", "K /dev/stdin out.gif <H >>H", DATA,
         b"", 0, {"out.gif": EXTRACTED}),
        ("an output that is another file while standard output is the input",
         "K H other 1<>H", DATA, b"", 0, {"other": EXTRACTED}),
        ("no signature, with standard output appending to the input",
         "K /dev/stdin out.gif <H >>H", NO_SIGNATURE, message("No valid GIF file found!"), 1, {}),
        ("the output named as the input, standard output appending to it",
         "K /dev/stdin H <H >>H", DATA, is_the_input("H"), 1, {}),
        ("standard output and error both appending to the input", "K /dev/stdin H <H >>H 2>>H",
         DATA, b"", 1, {}),
        ("standard error a duplicate of standard output on the input",
         "K H out.gif 1<>H 2>&1", NO_SIGNATURE, b"", 1, {}),
        ("standard error closed, standard output the input", "K H H >>H 2>&-", DATA, b"", 1, {}),
    ]

    def test_standard_output_on_the_input_gets_no_message(self):
        for case, script, contents, stderr, status, after in self.ROWS:
            with self.subTest(case):
                for path in self.dir.iterdir():
                    path.unlink()
                self.file("H", contents)
                self.file("other", b"keep me")
                self.assertEqual(self.script(script), (b"", stderr, status))
                self.assert_files({"H": contents, "other": b"keep me", **after})

    def test_an_input_that_cannot_be_read_gets_no_message_when_it_is_standard_output(self):
        # The caller's shell opens the input for appending where the program may not read it:
        # "Unable to open" would land in it, and goes to standard error instead, or nowhere where
        # that may be the input too. Elsewhere, the message is printed as ever.
        user = self.unprivileged_user()
        program = self.program_for_anyone() if RUNNER else PROGRAM
        command = shlex.join(([] if user is None else
                              ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"])
                             + RUNNER + [program])
        unable = message("Unable to open H")
        rows = [("standard output appending to the input", f"{command} H out.gif >> H", b"",
                 unable),
                # Where names through descriptor links are not told, H names standard output,
                # which is open for reading: the input is read, and the output, in a directory
                # of root's, cannot be made.
                ("standard output the input, read and written", f"{command} H out.gif 1<> H",
                 b"", unable if names_through_links_told() else cannot_create("out.gif")),
                ("standard output and error appending to the input",
                 f"{command} H out.gif >> H 2>> H", b"", b""),
                ("standard output a pipe", f"{command} H out.gif", unable, b""),
                ("standard output another file",
                 f"{command} H out.gif > log; s=$?; cat log; exit $s", unable, b"")]
        for case, script, stdout, stderr in rows:
            with self.subTest(case):
                path = self.file("H", DATA)
                os.chmod(path, 0o200)
                (self.dir / "log").unlink(missing_ok=True)
                self.assertEqual(self.script(script), (stdout, stderr, 1))
                self.assert_bytes(path.read_bytes(), DATA, "H")
                self.assertFalse((self.dir / "out.gif").exists())

    def test_standard_output_on_the_upper_file_of_an_overlay_input(self):
        self.needs_root()
        place = self.mount_overlay("overlay", {}, {"f": DATA})
        upper = place / "upper/f"
        rows = [("K overlay/merged/f /dev/stdout >> overlay/upper/f",
                 is_the_input("/dev/stdout"), 1, None),
                ("K overlay/merged/f out.gif >> overlay/upper/f", b"", 0, EXTRACTED),
                ("K /dev/stdin out.gif < overlay/merged/f >> overlay/upper/f", b"", 0, EXTRACTED),
                ("K overlay/merged/f out.gif >> overlay/upper/f 2>&1 < /dev/null; "
                 "K overlay/merged/f overlay/upper/f >> overlay/upper/f 2>&1", b"", 1, EXTRACTED)]
        for script, stderr, status, written in rows:
            with self.subTest(script):
                (self.dir / "out.gif").unlink(missing_ok=True)
                self.assertEqual(self.script(script), (b"", stderr, status))
                self.assert_bytes(upper.read_bytes(), DATA, "the upper file")
                self.assertEqual((self.dir / "out.gif").exists(), written is not None)
                if written is not None:
                    self.assert_bytes((self.dir / "out.gif").read_bytes(), written, "out.gif")

    def test_an_overlay_whose_lower_layer_this_user_may_not_search(self):
        # A layer that this user cannot look into is out of sight: the overlay's report decides,
        # so a log on standard output and an existing output elsewhere are taken, and a hard
        # link to the lower file is refused as the input.
        self.needs_root()
        place = self.mount_overlay("overlay", {"f": DATA}, {})
        os.link(place / "lower/f", self.dir / "link")
        user = self.unprivileged_user()
        os.chmod(place / "lower", 0o700)
        os.chmod(self.dir / "link", 0o666)
        program = self.program_for_anyone() if RUNNER else PROGRAM
        command = shlex.join(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
                             + RUNNER + [program])
        rows = [("old.gif", b"", 0, EXTRACTED), ("link", is_the_input("link"), 1, DATA)]
        for output, stdout, status, written in rows:
            with self.subTest(output):
                (self.dir / "old.gif").write_bytes(b"old")
                os.chmod(self.dir / "old.gif", 0o666)
                (self.dir / "log").unlink(missing_ok=True)
                self.assertEqual(self.script(f"{command} overlay/merged/f {output} > log; s=$?; "
                                             f"cat log; exit $s"), (stdout, b"", status))
                self.assert_bytes((self.dir / output).read_bytes(), written, output)
                self.assert_bytes((place / "lower/f").read_bytes(), DATA, "the lower file")

    @needs_sys
    def test_a_loop_device_over_the_input_with_standard_output_on_the_file(self):
        self.needs_root()
        path = self.file("H", DATA + bytes(-len(DATA) % 512))
        contents = path.read_bytes()
        loop = self.attach_loop(path)
        rows = [(f"K {loop} /dev/stdout 1<>H", is_the_input("/dev/stdout"), 1),
                (f"K {loop} out.gif 1<>H", b"", 0),
                (f"K H out.gif > {loop}", b"", 0),
                (f"K H /dev/stdout 1<> {loop}", is_the_input("/dev/stdout"), 1),
                (f"K H {loop} 1<> {loop} 2>&1", b"", 1)]
        for script, stderr, status in rows:
            with self.subTest(script):
                (self.dir / "out.gif").unlink(missing_ok=True)
                self.assertEqual(self.script(script), (b"", stderr, status))
                self.assert_bytes(path.read_bytes(), contents, "H")
                self.assertEqual((self.dir / "out.gif").exists(), status == 0)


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


def overlay_options(place):
    return f"lowerdir={place / 'lower'},upperdir={place / 'upper'},workdir={place / 'work'}"


def make_layers(place, lower, upper):
    """The directories of an overlay at `place`, the layers filled with {name: contents}."""
    for layer, files in [("lower", lower), ("upper", upper), ("work", {}), ("merged", {})]:
        (place / layer).mkdir(parents=True, exist_ok=True)
        for name, contents in files.items():
            (place / layer / name).write_bytes(contents)


@posix_only
@needs_proc
class OverlayLayers(SafetyTest):
    RUNS = 50

    def test_a_writer_appending_to_the_input_meanwhile(self):
        # The writer changes the file's size and times between any two looks; the layer file of
        # the input's name is the input whatever it holds at the time.
        record = b"appended line\n"
        writers = {
            "a program appending as fast as it can": [
                sys.executable, "-c",
                "import os, sys\n"
                "f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
                f"os.write(f, {record!r}); print('ready', flush=True)\n"
                f"while True: os.write(f, {record!r})\n"],
            "a shell appending in a loop": [
                "sh", "-c", f"echo ready; while :; do printf '{record.decode()[:-1]}\\n' >> \"$0\"; "
                "done"],
        }
        for index, (case, writer) in enumerate(writers.items()):
            with self.subTest(case):
                place = self.mount_overlay(f"writer-{index}", {}, {"log": DATA})
                process = self.background([*writer, str(place / "merged/log")])
                input_name, output_name = str(place / "merged/log"), str(place / "upper/log")
                for _ in range(self.RUNS):
                    self.assert_run((input_name, output_name), is_the_input(output_name), 1)
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                after = (place / "upper/log").read_bytes()
                self.assert_bytes(after[:len(DATA)], DATA, "the input")
                appended = after[len(DATA):]
                count = len(appended) // len(record)
                self.assertGreater(count, 0, "the writer wrote nothing")
                self.assert_bytes(appended[:count * len(record)], record * count, "the appended")

    def test_an_overlay_of_another_mount_namespace(self):
        # As a host's administrator reaches a container's files: through /proc/PID/root of a
        # process in the namespace that holds the overlay, which is not in this process's table.
        self.needs_root()
        self.check_another_namespace(["unshare", "-m"], None)

    def test_an_overlay_of_an_ordinary_users_namespace(self):
        user = self.unprivileged_user()
        if user is None:
            self.skipTest("not running as root: the tests' own user is the ordinary one")
        self.check_another_namespace(["setpriv", f"--reuid={user}", f"--regid={user}",
                                      "--clear-groups", "unshare", "-rm"], user)

    def check_another_namespace(self, unshare, user):
        place = self.dir / "ns"
        make_layers(place, {"lower.bin": DATA}, {"upper.bin": DATA})
        if user is not None:
            os.chmod(self.dir, 0o755)
            for path in [place, *place.rglob("*")]:
                os.chown(path, user, user)
        process = self.background([*unshare, "sh", "-c",
                                   f"mount -t overlay overlay -o {overlay_options(place)} "
                                   f"{place / 'merged'} && echo ready && exec sleep 600"])
        there = f"/proc/{process.pid}/root{place}/merged"
        # Its layers are out of sight, named from a root that this process cannot see: the
        # overlay's report, the inode numbers of the layer files, decides.
        rows = [
            (f"{there}/upper.bin", str(place / "upper/upper.bin"), "upper.bin",
             is_the_input(place / "upper/upper.bin"), 1),
            (f"{there}/lower.bin", str(place / "lower/lower.bin"), "lower.bin",
             is_the_input(place / "lower/lower.bin"), 1),
            (str(place / "upper/upper.bin"), f"{there}/upper.bin", "upper.bin",
             is_the_input(f"{there}/upper.bin"), 1),
            (f"{there}/upper.bin", str(place / "lower/lower.bin"), "lower.bin", b"", 0),
            # A new file is plainly elsewhere.
            (f"{there}/upper.bin", str(place / "new.gif"), None, b"", 0),
        ]
        for input_name, output_name, layer_file, stdout, status in rows:
            with self.subTest(input=input_name, output=output_name):
                self.assert_run((input_name, output_name), stdout, status, user=user)
                if status == 0:
                    # Written, and given back its bytes for the rows after it.
                    self.assert_bytes(pathlib.Path(output_name).read_bytes(), EXTRACTED,
                                      output_name)
                    pathlib.Path(output_name).write_bytes(DATA)
                for layer in ["lower", "upper"]:
                    for name in ["lower.bin", "upper.bin"]:
                        if (place / layer / name).exists():
                            self.assert_bytes((place / layer / name).read_bytes(), DATA, name)

    def test_a_file_of_an_overlay_bound_over_a_file(self):
        # The mount of the bound file is the overlay's own, with that file as its root.
        place = self.mount_overlay("overlay", {}, {"f": DATA})
        bound = self.file("bound", b"")
        self.mount("--bind", place / "merged/f", bound)
        self.file("other", b"previous contents")
        upper = str(place / "upper/f")
        rows = [("bound", upper, is_the_input(upper), 1, None),
                (upper, "bound", is_the_input("bound"), 1, None),
                ("bound", "other", b"", 0, EXTRACTED)]
        for input_name, output_name, stdout, status, written in rows:
            with self.subTest(input=input_name, output=output_name):
                self.assert_run((input_name, output_name), stdout, status)
                self.assert_bytes((place / "upper/f").read_bytes(), DATA, "the input")
                if written is not None:
                    self.assert_bytes((self.dir / output_name).read_bytes(), written, output_name)

    def test_not_told_a_new_file_in_the_upper_layer_over_the_input_is_written(self):
        # The overlay's file comes from its lower layer alone; a new file of its name in the upper
        # layer, which then shows through the overlay in its place, is a file that the program
        # creates, which cannot have been the input. The lower file keeps its bytes.
        place = self.mount_overlay("shadow", {"g": DATA}, {})
        self.assert_run((str(place / "merged/g"), str(place / "upper/g")), b"", 0)
        self.assert_bytes((place / "upper/g").read_bytes(), EXTRACTED, "the new upper file")
        self.assert_bytes((place / "lower/g").read_bytes(), DATA, "the lower file")

    def test_layers_renamed_after_mounting_are_told_by_the_overlays_report(self):
        # The mount table keeps the names that the layers had when mounted: a layer moved since
        # is missing there, as a container's layers are, or its name leads to another directory
        # now, which holds no file of the name; either way the overlay's inode number tells its
        # file.
        for layer, replaced in [("lower", False), ("upper", False), ("lower", True)]:
            with self.subTest(layer=layer, replaced=replaced):
                place = self.mount_overlay(f"renamed-{layer}-{replaced}", {"lo": DATA},
                                           {"up": DATA})
                name = {"lower": "lo", "upper": "up"}[layer]
                (place / layer).rename(place / f"{layer}-renamed")
                if replaced:
                    (place / layer).mkdir()
                output = place / f"{layer}-renamed" / name
                self.assert_run((str(place / "merged" / name), str(output)),
                                is_the_input(output), 1)
                self.assert_bytes(output.read_bytes(), DATA, "the renamed layer's file")

    def test_fuse_overlayfs_is_told_by_its_report(self):
        # fuse-overlayfs names its layers nowhere that the program reads, but its files report
        # the inode numbers of the layer files that hold them, as the kernel's overlay does.
        self.needs_root()
        if shutil.which("fuse-overlayfs") is None:
            self.skipTest("fuse-overlayfs is not installed")
        rows = [("merged/lo", "lower/lo"), ("merged/up", "upper/up"), ("upper/up", "merged/up")]
        for index, (input_name, output_name) in enumerate(rows):
            with self.subTest(input=input_name, output=output_name):
                place = self.dir / f"fuse-{index}"
                make_layers(place, {"lo": DATA}, {"up": DATA})
                result = subprocess.run(["fuse-overlayfs", "-o", overlay_options(place),
                                         str(place / "merged")], capture_output=True, text=True)
                if result.returncode != 0:
                    self.skipTest(f"cannot mount fuse-overlayfs here: {result.stderr.strip()}")
                self.addCleanup(subprocess.run, ["umount", str(place / "merged")], check=True)
                self.assert_run((str(place / input_name), str(place / output_name)),
                                is_the_input(place / output_name), 1)
                self.assert_bytes((place / output_name).read_bytes(), DATA, output_name)

    def test_not_told_a_copied_up_fuse_overlayfs_file_through_its_upper_file_is_written(self):
        # A file copied up reports its lower file's inode number on fuse-overlayfs too, and
        # nothing names its upper file: that file is written over, with layers in plain sight.
        self.needs_root()
        if shutil.which("fuse-overlayfs") is None:
            self.skipTest("fuse-overlayfs is not installed")
        place = self.dir / "fuse"
        make_layers(place, {"cp": DATA}, {})
        result = subprocess.run(["fuse-overlayfs", "-o", overlay_options(place),
                                 str(place / "merged")], capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest(f"cannot mount fuse-overlayfs here: {result.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", str(place / "merged")], check=True)
        with open(place / "merged/cp", "ab"):
            pass
        self.assert_run((str(place / "merged/cp"), str(place / "upper/cp")), b"", 0)
        self.assert_bytes((place / "upper/cp").read_bytes(), EXTRACTED, "the upper file")


@posix_only
@needs_sys
class LoopChains(SafetyTest):
    def test_a_loop_device_over_a_loop_device_whose_node_was_removed(self):
        # The name that the upper loop device was attached under is gone; the kernel's own name
        # of the device under it still leads there.
        self.needs_root()
        path = self.file("F", DATA + bytes(-len(DATA) % 512))
        contents = path.read_bytes()
        lower = self.attach_loop(path)
        node = self.dir / "nodeA"
        try:
            os.mknod(node, stat.S_IFBLK | 0o600, os.stat(lower).st_rdev)
        except OSError as error:
            self.skipTest(f"cannot make a device node in the tests' directory: {error}")
        upper = self.attach_loop(node)
        node.unlink()
        for input_name, output_name in [("F", upper), (upper, "F"), (lower, upper),
                                        (upper, lower)]:
            with self.subTest(input=input_name, output=output_name):
                self.assert_run((input_name, output_name), is_the_input(output_name), 1)
                self.assert_bytes(path.read_bytes(), contents, "F")


@posix_only
@needs_proc
class RefusedOutputsLeftAsTheyWere(SafetyTest):
    # Where the input's storage cannot be told, an output that exists is refused and keeps its
    # bytes, and a new one, which the program creates and so cannot be the input, is written.

    def test_an_overlay_whose_mount_line_is_too_long_to_read(self):
        self.needs_root()
        place = self.dir / "long"
        lowers = [place / f"{index:03}".rjust(200, "l") for index in range(300)]
        for directory in [*lowers, place / "upper", place / "work", place / "merged"]:
            directory.mkdir(parents=True)
        (place / "upper/in.bin").write_bytes(DATA)
        refused = mount_overlay_layer_by_layer(lowers, place / "upper", place / "work",
                                               place / "merged")
        if refused is not None:
            self.skipTest(f"cannot mount an overlay layer by layer here: {refused}")
        self.addCleanup(subprocess.run, ["umount", str(place / "merged")], check=True)
        self.check_rows(str(place / "merged/in.bin"), place / "upper/in.bin",
                        [self.dir / "new.gif", place / "merged/new.gif"],
                        [self.dir / "old.gif", place / "merged/old.gif"])

    def test_an_output_on_an_overlay_at_a_path_longer_than_any_name(self):
        self.needs_root()
        place = self.mount_overlay("deep", {}, {})
        parts = ["d" * 250] * 17
        directory = os.open(place / "merged", os.O_RDONLY | os.O_DIRECTORY)
        for part in parts:
            os.mkdir(part, dir_fd=directory)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = inner
        self.addCleanup(os.close, directory)
        input_path = self.file("in.bin", DATA)
        old = os.open("old.gif", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory)
        os.write(old, b"previous contents")
        os.close(old)
        rows = [("new.gif", b"", 0, EXTRACTED), ("old.gif", cannot_create("old.gif"), 1,
                                                 b"previous contents")]
        for name, stdout, status, after in rows:
            with self.subTest(name):
                self.assert_run((str(input_path), name), stdout, status,
                                preexec_fn=lambda: os.fchdir(directory))
                output = os.open(name, os.O_RDONLY, dir_fd=directory)
                self.assert_bytes(os.read(output, 1 << 20), after, name)
                os.close(output)
                self.assert_bytes(input_path.read_bytes(), DATA, "the input")

    def test_a_mount_table_that_cannot_be_read(self):
        if FAULT_INJECTION is None:
            self.skipTest("this build has no fault injection library")
        place = self.mount_overlay("table", {}, {"in.bin": DATA})
        log = self.dir / "faults.log"
        faults = "open:/proc/self/mountinfo:*=EACCES"
        env = dict(os.environ, LD_PRELOAD=FAULT_INJECTION, FAULTS=faults, FAULT_LOG=str(log))
        # The new output needs no look at the table, the existing one is refused for it.
        rows = [(self.dir / "new.gif", b"", 0, EXTRACTED, False),
                (self.dir / "old.gif", cannot_create(self.dir / "old.gif"), 1,
                 b"previous contents", True)]
        self.file("old.gif", b"previous contents")
        for output, stdout, status, after, reached in rows:
            with self.subTest(output.name):
                log.unlink(missing_ok=True)
                self.assert_run((str(place / "merged/in.bin"), str(output)), stdout, status,
                                env=env)
                self.assertEqual(log.exists(), reached, "the fault's reach")
                self.assert_bytes(output.read_bytes(), after, output.name)
                self.assert_bytes((place / "upper/in.bin").read_bytes(), DATA, "the input")

    def check_rows(self, input_name, input_path, new, old, refusal=cannot_create):
        """Runs the program on the input, into each of `new` (written) and `old` (existing
        files, the input's own storage among them, refused with `refusal` and kept)."""
        for path in old:
            if not path.exists():
                path.write_bytes(b"previous contents")
        rows = [(path, b"", 0, EXTRACTED) for path in new] + \
            [(path, refusal(path), 1, path.read_bytes()) for path in old]
        for output, stdout, status, after in rows:
            with self.subTest(output=str(output)):
                self.assert_run((input_name, str(output)), stdout, status)
                self.assert_bytes(output.read_bytes(), after, output.name)
                self.assert_bytes(input_path.read_bytes(), DATA, "the input")

    def test_a_mount_table_of_more_layers_than_an_overlay_holds(self):
        # The overlay's line in a forged table, bound over the program's own mount table in a
        # mount namespace of its own, names 600 upper layers: too many to keep, so that the
        # storage cannot be told. (The forged tables' own module holds the other shapes.)
        # The table is forged inside the namespace, whose mounts have numbers of their own.
        self.needs_root()
        place = self.mount_overlay("forged", {}, {"in.bin": DATA})
        input_path = place / "merged/in.bin"
        forge = ("import sys\n"
                 "with open(sys.argv[1], 'rb') as file:\n"
                 "    mount_id = next(line.split()[1] for line in open(\n"
                 "        f'/proc/self/fdinfo/{file.fileno()}') if line.startswith('mnt_id:'))\n"
                 "lines = []\n"
                 "for line in open('/proc/self/mountinfo').read().splitlines():\n"
                 "    fields = line.split(' ')\n"
                 "    if fields[0] == mount_id:\n"
                 "        fields[-1] = ','.join(f'upperdir=/layer{n}' for n in range(600))\n"
                 "    lines.append(' '.join(fields))\n"
                 "open(sys.argv[2], 'w').write('\\n'.join(lines) + '\\n')\n")
        forged = self.dir / "mountinfo"
        self.file("out.gif", b"previous contents")
        result = subprocess.run(["unshare", "-m", "sh", "-c",
                                 '"$0" -c "$1" "$2" "$3" && mount --bind "$3" /proc/$$/mountinfo '
                                 '&& shift 3 && exec "$@"', sys.executable, forge, input_path,
                                 forged, *RUNNER, PROGRAM, input_path, "out.gif"], cwd=self.dir,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        stdout, stderr, status = result.stdout, result.stderr, result.returncode
        # unshare itself refused (in a chroot, whose root is no mount point), or the bind.
        if stderr.startswith(b"unshare:") or (status != 1 and b"mount" in stderr):
            self.skipTest(f"cannot bind a forged mount table here: {stderr.decode().strip()}")
        self.assertEqual((stdout, stderr, status), (cannot_create("out.gif"), b"", 1))
        self.assert_bytes((self.dir / "out.gif").read_bytes(), b"previous contents", "out.gif")
        self.assert_bytes((place / "upper/in.bin").read_bytes(), DATA, "the input")

    def test_layers_named_relative_to_where_they_were_mounted(self):
        # The mount table keeps the names as the mounter gave them; relative to a directory that
        # it does not keep, they are out of sight, and the overlay's report tells the input's
        # own layer file, refused as the input, from any other file, written.
        self.needs_root()
        place = self.dir / "relative"
        make_layers(place, {"lower.bin": DATA, "lower-other.bin": b"x"},
                    {"upper.bin": DATA, "upper-other.bin": b"x"})
        result = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                 "lowerdir=lower,upperdir=upper,workdir=work", "merged"],
                                cwd=place, capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest(f"cannot mount here: {result.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", str(place / "merged")], check=True)
        self.check_rows(str(place / "merged/upper.bin"), place / "upper/upper.bin",
                        [self.dir / "new.gif", place / "lower/lower-other.bin"],
                        [place / "upper/upper.bin"], is_the_input)
        self.check_rows(str(place / "merged/lower.bin"), place / "lower/lower.bin",
                        [place / "upper/upper-other.bin"], [place / "lower/lower.bin"],
                        is_the_input)


@posix_only
class LinksToMissingOutputs(SafetyTest):
    # An output that is a symbolic link to a missing file has its target created, exclusively:
    # a new file, which is never compared with the input and never left behind on a refusal.
    ROWS = [
        ("a relative link in another directory", {"links/out": "../made.gif"}, "links/out",
         b"", 0, "made.gif"),
        ("an absolute link", {"out": "DIR/made.gif"}, "out", b"", 0, "made.gif"),
        ("a link to a link", {"out": "second", "second": "made.gif"}, "out", b"", 0,
         "made.gif"),
        ("a loop of links", {"loop1": "loop2", "loop2": "loop1"}, "loop1",
         cannot_create("loop1"), 1, None),
    ]

    def test_the_target_of_a_link_is_created_new(self):
        for case, links, output, stdout, status, made in self.ROWS:
            with self.subTest(case):
                shutil.rmtree(self.dir)
                self.dir.mkdir()
                self.file("in.bin", DATA)
                for name, target in links.items():
                    (self.dir / name).parent.mkdir(exist_ok=True)
                    os.symlink(target.replace("DIR", str(self.dir)), self.dir / name)
                self.assert_run(("in.bin", output), stdout, status)
                self.assert_bytes((self.dir / "in.bin").read_bytes(), DATA, "the input")
                self.assertEqual((self.dir / "made.gif").exists(), made is not None)
                if made is not None:
                    self.assert_bytes((self.dir / made).read_bytes(), EXTRACTED, made)

    @needs_proc
    def test_not_told_a_link_into_the_upper_layer_over_the_input_is_written(self):
        # As a new upper file of the input's name, named directly: created, so not compared; the
        # lower file keeps its bytes. (Not an empty upper file left over a refusal.)
        self.needs_root()
        place = self.mount_overlay("shadow", {"g": DATA}, {})
        os.symlink(place / "upper/g", self.dir / "out")
        self.assert_run((str(place / "merged/g"), "out"), b"", 0)
        self.assert_bytes((place / "upper/g").read_bytes(), EXTRACTED, "the new upper file")
        self.assert_bytes((place / "lower/g").read_bytes(), DATA, "the lower file")

    @needs_proc
    def test_a_refused_target_of_a_link_is_removed(self):
        if FAULT_INJECTION is None:
            self.skipTest("this build has no fault injection library")
        self.file("in.bin", DATA)
        made = self.dir / "made.gif"
        os.symlink(made, self.dir / "out")
        log = self.dir / "faults.log"
        env = dict(os.environ, LD_PRELOAD=FAULT_INJECTION, FAULTS=f"fstat:{made}:1=EIO",
                   FAULT_LOG=str(log))
        self.assert_run(("in.bin", "out"), cannot_create("out"), 1, env=env)
        self.assertTrue(log.exists(), "the fault was never reached")
        self.assertFalse(made.exists(), "the created target was left behind")
        self.assertTrue((self.dir / "out").is_symlink())


@posix_only
@needs_proc
class PlainlyElsewhere(SafetyTest):
    # Each row: a case, a script, the files before the run besides in.bin, the script's standard
    # output and status, the files after it besides in.bin, which never changes, and its standard
    # error where that is not empty.
    ROWS = [
        ("a new file", "K in.bin out.gif", {}, b"", 0, {"out.gif": EXTRACTED}),
        ("an existing file", "K in.bin out.gif", {"out.gif": b"old"}, b"", 0,
         {"out.gif": EXTRACTED}),
        # Closed by the caller: the program's own files must not take their numbers.
        ("standard output closed", "K in.bin out.gif >&-", {}, b"", 0, {"out.gif": EXTRACTED}),
        ("standard input closed", "K in.bin out.gif <&-", {}, b"", 0, {"out.gif": EXTRACTED}),
        ("all three closed", "K in.bin out.gif <&- >&- 2>&-", {}, b"", 0,
         {"out.gif": EXTRACTED}),
        ("standard input closed, the input a name of it", "K /dev/stdin out.gif <&-", {},
         message("Unable to open /dev/stdin"), 1, {}),
        # With standard output closed, the message goes to standard error.
        ("standard output closed, the output a name of it", "K in.bin /dev/stdout >&-", {},
         b"", 1, {}, message("Unable to create /dev/stdout")),
        ("standard output closed, a missing input", "K missing.bin out.gif >&-", {}, b"", 1, {},
         message("Unable to open missing.bin")),
        ("standard output closed, the input standard input", "K /dev/stdin out.gif >&- < in.bin",
         {}, b"", 0, {"out.gif": EXTRACTED}),
        ("a pipe", "K in.bin /dev/stdout | cat > piped", {}, b"", 0, {"piped": EXTRACTED}),
        ("/dev/null as the output", "K in.bin /dev/null", {}, b"", 0, {}),
        ("/dev/null as standard output", "K in.bin out.gif > /dev/null", {}, b"", 0,
         {"out.gif": EXTRACTED}),
        ("a terminal as standard input and output", "script -qec \"$PROGRAM in.bin out.gif\" "
         "/dev/null > /dev/null", {}, b"", 0, {"out.gif": EXTRACTED}),
        ("a name through the working directory's link", "K in.bin /proc/self/cwd/out.gif", {},
         b"", 0, {"out.gif": EXTRACTED}),
        ("a link of one's own to descriptor 1", "ln -s /proc/self/fd/1 mine; K in.bin mine >> log",
         {"log": b"line 1\n"}, b"", 0, {"log": b"line 1\n" + EXTRACTED, "mine": None}),
        # Two open files of one file, each at a position of its own: which one the name means
        # cannot be told from the file, so it is refused (into the file, which is not the input).
        ("standard output and error two open files of one file", "K in.bin /dev/stdout > f 2> f",
         {}, b"", 1, {"f": message("Unable to create /dev/stdout")}),
    ]

    def test_what_is_plainly_not_the_input_is_written(self):
        for case, script, before, stdout, status, after, *stderr in self.ROWS:
            with self.subTest(case):
                shutil.rmtree(self.dir)
                self.dir.mkdir()
                self.file("in.bin", DATA)
                for name, contents in before.items():
                    self.file(name, contents)
                self.assertEqual(self.script(script), (stdout, b"".join(stderr), status))
                links = [name for name, contents in after.items() if contents is None]
                for name in links:
                    self.assertTrue((self.dir / name).is_symlink())
                    (self.dir / name).unlink()
                self.assert_files({"in.bin": DATA, **{n: c for n, c in {**before, **after}.items()
                                                      if c is not None}})

    def test_files_of_other_file_systems_and_other_overlays_are_written(self):
        self.file("in.bin", DATA)
        outputs = []
        if reachable("/dev/shm") and os.stat("/dev/shm").st_dev != self.dir.stat().st_dev:
            shm = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-shm-", dir="/dev/shm"))
            self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
            outputs.append(("in.bin", shm / "out.gif"))
        if os.geteuid() == 0:
            first = self.mount_overlay("first", {}, {"in.bin": DATA})
            second = self.mount_overlay("second", {"out.gif": b"old"}, {"other.gif": b"old"})
            outputs += [(first / "merged/in.bin", second / "merged/out.gif"),
                        (first / "merged/in.bin", second / "merged/other.gif"),
                        (first / "merged/in.bin", self.dir / "in.bin")]
        if not outputs:
            self.skipTest("no other file system at /dev/shm, and no root to mount overlays")
        for input_path, output in outputs:
            with self.subTest(input=str(input_path), output=str(output)):
                output.write_bytes(b"previous contents")
                self.assert_run((str(input_path), str(output)), b"", 0)
                self.assert_bytes(output.read_bytes(), EXTRACTED, output.name)
                self.assert_bytes((self.dir / input_path).read_bytes(), DATA, "the input")
