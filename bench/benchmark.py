#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times KADLOWEN against the floor of reading its input and against cp, on inputs in /dev/shm.

Builds three release programs, one with every search that the target has and two forced to the
portable search and to the scalar way (the KADLOWEN_SEARCH option), makes its inputs in a
temporary directory under /dev/shm (removed after), runs each program and its reference
alternately, and prints one Markdown table of median, minimum and maximum ratios of wall time,
each with its target:

- the scan, on every family of input: ordinary data and data dense with near-matches of the
  signature, against `cat in > /dev/null`, and one family through a pipe against
  `cat in | cat > /dev/null`;
- the copy (the signature at the start) against `cp in out`;
- the start-up (too few arguments) against `/bin/true`, and a batch of 10,000 small files, one
  process per file, against the same batch through `cp`;
- peak resident memory on a 1 MB and on a 1 GB input (GNU time);
- two sparse disk images, on the disk's own file system (beside the build), against `cp in out`,
  which keeps holes too: the copy of an 8 GiB image with 64 MiB of data in 16 runs and the
  signature 1 MiB in, with the blocks that each output takes, and the scan of a 64 GiB hole with
  16 KiB of data at its end, the signature there.

    python3 bench/benchmark.py [--runs N] [--size BYTES] [--only NAME | --scan | --sparse]
    python3 bench/benchmark.py [--runs N] --startup PROGRAM

It takes about five minutes with the defaults (21 runs, 512 MiB). --only runs the scan families
whose name holds NAME, --scan every scan family (the pipe too), and --sparse the sparse images
alone. --startup times the start-up alone, of a program built elsewhere (a release archive's
static program, say), and builds nothing.

