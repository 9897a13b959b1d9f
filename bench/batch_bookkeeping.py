#!/usr/bin/env python3
"""The batch's own bookkeeping as the parts grow: `ufhost --batch` over 1k, 2k, 5k and 10k
trivial parts, each a one-line part a session renumbers in no time, so that what grows is
what the batch itself does between them. For each count: the CPU of the batch's own process
(user + system, its part runs left out: the kernel's figures of the process, read while it is
a zombie, before it is reaped) and the bytes that process wrote (every write of it and its
threads, traced by strace, the part runs' left out), each also per part: linear growth keeps
the per-part figures flat. Beside them, the wall time of the untraced run and how often the
traced run put a new summary.csv in place.

Writes FOLDER/batch_bookkeeping.json and FOLDER/batch_bookkeeping.md and prints the table.

  batch_bookkeeping.py BUILD SCRATCH FOLDER [--counts 1000,2000,...] [--jobs N] [--no-bytes]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")


def make_parts(folder, count):
    """COUNT parts p0.exp ... in FOLDER; the names, relative to it."""
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    names = []
    for i in range(count):
        name = f"p{i}.exp"
        (folder / name).write_text("p3=1\nw=p3*2\n")
        names.append(name)
    return names


def own_cpu(command, cwd):
    """Runs the command and answers the CPU seconds of its own process alone, read from
    /proc while it is a zombie (utime and stime there leave out the children it reaped), and
    the wall seconds it took."""
    began = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - began
    fields = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    # After the name: state is field 3, utime 14 and stime 15 of the whole line.
    user, system = int(fields[11]) / TICKS, int(fields[12]) / TICKS
    status = process.wait()
    if status != 0:
        sys.exit(f"batch_bookkeeping: {command[0]} ended with status {status}")
    return user + system, wall


WRITE = re.compile(r"^(\d+) +(write|pwrite64|writev|pwritev|pwritev2)\(.*\) = (\d+)$")
CLONE = re.compile(r"^(\d+) +(clone|clone3)\((.*)\) = (\d+)$")
SUMMARY_PLACED = re.compile(r'^(\d+) +rename\w*\(.*"([^"]*/)?summary\.csv"(, \w+)?\) = 0$')


def own_bytes(command, cwd, trace):
    """Runs the command under strace and answers the bytes its own process and its threads
    wrote, and how often they put summary.csv in place; the processes it started are
    followed only to be left out."""
    subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-e",
                    "trace=write,pwrite64,writev,pwritev,pwritev2,clone,clone3,rename,renameat,renameat2",
                    "-o", str(trace)] + command, cwd=cwd, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    own = None
    written = 0
    summaries = 0
    with open(trace) as lines:
        for line in lines:
            if own is None:
                own = {line.split()[0]}
            clone = CLONE.match(line)
            if clone and clone.group(1) in own and "CLONE_THREAD" in clone.group(3):
                own.add(clone.group(4))
                continue
            write = WRITE.match(line)
            if write and write.group(1) in own:
                written += int(write.group(3))
            placed = SUMMARY_PLACED.match(line)
            if placed and placed.group(1) in own:
                summaries += 1
    trace.unlink()
    return written, summaries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for folder, what in (("build", "the build, whose bin/ufhost runs"),
                         ("scratch", "where the parts and the batch's folder are made"),
                         ("folder", "where the results are written")):
        parser.add_argument(folder, type=Path, help=what)
    parser.add_argument("--counts", default="1000,2000,5000,10000")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--no-bytes", action="store_true", help="leave out the traced runs")
    args = parser.parse_args()
    ufhost = str((args.build / "bin" / "ufhost").resolve())
    scratch = args.scratch.resolve()
    args.folder.mkdir(parents=True, exist_ok=True)
    if not args.no_bytes and not shutil.which("strace"):
        sys.exit("batch_bookkeeping: strace is needed for the bytes written (or --no-bytes)")
    results = []
    for count in (int(text) for text in args.counts.split(",")):
        parts = make_parts(scratch / "parts", count)
        command = [ufhost, "--batch", str(scratch / "out"), "-q", "-j", str(args.jobs)] + parts
        cpu, wall = own_cpu(command, scratch / "parts")
        shutil.rmtree(scratch / "out")
        written = summaries = None
        if not args.no_bytes:
            written, summaries = own_bytes(command, scratch / "parts", scratch / "trace")
            shutil.rmtree(scratch / "out")
        results.append({"parts": count, "cpu": cpu, "wall": wall, "bytes": written,
                        "summaries": summaries})
        print(f"  {count} parts: {cpu:.2f} s own CPU, {wall:.1f} s wall"
              + ("" if written is None else f", {written / 1e6:.1f} MB written, summary put in "
                 f"place {summaries} times"), file=sys.stderr)
    shutil.rmtree(scratch / "parts")
    (args.folder / "batch_bookkeeping.json").write_text(json.dumps(results, indent=1))
    lines = ["# A batch's own bookkeeping", "",
             f"`ufhost --batch OUT -q -j {args.jobs}` over trivial parts; the batch's own "
             "process only, its part runs left out.", "",
             "| Parts | Own CPU s | CPU per part ms | Written MB | Written per part kB | "
             "Wall s | Summaries written (traced) |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    for result in results:
        count, cpu, written = result["parts"], result["cpu"], result["bytes"]
        megabytes = "" if written is None else f"{written / 1e6:.1f}"
        per_part = "" if written is None else f"{written / count / 1e3:.2f}"
        summaries = "" if written is None else str(result["summaries"])
        lines.append(f"| {count} | {cpu:.2f} | {cpu / count * 1e3:.3f} | {megabytes} | "
                     f"{per_part} | {result['wall']:.1f} | {summaries} |")
    table = "\n".join(lines) + "\n"
    (args.folder / "batch_bookkeeping.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
