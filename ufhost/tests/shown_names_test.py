#!/usr/bin/env python3
"""Part files named with terminal commands (an OSC sequence that sets a terminal's title, a
colour's CSI sequence) and with a line end, run by the built ufhost alone, with --each, with
--batch, restored, and in a batch at a terminal: what ufhost says on standard error and in
its progress line shows each name with its control characters escaped, on one line, and
never a control character itself; the batch's summary.csv keeps the names as they are.

    shown_names_test.py UFHOST SCRATCH ENDING_USER_FUNCTION
"""
import os
import pty
import shutil
import subprocess
import sys
import threading
import time

UFHOST, SCRATCH, ENDING_USER_FUNCTION = sys.argv[1:4]

TITLE = "esc\x1b]0;owned\x07.exp"
LINE_END = "line\nbreak.exp"
COLOUR = "bad\x1b[31m.exp"  # not a part file: its run fails, naming it
SHOWN = {TITLE: r"esc\033]0;owned\a.exp", LINE_END: r"line\nbreak.exp",
         COLOUR: r"bad\033[31m.exp"}
# What a terminal acts on: ESC, BEL, CR, and the C1 control CSI as UTF-8 and alone.
COMMANDS = (b"\x1b", b"\x07", b"\r", b"\xc2\x9b", b"\x9b")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def fresh(folder):
    path = os.path.join(SCRATCH, folder)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, text in ((TITLE, "p3=1\n"), (LINE_END, "p3=1\n"), (COLOUR, "# no part\n")):
        with open(os.path.join(path, name), "w") as part:
            part.write(text)
    return path


def ufhost(folder, arguments):
    """Its standard error, checked to hold no terminal command, and its status."""
    done = subprocess.run([UFHOST] + arguments, cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    for command in COMMANDS:
        check(command not in done.stderr,
              f"{arguments}: standard error holds {command!r}: {done.stderr!r}")
    return done.stderr.decode(errors="replace"), done.returncode


def expect_lines(what, stderr, lines):
    shown = stderr.split("\n")
    for line in lines:
        check(line in shown, f"{what}: no line {line!r} in:\n{stderr}")


def single_runs():
    folder = fresh("single")
    stderr, status = ufhost(folder, [TITLE])
    check(status == 0, f"single run: status {status}: {stderr}")
    expect_lines("single run", stderr, [
        r"ufhost: esc\033]0;owned\a: renamed 1, unchanged 0, refused 0, model updates 1"])
    stderr, status = ufhost(folder, [LINE_END, "--in-place", "-b", "-q"])
    check(status == 0, f"in-place run: status {status}: {stderr}")
    stderr, status = ufhost(folder, [LINE_END, "--in-place", "-b"])
    expect_lines("unchanged in-place run", stderr, [
        r"ufhost: line\nbreak: renamed 0, unchanged 1, refused 0, model updates 1",
        r"ufhost: line\nbreak.exp: unchanged, not rewritten (nor its backup)"])
    stderr, status = ufhost(folder, ["--restore", LINE_END])
    check(status == 0, f"restore: status {status}: {stderr}")
    expect_lines("restore", stderr, [r"ufhost: line\nbreak.exp: restored from line\nbreak.exp~"])
    stderr, status = ufhost(folder, [COLOUR])
    check(status == 3, f"failing single run: status {status}: {stderr}")
    check(stderr.startswith("ufhost: " + SHOWN[COLOUR]) or stderr.startswith(SHOWN[COLOUR]),
          f"failing single run: the error does not name the part escaped: {stderr}")


def many_runs(mode):
    folder = fresh(mode)
    arguments = ["--each"] if mode == "each" else ["--batch", "out"]
    stderr, status = ufhost(folder, arguments + [TITLE, LINE_END, COLOUR])
    check(status == 3, f"{mode}: status {status}: {stderr}")
    lines = stderr.split("\n")
    for name in (TITLE, LINE_END):
        expect_lines(mode, stderr, [f"ufhost: {mode}: {SHOWN[name]}: renamed 1, unchanged 0, "
                                    "refused 0, model updates 1"])
    failed = f"ufhost: {mode}: failed: {SHOWN[COLOUR]}: status 3: {SHOWN[COLOUR]}:1:1: "
    check(any(line.startswith(failed) for line in lines),
          f"{mode}: no line starting {failed!r} in:\n{stderr}")
    if mode != "batch":
        return
    with open(os.path.join(folder, "out", "summary.csv"), "rb") as summary:
        records = summary.read()
    for raw in (f"\r\n{TITLE},renumbered,0,", f'\r\n"{LINE_END}",renumbered,0,',
                f"\r\n{COLOUR},failed,3,"):
        check(raw.encode() in records, f"batch: summary.csv lacks {raw!r}: {records!r}")


def progress_line():
    """A batch at a terminal, its part working until it is let go: the progress line names it
    escaped."""
    folder = fresh("progress")
    release = os.path.join(folder, "release")
    controller, terminal = pty.openpty()
    child = subprocess.Popen([UFHOST, "--batch", "out", "--user-function",
                              ENDING_USER_FUNCTION, TITLE], cwd=folder,
                             stdout=subprocess.DEVNULL, stderr=terminal,
                             stdin=subprocess.DEVNULL,
                             env=dict(os.environ, ENDING="wait", RELEASE=release))
    os.close(terminal)
    drawn = bytearray()
    drawn_lock = threading.Lock()

    def read_terminal():
        chunk = b"?"
        while chunk:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the batch closed the terminal
                chunk = b""
            with drawn_lock:
                drawn.extend(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    running = ("running " + SHOWN[TITLE]).encode()
    # Waits for a state; the bound only keeps a broken build from waiting out the minute.
    for _ in range(500):
        with drawn_lock:
            if running in drawn:
                break
        time.sleep(0.1)
    open(release, "w").close()
    status = child.wait(timeout=60)
    reader.join(timeout=10)
    os.close(controller)
    raw = bytes(drawn)
    check(status == 0, f"progress: status {status}")
    check(running in raw, f"progress: the line does not name the part escaped: {raw!r}")
    # The progress line's own carriage returns aside, no terminal command.
    for command in COMMANDS:
        if command != b"\r":
            check(command not in raw, f"progress: the terminal got {command!r}: {raw!r}")


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    single_runs()
    many_runs("each")
    many_runs("batch")
    progress_line()
    for failure in failures:
        print("shown_names_test: " + failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
