#!/usr/bin/env python3
"""Times KADLOWEN against the floor and the references on 1 GB inputs in a RAM-backed directory.

Builds the release preset, makes its inputs in a temporary directory under /dev/shm (removed
after), runs KADLOWEN and each reference alternately, and prints a table of median, minimum and
maximum ratios of wall time, and the peak resident memory of KADLOWEN on a 1 MB and on a 1 GB
input (within 256 KiB of each other and under 8 MiB is the target). Needs GNU time.

    python3 bench/benchmark.py [--runs N] [--size BYTES]
"""

import argparse
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIGNATURE = b"GIF87a"
CHUNK = 64 << 20


def build():
    subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return str(ROOT / "build" / "release" / "KADLOWEN")


def write_random(path, size, tail=b"", head=b"", drop_g=False):
    """size random bytes between head and tail; with drop_g, no byte 'G' among them."""
    no_g = bytes.maketrans(b"G", b"H")
    with open(path, "wb") as out:
        out.write(head)
        left = size
        while left:
            block = os.urandom(min(CHUNK, left))
            if drop_g:
                block = block.translate(no_g)
            out.write(block)
            left -= len(block)
        out.write(tail)


def timed(command):
    """Wall time of one run; fails loudly on a non-zero status."""
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command} failed: {result.stderr!r}")
    return elapsed


def peak_memory(command):
    """Peak resident memory of one run, in KiB, as GNU time reports it. (Measured from this
    script, the figure would include the script's own memory, which a forked child inherits.)"""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])


def compare(ours, reference, runs, before):
    """Alternates the two commands; returns the ratios of ours to the reference."""
    ratios = []
    for run in range(runs):
        pair = [("ours", ours), ("reference", reference)]
        if run % 2:
            pair.reverse()
        times = {}
        for name, command in pair:
            before()
            times[name] = timed(command)
        ratios.append(times["ours"] / times["reference"])
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=1 << 30)
    args = parser.parse_args()

    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs GNU time for the memory figures: apt-get install time")
    program = build()
    work = pathlib.Path(tempfile.mkdtemp(prefix="kadlowen-bench-", dir="/dev/shm"))
    out = work / "out.gif"

    def remove_output():
        out.unlink(missing_ok=True)

    def case(name, reference_name, reference, target, **contents):
        """Times one case on an input of the benchmark's size, and measures its memory on that
        input and on one of 1 MB made the same way."""
        path = work / "in.bin"
        ours = [program, str(path), str(out)]
        write_random(path, 1 << 20, **contents)
        small = peak_memory(ours)
        write_random(path, args.size, **contents)
        large = peak_memory(ours)
        ratios = compare(ours, [arg.replace("IN", str(path)).replace("OUT", str(out))
                                for arg in reference], args.runs, remove_output)
        timed(ours)
        expected = len(contents["tail"]) if "tail" in contents else path.stat().st_size
        if out.stat().st_size != expected:
            sys.exit(f"{name}: the output has {out.stat().st_size} bytes, not {expected}")
        path.unlink()
        rows.append((name, reference_name, ratios, target, small, large))

    rows = []
    try:
        case("scan, random bytes", "cat in > /dev/null", ["cat", "IN"], 1.25,
             tail=SIGNATURE + b"end")
        case("scan, no 'G'", "cat in > /dev/null", ["cat", "IN"], 1.10,
             tail=SIGNATURE + b"end", drop_g=True)
        case("copy, signature at 0", "cp in out", ["cp", "IN", "OUT"], 1.00, head=SIGNATURE)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    print(f"machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}")
    print(f"inputs: {args.size} bytes in /dev/shm, {args.runs} alternating runs per case")
    print()
    print("| case | reference | median ratio | min | max | target | peak memory, 1 MB / 1 GB input |")
    print("|---|---|---|---|---|---|---|")
    for name, reference, ratios, target, small, large in rows:
        median = statistics.median(ratios)
        verdict = "met" if median <= target else "missed"
        memory = "met" if abs(large - small) <= 256 and large < 8 * 1024 else "missed"
        print(f"| {name} | `{reference}` | {median:.3f} | {min(ratios):.3f} | {max(ratios):.3f} "
              f"| ≤ {target:.2f}: {verdict} | {small} KiB / {large} KiB: {memory} |")


if __name__ == "__main__":
    main()