The scan has a row for each search: the AVX2 search (on x86-64 with AVX2), the portable search in
16-byte vectors, and the scalar way of the targets without vectors (on x86-64 with GCC, built
without vector registers too). The figures in bench/README.md are for x86-64 with AVX2.
"""

import argparse
import os
import pathlib
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIGNATURE = b"GIF87a"
# The scan's targets against reading the input once, for each kind of family; the scalar way
# has the looser one of the processors without vectors.
TARGETS = {"ordinary": 1.15, "dense": 1.35}
SCALAR_TARGET = 3.5
# Inputs are a unique stretch of this size repeated, so that no branch predictor learns them.
UNIQUE = 4 << 20


def build():
    """The release program with every search that the target has, and the same program forced to
    the portable search and to the scalar way, keyed by the search that each runs here (on x86-64
    with AVX2, the first runs the AVX2 search; elsewhere it runs what one of the others runs)."""
    programs = {}
    for preset, search in [("release", "best"), ("bench-portable-search", "portable"),
                           ("bench-scalar-search", "scalar")]:
        binary_dir = ROOT / "build" / preset
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(binary_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKADLOWEN_BUILD_TESTS=OFF",
                        f"-DKADLOWEN_SEARCH={search}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(binary_dir)], check=True,
                       stdout=subprocess.DEVNULL)
        programs[search] = str(binary_dir / "KADLOWEN")
    best = programs.pop("best")
    flags = open("/proc/cpuinfo").read().split()
    if platform.machine() == "x86_64" and "avx2" in flags:
        programs = {"avx2": best, **programs}
    return best, programs


def repeated(size, pattern):
    """`size` bytes from a pattern that repeats whole."""
    whole = pattern * (size // len(pattern) + 1)
    return whole[:size]


def records(rng, count, make):
    return b"".join(make(rng) for _ in range(count))


def one_byte_variant(rng):
    record = bytearray(SIGNATURE)
    at = rng.randrange(1, 6)
    record[at] = rng.choice([b for b in range(256) if b != record[at]])
    return bytes(record)


def sprinkled(rng, size, near_match):
    """Random bytes (without a signature) with `near_match` at random, about every 185 bytes."""
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randrange(1, 370)) + near_match
    return bytes(out[:size])


def english():
    """English prose: the licences that every Debian system carries, or else this project's own
    README (which speaks of GIF more often than prose does)."""
    licences = pathlib.Path("/usr/share/common-licenses")
    names = ["GPL-3", "Apache-2.0", "Artistic", "MPL-2.0"]
    text = b"".join((licences / name).read_bytes() for name in names
                    if (licences / name).exists())
    return text or (ROOT / "README.md").read_bytes()


def elf():
    """An ELF binary: the Python interpreter running this script."""
    return pathlib.Path(os.path.realpath(sys.executable)).read_bytes()


def families(rng):
    """The unique stretch of each input family, without any signature."""
    no_g = bytes.maketrans(b"G", b"H")
    random_bytes = rng.randbytes(UNIQUE).replace(SIGNATURE, b"GIF87b")
    without_g = random_bytes.translate(no_g)
    g_every_256 = bytearray(without_g)
    g_every_256[::256] = b"G" * len(g_every_256[::256])
    return [
        ("random bytes", "ordinary", random_bytes),
        ("no 'G'", "ordinary", without_g),
        ("zeros", "ordinary", bytes(UNIQUE)),
        ("English text", "ordinary", repeated(UNIQUE, english())),
        ("an ELF binary", "ordinary", repeated(UNIQUE, elf())),
        ("'G' every 256 bytes", "ordinary", bytes(g_every_256)),
        ('"GI" repeated', "dense", repeated(UNIQUE, b"GI")),
        ('"GIF" repeated', "dense", repeated(UNIQUE, b"GIF")),
        ('"GIF8" repeated', "dense", repeated(UNIQUE, b"GIF8")),
        ('"GIF87" repeated', "dense", repeated(UNIQUE, b"GIF87")),
        ('"GIF87b" repeated', "dense", repeated(UNIQUE, b"GIF87b")),
        ('"GIF89a" repeated', "dense", repeated(UNIQUE, b"GIF89a")),
        ("GIF87a with one of its last five bytes changed", "dense",
         records(rng, UNIQUE // 6, one_byte_variant)),
        ('"GI", three random bytes, "a"', "dense",
         records(rng, UNIQUE // 6, lambda r: b"GI" + r.randbytes(3) + b"a")),
        ("'G', four random bytes, 'a'", "dense",
         records(rng, UNIQUE // 6, lambda r: b"G" + r.randbytes(4) + b"a")),
        ('"GIF89a" about every 185 bytes', "dense", sprinkled(rng, UNIQUE, b"GIF89a")),
        ('"GI" about every 185 bytes', "dense", sprinkled(rng, UNIQUE, b"GI")),
    ]


def write_input(path, size, unique, tail=b""):
    unique = unique.replace(SIGNATURE, b"GIF87b")
    with open(path, "wb") as out:
        left = size
        while left:
            part = unique[:min(len(unique), left)]
            out.write(part)
            left -= len(part)
        out.write(tail)


def timed(command, shell=False):
    """Wall time of one run; fails loudly on a non-zero status."""
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            shell=shell)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command} failed: {result.stderr!r}")
    return elapsed


def alternate(commands, runs, before=lambda: None):
    """Runs the commands in turn, rotating the order each round; the wall times of each."""
    times = {name: [] for name in commands}
    names = list(commands)
    for run in range(runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            before()
            command, shell = commands[name]
            times[name].append(timed(command, shell))
    return times


def spawn_loop(commands, count):
    """Starts each command `count` times, one process after another, with no shell between; the
    wall time of the whole batch."""
    quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    for command in commands(count):
        pid = os.posix_spawn(command[0], command, os.environ, file_actions=quiet)
        os.waitpid(pid, 0)
    return time.perf_counter() - start


def startup_ratios(program, runs):
    """The start-up of `program` (too few arguments) against /bin/true: for each run, the time of
    200 starts of one against 200 of the other."""
    true = shutil.which("true")
    ratios = []
    for _ in range(runs):
        ours = spawn_loop(lambda n: [[program]] * n, 200)
        reference = spawn_loop(lambda n: [[true]] * n, 200)
        ratios.append(ours / reference)
    return ratios


def peak_memory(command):
    """Peak resident memory of one run, in KiB, as GNU time reports it."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])


def sparse_image(path, size, pieces):
    """A file of `size` bytes that is a hole but for `pieces` (offset: bytes), as disk images are."""
    with open(path, "wb") as image:
        image.truncate(size)
        for offset, data in pieces.items():
            image.seek(offset)
            image.write(data)


def allocated_kib(path):
    return os.stat(path).st_blocks // 2


