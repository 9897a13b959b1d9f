#!/usr/bin/env python3
"""Runs the built ufhost with standard error on a pseudo-terminal, as a person at a terminal
sees it, and checks the progress line: drawn during a long run, erased before the account,
absent from standard output and the files written, absent with --quiet or without a terminal.

    progress_test.py UFHOST GENPART SCRATCH ENDING_USER_FUNCTION
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

UFHOST, GENPART, SCRATCH, ENDING_USER_FUNCTION = sys.argv[1:5]
PASS_PROGRESS = re.compile(r"ufhost: big: renamed \d+ of (\d+) candidates")
BATCH_PROGRESS = re.compile(r"ufhost: batch: \d+ of (\d+) parts done")
# The parts still running are named, two at once with -j 2.
RUNNING = re.compile(r"parts done; running part\d\.exp( \([^)]*\))?, part\d\.exp")
# A part's own progress beside its name.
PART_PROGRESS = re.compile(r"ufhost: batch: 0 of 1 parts done; running slow\.exp "
                           r"\(renamed 0 of 1 candidates\)")
# The longest a run may take, in seconds: far past what a loaded machine takes, so that one
# that hangs fails the test rather than holding it until CTest's timeout.
BOUND = 60


def ended(child, deadline):
    """The run's exit status once it has ended; one still running at the deadline is killed
    and fails the test."""
    try:
        return child.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        sys.exit("progress_test: ufhost %s did not end in time" % " ".join(child.args[1:]))


def sized_terminal(columns):
    """A pseudo-terminal's two ends, its window `columns` wide (None: of no size told, as a
    terminal that tells none)."""
    controller, terminal = pty.openpty()
    if columns is not None:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return controller, terminal


def run_at_terminal(arguments, columns=None, shown=None, then=None, stdout_on_terminal=False,
                    environment=None):
    """Runs ufhost with standard error (and, if asked, standard output) on a pty `columns`
    wide, and RELEASE naming the file the ending user function waits for. Once the terminal
    got what `shown` matches, `then(child, release)` runs; the wait for it gives up after 50
    seconds, the bound only keeping a broken build from waiting out the minute, and then
    the run is released. Answers the bytes the terminal got, standard output otherwise, and
    the exit status."""
    release = os.path.join(SCRATCH, "release")
    if os.path.exists(release):
        os.remove(release)
    controller, terminal = sized_terminal(columns)
    with open(os.path.join(SCRATCH, "stdout"), "wb") as stdout:
        child = subprocess.Popen([UFHOST] + arguments, cwd=SCRATCH,
                                 stdout=terminal if stdout_on_terminal else stdout,
                                 stderr=terminal, stdin=subprocess.DEVNULL,
                                 env=dict(os.environ, RELEASE=release, **(environment or {})))
    os.close(terminal)
    raw = b""
    waiting = shown is not None
    give_up = time.monotonic() + 50
    deadline = give_up + BOUND
    while time.monotonic() < deadline:
        if waiting and shown.search(raw.decode(errors="replace")):
            then(child, release)
            waiting = False
        if waiting and time.monotonic() > give_up:
            break
        if not select.select([controller], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the run closed the terminal
            break
        if not chunk:
            break
        raw += chunk
    open(release, "w").close()
    status = ended(child, deadline)
    os.close(controller)
    with open(os.path.join(SCRATCH, "stdout"), "rb") as stdout:
        return raw, stdout.read().decode(), status


def released(child, release):
    """Lets the ending user function's waiting run go on."""
    open(release, "w").close()


def on_terminal(arguments):
    """Runs ufhost with standard error on a pty: the raw bytes it drew, the lines a terminal
    is left showing, standard output, and the exit status."""
    raw, stdout, status = run_at_terminal(arguments)
    return raw.decode(), shown_lines(raw.decode()), stdout, status


def shown_lines(raw):
    """What a terminal shows: a carriage return goes back to the line's start, where text
    overwrites what stood there."""
    lines, line, column = [], [], 0
    for c in raw:
        if c == "\n":
            lines.append("".join(line))
            line, column = [], 0
        elif c == "\r":
            column = 0
        else:
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
    if line:
        lines.append("".join(line))
    return [text.rstrip(" ") for text in lines]


def check(condition, message):
    if not condition:
        sys.exit("progress_test: " + message)


def check_erased(raw, lines, stdout, pattern):
    check(pattern.search(raw), "no progress line was drawn:\n" + raw)
    check(not any(pattern.search(line) for line in lines),
          "a progress line was left on the terminal:\n" + "\n".join(lines))
    check(not pattern.search(stdout), "the progress line reached standard output")


