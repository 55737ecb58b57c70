# SPDX-License-Identifier: MIT
"""End-to-end tests of the program inside a container built the way container engines build one:
an overlay root whose layers lie on the host's file system outside the container's view
(pivot_root, in a mount namespace of its own), a volume bound from that same file system, and the
host's root reachable inside at /host, as `-v /:/host` gives. The layers are named as an engine
names them, absolutely or relative to the directory it mounted from. Also a chroot into a
directory inside an overlay, as an image build inside a container makes one, whose mount table
has no line for the overlay. The layers are out of sight from inside: the inode numbers that the
overlay reports tell which files outside may hold an input's bytes."""

import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile

from harness import (IMAGE, PROGRAM, PROGRAM_ROOT, RUNNER, SIGNATURE, THREE_BLOCKS_WITHOUT_G,
                     CommandTest, message, posix_only)

DATA = THREE_BLOCKS_WITHOUT_G + SIGNATURE + IMAGE
EXTRACTED = SIGNATURE + IMAGE
OLD = b"previous contents"

# In a mount namespace of its own: the overlay over the layers of $place, named as $naming says,
# the host's system directories bound into it for the shell and the program, a volume of the same
# file system at /vol, the host's root at /host, /dev and a /proc of its own; then the overlay made
# the root, the old one let go, and the shell waits there for the rows.
CONTAINER = r"""
set -e
place=$1 naming=$2 volume=$3
cd "$place"
if [ "$naming" = relative ]; then
  mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged
else
  mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" \
    merged
fi
for name in usr bin lib lib32 lib64 libx32 sbin; do
  if [ -d "/$name" ] && [ ! -L "/$name" ]; then mount --bind "/$name" "merged/$name"; fi
done
mount --rbind / merged/host
mount --bind "$volume" merged/vol
mount --rbind /dev merged/dev
mount -t proc proc merged/proc
cd merged
pivot_root . old-root
cd /
umount -l /old-root
# Written inside the container: a file of the upper layer alone, and a file copied up from the
# lower layer by opening it to append.
cat /in.bin > /up.bin
: >> /cp.bin
echo ready
exec sleep 600
"""

# As above, but an image build's chroot into the overlay's directory sub/, with /proc and /dev of
# its own: the overlay's mount lies outside the chroot's root, so its table has no line for it. A
# directory of the lower layer is bound in at /layer, as a build's cache may be.
CHROOT = r"""
set -e
place=$1
mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" \
  "$place/merged"
root=$place/merged/sub
for name in usr bin lib lib32 lib64 libx32 sbin; do
  if [ -d "/$name" ] && [ ! -L "/$name" ]; then mount --bind "/$name" "$root/$name"; fi
done
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --bind "$place/lower/sub" "$root/layer"
# Ready once inside, so that no row enters before the chroot.
exec chroot "$root" sh -c 'echo ready; exec sleep 600'
"""

# As CHROOT, but the overlay fuse-overlayfs's.
FUSE_CHROOT = CHROOT.replace(
    'mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" '
    '\\\n  "$place/merged"',
    'fuse-overlayfs -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" '
    '"$place/merged"')

# In a mount namespace of its own: the overlay at $place/merged, its lower layer bound at
# $place/bound, then the layers' names covered by other directories, a file of the input's name in
# the lower one: the names that the mount gives open here, but not to its layers.
COVERED = r"""
set -e
place=$1
mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" \
  "$place/merged"
mount --bind "$place/lower" "$place/bound"
mount -t tmpfs tmpfs "$place/lower"
mount -t tmpfs tmpfs "$place/upper"
echo other > "$place/lower/in.bin"
echo ready
exec sleep 600
"""


def system_directories(root):
    """In `root`, the host's system directories as the host has them: a symbolic link where the
    host has one (/bin to usr/bin), else a directory to bind the host's over."""
    for name in ["usr", "bin", "lib", "lib32", "lib64", "libx32", "sbin"]:
        host = pathlib.Path("/") / name
        if host.is_symlink():
            os.symlink(os.readlink(host), root / name)
        elif host.is_dir():
            (root / name).mkdir()


