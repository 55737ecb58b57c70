# SPDX-License-Identifier: MIT
"""End-to-end tests of the program on a mount table that it cannot trust: a forged table bound
over the program's own /proc/PID/mountinfo in a mount namespace of its own, as any user may do
in a user namespace, with too many layers, lines too long and lines broken. The program reads
the table for an input on an overlay, to learn its layers; a table that it cannot read to the
end, or that names more than it can hold, must make it refuse the output, never misread it."""

import ctypes
import os
import shutil
import struct
import subprocess
import sys

from harness import (IMAGE, PROGRAM, RUNNER, SIGNATURE, CommandTest, message, needs_proc,
                     posix_only)

# Run in the forged namespace, before the table is bound: the table of this namespace, with the
# overlay's line (the topmost mount on `point`) found, and the template filled in. @OTHERS@ is
# every other line of the table, @LINE@ the overlay's line without its end, @MOUNT@ that line up
# to its lone "-", @ID@ the overlay's mount number; @FILLn@ becomes as many "x" as make its line
# n bytes long.
FORGE = r"""
import re, sys
point, template, forged = sys.argv[1:]
table = open("/proc/self/mountinfo", "rb").read().splitlines(keepends=True)
line = [entry for entry in table if entry.split(b" ")[4] == point.encode()][-1]
fields = line.rstrip(b"\n")
text = open(template, "rb").read()
for key, value in [(b"@OTHERS@", b"".join(entry for entry in table if entry is not line)),
                   (b"@LINE@", fields), (b"@MOUNT@", fields.split(b" - ")[0]),
                   (b"@ID@", fields.split(b" ")[0])]:
    text = text.replace(key, value)
def filled(entry):
    found = re.search(rb"@FILL(\d+)@", entry)
    if found is None:
        return entry
    length = int(found.group(1)) - len(entry) + len(found.group(0))
    return entry.replace(found.group(0), b"x" * length)
lines = [filled(entry) for entry in text.split(b"\n")]
open(forged, "wb").write(b"\n".join(lines))
"""

# In a new mount namespace: an overlay of the layers of `place` mounted on place/merged, the
# forged table bound over this process's mountinfo (with "bind"), then the program in its place,
# the same process.
NAMESPACE = """
set -e
place=$1 python=$2 forge=$3 bind=$4
shift 4
work=$(mktemp -d "$place/work.XXXXXX")
mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$work" \
  "$place/merged"
if [ "$bind" = bind ]; then
  "$python" -c "$forge" "$place/merged" "$place/template" "$place/forged"
  mount --bind "$place/forged" /proc/$$/mountinfo
fi
exec "$@"
"""

# What the program makes of a table: READ, the overlay's layers as the table names them, one more
# than the real ones (the directory decoy/); CANNOT_TELL, nothing, so that it refuses to write
# any file that was there before; NOT_IN_IT, the overlay as the kernel tells it without the
# table (its options through statmount, or else the inode numbers that it reports), so that
# decoy/ is no layer.
READ, CANNOT_TELL, NOT_IN_IT = "read", "cannot tell", "not in it"