def long_part():
    """A part whose pass lasts long enough to show progress on this machine: the size
    doubles until a run draws one."""
    for candidates in (2000, 4000, 8000, 16000, 32000, 64000):
        subprocess.run([GENPART, os.path.join(SCRATCH, "big.exp"), "--expressions",
                        str(candidates + 100), "--candidates", str(candidates)], check=True,
                       stdout=subprocess.DEVNULL, timeout=BOUND)
        raw, lines, stdout, status = on_terminal(["big.exp", "--save", "out.exp"])
        check(status == 0, "ufhost ended with %d:\n%s" % (status, raw))
        if PASS_PROGRESS.search(raw):
            return raw, lines, stdout, candidates
    sys.exit("progress_test: no run drew a progress line, not even of 64000 candidates")


def batch_at_terminal(folder, parts, shown, jobs=1):
    """A batch at a terminal whose parts, of one candidate each, work until they are let go
    (a user function that waits for a file): what it drew, the lines it left, what it printed
    and its status.
    The parts are let go once the terminal shows `shown`, or the wait for it gave up; then
    each tells its outcome on the channel its progress came by."""
    for part in parts:
        with open(os.path.join(SCRATCH, part), "w") as text:
            text.write("p3=1\n")
    # Wide enough for the names of the parts running and their progress.
    raw, stdout, status = run_at_terminal(["--batch", folder, "-j", str(jobs), "--user-function",
                                           ENDING_USER_FUNCTION] + parts, 200, shown, released,
                                          environment={"ENDING": "wait"})
    return raw.decode(), shown_lines(raw.decode()), stdout, status


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)

    raw, lines, stdout, candidates = long_part()
    check_erased(raw, lines, stdout, PASS_PROGRESS)
    check(int(PASS_PROGRESS.search(raw).group(1)) == candidates,
          "the total is not the part's %d candidates:\n%s" % (candidates, raw))
    check(lines[-1].startswith("ufhost: big: renamed "), "the account is not last:\n" + lines[-1])

    # Without a terminal the same run draws nothing, and saves the same part.
    piped = subprocess.run([UFHOST, "big.exp", "--save", "piped.exp"], cwd=SCRATCH,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                           timeout=BOUND).stderr.decode()
    check("\r" not in piped and not PASS_PROGRESS.search(piped), "progress drawn into a pipe")
    with open(os.path.join(SCRATCH, "out.exp"), "rb") as on, \
            open(os.path.join(SCRATCH, "piped.exp"), "rb") as off:
        check(on.read() == off.read(), "the part saved at a terminal differs")

    # With --quiet, only the summary.
    raw, lines, stdout, status = on_terminal(["big.exp", "--quiet"])
    check(status == 0 and not PASS_PROGRESS.search(raw), "--quiet drew progress:\n" + raw)
    check(lines == [lines[-1]] and lines[-1].startswith("ufhost: big: renamed "),
          "--quiet said more than the summary:\n" + "\n".join(lines))

    # A batch counts its parts done, names those running, and its lines stand whole on the
    # terminal.
    parts = ["part%d.exp" % i for i in range(6)]
    raw, lines, stdout, status = batch_at_terminal("out", parts, RUNNING, jobs=2)
    check(status == 0, "the batch ended with %d:\n%s" % (status, raw))
    check(RUNNING.search(raw), "the batch's progress names no two running parts:\n" + raw)
    check_erased(raw, lines, stdout, BATCH_PROGRESS)
    expected = ["ufhost: batch: %s: renamed " % part for part in parts]
    check(len(lines) == len(parts) + 1 and
          all(line.startswith(start) for line, start in zip(lines, expected)),
          "the batch's lines are not whole and in order:\n" + "\n".join(lines))

    # A long part's own progress shows beside its name in the batch's line, and its outcome,
    # told after it on the same channel, stands in the part's line.
    raw, lines, stdout, status = batch_at_terminal("slow", ["slow.exp"], PART_PROGRESS)
    check(PART_PROGRESS.search(raw), "the batch's progress shows no part's own progress:\n" + raw)
    check_erased(raw, lines, stdout, PART_PROGRESS)
    check(status == 0 and lines == [
        "ufhost: batch: slow.exp: renamed 0, unchanged 1, refused 0, model updates 0",
        "ufhost: batch: 1 part, 0 renumbered, 1 not renumbered, no pass ran (slow.exp), 0 failed; "
        "outputs and each part's account in slow"],
        "the part's outcome after its progress is not its line (status %d):\n%s" %
        (status, "\n".join(lines)))


if __name__ == "__main__":
    main()
