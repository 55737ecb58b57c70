# SPDX-License-Identifier: MIT
"""What the end-to-end suite shares: the built KADLOWEN started with exact argument vectors on
real files, pipes and devices, its standard output, standard error, exit status and output file
compared byte for byte. Each test_*.py module of this folder holds one concern.

KADLOWEN names the executable. KADLOWEN_RUNNER, when set, is a launcher put in front of it (wine
for the Windows build); the program then runs under Windows rules: messages end in CR LF and the
POSIX devices do not exist. KADLOWEN_BLOCK_SIZE is the size of the program's reads, from its one
definition. KADLOWEN_FAULT_INJECTION names the fault injection library, where the build has one,
KADLOWEN_PORTABLE_IO says that the program moves its bytes through the C library's streams, and
KADLOWEN_ROOT names the directory that the launcher makes the program's root, where it runs in a
root of its own."""

import errno
import fcntl
import functools
import os
import pathlib
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

PROGRAM = os.environ["KADLOWEN"]
RUNNER = shlex.split(os.environ.get("KADLOWEN_RUNNER", ""))
WINDOWS = PROGRAM.lower().endswith(".exe")
LINE_END = b"\r\n" if WINDOWS else b"\n"
BLOCK = int(os.environ["KADLOWEN_BLOCK_SIZE"])
FAULT_INJECTION = os.environ.get("KADLOWEN_FAULT_INJECTION")
PORTABLE_IO = os.environ.get("KADLOWEN_PORTABLE_IO") == "1"
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# In a root of its own the program reaches only what lies there, and the test's own directory,
# which the launcher brings in at the same path.
PROGRAM_ROOT = os.environ.get("KADLOWEN_ROOT", "/")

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
    return unittest.skipIf(WINDOWS, "Windows has no /dev or /proc, no overlay mounts, no file size "
                           "limit, and no setpriv to run the program as an unprivileged user")(test)


def reachable(path):
    """Whether `path`, outside the tests' own directory, is there for the tests and for the
    program alike."""
    return os.path.exists(path) and os.path.exists(os.path.join(PROGRAM_ROOT, path.lstrip("/")))


def needs_sys(test):
    """For the tests that need /sys, where the kernel tells where a partition lies on its disk,
    and the block devices in /dev. A chroot may have none mounted."""
    return unittest.skipUnless(reachable("/sys/dev/block"), "no /sys mounted here, which "
                               "tells where a partition lies")(test)


def needs_proc(test):
    """For the tests that need /proc: those that name a file in it, or /dev/stdin and /dev/fd,
    which lead there, and the fault injection library, which reads the program's arguments
    there. A chroot or a small container may have none mounted."""
    return unittest.skipUnless(reachable("/proc/self/fd"), "no /proc mounted here")(test)


@functools.cache
def _why_nobody_cannot_run():
    """Why setpriv cannot run a command as the user nobody, or None when it can: a container
    whose user namespace maps root alone has no other user to become."""
    try:
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "true"], capture_output=True, timeout=60)
    except OSError as error:
        return str(error)
    return None if result.returncode == 0 else result.stderr.decode(errors="replace").strip()


def _copy_program_for_anyone(directory):
    """A copy of the program in `directory`, where any user may reach and read it. A launcher
    (qemu) opens the program as a file, which needs read permission on it and search permission
    on every directory above it, and the build may lie under a home directory that others cannot
    enter."""
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, os.path.basename(PROGRAM))
    shutil.copy(PROGRAM, copy)
    os.chmod(copy, 0o755)
    return copy


@functools.cache
def _why_the_launcher_cannot_run_nobody():
    """Why the launcher cannot start the program as the user nobody, or None when it can: the
    empty root's launcher then enters a user namespace, which a system may refuse to other
    users than root (user.max_user_namespaces=0, kernel.unprivileged_userns_clone=0)."""
    directory = tempfile.mkdtemp(prefix="kadlowen-program-")
    try:
        copy = _copy_program_for_anyone(directory)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 *RUNNER, copy], cwd=directory, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
    except OSError as error:
        return str(error)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if (result.stdout, result.returncode) == (usage(), 1):
        return None
    return result.stderr.decode(errors="replace").strip() or f"exit status {result.returncode}"


