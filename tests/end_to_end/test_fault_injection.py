# SPDX-License-Identifier: MIT
"""End-to-end tests of every failure path, each made to happen by the fault injection library
(tests/tools/fault_injection.cpp) loaded into the program, with a check that the fault was
reached."""

import os
import random
import unittest
from typing import NamedTuple

from harness import (BLOCK, FAULT_INJECTION, PORTABLE_IO, SIGNATURE, THREE_BLOCKS_WITHOUT_G,
                     CommandTest, message, needs_proc, partitioned_image, sparse_contents,
                     sparse_file, why_no_holes)


# Inputs for the fault injection table, each a few blocks long so that the scan and the copy both
# take several reads. "early": the signature in the first block; "late": in the third block;
# "split": cut by the first block boundary after three of its bytes; "none": no signature.
def _fault_inputs():
    rng = random.Random(7)
    body = rng.randbytes(BLOCK * 2 + 12345).replace(b"GIF87a", b"GIF87b")
    lead = THREE_BLOCKS_WITHOUT_G
    return {
        "early": lead[:1000] + SIGNATURE + body,
        "late": lead[:2 * BLOCK + 500] + SIGNATURE + body[:BLOCK],
        "split": lead[:BLOCK - 3] + SIGNATURE + body,
        "none": lead + body,
    }


FAULT_INPUTS = _fault_inputs()


class Outcome(NamedTuple):
    message: str | None  # the one line on standard output, or None for a silent run
    status: int


READ_FAILS = Outcome("Unable to read in.bin", 1)
WRITE_FAILS = Outcome("Unable to write out.gif", 1)
CREATE_FAILS = Outcome("Unable to create out.gif", 1)
NO_SIGNATURE = Outcome("No valid GIF file found!", 1)
SUCCEEDS = Outcome(None, 0)

# What a row may need that the stream build lacks; the stream build skips those rows.
KERNEL_COPY = "copy_file_range, which the stream build does not use"
DESCRIPTORS = "a descriptor to wait on, which the stream build does not have"

# Where copy_file_range runs, the faults of a row in the plain copy need it to refuse first.
FORCE_PLAIN = "copy_file_range:input:1=EXDEV"


class Prefix(NamedTuple):
    """An output cut short by a failure in the copy: the first `length` bytes of the image, every
    byte that the program had written before the fault and no more."""
    length: int | str  # a count, or (in the sparse table) the name of a place in the input


# What the program has written of the early input's image at each point of the copy. Its reads
# are blocks; the first, in the scan, holds the signature 1000 bytes in, and the rest of that
# block goes out in the first write. Every later read and write is a block.
FIRST_WRITE = BLOCK - 1000
TWO_BLOCKS = FIRST_WRITE + BLOCK
WHOLE_IMAGE = len(FAULT_INPUTS["early"]) - 1000


class FaultRow(NamedTuple):
    name: str
    input: str  # a key of _fault_inputs()
    faults: str  # FAULTS for the library, see tests/tools/fault_injection.cpp
    outcome: Outcome
    # What becomes of the output: "exact" (the whole image), a Prefix (after a failure in the
    # copy), "absent" (never created) or "untouched" (an existing output keeps its contents).
    output: str | Prefix
    in_plain_copy: bool = False  # the faults are met in the plain copy: FORCE_PLAIN goes first
    needs: str | None = None  # KERNEL_COPY or DESCRIPTORS


