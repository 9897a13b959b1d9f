#!/usr/bin/env python3
"""Runs the built ufhost on a pseudo-terminal with a user function that prints, while the
progress line stands, lines to standard output and standard error in turn, and then ends its
process at once: by _exit, by SIGKILL and by abort. Every line it printed reaches the terminal,
whole and in the order printed, on rows of its own, and the progress line is left on none:
when it printed far more than a pipe holds, and when the terminal took no output (stopped by
XOFF) from before it printed until its process was gone, so that what it printed waited
meanwhile. The session's streams pass through a pipe only while a progress line may be
drawn.

    progress_last_words_test.py UFHOST GENPART SCRATCH ENDING_USER_FUNCTION
"""
import os
import re
import select
import shutil
import subprocess
import termios
import time

from progress_test import BOUND, ENDING_USER_FUNCTION, SCRATCH, UFHOST, check, ended, released, \
    run_at_terminal, shown_lines, sized_terminal

ARGUMENTS = ["dying.exp", "--user-function", ENDING_USER_FUNCTION]
DRAWN = re.compile(r"ufhost: dying: renamed 0 of 1 candidates")
STOP_OUTPUT, START_OUTPUT = b"\x13", b"\x11"


def printed(last_words):
    return (["printed on standard output", "printed on standard error",
             "printed on standard output again"] +
            ["last words %d" % line for line in range(last_words)])


def read_terminal(controller, deadline, until=None):
    """What the terminal gets until `until` matches it, or until no process holds it; the
    wait ends at the deadline."""
    raw = b""
    while not (until and until.search(raw.decode(errors="replace"))):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([controller], [], [], left)[0]:
            break
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # no process holds the terminal any more
            break
        if not chunk:
            break
        raw += chunk
    return raw


def run_reading_all_along(environment):
    raw, _, status = run_at_terminal(ARGUMENTS, 80, DRAWN, released, stdout_on_terminal=True,
                                     environment=environment)
    return raw, status


def run_with_terminal_stopped(environment):
    """Once the line is drawn the terminal is stopped, the run released, and the terminal
    started again only once the session's process is gone: reaped by the process that
    supervises it."""
    release = os.path.join(SCRATCH, "release")
    if os.path.exists(release):
        os.remove(release)
    controller, terminal = sized_terminal(80)
    attributes = termios.tcgetattr(terminal)
    attributes[0] |= termios.IXON
    termios.tcsetattr(terminal, termios.TCSANOW, attributes)
    child = subprocess.Popen([UFHOST] + ARGUMENTS, cwd=SCRATCH, stdout=terminal, stderr=terminal,
                             stdin=subprocess.DEVNULL,
                             env=dict(os.environ, RELEASE=release, **environment))
    os.close(terminal)
    deadline = time.monotonic() + BOUND
    try:
        raw = read_terminal(controller, deadline, DRAWN)
        check(DRAWN.search(raw.decode(errors="replace")), "no progress line was drawn:\n%r" % raw)
        with open("/proc/%d/task/%d/children" % (child.pid, child.pid)) as children:
            session = os.pidfd_open(int(children.read().split()[0]))
        os.write(controller, STOP_OUTPUT)
        released(child, release)
        gone = select.poll()
        gone.register(session, select.POLLHUP)
        while not any(events & select.POLLHUP for _, events in gone.poll(
                max(0, deadline - time.monotonic()) * 1000)):
            check(time.monotonic() < deadline, "the session's process did not end in time")
        os.close(session)
        os.write(controller, START_OUTPUT)
        raw += read_terminal(controller, deadline)
    finally:
        open(release, "w").close()
        status = ended(child, deadline)
        os.close(controller)
    return raw, status


def check_last_words_reach_the_terminal(run, last_words, how):
    with open(os.path.join(SCRATCH, "dying.exp"), "w") as part:
        part.write("p3=1\n")
    raw, status = run({"ENDING": "wait-print-then-" + how, "LAST_WORDS": str(last_words)})
    case = "%s, ending by %s" % (run.__name__, how)
    lines = shown_lines(raw.decode(errors="replace"))
    check(status > 0, "%s: the run ended with %d" % (case, status))
    expected = printed(last_words)
    got = lines[:len(expected)]
    first_wrong = next((i for i, (line, line_printed) in enumerate(zip(got, expected))
                        if line != line_printed), min(len(got), len(expected)))
    check(got == expected,
          "%s: of %d lines printed the terminal shows the first %d; from there it shows:\n%s" %
          (case, len(expected), first_wrong, "\n".join(got[first_wrong:first_wrong + 5])))
    after = lines[len(expected):]
    check(after and all(line.startswith("ufhost: ") for line in after) and
          not any("renamed" in line for line in after),
          "%s: after the user function's lines the terminal shows:\n%s" % (case, "\n".join(after)))


def check_streams_pass_through_a_pipe_only_under_the_line():
    """The session's streams on the terminal pass through the pipe only while a progress line
    may be drawn: with --quiet, and with standard error not on a terminal, there is none."""
    arguments = ["streams.exp", "--user-function", ENDING_USER_FUNCTION]
    with open(os.path.join(SCRATCH, "streams.exp"), "w") as part:
        part.write("p3=1\n")
    environment = dict(os.environ, ENDING="streams")
    written = os.path.join(SCRATCH, "written")
    with open(written, "wb") as streams:
        subprocess.run([UFHOST] + arguments, cwd=SCRATCH, stdout=streams, stderr=streams,
                       stdin=subprocess.DEVNULL, env=environment, timeout=BOUND)
    with open(written) as streams:
        cases = [("both in a file", streams.read(), "a file", "a file")]
    for name, extra, on_terminal, output, error in (
            ("standard error on the terminal", [], False, "a file", "a pipe"),
            ("both on the terminal", [], True, "a pipe", "a pipe"),
            ("--quiet", ["--quiet"], False, "a file", "a terminal")):
        raw, stdout, _ = run_at_terminal(arguments + extra, 80, stdout_on_terminal=on_terminal,
                                         environment={"ENDING": "streams"})
        cases.append((name, raw.decode() if on_terminal else stdout, output, error))
    for name, said, output, error in cases:
        check("standard output: %s" % output in said and "standard error: %s" % error in said,
              "%s: the user function says:\n%s" % (name, said))


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    # Far more than a pipe holds; and less, for all of it to wait while the terminal is stopped.
    for run, last_words in ((run_reading_all_along, 20000), (run_with_terminal_stopped, 3000)):
        for how in ("_exit", "kill", "abort"):
            check_last_words_reach_the_terminal(run, last_words, how)
    check_streams_pass_through_a_pipe_only_under_the_line()


if __name__ == "__main__":
    main()
