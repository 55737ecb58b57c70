# SPDX-License-Identifier: MIT
"""End-to-end tests of the check that the output is not the input under another name the system
reveals: a file seen through an overlay and the file in its layer, a loop device or a partition
on it and the file behind it, a partition and its disk; and of the stretches of one file or one
disk that are separate, which are written."""

import ctypes
import os
import pathlib
import resource
import shutil
import subprocess
import tempfile

from harness import (BLOCK, IMAGE, SIGNATURE, THREE_BLOCKS_WITHOUT_G, CommandTest, message,
                     needs_proc, needs_sys, partitioned_image, posix_only, reachable)


def data_for(name):
    """Contents with the signature after three blocks, so that cutting the output first would
    lose what the scan had not read yet, and with the file's own name after it."""
    return THREE_BLOCKS_WITHOUT_G + SIGNATURE + name.encode() + IMAGE


def extracted(data):
    return data[data.index(SIGNATURE):]


REFUSED, WRITTEN = "refused", "written"

# The mount calls that take an overlay's lower layers one at a time, each an option of its own;
# their numbers are the same on every architecture.
FSOPEN, FSCONFIG, FSMOUNT, MOVE_MOUNT = 430, 431, 432, 429
FSCONFIG_SET_STRING, FSCONFIG_CMD_CREATE, MOVE_MOUNT_F_EMPTY_PATH = 1, 6, 4
AT_FDCWD = -100


def mount_overlay_layer_by_layer(lowers, upper, work, target):
    """Mounts an overlay at `target` with each of `lowers` given as an option "lowerdir+=" of
    its own; None, or why the system refused."""
    libc = ctypes.CDLL(None, use_errno=True)

    def call(number, *args):
        result = libc.syscall(ctypes.c_long(number), *args)
        if result < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return result

    try:
        fs = call(FSOPEN, ctypes.c_char_p(b"overlay"), ctypes.c_uint(0))
    except OSError as error:
        return f"fsopen: {error}"
    try:
        options = [("lowerdir+", lower) for lower in lowers] + [("upperdir", upper),
                                                                 ("workdir", work)]
        for key, value in options:
            try:
                call(FSCONFIG, ctypes.c_int(fs), ctypes.c_uint(FSCONFIG_SET_STRING),
                     ctypes.c_char_p(key.encode()), ctypes.c_char_p(os.fsencode(value)),
                     ctypes.c_int(0))
            except OSError as error:
                return f"{key}: {error}"
        try:
            call(FSCONFIG, ctypes.c_int(fs), ctypes.c_uint(FSCONFIG_CMD_CREATE), None, None,
                 ctypes.c_int(0))
            mount = call(FSMOUNT, ctypes.c_int(fs), ctypes.c_uint(0), ctypes.c_uint(0))
        except OSError as error:
            return f"creating the overlay: {error}"
        try:
            call(MOVE_MOUNT, ctypes.c_int(mount), ctypes.c_char_p(b""), ctypes.c_int(AT_FDCWD),
                 ctypes.c_char_p(os.fsencode(target)), ctypes.c_uint(MOVE_MOUNT_F_EMPTY_PATH))
        except OSError as error:
            return f"move_mount: {error}"
        finally:
            os.close(mount)
    finally:
        os.close(fs)
    return None