FAULT_ROWS = [
    # Read errors, wherever they happen.
    FaultRow("read EIO at the first read", "early", "read:input:1=EIO", READ_FAILS, "absent"),
    FaultRow("read EIO during the scan", "late", "read:input:2=EIO", READ_FAILS, "absent"),
    FaultRow("read EIO at the read that completes a split signature", "split", "read:input:2=EIO",
             READ_FAILS, "absent"),
    FaultRow("read EIO during the plain copy", "early", "read:input:3=EIO", READ_FAILS,
             Prefix(TWO_BLOCKS), in_plain_copy=True),
    FaultRow("read EIO inside copy_file_range, and after it", "early",
             "copy_file_range:input:1=EIO; read:input:2-=EIO", READ_FAILS,
             Prefix(FIRST_WRITE), needs=KERNEL_COPY),
    FaultRow("read EIO at the final end-of-input read", "early", "read:input:end=EIO", READ_FAILS,
             Prefix(WHOLE_IMAGE)),
    FaultRow("read EIO at the end of a scan that finds nothing", "none", "read:input:end=EIO",
             READ_FAILS, "absent"),
    FaultRow("read EINTR at the final end-of-input read", "early", "read:input:end=EINTR",
             SUCCEEDS, "exact"),
    FaultRow("read EINTR at the end of a scan that finds nothing", "none",
             "read:input:end=EINTR", NO_SIGNATURE, "absent"),
    # Interrupted and would-block calls are tried again.
    FaultRow("read EINTR once", "early", "read:input:1=EINTR", SUCCEEDS, "exact"),
    FaultRow("read EINTR five times in a row", "late", "read:input:2-6=EINTR", SUCCEEDS, "exact"),
    FaultRow("read EINTR in the plain copy", "early", "read:input:2-4=EINTR", SUCCEEDS, "exact",
             in_plain_copy=True),
    FaultRow("write EINTR once", "early", "write:output:1=EINTR", SUCCEEDS, "exact"),
    FaultRow("write EINTR five times in a row", "early", "write:output:2-6=EINTR", SUCCEEDS,
             "exact", in_plain_copy=True),
    FaultRow("copy_file_range EINTR once", "early", "copy_file_range:input:1=EINTR", SUCCEEDS,
             "exact", needs=KERNEL_COPY),
    FaultRow("copy_file_range EINTR five times in a row", "early",
             "copy_file_range:input:1-5=EINTR", SUCCEEDS, "exact", needs=KERNEL_COPY),
    FaultRow("read EAGAIN", "late", "read:input:1-2=EAGAIN", SUCCEEDS, "exact", needs=DESCRIPTORS),
    FaultRow("write EAGAIN", "early", "write:output:1=EAGAIN", SUCCEEDS, "exact",
             needs=DESCRIPTORS),
    FaultRow("read EAGAIN at the end", "early", "read:input:end=EAGAIN", SUCCEEDS, "exact",
             needs=DESCRIPTORS),
    FaultRow("copy_file_range EAGAIN", "early", "copy_file_range:input:1=EAGAIN", SUCCEEDS, "exact",
             needs=KERNEL_COPY),
    # Short reads and writes, everywhere, still give the exact image.
    FaultRow("reads of 1 byte", "split", "read:input:*=short:1", SUCCEEDS, "exact"),
    FaultRow("reads of half the request", "late", "read:input:*=short:half", SUCCEEDS, "exact"),
    FaultRow("reads of an odd size", "split", "read:input:*=short:4093", SUCCEEDS, "exact",
             in_plain_copy=True),
    FaultRow("writes of 1 byte", "early", "write:output:*=short:1", SUCCEEDS, "exact"),
    FaultRow("writes of half the request", "early", "write:output:*=short:half", SUCCEEDS, "exact",
             in_plain_copy=True),
    FaultRow("writes of an odd size", "split", "write:output:*=short:4093", SUCCEEDS, "exact",
             in_plain_copy=True),
    FaultRow("copy_file_range of an odd size", "early", "copy_file_range:input:*=short:40093",
             SUCCEEDS, "exact", needs=KERNEL_COPY),
    FaultRow("copy_file_range of half the request", "early", "copy_file_range:input:*=short:half",
             SUCCEEDS, "exact", needs=KERNEL_COPY),
    FaultRow("a write that writes nothing", "early", "write:output:1=zero", WRITE_FAILS,
             Prefix(0)),
]
for error in ["ENOSPC", "EDQUOT", "EFBIG", "EIO"]:
    FAULT_ROWS += [
        FaultRow(f"write {error} at the first write", "early", f"write:output:1={error}",
                 WRITE_FAILS, Prefix(0)),
        FaultRow(f"write {error} at a later write", "early", f"write:output:3={error}", WRITE_FAILS,
                 Prefix(TWO_BLOCKS), in_plain_copy=True),
        FaultRow(f"write {error} after half a write", "early",
                 f"write:output:1=short:half; write:output:2={error}", WRITE_FAILS,
                 Prefix(FIRST_WRITE // 2)),
    ]
FAULT_ROWS += [
    FaultRow(f"copy_file_range {error}", "early", f"copy_file_range:output:1={error}", WRITE_FAILS,
             Prefix(FIRST_WRITE), needs=KERNEL_COPY) for error in ["ENOSPC", "EDQUOT"]
]
# An error that may belong to either file leaves the plain copy to tell which; so does the file
# size limit, which the call reports at the limit even where no byte is left to move.
for error in ["EIO", "EFBIG"]:
    FAULT_ROWS += [
        FaultRow(f"copy_file_range {error}, then the output fails", "early",
                 f"copy_file_range:output:1={error}; write:output:2-={error}", WRITE_FAILS,
                 Prefix(FIRST_WRITE), needs=KERNEL_COPY),
        FaultRow(f"copy_file_range {error} that does not come back", "early",
                 f"copy_file_range:output:1={error}", SUCCEEDS, "exact", needs=KERNEL_COPY),
    ]
for error in ["EXDEV", "ENOSYS", "EOPNOTSUPP", "EINVAL", "EBADF"]:
    FAULT_ROWS += [
        FaultRow(f"copy_file_range {error} at once: the plain copy does it all", "early",
                 f"copy_file_range:input:1={error}", SUCCEEDS, "exact", needs=KERNEL_COPY),
        FaultRow(f"copy_file_range {error} after some bytes moved", "early",
                 f"copy_file_range:input:1=short:100003; copy_file_range:input:2={error}", SUCCEEDS,
                 "exact", needs=KERNEL_COPY),
    ]
FAULT_ROWS += [
    # Closing: a failed close of the output is a failed write; a failed close of the input
    # after a good run ends with 255 and no message, and after any failure changes nothing.
    FaultRow("fclose of the output fails", "early", "fclose:output:1=EIO", WRITE_FAILS,
             Prefix(WHOLE_IMAGE)),
    FaultRow("fclose of the input fails after a good run", "early", "fclose:input:1=EIO",
             Outcome(None, 255), "exact"),
    FaultRow("fclose of the input fails after a read error in the scan", "late",
             "read:input:2=EIO; fclose:input:1=EIO", READ_FAILS, "absent"),
    FaultRow("fclose of the input fails after no signature", "none", "fclose:input:1=EIO",
             NO_SIGNATURE, "absent"),
    FaultRow("fclose of the input fails after the output could not be opened", "early",
             "open:output:1=EACCES; fclose:input:1=EIO", CREATE_FAILS, "absent"),
    FaultRow("fclose of the input fails after a failed write", "early",
             "write:output:1=ENOSPC; fclose:input:1=EIO", WRITE_FAILS, Prefix(0)),
    FaultRow("fclose of the input fails after a read error in the copy", "early",
             "read:input:3=EIO; fclose:input:1=EIO", READ_FAILS, Prefix(TWO_BLOCKS),
             in_plain_copy=True),
    # Opening and cutting the output.
    FaultRow("open of the output fails", "early", "open:output:1=ENOSPC", CREATE_FAILS, "absent"),
    FaultRow("ftruncate of an existing output fails", "early", "ftruncate:output:1=EIO",
             CREATE_FAILS, "untouched"),
    # The first failure wins: one message, even when a second failure follows.
    FaultRow("a read error in the copy, then the output's close fails", "early",
             "read:input:3=EIO; fclose:output:1=EIO", READ_FAILS, Prefix(TWO_BLOCKS),
             in_plain_copy=True),
    FaultRow("a failed write, then the output's close fails", "early",
             "write:output:1=ENOSPC; fclose:output:1=EIO", WRITE_FAILS, Prefix(0)),
]

# Telling where the input and the output keep their bytes: each look-up that fails refuses the
# output and cuts nothing; one that finds the system silent (no /proc, no /sys) lets the run go
# on. Each row: a name, where the input comes from, the faults, the message and status (OUTPUT
# in the message stands for the output's name) and "untouched" (the existing output keeps its
# contents) or "exact" (it holds the image). "file": in.bin; "overlay": a file in the upper
# layer, read through the overlay; "loop": a loop device over a disk image; "partition": the
# first partition of it, whose directory in /sys (PARTITION) holds the files that tell where it
# lies; "stacked": a loop device over that loop device, which the program opens by the kernel's
# name for it (UEVENT, the file in /sys that gives that name) as its node (LOWER); "stdin": in.bin
# as standard input, named /dev/stdin; "descriptor": the output, named /dev/fd/N, a descriptor
# inherited open on it.
UNTELLABLE = Outcome("Unable to create OUTPUT", 1)


class StorageRow(NamedTuple):
    name: str
    source: str  # where the input comes from: "file", "overlay", "loop", ... (above)
    faults: str
    outcome: Outcome
    output: str  # "untouched" or "exact"


STORAGE_ROWS = [
    ("fstatfs of the input fails", "file", "fstatfs:input:1=EIO", UNTELLABLE, "untouched"),
    ("fstatfs of the output fails", "file", "fstatfs:output:1=EIO", UNTELLABLE, "untouched"),
    ("the mount of a file in an overlay cannot be told", "overlay",
     "open:/proc/self/fdinfo/*:1=EACCES", UNTELLABLE, "untouched"),
    ("the mount of a file in an overlay cannot be read", "overlay",
     "read:/proc/self/fdinfo/*:1=EIO", UNTELLABLE, "untouched"),
    # An overlay's file whose layers cannot be found may be any of them: refused.
    ("no /proc to tell the mount of a file in an overlay", "overlay",
     "open:/proc/self/fdinfo/*:1=ENOENT", UNTELLABLE, "untouched"),
    ("the name of a file in an overlay cannot be read", "overlay",
     "readlink:/proc/self/fd/*:1=EIO", UNTELLABLE, "untouched"),
    ("no /proc to name a file in an overlay", "overlay", "readlink:/proc/self/fd/*:1=ENOENT",
     UNTELLABLE, "untouched"),
    ("the mount table cannot be opened", "overlay", "open:/proc/self/mountinfo:1=EACCES",
     UNTELLABLE, "untouched"),
    ("the mount table cannot be read", "overlay", "read:/proc/self/mountinfo:1=EIO", UNTELLABLE,
     "untouched"),
    ("the loop driver fails", "loop", "ioctl:input:1=EIO", UNTELLABLE, "untouched"),
    ("/sys fails for a block device", "loop", "open:/sys/dev/block/*:1=EIO", UNTELLABLE,
     "untouched"),
    ("no /sys for a block device", "loop", "open:/sys/dev/block/*:1=ENOENT", SUCCEEDS, "exact"),
    ("a partition's first sector cannot be read", "partition", "open:PARTITION/start:1=EIO",
     UNTELLABLE, "untouched"),
    ("a partition's disk cannot be read", "partition", "read:PARTITION/../dev:1=EIO",
     UNTELLABLE, "untouched"),
    ("the device behind a loop device cannot be named", "stacked", "open:UEVENT:1=EIO",
     UNTELLABLE, "untouched"),
    ("the device behind a loop device cannot be opened", "stacked", "open:LOWER:1=EACCES",
     UNTELLABLE, "untouched"),
    # A chain of loop devices that cannot be followed to its end is refused.
    ("the device behind a loop device has no node here", "stacked", "open:LOWER:1=ENOENT",
     UNTELLABLE, "untouched"),
    # Inherited descriptors.
    ("the inherited input's mode cannot be read", "stdin", "fcntl_getfl:input:1=EBADF",
     ("Unable to open /dev/stdin", 1), "untouched"),
    ("the inherited input cannot be duplicated", "stdin", "dup:input:1=EMFILE",
     ("Unable to open /dev/stdin", 1), "untouched"),
    ("the inherited output's mode cannot be read", "descriptor", "fcntl_getfl:output:1=EBADF",
     UNTELLABLE, "untouched"),
    ("the inherited output cannot be duplicated", "descriptor", "dup:output:1=EMFILE",
     UNTELLABLE, "untouched"),
    ("the inherited output's storage cannot be told", "descriptor", "fstatfs:output:1=EIO",
     UNTELLABLE, "untouched"),
]
STORAGE_ROWS = [StorageRow(name, source, faults, Outcome(*outcome), output)
                for name, source, faults, outcome, output in STORAGE_ROWS]

# The identity check, with the output a hard link to the input and with another, existing file:
# when the identity cannot be told, nothing is cut and the output is refused. Every fstat of the
# file fails, so that the row holds whichever of the program's calls the check is; the input's
# others, the check that it is no directory and the question whether it may have holes, take a
# failure for "no".
IDENTITY_ROWS = [
    ("fstat of the input fails", "fstat:input:*=EIO"),
    ("fstat of the output fails", "fstat:output:*=ESTALE"),
]

# A sparse input for the questions about holes: data, a hole, the signature in data that goes on
# for more than a block after it (so that the scan stops inside it), a hole, data, a hole to the
# end. The scan asks where the data and the holes are at the start and at the hole after the
# first data; the copy asks inside the signature's data, at the hole after it, and at the hole
# that ends the input, where no data follows. Each question starts from the input's position
# (seek_cur) and puts the input back where the data begins (seek_set), or finds its end
# (seek_end) where none follows. The output's position is asked whether it takes holes and at
# each hole (seek_cur); at each hole it is grown over the hole by ftruncate, the first of which
# asks whether its file system lets it grow at all, and moved to its new end (seek_set). Its first
# ftruncate cuts it. Each fault names the call it means by its
# kind and by the call that comes before it, never by how many other calls come first.
_BODY = random.Random(9).randbytes(700000).replace(b"GIF87a", b"GIF87b")
SPARSE_SIZE = 5 << 20
SPARSE_PIECES = {
    0: THREE_BLOCKS_WITHOUT_G[:3000],
    1 << 20: THREE_BLOCKS_WITHOUT_G[:100] + SIGNATURE + _BODY[:600000],
    3 << 20: _BODY[600000:],
}
SPARSE_IMAGE_AT = (1 << 20) + 100

# The moments of the run that the faults of the sparse table come after.
SCAN_AT_HOLE = "seek_data:input:1 in hole"  # the scan's question at the hole after the first data
COPY = "open:output:1"  # the copy, once the output is open
COPY_AT_HOLE = f"seek_data:input:1 in hole after {COPY}"  # at the hole after the signature
OUTPUT_GROWN = f"ftruncate:output:1 after {COPY_AT_HOLE}"  # the output grown over that hole
INPUT_DONE = "seek_data:input:1 past data"  # the question that finds no data from there on


def sparse_places(holes):
    """The places in the sparse input up to which an output cut short holds the image, for the
    holes that follow the signature's data and the last data, where the file system begins them
    (at a boundary of its own blocks): the end of the block in which the scan found the signature
    (the copy's first write), the hole after the signature's data, the last data (the output was
    grown over the hole before it), the last hole, and the end (the output grown over the last
    hole, which ends the input)."""
    return {
        "the scan's block": (1 << 20) + BLOCK,
        "the first hole": holes[0],
        "the last data": 3 << 20,
        "the last hole": holes[1],
        "the end": SPARSE_SIZE,
    }


# Each row: a name, the faults, the message and status, and what becomes of the output, as in
# FAULT_ROWS. EINVAL and EOPNOTSUPP are a file system that does not answer, and so is ENXIO where
# the position is in data: the program reads on as it does where holes are never told, and writes
# the zeros of the holes that follow. (At a hole, ENXIO from seek_data is the answer "no data from
# here on", which the rows of the end of the input meet for real.)
class SparseRow(NamedTuple):
    name: str
    faults: str
    outcome: Outcome
    output: str | Prefix  # as in FaultRow, a Prefix by the name of a place in sparse_places()


SPARSE_FAULT_ROWS = [
    ("seek_data EIO at the first question", "seek_data:input:1=EIO", READ_FAILS, "absent"),
    ("seek_hole EIO at the first question", "seek_hole:input:1=EIO", READ_FAILS, "absent"),
    ("seek_data EIO after a hole in the scan", f"{SCAN_AT_HOLE}=EIO", READ_FAILS, "absent"),
    ("seek_data EIO at the copy's first question", f"seek_data:input:1 after {COPY}=EIO",
     READ_FAILS, Prefix("the scan's block")),
    ("seek_hole EIO at the copy's first question", f"seek_hole:input:1 after {COPY}=EIO",
     READ_FAILS, Prefix("the scan's block")),
    ("seek_data EIO after a hole in the copy", f"{COPY_AT_HOLE}=EIO", READ_FAILS,
     Prefix("the first hole")),
    ("seek_data EIO where no data follows", f"{INPUT_DONE}=EIO", READ_FAILS,
     Prefix("the last hole")),
    ("seek_hole EIO in the hole that ends the input", "seek_hole:input:1 past data=EIO",
     READ_FAILS, Prefix("the last hole")),
    # A move of the input that fails would leave the reads at the wrong bytes.
    ("the input's position cannot be told", "seek_cur:input:1=EIO", READ_FAILS, "absent"),
    ("the input cannot be put back at its data after a hole",
     f"seek_set:input:1 after {SCAN_AT_HOLE}=EIO", READ_FAILS, "absent"),
    ("the input cannot be put back at its data in the copy", f"seek_set:input:1 after {COPY}=EIO",
     READ_FAILS, Prefix("the scan's block")),
    ("the input's end cannot be told in the hole that ends it", "seek_end:input:1=EIO",
     READ_FAILS, Prefix("the last hole")),
    ("the input's position EINVAL: the scan reads on", "seek_cur:input:1=EINVAL", SUCCEEDS,
     "exact"),
    ("read EIO at the end of the input, after its last hole", "read:input:end=EIO",
     READ_FAILS, Prefix("the end")),
    # The output's side: a hole that cannot be left, and a size that cannot be set.
    ("the output's position cannot be told: the holes are written as zeros",
     "seek_cur:output:1=EIO", SUCCEEDS, "exact"),
    ("the output's position at the first hole cannot be told",
     f"seek_cur:output:1 after {COPY_AT_HOLE}=EIO", WRITE_FAILS, Prefix("the first hole")),
    ("a hole that cannot be left in the output", f"seek_set:output:1 after {OUTPUT_GROWN}=EINVAL",
     WRITE_FAILS, Prefix("the last data")),
    ("ftruncate EIO at the output's size, after its last hole",
     f"ftruncate:output:1 after {INPUT_DONE}=EIO", WRITE_FAILS, Prefix("the last hole")),
    ("ftruncate EFBIG at the output's size, after its last hole",
     f"ftruncate:output:1 after {INPUT_DONE}=EFBIG", WRITE_FAILS, Prefix("the last hole")),
]
# Growing the output over its first hole: an error that the zeros would meet too is a failed
# write; a file system that refuses to grow a file past its bytes receives the zeros instead.
SPARSE_FAULT_ROWS += [
    (f"ftruncate {error} over the first hole", f"{OUTPUT_GROWN}={error}", WRITE_FAILS,
     Prefix("the first hole")) for error in ["EFBIG", "EIO"]
] + [
    (f"ftruncate {error} over the first hole: the zeros are written", f"{OUTPUT_GROWN}={error}",
     SUCCEEDS, "exact") for error in ["EPERM", "EOPNOTSUPP", "EINVAL"]
]
for error in ["EINVAL", "ENXIO", "EOPNOTSUPP"]:
    SPARSE_FAULT_ROWS += [
        (f"seek_data {error} at the first question: the reads do it all",
         f"seek_data:input:1={error}", SUCCEEDS, "exact"),
        (f"seek_hole {error} at the first question: the reads do it all",
         f"seek_hole:input:1={error}", SUCCEEDS, "exact"),
        (f"seek_data {error} at the copy's first question: the copy reads on",
         f"seek_data:input:1 after {COPY}={error}", SUCCEEDS, "exact"),
        (f"seek_hole {error} at the copy's first question: the copy reads on",
         f"seek_hole:input:1 after {COPY}={error}", SUCCEEDS, "exact"),
    ]
SPARSE_FAULT_ROWS = [SparseRow(*row) for row in SPARSE_FAULT_ROWS]


@needs_proc
@unittest.skipIf(FAULT_INJECTION is None, "this build has no fault injection library (LD_PRELOAD "
                 "reaches neither a Windows program under wine nor a statically linked one)")
class FaultInjection(CommandTest):
    inputs = FAULT_INPUTS

    def run_with_faults(self, args, faults, **options):
        log = self.dir / "faults.log"
        env = dict(os.environ, LD_PRELOAD=FAULT_INJECTION, FAULTS=faults, FAULT_LOG=str(log))
        stdout, stderr, status = self.run_program(*args, env=env, **options)
        # Every fault of the row must have been met, or the row tests nothing.
        met = {int(line.split()[0]) for line in log.read_text().splitlines()} if log.exists() \
            else set()
        wanted = [fault for fault in faults.split(";") if fault.strip()]
        missing = [fault.strip() for index, fault in enumerate(wanted) if index not in met]
        self.assertEqual(missing, [], "faults never reached")
        log.unlink(missing_ok=True)
        return stdout, stderr, status

    def test_the_library_knows_a_descriptor_name_however_spelt(self):
        # The library tells the program's files by the program's own rule: a fault on "the
        # output" reaches the descriptor that any spelling of standard output stands for. Were
        # the two to disagree, the fault would never be reached, or the message would differ.
        self.file("in.bin", self.inputs["early"])
        for name in ["/dev/stdout", "/dev//stdout", "/dev/fd/./1", "/proc/self/../self/fd/1",
                     "/proc/thread-self/fd/1"]:
            with self.subTest(name):
                self.assertEqual(self.run_with_faults(("in.bin", name), "write:output:1=ENOSPC"),
                                 (message(f"Unable to write {name}"), b"", 1))

    def test_each_fault_is_reported_and_harms_nothing(self):
        for row in FAULT_ROWS:
            with self.subTest(row.name):
                if PORTABLE_IO and row.needs:
                    self.skipTest(f"needs {row.needs}")
                faults = row.faults
                if row.in_plain_copy and not PORTABLE_IO:
                    faults = f"{FORCE_PLAIN}; {faults}"
                data = self.inputs[row.input]
                self.file("in.bin", data)
                out = self.dir / "out.gif"
                out.unlink(missing_ok=True)
                if row.output == "untouched":
                    self.file("out.gif", b"previous contents")
                result = self.run_with_faults(("in.bin", "out.gif"), faults)
                text, status = row.outcome
                self.assertEqual(result, (message(text) if text else b"", b"", status))
                self.assertEqual((self.dir / "in.bin").read_bytes(), data, "the input changed")
                expected = data[data.find(SIGNATURE):]
                if row.output == "exact":
                    self.assertEqual(out.read_bytes(), expected)
                elif isinstance(row.output, Prefix):
                    self.assert_prefix(out.read_bytes(), expected, row.output.length)
                elif row.output == "absent":
                    self.assertFalse(out.exists())
                else:
                    self.assertEqual(out.read_bytes(), b"previous contents")

    def assert_prefix(self, written, expected, length):
        self.assertEqual(len(written), length, "not the bytes written before the fault")
        self.assertTrue(written == expected[:length], "not the image's first bytes")

    def test_an_identity_that_cannot_be_told_cuts_nothing(self):
        data = self.inputs["early"]
        for name, faults in IDENTITY_ROWS:
            for output in ["hard link", "other file"]:
                with self.subTest(name, output=output):
                    self.file("in.bin", data)
                    (self.dir / "out.gif").unlink(missing_ok=True)
                    if output == "hard link":
                        os.link(self.dir / "in.bin", self.dir / "out.gif")
                    else:
                        self.file("out.gif", b"previous contents")
                    before = (self.dir / "out.gif").read_bytes()
                    # Standard output is a pipe, which no input's identity is needed to rule
                    # out: the message goes there.
                    self.assertEqual(self.run_with_faults(("in.bin", "out.gif"), faults),
                                     (message("Unable to create out.gif"), b"", 1))
                    self.assertEqual((self.dir / "in.bin").read_bytes(), data)
                    self.assertEqual((self.dir / "out.gif").read_bytes(), before)

    def test_standard_output_that_cannot_be_looked_at_gets_no_message(self):
        # Standard output appends to the input, and is the output too: its fstat fails, so it
        # may be any file, the input among them, and the message goes to standard error.
        data = self.inputs["early"]
        self.file("in.bin", data)
        appending = os.open(self.dir / "in.bin", os.O_WRONLY | os.O_APPEND)
        self.addCleanup(os.close, appending)
        result = self.run_with_faults(("in.bin", "/dev/stdout"), "fstat:output:*=EIO",
                                      preexec_fn=lambda: os.dup2(appending, 1))
        self.assertEqual(result, (b"", message("Unable to create /dev/stdout"), 1))
        self.assertEqual((self.dir / "in.bin").read_bytes(), data, "the input changed")

    def test_each_failure_to_tell_the_storage_cuts_nothing(self):
        data = self.inputs["early"]
        self.file("in.bin", data)
        sources = {}
        for row in STORAGE_ROWS:
            with self.subTest(row.name):
                if row.source not in sources:
                    sources[row.source] = self.storage_source(row.source, data)
                input_name, kept, contents, options = sources[row.source]
                faults = row.faults
                options = dict(options)
                for placeholder, value in options.pop("names", {}).items():
                    faults = faults.replace(placeholder, value)
                out = self.file("out.gif", b"previous contents")
                output_name = "out.gif"
                if row.source == "descriptor":
                    descriptor = os.open(out, os.O_WRONLY)
                    self.addCleanup(os.close, descriptor)
                    output_name = f"/dev/fd/{descriptor}"
                    options = {"pass_fds": (descriptor,)}
                stdin = options.pop("stdin", None)
                if stdin is not None:
                    options["stdin"] = open(stdin, "rb")
                    self.addCleanup(options["stdin"].close)
                result = self.run_with_faults((input_name, output_name), faults, **options)
                text = row.outcome.message
                expected = message(text.replace("OUTPUT", output_name)) if text else b""
                self.assertEqual(result, (expected, b"", row.outcome.status))
                self.assertEqual(self.read(kept, len(contents)), contents, "the input changed")
                if row.output == "exact":
                    self.assertEqual(out.read_bytes(), contents[contents.find(SIGNATURE):])
                else:
                    self.assertEqual(out.read_bytes(), b"previous contents")

    def storage_source(self, source, data):
        """For a kind of source: the input's name, the file that holds it, its contents, and how
        to run the program."""
        if source in ("file", "descriptor"):
            return "in.bin", "in.bin", data, {}
        if source == "stdin":
            return "/dev/stdin", "in.bin", data, {"stdin": self.dir / "in.bin"}
        if source == "overlay":
            place = self.mount_overlay("overlay", {}, {"in.bin": data})
            return str(place / "merged/in.bin"), "overlay/upper/in.bin", data, {}
        # A disk image of whole sectors, its first partition at 1 MiB holding the data too.
        mib = 1 << 20
        contents = data + bytes(-len(data) % 512)
        image = partitioned_image([(mib // 512, 2 * mib // 512, contents)], 4 * mib)
        loop = self.attach_partitioned_loop(self.file("disk.img", image))
        if source == "partition":
            number = os.stat(loop + "p1").st_rdev
            directory = f"/sys/dev/block/{os.major(number)}:{os.minor(number)}"
            return (loop + "p1", loop + "p1", contents + bytes(2 * mib - len(contents)),
                    {"names": {"PARTITION": directory}})
        if source == "stacked":
            stacked = self.attach_loop(loop)
            number = os.stat(loop).st_rdev
            uevent = f"/sys/dev/block/{os.major(number)}:{os.minor(number)}/uevent"
            return stacked, stacked, image, {"names": {"UEVENT": uevent, "LOWER": loop}}
        return loop, loop, image, {}

    def read(self, name, size):
        with open(self.dir / name, "rb") as file:
            return file.read(size)

    def test_the_library_refuses_a_fault_that_makes_no_sense(self):
        # A row with such a fault would pass without testing what it says. At the end of the
        # input there is nothing left to move, so a read there can only fail; only a question
        # about holes asks from a place; a fault that comes after a span of calls would come
        # after its first.
        self.file("in.bin", self.inputs["early"])
        cases = [
            ("read:input:end=short:1",
             "at the end a read can only fail with an errno, not: short:1"),
            ("read:input:end=short:half",
             "at the end a read can only fail with an errno, not: short:half"),
            ("read:input:end=zero", "at the end a read can only fail with an errno, not: zero"),
            ("write:output:end=EIO", "only a read can fail at the end: end"),
            ("seek:input:1=EIO", "unknown call: seek"),
            ("seek_set:input:1 in hole=EIO",
             "only seek_data and seek_hole ask from a place in data or a hole, not: seek_set"),
            ("read:input:2 after write:output:1-3=EIO", "a fault comes after one call, not: 1-3"),
            ("read:input:2 after read:input:end=EIO", "a fault comes after one call, not: end"),
        ]
        for faults, why in cases:
            with self.subTest(faults):
                (self.dir / "out.gif").unlink(missing_ok=True)
                env = dict(os.environ, LD_PRELOAD=FAULT_INJECTION, FAULTS=faults)
                self.assertEqual(self.run_program("in.bin", "out.gif", env=env),
                                 (b"", f"fault_injection: {why}\n".encode(), 125))
                self.assertEqual(self.entries(), ["in.bin"])

    def test_a_read_only_link_to_the_input_whose_status_cannot_be_read(self):
        # The output cannot be opened, so only the message depends on the look-up of its name:
        # the plain refusal when the look-up fails, the input named when it works.
        data = self.inputs["early"]
        self.file("in.bin", data)
        os.chmod(self.dir / "in.bin", 0o444)
        os.link(self.dir / "in.bin", self.dir / "out.gif")
        cases = [("open:output:1=EACCES; stat:output:1=EIO", message("Unable to create out.gif")),
                 ("open:output:1=EACCES",
                  message("Unable to create out.gif: it is the input file"))]
        for faults, expected in cases:
            with self.subTest(faults):
                self.assertEqual(self.run_with_faults(("in.bin", "out.gif"), faults),
                                 (expected, b"", 1))
                self.assertEqual((self.dir / "in.bin").read_bytes(), data)

    def test_each_fault_of_a_sparse_input_is_reported_and_harms_nothing(self):
        if PORTABLE_IO:
            self.skipTest("the stream build asks for no holes")
        reason = why_no_holes(self.dir)
        if reason:
            self.skipTest(reason)
        contents = sparse_contents(SPARSE_PIECES, 0, SPARSE_SIZE)
        expected = contents[SPARSE_IMAGE_AT:]
        out = self.dir / "out.gif"
        sparse_file(self.dir / "in.bin", SPARSE_SIZE, SPARSE_PIECES)
        with open(self.dir / "in.bin", "rb") as made:
            holes = [os.lseek(made.fileno(), offset, os.SEEK_HOLE)
                     for offset in [1 << 20, 3 << 20]]
        for row in SPARSE_FAULT_ROWS:
            with self.subTest(row.name):
                sparse_file(self.dir / "in.bin", SPARSE_SIZE, SPARSE_PIECES)
                out.unlink(missing_ok=True)
                result = self.run_with_faults(("in.bin", "out.gif"), row.faults)
                text = row.outcome.message
                self.assertEqual(result, (message(text) if text else b"", b"", row.outcome.status))
                if row.output == "absent":
                    self.assertFalse(out.exists())
                    continue
                written = out.read_bytes()
                if row.output == "exact":
                    self.assertTrue(written == expected, "the output differs")
                else:
                    place = sparse_places(holes)[row.output.length]
                    self.assert_prefix(written, expected, place - SPARSE_IMAGE_AT)

if __name__ == "__main__":
    unittest.main()