@functools.cache
def names_through_links_told():
    """Whether the program tells a name that leads through a descriptor link of /proc from any
    other name of the same file, which it asks the kernel with openat2, where an emulator may
    not have it: then any name of a file that a descriptor handed over holds means that
    descriptor."""
    directory = tempfile.mkdtemp(prefix="kadlowen-probe-")
    try:
        pathlib.Path(directory, "in.bin").write_bytes(SIGNATURE)
        result = subprocess.run(["sh", "-c", f"{shlex.join(RUNNER + [PROGRAM])} in.bin out.gif "
                                 "3>> in.bin"], cwd=directory, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return result.returncode == 0


class CommandTest(unittest.TestCase):
    def setUp(self):
        # Removed at the interpreter's exit as well, for an interrupt skips the test's cleanups;
        # the rows' inputs may be sparse files of gigabytes.
        directory = tempfile.TemporaryDirectory(prefix="kadlowen-", ignore_cleanup_errors=True)
        self.dir = pathlib.Path(directory.name)
        self.addCleanup(directory.cleanup)

    def background(self, command, unavailable=None, **options):
        """Starts `command`, which prints a line once it is ready, and waits for that line; the
        process is ended at cleanup. Where it ends first, skips with `unavailable` (by default,
        that the command cannot run here) and what it said."""
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True, **options)

        def end():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.addCleanup(end)
        if not select.select([process.stdout], [], [], 60)[0] or not process.stdout.readline():
            try:
                process.wait(timeout=60)
                error = process.stderr.read().decode(errors="replace").strip()
            except subprocess.TimeoutExpired:
                error = "it did not start"
            self.skipTest(f"{unavailable or f'cannot run {command[0]} here'}: {error}")
        return process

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

    def run_script(self, script):
        """Runs `script` in sh, in which K runs the program; its standard output, standard error
        and exit status."""
        program = shlex.join(RUNNER + [PROGRAM])
        result = subprocess.run(["sh", "-c", f"K() {{ {program} \"$@\"; }}; {script}"],
                                cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120)
        return result.stdout, result.stderr, result.returncode

    def run_into_pipe(self, input_name, stdout, status):
        """Runs the program with a pipe as its output, checks its visible behaviour as assert_run
        does, and returns what came through the pipe."""
        read_end, write_end = os.pipe()
        received = bytearray()

        def drain():
            with os.fdopen(read_end, "rb") as pipe:
                received.extend(pipe.read())

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            self.assert_run((input_name, f"/dev/fd/{write_end}"), stdout, status,
                            pass_fds=(write_end,))
        finally:
            os.close(write_end)
            reader.join()
        return bytes(received)

    def program_for_anyone(self):
        """A copy of the program that any user may read, removed at cleanup."""
        directory = tempfile.mkdtemp(prefix="kadlowen-program-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        return _copy_program_for_anyone(directory)

    def entries(self):
        return sorted(p.name for p in self.dir.iterdir())

    def unprivileged_user(self):
        """The user to run as where a permission must be refused: nobody when the tests run as
        root (who may write any file), else the tests' own user."""
        if os.geteuid() != 0:
            return None
        if shutil.which("setpriv") is None:
            self.skipTest("running as root, and setpriv is missing to drop the privilege")
        reason = _why_nobody_cannot_run()
        if reason is not None:
            self.skipTest(f"running as root, and setpriv cannot become nobody here: {reason}")
        reason = _why_the_launcher_cannot_run_nobody() if RUNNER else None
        if reason is not None:
            self.skipTest(f"running as root, and {os.path.basename(RUNNER[0])} cannot start the "
                          f"program as nobody here: {reason}")
        os.chmod(self.dir, 0o755)
        for path in self.dir.iterdir():
            os.chmod(path, stat.S_IMODE(path.stat().st_mode) | 0o444)
        return 65534  # nobody

    def mount_overlay(self, place, lower, upper, lower_layer=None, options=""):
        """An overlay mounted at place/merged over the layers place/upper and place/lower (or
        the directory `lower_layer`), named by absolute paths as container engines name them,
        the layers first filled with the given {name: contents}; unmounted at cleanup. Skips,
        saying why, where mounting is refused (not root, or no overlay file system)."""
        place = self.dir / place
        lower_layer = pathlib.Path(lower_layer or place / "lower")
        for layer, files in [(lower_layer, lower), (place / "upper", upper)]:
            layer.mkdir(parents=True, exist_ok=True)
            for name, contents in files.items():
                (layer / name).parent.mkdir(parents=True, exist_ok=True)
                (layer / name).write_bytes(contents)
        (place / "work").mkdir()
        (place / "merged").mkdir()
        layers = f"lowerdir={lower_layer},upperdir={place / 'upper'},workdir={place / 'work'}"
        self.mount("-t", "overlay", "overlay", "-o", layers + options, place / "merged")
        return place

    def mount(self, *args):
        """Runs mount(8) with `args`, the last of which is the mount point, and unmounts it at
        cleanup; skips, saying why, where mounting is refused."""
        if shutil.which("mount") is None:
            self.skipTest("mount(8) is not installed")
        result = subprocess.run(["mount", *map(str, args)], capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest(f"cannot mount here: {result.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", str(args[-1])], check=True)

    def attach_loop(self, image, offset=0, partscan=False):
        """A loop device over `image` (a file or a block device) from `offset` bytes on, with a
        device for each partition the kernel finds with `partscan`; its name. Runs side by side
        share the machine's loop devices, and a name can come to mean another run's device: the
        device is opened before it is attached and held open until cleanup, which detaches it
        through that descriptor, never by its name. Held open, it stays attached whatever a
        detach from elsewhere asks (that waits for the last close). Skips, saying why, where
        loop devices are refused."""
        try:
            control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        except OSError as error:
            self.skipTest(f"cannot attach a loop device here: {error}")
        backing = os.open(image, os.O_RDWR | os.O_CLOEXEC)
        flags = LO_FLAGS_PARTSCAN if partscan else 0
        config = LOOP_CONFIG.pack(backing, 0, 0, 0, 0, offset, 0, 0, 0, 0, flags, b"", b"", b"",
                                  *bytes(10))
        try:
            # A free device can be taken by another run before it is attached here: then the
            # next one.
            for _ in range(100):
                device = f"/dev/loop{fcntl.ioctl(control, LOOP_CTL_GET_FREE)}"
                descriptor = os.open(device, os.O_RDWR | os.O_CLOEXEC)
                try:
                    fcntl.ioctl(descriptor, LOOP_CONFIGURE, config)
                except OSError as error:
                    os.close(descriptor)
                    if error.errno != errno.EBUSY:
                        self.skipTest(f"cannot attach a loop device here: {error}")
                    continue
                self.addCleanup(os.close, descriptor)
                self.addCleanup(fcntl.ioctl, descriptor, LOOP_CLR_FD)
                return device
        finally:
            os.close(backing)
            os.close(control)
        self.fail("each free loop device was taken by another run before it was attached here")

    def attach_partitioned_loop(self, image):
        """A loop device over `image`, which holds a partition table, with a device for each
        partition; its name. A kernel that cannot read the table itself is told the partitions
        by partx(8)."""
        if not os.path.isdir("/sys/dev/block"):
            self.skipTest("no /sys mounted here, which tells where a partition lies")
        device = self.attach_loop(image, partscan=True)
        name = os.path.basename(device)
        if not os.path.exists(f"/sys/block/{name}/{name}p1"):
            result = subprocess.run(["partx", "--add", device], capture_output=True, text=True)
            if result.returncode != 0 or not os.path.exists(f"/sys/block/{name}/{name}p1"):
                self.skipTest(f"no partition devices on {device}: {result.stderr.strip()}")
        return device

    def partition_node(self, device, number, directory):
        """A device node in `directory` for partition `number` of the attached loop `device`,
        held open until cleanup; its path. The node in /dev is not used: a partition's device
        number is handed out afresh each time one is made, as runs side by side make and remove
        theirs, and a name says nothing of which partition it meant when it is opened. Held
        open, the partition keeps its number and cannot be removed."""
        name = os.path.basename(device)
        partition = f"/sys/block/{name}/{name}p{number}/dev"
        with open(partition) as told:
            major, minor = map(int, told.read().split(":"))
        node = pathlib.Path(directory) / f"{name}p{number}"
        try:
            os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))
            descriptor = os.open(node, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as error:
            self.skipTest(f"cannot make and open a device node in the tests' directory: {error}")
        self.addCleanup(os.close, descriptor)
        # Still this disk's partition once it is held open, so not one made after it was gone.
        with open(partition) as told:
            self.assertEqual(told.read().strip(), f"{major}:{minor}",
                             f"partition {number} of {device} went away")
        return str(node)


# The loop driver's calls, its flag that has the kernel read a partition table, and what
# attaching a device takes (struct loop_config, the same on every architecture): the file's
# descriptor and a block size; the device's account, struct loop_info64 (the file's device,
# inode and device number, which the driver fills in, the offset, a size limit, the device's
# number, two fields of no use, the flags, two names and a key, and two more of no use); room
# kept for later.
LOOP_CLR_FD, LOOP_CONFIGURE, LOOP_CTL_GET_FREE = 0x4C01, 0x4C0A, 0x4C82
LO_FLAGS_PARTSCAN = 8
LOOP_CONFIG = struct.Struct("=II5Q4I64s64s32s2Q8Q")


def partitioned_image(partitions, size):
    """A disk image of `size` bytes with an MS-DOS partition table that holds `partitions`, a
    list of (first sector, sectors, contents): each partition's contents stand at its start."""
    table = bytearray(512)
    image = bytearray(size)
    for index, (start, sectors, contents) in enumerate(partitions):
        entry = 446 + 16 * index
        table[entry:entry + 16] = struct.pack("<B3sB3sII", 0, bytes(3), 0x83, bytes(3), start,
                                              sectors)
        image[start * 512:start * 512 + len(contents)] = contents
    table[510:512] = b"\x55\xaa"
    image[:512] = table
    return bytes(image)


def sparse_file(path, size, pieces):
    """Makes a file of `size` bytes that holds the bytes of `pieces` (offset: bytes) and holes
    elsewhere, as truncate and writes at chosen offsets make it."""
    with open(path, "wb") as out:
        out.truncate(size)
        for offset, data in pieces.items():
            out.seek(offset)
            out.write(data)


def sparse_contents(pieces, start, end):
    """The bytes from `start` to `end` of a file of `pieces` and holes, as they read."""
    window = bytearray(end - start)
    for offset, data in pieces.items():
        low, high = max(offset, start), min(offset + len(data), end)
        if low < high:
            window[low - start:high - start] = data[low - offset:high - offset]
    return bytes(window)


def why_no_holes(directory):
    """Why files in `directory` cannot have holes that the system reports, or None if they can."""
    if not hasattr(os, "SEEK_DATA"):
        return "this system cannot tell where the holes of a file are"
    # A name of its own: suites of other builds probe the same directory (/dev/shm) at once.
    descriptor, name = tempfile.mkstemp(prefix="kadlowen-hole-probe-", dir=directory)
    os.close(descriptor)
    probe = pathlib.Path(name)
    sparse_file(probe, 4 << 20, {2 << 20: b"data"})
    try:
        with open(probe, "rb") as file:
            data = os.lseek(file.fileno(), 0, os.SEEK_DATA)
            allocated = os.fstat(file.fileno()).st_blocks * 512
    except OSError as error:
        return f"the file system of {directory} cannot tell where the holes are: {error}"
    finally:
        probe.unlink()
    if data != 2 << 20 or allocated >= 2 << 20:
        return f"the file system of {directory} does not keep holes"
    return None