def mount_in_one_call(source, target, file_system, options):
    """Mounts `source` at `target` with mount(2), its options one string of up to a page; None,
    or why the system refused."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(os.fsencode(source), os.fsencode(target), file_system.encode(),
                  ctypes.c_ulong(0), os.fsencode(options)) != 0:
        return os.strerror(ctypes.get_errno())
    return None


# The program finds an overlay's layers through /proc.
@posix_only
@needs_proc
class Overlay(CommandTest):
    # Names within one freshly mounted overlay: upper.bin and sub/deep.bin live in the upper
    # layer, lower.bin in the lower one, and copied.bin was copied up from the lower layer to the
    # upper one before the run (the overlay then reports the lower file's inode for it). bound/
    # is merged/sub mounted again elsewhere.
    ROWS = [
        ("an upper file through the overlay, into the upper layer", "merged/upper.bin",
         "upper/upper.bin", REFUSED),
        ("an upper file, into the overlay", "upper/upper.bin", "merged/upper.bin", REFUSED),
        ("a lower file through the overlay, into the lower layer", "merged/lower.bin",
         "lower/lower.bin", REFUSED),
        ("a copied-up file through the overlay, into its upper copy", "merged/copied.bin",
         "upper/copied.bin", REFUSED),
        ("a file through a second mount of an overlay directory, into the upper layer",
         "bound/deep.bin", "upper/sub/deep.bin", REFUSED),
        # A file of the same name in a layer may be the one that holds the bytes: which one does,
        # a writer can change between two looks, so each is refused.
        ("a copied-up file, into the lower original that no longer holds it",
         "merged/copied.bin", "lower/copied.bin", REFUSED),
        ("a lower file, into the overlay, which would copy it up before the write",
         "lower/lower.bin", "merged/lower.bin", REFUSED),
        # Separate storage, written.
        ("an overlay file, into a new file of the overlay", "merged/upper.bin", "merged/new.gif",
         WRITTEN),
    ]

    def test_a_file_and_its_layer_are_one_file(self):
        for index, (case, input_name, output_name, outcome) in enumerate(self.ROWS):
            with self.subTest(case):
                files = {name: data_for(name) for name in ["upper.bin", "sub/deep.bin",
                                                           "lower.bin", "copied.bin"]}
                place = self.mount_overlay(
                    f"row{index}", {n: files[n] for n in ["lower.bin", "copied.bin"]},
                    {n: files[n] for n in ["upper.bin", "sub/deep.bin"]})
                # Opening for writing copies the file up, without changing it.
                os.close(os.open(place / "merged/copied.bin", os.O_WRONLY | os.O_APPEND))
                self.assertTrue((place / "upper/copied.bin").exists())
                (place / "bound").mkdir()
                self.mount("--bind", place / "merged/sub", place / "bound")
                self.check_row(place, input_name, output_name, outcome,
                               (f"{place.name}/{input_name}", f"{place.name}/{output_name}"))

    def check_row(self, place, input_name, output_name, outcome, args, **options):
        """Runs the program on `args`, the names below `place` of the input and the output, and
        checks that the output was refused and left as it was, or written; and that the input
        did not change. `options` go to assert_run."""
        original = (place / input_name).read_bytes()
        before = (place / output_name).read_bytes() if (place / output_name).exists() else None
        if outcome == REFUSED:
            self.assert_run(args, message(f"Unable to create {args[1]}: it is the input file"), 1,
                            **options)
            self.assertEqual((place / output_name).read_bytes(), before)
        else:
            self.assert_run(args, b"", 0, **options)
            self.assertEqual((place / output_name).read_bytes(), extracted(original))
        self.assertEqual((place / input_name).read_bytes(), original, "the input changed")

    def test_lower_layers_in_order_with_names_that_need_escapes(self):
        # Two lower layers, one with a blank in its name (which the mount table escapes), one
        # with a colon (which the layer list escapes); each holds a file the other has not, and
        # both hold shadowed.bin, which the overlay takes from the first; the second's, a file of
        # the same name in a layer, is refused too.
        place = self.dir / "escapes"
        first, second = place / "lower one", place / "lower:two"
        for layer, names in [(first, ["first.bin", "shadowed.bin"]),
                             (second, ["second.bin", "shadowed.bin"])]:
            for name in names:
                (layer / name).parent.mkdir(parents=True, exist_ok=True)
                (layer / name).write_bytes(data_for(f"{layer.name}/{name}"))
        for directory in ["upper", "work", "merged"]:
            (place / directory).mkdir()
        escaped = str(second).replace(":", "\\:")
        self.mount("-t", "overlay", "overlay", "-o",
                   f"lowerdir={first}:{escaped},upperdir={place / 'upper'},"
                   f"workdir={place / 'work'}", place / "merged")
        rows = [("first.bin", first, REFUSED), ("second.bin", second, REFUSED),
                ("shadowed.bin", first, REFUSED), ("shadowed.bin", second, REFUSED)]
        for name, layer, outcome in rows:
            with self.subTest(name=name, layer=layer.name):
                input_path, output_path = place / "merged" / name, layer / name
                original = input_path.read_bytes()
                before = output_path.read_bytes()
                args = (str(input_path), str(output_path))
                if outcome == REFUSED:
                    self.assert_run(args, message(f"Unable to create {output_path}: it is the "
                                                  "input file"), 1)
                    self.assertEqual(output_path.read_bytes(), before)
                else:
                    self.assert_run(args, b"", 0)
                    self.assertEqual(output_path.read_bytes(), extracted(original))
                self.assertEqual(input_path.read_bytes(), original, "the input changed")

    # Names within an overlay ("top") whose lower layer is another overlay ("base"): upper.bin
    # lives in base's upper layer, lower.bin in its lower one.
    STACKED_ROWS = [
        ("a file of the lower overlay's upper layer, into that layer", "top/merged/upper.bin",
         "base/upper/upper.bin", REFUSED),
        ("a file of the lower overlay's lower layer, into that layer", "top/merged/lower.bin",
         "base/lower/lower.bin", REFUSED),
        ("a file through both overlays, into the lower overlay", "top/merged/upper.bin",
         "base/merged/upper.bin", REFUSED),
        # Separate storage, written.
        ("a file through both overlays, into a new file in the lower overlay's upper layer",
         "top/merged/upper.bin", "base/upper/new.gif", WRITTEN),
        ("a lower overlay's file, into the upper overlay, which would copy it up first",
         "base/upper/upper.bin", "top/merged/upper.bin", REFUSED),
    ]

    def check_stacked_rows(self, **options):
        for index, (case, input_name, output_name, outcome) in enumerate(self.STACKED_ROWS):
            with self.subTest(case):
                base = self.mount_overlay(f"row{index}/base", {"lower.bin": data_for("lower.bin")},
                                          {"upper.bin": data_for("upper.bin")})
                self.mount_overlay(f"row{index}/top", {}, {}, base / "merged")
                place = base.parent
                self.check_row(place, input_name, output_name, outcome,
                               (f"{place}/{input_name}", f"{place}/{output_name}"), **options)

    def test_an_overlay_over_another_overlay(self):
        self.check_stacked_rows()

    def test_an_overlay_over_another_overlay_within_a_small_stack(self):
        # The look through each overlay takes room on the stack, beside the block that the scan
        # reads into: a tight stack limit, the block and 192 KiB more, holds the look through
        # both overlays, which it does not where each overlay keeps a mount table line of its
        # own (64 KiB) on the stack. A crash there would end the run without a word.
        limit = BLOCK + (192 << 10)

        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))

        self.check_stacked_rows(preexec_fn=small_stack)

    def test_many_lower_layers_each_an_option_of_its_own(self):
        # The mount table lists each such layer as an option before the upper layer's. Rows: the
        # number of lower layers, the length of their names, and the message (the output's
        # name for OUTPUT): eighty short names, where the upper layer is the 83rd option, and
        # 300 long ones, a mount table line longer than the program reads.
        rows = [(80, 20, "Unable to create OUTPUT: it is the input file"),
                (300, 200, "Unable to create OUTPUT")]
        for count, length, text in rows:
            with self.subTest(layers=count, length=length):
                place = self.dir / f"layers-{count}"
                lowers = [place / f"{index:03}".rjust(length, "l") for index in range(count)]
                for directory in [*lowers, place / "upper", place / "work", place / "merged"]:
                    directory.mkdir(parents=True)
                input_path = place / "merged/upper.bin"
                output_path = place / "upper/upper.bin"
                data = data_for("upper.bin")
                output_path.write_bytes(data)
                refused = mount_overlay_layer_by_layer(lowers, place / "upper", place / "work",
                                                       place / "merged")
                if refused is not None:
                    self.skipTest(f"cannot mount an overlay layer by layer here: {refused}")
                self.addCleanup(subprocess.run, ["umount", str(place / "merged")], check=True)
                self.assert_run((str(input_path), str(output_path)),
                                message(text.replace("OUTPUT", str(output_path))), 1)
                self.assertEqual(input_path.read_bytes(), data, "the input changed")

    def test_a_name_too_long_to_join_to_its_layer(self):
        # The layer's name and the file's name within the overlay are each shorter than the
        # longest path, but not together.
        layers = self.dir.joinpath(*["l" * 200] * 5)
        for directory in ["lower", "upper", "work"]:
            (layers / directory).mkdir(parents=True)
        merged = self.dir / "merged"
        merged.mkdir()
        # By mount(2) itself: mount(8) of util-linux 2.41 hands each option to fsconfig(2), which
        # takes no value of 256 bytes or more, and these names are longer.
        refused = mount_in_one_call("overlay", merged, "overlay",
                                    f"lowerdir={layers / 'lower'},upperdir={layers / 'upper'},"
                                    f"workdir={layers / 'work'}")
        if refused is not None:
            self.skipTest(f"cannot mount an overlay here: {refused}")
        self.addCleanup(subprocess.run, ["umount", str(merged)], check=True)
        parts = ["d" * 250] * 13
        merged.joinpath(*parts).mkdir(parents=True)
        input_path = merged.joinpath(*parts, "deep.bin")
        data = data_for("deep.bin")
        input_path.write_bytes(data)
        # The file in the upper layer, named below a descriptor of its directory, since its
        # whole name would be too long to give.
        directory = os.open(layers / "upper", os.O_RDONLY | os.O_DIRECTORY)
        for part in parts:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = inner
        self.addCleanup(os.close, directory)
        output_name = f"/dev/fd/{directory}/deep.bin"
        self.assert_run((str(input_path), output_name),
                        message(f"Unable to create {output_name}: it is the input file"), 1,
                        pass_fds=(directory,))
        self.assertEqual(input_path.read_bytes(), data, "the input changed")

    def test_an_upper_layer_named_with_escapes(self):
        # The mount options hold the upper layer's name as it was given, with the backslashes
        # that a comma (which would end the option) or a backslash itself needs in front.
        for index, layer in enumerate(["upper,one", "upper\\one", "upper:one"]):
            with self.subTest(layer=layer):
                place = self.dir / f"escaped-{index}"
                for directory in ["lower", layer, "work", "merged"]:
                    (place / directory).mkdir(parents=True)
                data = data_for("upper.bin")
                (place / layer / "upper.bin").write_bytes(data)
                escaped = str(place / layer).replace("\\", "\\\\").replace(",", "\\,")
                self.mount("-t", "overlay", "overlay", "-o",
                           f"lowerdir={place / 'lower'},upperdir={escaped},"
                           f"workdir={place / 'work'}", place / "merged")
                input_path, output_path = place / "merged/upper.bin", place / layer / "upper.bin"
                self.assert_run((str(input_path), str(output_path)),
                                message(f"Unable to create {output_path}: it is the input file"),
                                1)
                self.assertEqual(input_path.read_bytes(), data, "the input changed")

    def test_layers_on_two_file_systems(self):
        # The overlay then reports a device of its own for each layer's files, or, with xino,
        # its own device and inode numbers remapped into one range for all of them.
        if not reachable("/dev/shm") or os.stat("/dev/shm").st_dev == self.dir.stat().st_dev:
            self.skipTest("no /dev/shm here on another file system than the tests' directory")
        for xino in ["off", "on"]:
            lower = tempfile.mkdtemp(prefix="kadlowen-lower-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, lower, ignore_errors=True)
            place = self.mount_overlay(f"xino-{xino}", {"lower.bin": data_for("lower.bin")},
                                       {"upper.bin": data_for("upper.bin")}, lower,
                                       f",xino={xino}")
            rows = [(place / "merged/upper.bin", place / "upper/upper.bin"),
                    (place / "merged/lower.bin", pathlib.Path(lower) / "lower.bin")]
            for input_path, output_path in rows:
                with self.subTest(xino=xino, input=input_path.name):
                    original = input_path.read_bytes()
                    self.assert_run((str(input_path), str(output_path)),
                                    message(f"Unable to create {output_path}: it is the input "
                                            "file"), 1)
                    self.assertEqual(input_path.read_bytes(), original, "the input changed")


MIB = 1 << 20
SECTORS_PER_MIB = MIB // 512


@posix_only
@needs_sys
class LoopDevices(CommandTest):
    # An 8 MiB disk image with two partitions of 2 MiB, at 1 MiB and at 3 MiB, each holding an
    # image. LOOP is the whole disk, P1 and P2 its partitions, SAME a second loop device over the
    # whole image, LATE one that starts at 3 MiB, where P2 starts; STACKED a loop device over
    # LOOP, OVER_P2 one over P2.
    ROWS = [
        ("a disk image, into its loop device", "disk.img", "LOOP", REFUSED),
        ("a loop device, into its disk image", "LOOP", "disk.img", REFUSED),
        ("a partition of a loop device, into the disk image", "P1", "disk.img", REFUSED),
        ("a disk image, into a partition of its loop device", "disk.img", "P2", REFUSED),
        ("a loop device, into one of its partitions", "LOOP", "P1", REFUSED),
        ("a partition, into its whole disk", "P1", "LOOP", REFUSED),
        ("a loop device, into another loop device over the same file", "LOOP", "SAME", REFUSED),
        ("a loop device, into a loop device over the same file's later part", "LOOP", "LATE",
         REFUSED),
        # A loop device over a block device: the loop device itself, or one of its partitions.
        ("a disk image, into a loop device over its loop device", "disk.img", "STACKED",
         REFUSED),
        ("a loop device, into a loop device over it", "LOOP", "STACKED", REFUSED),
        ("a loop device over a loop device, into the disk image", "STACKED", "disk.img",
         REFUSED),
        ("a disk image, into a loop device over one of its partitions", "disk.img", "OVER_P2",
         REFUSED),
        # Separate stretches of one disk image, written.
        ("one partition, into the other", "P1", "P2", WRITTEN),
        ("a partition, into a loop device over the image's part after it", "P1", "LATE",
         WRITTEN),
        ("a loop device over one partition, into the other partition", "OVER_P2", "P1",
         WRITTEN),
    ]

    def test_a_loop_device_and_the_file_behind_it_are_one_storage(self):
        first, second = data_for("first partition"), data_for("second partition")
        image = partitioned_image([(SECTORS_PER_MIB, 2 * SECTORS_PER_MIB, first),
                                   (3 * SECTORS_PER_MIB, 2 * SECTORS_PER_MIB, second)], 8 * MIB)
        for index, (case, input_name, output_name, outcome) in enumerate(self.ROWS):
            with self.subTest(case):
                path = self.file(f"row{index}/disk.img", image)
                loop = self.attach_partitioned_loop(path)
                partitions = [self.partition_node(loop, number, path.parent) for number in (1, 2)]
                devices = {"disk.img": f"row{index}/disk.img", "LOOP": loop, "P1": partitions[0],
                           "P2": partitions[1]}
                # The further loop devices, attached for the rows that name them.
                attach = {"SAME": lambda: self.attach_loop(path),
                          "LATE": lambda: self.attach_loop(path, offset=3 * MIB),
                          "STACKED": lambda: self.attach_loop(loop),
                          "OVER_P2": lambda: self.attach_loop(partitions[1])}
                for name in (input_name, output_name):
                    if name in attach:
                        devices[name] = attach[name]()
                # Where each name's bytes lie in the image.
                places = {"disk.img": 0, "LOOP": 0, "P1": MIB, "P2": 3 * MIB, "SAME": 0,
                          "LATE": 3 * MIB, "STACKED": 0, "OVER_P2": 3 * MIB}
                args = (devices[input_name], devices[output_name])
                source = image[places[input_name]:]
                if input_name in ("P1", "OVER_P2"):
                    source = source[:2 * MIB]
                if outcome == REFUSED:
                    self.assert_run(args, message(f"Unable to create {args[1]}: it is the input "
                                                  "file"), 1)
                    self.assertEqual(path.read_bytes(), image, "the image changed")
                else:
                    self.assert_run(args, b"", 0)
                    # The row holds its devices open (as udev or another run's losetup may), so
                    # the program's close is not the last: flush the written blocks to the image.
                    device = os.open(args[1], os.O_RDONLY)
                    os.fsync(device)
                    os.close(device)
                    written = extracted(source)
                    after = path.read_bytes()
                    at = places[output_name]
                    self.assertEqual(after[at:at + len(written)], written)
                    start = places[input_name]
                    self.assertEqual(after[start:start + len(source)],
                                     image[start:start + len(source)], "the input changed")