@posix_only
class Container(CommandTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("building a container needs root: mounts, pivot_root, a namespace")
        if PROGRAM_ROOT != "/":
            self.skipTest("the program runs in a root of its own, which no container can hold")
        for tool in ["unshare", "nsenter", "pivot_root", "chroot", "mount"]:
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        # The program, in a place of the host's own that the container does not bind.
        self.program = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-program-"))
        self.addCleanup(shutil.rmtree, self.program, ignore_errors=True)
        shutil.copy(PROGRAM, self.program / "KADLOWEN")

    def start(self, script, *args):
        """Starts `script` in sh in a mount namespace of its own, waits until it is ready, and
        returns its process, ended at cleanup; skips, saying why, where the system refuses."""
        return self.background(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                "sh", *map(str, args)], "cannot build the container here")

    def inside(self, process, script, program=None):
        """Runs `script` in sh inside the container of `process`, where K runs the program (by
        default the copy reached through the host's root); its standard output, standard error
        and exit status."""
        program = shlex.join(RUNNER + [program or f"/host{self.program}/KADLOWEN"])
        result = subprocess.run(["nsenter", "-t", str(process.pid), "-m", "-r", "-w", "sh", "-c",
                                 f"K() {{ {program} \"$@\"; }}; {script}"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.stdout, result.stderr, result.returncode

    def layers(self, place, lower):
        """The directories of an overlay at `place`, its lower layer holding `lower`."""
        for name in ["lower", "upper", "work", "merged"]:
            (place / name).mkdir(parents=True)
        for name, contents in lower.items():
            (place / "lower" / name).parent.mkdir(parents=True, exist_ok=True)
            (place / "lower" / name).write_bytes(contents)

    def container(self, naming):
        """A container of layers named `naming`ly; its process, and the host's paths of its
        overlay and its volume."""
        place = self.dir / naming
        self.layers(place, {"in.bin": DATA, "cp.bin": DATA})
        root = place / "lower"
        system_directories(root)
        for name in ["host", "vol", "dev", "proc", "tmp", "old-root"]:
            (root / name).mkdir()
        volume = self.dir / f"volume-{naming}"
        volume.mkdir()
        # A hard link to the lower file, outside the overlay, on the same file system.
        os.link(place / "lower/in.bin", volume / "link.bin")
        process = self.start(CONTAINER, place, naming, volume)
        os.link(place / "upper/up.bin", volume / "up-link.bin")
        return process, place, volume

    def test_each_output_and_standard_output_in_a_container(self):
        # Another file system, where the machine has one at /dev/shm, which the container binds
        # at the same place; else the tests' own, through the host's root.
        if os.path.isdir("/dev/shm"):
            shm = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-shm-", dir="/dev/shm"))
            self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
            other = f"{shm}/old.gif"
        else:
            shm = self.dir / "shm"
            shm.mkdir()
            other = f"/host{shm}/old.gif"
        for naming in ["absolute", "relative"]:
            process, place, volume = self.container(naming)
            host = f"/host{place}"
            lower, upper = place / "lower/in.bin", place / "upper/up.bin"
            # Each input: its name inside, the other name of the file that holds its bytes and
            # a hard link to that file outside the overlay (None for a pipe, fed the lower
            # file's bytes by cat, and for a missing file).
            inputs = {
                "a lower file": ("/in.bin", f"{host}/lower/in.bin", "/vol/link.bin"),
                "a file of the upper layer alone": ("/up.bin", f"{host}/upper/up.bin",
                                                    "/vol/up-link.bin"),
                "that upper file through the host's root": (f"{host}/upper/up.bin", "/up.bin",
                                                            "/vol/up-link.bin"),
                "a pipe": ("/dev/stdin", None, None),
                "missing": ("/nothing", None, None),
            }
            for case, (input_name, backing, link) in inputs.items():
                outputs = {"new": "/new.gif", "existing on the overlay": "/old.gif",
                           "existing on the volume": "/vol/old.gif",
                           "existing on /dev/shm": other,
                           "standard output": "/dev/stdout",
                           "in a missing directory": "/nodir/x"}
                if backing is not None:
                    outputs["the input's own file, through the other name"] = backing
                    outputs["a hard link to it outside the overlay"] = link
                # Each standard output: what opens it first, its redirection, and the name that
                # shows what was written to it.
                logs = {"a pipe": ("", "", None), "a log on the overlay": ("", "> /log", "/log"),
                        "a log on the volume": ("", "> /vol/log", "/vol/log"),
                        "a log removed after it was opened": ("exec 5> /gone; rm /gone; ", ">&5",
                                                              "/proc/self/fd/5")}
                if backing is not None:
                    logs[">> the input's own file"] = ("", f">> {backing}", None)
                    logs["1<> the input's own file"] = ("", f"1<> {backing}", None)
                for what, output in outputs.items():
                    for log, (opening, redirection, log_name) in logs.items():
                        with self.subTest(naming=naming, input=case, output=what,
                                          standard_output=log):
                            self.check_row(process, place, volume, shm, other, input_name,
                                           backing is not None, output, opening + redirection,
                                           log_name)

    def check_row(self, process, place, volume, shm, other, input_name, is_file, output,
                  redirection, log_name):
        """One row: the files given back their bytes, the program run inside, and its message,
        status and every file's bytes compared with what the row should give."""
        for path in [place / "lower/in.bin", place / "upper/up.bin", place / "upper/cp.bin"]:
            path.write_bytes(DATA)
        for path in [volume / "old.gif", shm / "old.gif"]:
            path.write_bytes(OLD)
        feed = "cat /in.bin | " if input_name == "/dev/stdin" else ""
        shown = f"; s=$?; cat {log_name}; exit $s" if log_name else ""
        opening, _, redirection = redirection.rpartition("; ")
        script = (f"rm -f /new.gif /log /vol/log; printf '{OLD.decode()}' > /old.gif; "
                  f"{opening + '; ' if opening else ''}"
                  f"{{ {feed}K {input_name} {output}; }} {redirection}{shown}")
        stdout, stderr, status = self.inside(process, script)
        # What the row should give: a missing input is told; a pipe is no file, so every output is
        # written; a file's own storage, under any name, is refused.
        # The message goes to standard output, unless that is the input's own file: then to
        # standard error, here a pipe.
        on_the_input = redirection.startswith((">>", "1<>"))
        if input_name == "/nothing":
            expected, written = message("Unable to open /nothing"), False
        elif output == "/nodir/x":
            expected, written = message("Unable to create /nodir/x"), False
        elif not is_file or output in ["/new.gif", "/old.gif", "/vol/old.gif", other]:
            expected, written = b"", True
        elif output == "/dev/stdout" and not on_the_input:
            expected, written = b"", True
        else:
            expected, written = message(f"Unable to create {output}: it is the input file"), False
        image = EXTRACTED if written and output == "/dev/stdout" else b""
        self.assertEqual((stdout, stderr, status),
                         (image + (b"" if on_the_input else expected),
                          expected if on_the_input else b"", 0 if written else 1))
        for path in [place / "lower/in.bin", place / "upper/up.bin"]:
            self.assertTrue(path.read_bytes() == DATA, f"{path.name} changed")
        if written and output != "/dev/stdout":
            shown_output = self.inside(process, f"cat {output}")[0]
            self.assertTrue(shown_output == EXTRACTED, "the output is not the image")

    def test_not_told_a_copied_up_file_through_its_upper_file_is_written(self):
        # The overlay reports the lower origin's inode number for a file copied up, and no
        # interface names its upper file: reached through the host's root, that file is written
        # over, and the container's file with it, whichever way the layers are named.
        for naming in ["absolute", "relative"]:
            with self.subTest(naming=naming):
                process, place, _ = self.container(naming)
                upper = place / "upper/cp.bin"
                self.assertEqual(self.inside(process, f"K /cp.bin /host{upper}"), (b"", b"", 0))
                self.assertTrue(upper.read_bytes() == EXTRACTED, "the upper file is not the image")

    def test_a_chroot_inside_an_overlay(self):
        place = self.dir / "build"
        self.layers(place, {"sub/in.bin": DATA, "sub/old.gif": OLD})
        root = place / "lower/sub"
        system_directories(root)
        for name in ["dev", "proc", "tmp", "layer"]:
            (root / name).mkdir()
        shutil.copy(PROGRAM, root / "KADLOWEN")
        process = self.start(CHROOT, place)
        table = self.inside(process, "cat /proc/self/mountinfo", "/KADLOWEN")[0]
        self.assertNotIn(b" overlay ", table, "the chroot's table has the overlay's line")
        # Each row: the input, the output, the message and whether the output is written.
        rows = [("/in.bin", "/new.gif", b"", True),
                ("/in.bin", "/old.gif", b"", True),
                ("/in.bin", "/layer/in.bin", message("Unable to create /layer/in.bin: it is the "
                                                     "input file"), False),
                ("/nothing", "/old.gif", message("Unable to open /nothing"), False)]
        for input_name, output, expected, written in rows:
            for log in ["", "> /log"]:
                with self.subTest(input=input_name, output=output, standard_output=log):
                    (place / "lower/sub/in.bin").write_bytes(DATA)
                    shown = "; s=$?; cat /log; exit $s" if log else ""
                    result = self.inside(process, f"rm -f /new.gif /log; printf '{OLD.decode()}' "
                                                  f"> /old.gif; K {input_name} {output} {log}"
                                                  f"{shown}", "/KADLOWEN")
                    self.assertEqual(result, (expected, b"", 0 if written else 1))
                    self.assertTrue((place / "lower/sub/in.bin").read_bytes() == DATA,
                                    "the input changed")
                    if written:
                        self.assertTrue(self.inside(process, f"cat {output}", "/KADLOWEN")[0] ==
                                        EXTRACTED,
                                        "the output is not the image")

    def test_layers_whose_names_lead_elsewhere(self):
        # The names that the mount gives open, but to directories mounted over the layers: the
        # file of the input's name there is not its file, and the lower file, bound elsewhere,
        # is refused as the input by the number that the overlay reports.
        place = self.dir / "covered"
        self.layers(place, {"in.bin": DATA})
        (place / "bound").mkdir()
        process = self.start(COVERED, place)
        program = str(self.program / "KADLOWEN")
        output = f"{place}/bound/in.bin"
        self.assertEqual(self.inside(process, f"K {place}/merged/in.bin {output}", program),
                         (message(f"Unable to create {output}: it is the input file"), b"", 1))
        self.assertTrue((place / "lower/in.bin").read_bytes() == DATA, "the input changed")

    def test_a_chroot_inside_a_fuse_overlayfs_overlay(self):
        # The chroot's table has no line for the mount, which may be fuse-overlayfs: the lower
        # file, bound into the chroot, is refused by the inode number that the overlay reports.
        if shutil.which("fuse-overlayfs") is None:
            self.skipTest("fuse-overlayfs is not installed")
        self.assertNotEqual(FUSE_CHROOT, CHROOT)
        place = self.dir / "fuse-build"
        self.layers(place, {"sub/in.bin": DATA})
        root = place / "lower/sub"
        system_directories(root)
        for name in ["dev", "proc", "tmp", "layer"]:
            (root / name).mkdir()
        shutil.copy(PROGRAM, root / "KADLOWEN")
        process = self.start(FUSE_CHROOT, place)
        self.assertEqual(self.inside(process, "K /in.bin /layer/in.bin", "/KADLOWEN"),
                         (message("Unable to create /layer/in.bin: it is the input file"), b"", 1))
        self.assertTrue((place / "lower/sub/in.bin").read_bytes() == DATA, "the input changed")
