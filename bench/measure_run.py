#!/usr/bin/env python3
"""Runs a shell command and prints "seconds peak-KiB written-bytes".

seconds: wall time from the start to the exit of `bash -c COMMAND`;
peak-KiB: the largest resident set of the command or any process it waited for;
written-bytes: every byte the command and its processes handed to write() and
its kin ("wchar" of /proc/PID/io, read before the process is reaped, so its
waited-for children are in it). Unlike the file system's own output count,
this also counts work files removed before the kernel flushed them.
"""
import os
import resource
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: measure_run.py COMMAND", file=sys.stderr)
        return 2
    start = time.monotonic()
    child = subprocess.Popen(["bash", "-c", sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Waited for without reaping: its I/O counts are still readable.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.monotonic() - start
    written = 0
    with open(f"/proc/{child.pid}/io") as counts:
        for line in counts:
            key, value = line.split(":")
            if key == "wchar":
                written = int(value)
    child.wait()
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"{seconds:.2f} {peak} {written}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