def rows(place):
    decoy = f",lowerdir+={place}/decoy"
    garbage = bytes(range(1, 256)).replace(b"\n", b"").decode("latin-1")
    return [
        ("the overlay's own line, with one layer more", f"@OTHERS@@LINE@{decoy}\n", READ),
        ("the overlay's line last, with no line end after it", f"@OTHERS@@LINE@{decoy}", READ),
        ("a line of 65535 bytes, the longest that is read",
         f"@OTHERS@@LINE@,comment=@FILL65535@{decoy}\n", READ),
        ("a line of another mount over 64 KiB, before the overlay's",
         f"@OTHERS@999999 1 0:1 / /elsewhere rw - tmpfs tmpfs rw,size={'9' * 70000}\n"
         f"@LINE@{decoy}\n", READ),
        ("a line of another mount whose number starts with the overlay's",
         f"@OTHERS@@ID@0 1 0:1 / /elsewhere rw - tmpfs tmpfs rw\n@LINE@{decoy}\n", READ),
        ("a line of 65536 bytes, the layer more at its end",
         f"@OTHERS@@LINE@,comment=@FILL65536@{decoy}\n", CANNOT_TELL),
        ("a line over 64 KiB, the layer more past 64 KiB",
         f"@OTHERS@@LINE@,comment={'x' * 70000}{decoy}\n", CANNOT_TELL),
        ("600 upper layers", f"@OTHERS@@LINE@{f',upperdir={place}/upper' * 600}\n",
         CANNOT_TELL),
        ("600 lower layers, each an option of its own",
         f"@OTHERS@@LINE@{f',lowerdir+={place}/lower' * 600}\n", CANNOT_TELL),
        ("1100 options that name no layer", f"@OTHERS@@LINE@{',index=off' * 1100}\n",
         CANNOT_TELL),
        ("the overlay's line cut short before its lone '-'", "@OTHERS@@MOUNT@\n", CANNOT_TELL),
        ("the overlay's line with no options after its type",
         "@OTHERS@@MOUNT@ - overlay overlay\n", CANNOT_TELL),
        ("garbage after the overlay's number", f"@OTHERS@@ID@ {garbage}\n", CANNOT_TELL),
        ("the overlay's mount, of another file system type",
         "@OTHERS@@MOUNT@ - tmpfs tmpfs rw\n", CANNOT_TELL),
        ("no line for the overlay's mount", "@OTHERS@", NOT_IN_IT),
        ("a null byte in the overlay's line, before the layer more",
         f"@OTHERS@@LINE@\0{decoy}\n", CANNOT_TELL),
        ("a line before the overlay's whose number is the overlay's with a sign",
         f"@OTHERS@+@ID@ 1 0:1 / /elsewhere rw - tmpfs tmpfs rw\n@LINE@{decoy}\n", READ),
    ]


def kernel_tells_mount_options():
    """Whether the kernel gives a mount's options to statmount(2) (Linux 6.10 and later), asked
    here of this process's root, by the id that statx(2) gives with STATX_MNT_ID_UNIQUE."""
    libc = ctypes.CDLL(None, use_errno=True)
    answer = ctypes.create_string_buffer(4096)
    if libc.statx(-100, b"/", 0, 0x4000, answer) != 0 or \
            not struct.unpack_from("=I", answer.raw)[0] & 0x4000:
        return False
    request = struct.pack("=IIQQ", 24, 0, struct.unpack_from("=Q", answer.raw, 0x90)[0], 0x80)
    if libc.syscall(ctypes.c_long(457), request, answer, ctypes.c_size_t(4096), 0) != 0:
        return False
    return bool(struct.unpack_from("=Q", answer.raw, 8)[0] & 0x80)