def sparse_cases(program, runs, row, line):
    """The two sparse images, each against `cp in out`: rows of time ratios, and a line for the
    blocks that the copies take."""
    # Disk images live on disks, whose file systems keep and tell their holes in their own way:
    # the images go beside the build, not into /dev/shm.
    work = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-bench-sparse-", dir=ROOT / "build"))
    try:
        image = work / "image.bin"
        ours = work / "ours.gif"
        theirs = work / "cp.out"
        sparse_image(work / "probe", 2 << 20, {1 << 20: b"data"})
        with open(work / "probe", "rb") as probe:
            if os.lseek(probe.fileno(), 0, os.SEEK_DATA) != 1 << 20:
                sys.exit(f"{work} does not tell where the holes of a file are")

        def remove_outputs():
            ours.unlink(missing_ok=True)
            theirs.unlink(missing_ok=True)

        rng = random.Random(16)
        commands = {"cp": (["cp", str(image), str(theirs)], False),
                    "ours": ([program, str(image), str(ours)], False)}

        progress("sparse image, copy")
        size, count, run = 8 << 30, 16, 4 << 20
        data = {index * (size // count): rng.randbytes(run).replace(SIGNATURE, b"GIF87b")
                for index in range(count)}
        at = 1 << 20
        data[at] = SIGNATURE
        sparse_image(image, size, data)
        times = alternate(commands, runs, remove_outputs)
        row("copy of a sparse 8 GiB image, 64 MiB of data in 16 runs, the signature 1 MiB in",
            "`cp in out`", [a / b for a, b in zip(times["ours"], times["cp"])], 1.5)
        remove_outputs()
        timed(commands["cp"][0])
        timed(commands["ours"][0])
        if os.path.getsize(ours) != size - at:
            sys.exit("the copy of the sparse image has the wrong size")
        with open(ours, "rb") as output:
            if output.read(len(SIGNATURE)) != SIGNATURE:
                sys.exit("the copy of the sparse image does not begin with the signature")
        ours_kib, cp_kib = allocated_kib(ours), allocated_kib(theirs)
        verdict = "met" if ours_kib <= cp_kib + 256 else "MISSED"
        line(f"| copy of the sparse 8 GiB image: room on the disk (`stat %b`) | `cp in out` | "
             f"{ours_kib} KiB / {cp_kib} KiB | | | ≤ cp's + 256 KiB: {verdict} |")
        remove_outputs()
        image.unlink()

        progress("sparse image, scan")
        tail = bytearray(rng.randbytes(16 << 10).replace(SIGNATURE, b"GIF87b"))
        tail[100:106] = SIGNATURE
        sparse_image(image, (64 << 30) + len(tail), {64 << 30: bytes(tail)})
        times = alternate(commands, runs, remove_outputs)
        row("scan of a 64 GiB hole, then 16 KiB of data with the signature",
            "`cp in out` of the same file", [a / b for a, b in zip(times["ours"], times["cp"])],
            2.0)
        if ours.read_bytes() != bytes(tail[100:]):
            sys.exit("the scan of the sparse image gave the wrong output")
    finally:
        shutil.rmtree(work, ignore_errors=True)


STARTED = time.perf_counter()


def progress(what):
    print(f"[{time.perf_counter() - STARTED:6.1f} s] {what}", file=sys.stderr, flush=True)


def print_machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    print(f"machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}")


def print_table(rows):
    """The rows (case, reference, ratios, target) as a Markdown table of ratios with verdicts."""
    print()
    print("| case | reference | median ratio | min | max | target |")
    print("|---|---|---|---|---|---|")
    for case, reference, ratios, target in rows:
        median = statistics.median(ratios)
        verdict = "met" if median <= target else "MISSED"
        print(f"| {case} | {reference} | {median:.3f} | {min(ratios):.3f} | {max(ratios):.3f} "
              f"| ≤ {target:.2f}: {verdict} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--size", type=int, default=512 << 20)
    parser.add_argument("--only", help="run only the scan families whose name holds this")
    parser.add_argument("--scan", action="store_true", help="run only the scan families")
    parser.add_argument("--sparse", action="store_true", help="run only the sparse images")
    parser.add_argument("--startup", metavar="PROGRAM",
                        help="time only the start-up of PROGRAM, building nothing")
    args = parser.parse_args()

    if args.startup:
        program = os.path.abspath(args.startup)
        ratios = startup_ratios(program, args.runs)
        print_machine()
        print(f"{program}: start-up, {args.runs} runs of 200 starts of each")
        print_table([("start-up, too few arguments", "`/bin/true`", ratios, 1.2)])
        return

    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs GNU time for the memory figures: apt-get install time")
    best, programs = build()
    work = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-bench-", dir="/dev/shm"))
    path = work / "in.bin"
    out = work / "out.gif"
    rows = []
    lines = []

    def remove_output():
        out.unlink(missing_ok=True)

    def row(case, reference, ratios, target):
        rows.append((case, reference, ratios, target))

    try:
        rng = random.Random(1)
        all_families = []
        if args.sparse:
            sparse_cases(best, args.runs, row, lines.append)
        else:
            progress("making the input families")
            all_families = families(rng)
        for name, kind, unique in all_families:
            if args.only and args.only not in name:
                continue
            progress(f"scan, {name}")
            write_input(path, args.size, unique, tail=SIGNATURE + b"end")
            commands = {"cat": (["cat", str(path)], False)}
            for variant, program in programs.items():
                commands[variant] = ([program, str(path), str(out)], False)
            times = alternate(commands, args.runs, remove_output)
            for variant in programs:
                ratios = [a / b for a, b in zip(times[variant], times["cat"])]
                target = SCALAR_TARGET if variant == "scalar" else TARGETS[kind]
                row(f"scan, {name}, {variant}", "`cat in > /dev/null`", ratios, target)
            for variant, program in programs.items():
                timed([program, str(path), str(out)])
                if out.read_bytes() != SIGNATURE + b"end":
                    sys.exit(f"{name}: the {variant} search gave the wrong output")

        if not args.only and not args.sparse:
            progress("scan through a pipe")
            # A dense family through a pipe, which delivers 64 KiB a read.
            one_byte_variants = next(unique for name, _, unique in all_families
                                     if name.startswith("GIF87a with one"))
            write_input(path, args.size, one_byte_variants, tail=SIGNATURE + b"end")
            commands = {"cat": (f"cat {path} | cat > /dev/null", True)}
            for variant, program in programs.items():
                commands[variant] = (f"cat {path} | {program} /dev/stdin {out}", True)
            times = alternate(commands, args.runs, remove_output)
            for variant in programs:
                ratios = [a / b for a, b in zip(times[variant], times["cat"])]
                row(f"scan through a pipe, one-byte variants, {variant}",
                    "`cat in \\| cat > /dev/null`", ratios,
                    SCALAR_TARGET if variant == "scalar" else TARGETS["dense"])

        if not args.only and not args.sparse and not args.scan:
            progress("copy")
            # The copy: the signature at the start, everything after it copied.
            write_input(path, args.size, rng.randbytes(UNIQUE), tail=b"")
            with open(path, "r+b") as data:
                data.write(SIGNATURE)
            times = alternate({"cp": (["cp", str(path), str(out)], False),
                               "ours": ([best, str(path), str(out)], False)},
                              args.runs, remove_output)
            row("copy, signature at the start", "`cp in out`",
                [a / b for a, b in zip(times["ours"], times["cp"])], 1.05)

            sparse_cases(best, args.runs, row, lines.append)

            progress("peak memory")
            # Peak memory on 1 MB and on 1 GB.
            memory = {}
            for size in [1 << 20, 1 << 30]:
                write_input(path, size, rng.randbytes(1 << 20), tail=SIGNATURE + b"end")
                memory[size] = peak_memory([best, str(path), str(out)])
            path.unlink()

            progress("start-up and a batch of small files")
            # Start-up, and a batch of small files, each one process, started without a shell.
            program = best
            row("start-up, too few arguments", "`/bin/true`", startup_ratios(program, args.runs),
                1.2)

            batch = work / "batch"
            batch.mkdir()
            count = 10000
            for index in range(count):
                (batch / f"{index}.bin").write_bytes(b"header " * 8 + SIGNATURE +
                                                     rng.randbytes(3000))
            cp = shutil.which("cp")
            batch_ratios = []
            for _ in range(3):
                ours = spawn_loop(lambda n: ([program, str(batch / f"{i}.bin"),
                                              str(batch / f"{i}.gif")] for i in range(n)), count)
                reference = spawn_loop(lambda n: ([cp, str(batch / f"{i}.bin"),
                                                   str(batch / f"{i}.gif")] for i in range(n)),
                                       count)
                batch_ratios.append(ours / reference)
            row(f"a batch of {count} files of 3 KiB, a process each", "the same through `cp`",
                batch_ratios, 1.0)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print_machine()
    if not args.sparse:
        print(f"scan inputs: {args.size} bytes in /dev/shm, {args.runs} alternating runs per case")
    if args.sparse or not (args.only or args.scan):
        print(f"sparse images: on the disk's file system, beside the build, {args.runs} "
              "alternating runs per case")
    print_table(rows)
    for line in lines:
        print(line)
    if not (args.only or args.scan or args.sparse):
        small, large = memory[1 << 20], memory[1 << 30]
        verdict = "met" if abs(large - small) <= 256 and large < 8 * 1024 else "MISSED"
        print(f"| peak memory, 1 MB / 1 GB input | | {small} KiB / {large} KiB | | | "
              f"flat, < 8 MiB: {verdict} |")


if __name__ == "__main__":
    main()