@posix_only
@needs_proc
class ForgedMountTable(CommandTest):
    def test_an_overlay_without_its_line_is_asked_of_the_kernel(self):
        # A table without the overlay's line: statmount gives its options, so that the upper
        # file of a file copied up, which the overlay's inode numbers do not show (it reports
        # the lower file's), is refused as the input too.
        if os.geteuid() != 0:
            self.skipTest("not root: unshare -m needs the right to mount")
        if RUNNER:
            self.skipTest("the emulator has no statmount(2)")
        if os.uname().machine.startswith("mips") or not kernel_tells_mount_options():
            self.skipTest("the kernel gives no mount's options to statmount(2) here")
        place = self.dir / "place"
        for directory in ["lower", "upper", "merged"]:
            (place / directory).mkdir(parents=True)
        data = b"header" + SIGNATURE + IMAGE
        (place / "lower/copied.bin").write_bytes(data)
        (place / "template").write_text("@OTHERS@")

        def run(*command):
            return subprocess.run(["unshare", "-m", "sh", "-c", NAMESPACE, "sh", place,
                                   sys.executable, FORGE, "bind", "sh", "-c",
                                   ': >> merged/copied.bin && exec "$@"', "sh", *command],
                                  cwd=place, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
        # Where this system lets no overlay be mounted or no table be bound (a chroot whose / is
        # no mount point), the row cannot run.
        probe = run("true")
        if probe.returncode != 0:
            self.skipTest(f"cannot mount an overlay and bind a table over /proc/PID/mountinfo "
                          f"here: {probe.stderr.decode(errors='replace').strip()}")
        result = run(PROGRAM, "merged/copied.bin", "upper/copied.bin")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (message("Unable to create upper/copied.bin: it is the input file"),
                          b"", 1))
        self.assertEqual((place / "upper/copied.bin").read_bytes(), data, "the input changed")

    def test_as_root_in_a_mount_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("not root: unshare -m needs the right to mount")
        self.check_rows(["unshare", "-m"], owner=None)

    def test_as_an_ordinary_user_in_a_user_namespace(self):
        if os.geteuid() == 0:
            user = self.unprivileged_user()
            prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
        else:
            user, prefix = None, []
        self.check_rows([*prefix, "unshare", "-rm"], owner=user)

    def check_rows(self, unshare, owner):
        if shutil.which("unshare") is None:
            self.skipTest("unshare(1) is not installed")
        place = self.dir / "place"
        input_data = b"header" + SIGNATURE + b"upper" + IMAGE
        decoy_data = b"decoy" + SIGNATURE + b"not the input" + IMAGE
        for directory in ["lower", "upper", "merged", "decoy"]:
            (place / directory).mkdir(parents=True)
        (place / "upper/upper.bin").write_bytes(input_data)
        (place / "decoy/upper.bin").write_bytes(decoy_data)
        if owner is not None:
            os.chmod(self.dir, 0o755)
            for path in [place, *place.rglob("*")]:
                os.chown(path, owner, owner)

        # An interpreter that any user may start, for the other user's namespace.
        python = shutil.which("python3", path=os.defpath) or sys.executable

        def run(template, bind, output):
            (place / "template").write_text(template, encoding="latin-1")
            command = [*unshare, "sh", "-c", NAMESPACE, "sh", str(place), python, FORGE,
                       bind, *self.program(owner), "merged/upper.bin", output]
            result = subprocess.run(command, cwd=place, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120)
            return result.stdout, result.stderr, result.returncode

        # Where this system lets no overlay be mounted or no table be bound, the rows cannot run.
        probe = run("@OTHERS@@LINE@\n", "bind", "/dev/null")
        if probe[2] != 0:
            self.skipTest(f"cannot mount an overlay and bind a table over /proc/PID/mountinfo "
                          f"with {' '.join(unshare)}: {probe[1].decode(errors='replace').strip()}")
        # The real table: the decoy is no layer, and is written.
        self.assertEqual(run("", "no", "decoy/upper.bin"), (b"", b"", 0))
        self.assertEqual((place / "decoy/upper.bin").read_bytes(), input_data[6:])
        (place / "decoy/upper.bin").write_bytes(decoy_data)

        for index, (case, template, outcome) in enumerate(rows(place)):
            with self.subTest(case):
                reason = "" if outcome == CANNOT_TELL else ": it is the input file"
                for output in ["upper/upper.bin", "decoy/upper.bin"]:
                    before = (place / output).read_bytes()
                    if outcome == NOT_IN_IT and output.startswith("decoy"):
                        self.assertEqual(run(template, "bind", output), (b"", b"", 0), output)
                        self.assertEqual((place / output).read_bytes(), input_data[6:])
                        (place / output).write_bytes(before)
                        continue
                    self.assertEqual(run(template, "bind", output),
                                     (message(f"Unable to create {output}{reason}"), b"", 1),
                                     output)
                    self.assertEqual((place / output).read_bytes(), before, output)
                # A file that the program creates cannot be the input, whatever the table says.
                new = f"new-{index}.gif"
                self.assertEqual(run(template, "bind", new), (b"", b"", 0))
                self.assertEqual((place / new).read_bytes(), input_data[6:])
                self.assertEqual((place / "upper/upper.bin").read_bytes(), input_data,
                                 "the input changed")

    def program(self, owner):
        # The other user's shell starts the program with none of root's rights left, so the
        # build's directory may be out of its reach (a clone in /root).
        program = self.program_for_anyone() if owner is not None else PROGRAM
        return [*RUNNER, program]
