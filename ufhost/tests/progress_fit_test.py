#!/usr/bin/env python3
"""Runs the built ufhost with its progress line on pseudo-terminals of 80 and 40 columns and of
no size told (taken as 80), and checks that the line fits: cut to leave the last column free,
by the columns characters take rather than their bytes, never inside a character or an escape;
and that it is erased before what the user function prints and what a batch passes on to
standard output on the terminal, and when a stop signal ends the run.

    progress_fit_test.py UFHOST GENPART SCRATCH ENDING_USER_FUNCTION
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import unicodedata

from progress_test import (BOUND, ENDING_USER_FUNCTION, GENPART, SCRATCH, check, released,
                           run_at_terminal, shown_lines)

# What a line may be cut between: an escaped control character whole, or one character.
PIECE = re.compile(r"\\[0-7]{3}|\\[abtnvfr]|.", re.S)
C_ESCAPES = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
             "\r": "\\r"}


def shown(name):
    """A name as ufhost shows it: control characters escaped as C writes them."""
    return "".join(C_ESCAPES.get(c, "\\%03o" % ord(c)) if ord(c) < 0x20 or ord(c) == 0x7F
                   else c for c in name)


def columns_of(text):
    """The columns a terminal gives `text`: two for a wide character, none for a combining
    mark."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def fitted(line, columns):
    """The longest start of `line`, cut between its pieces, that takes no more than
    `columns`."""
    kept = ""
    for piece in PIECE.findall(line):
        if columns_of(kept + piece) > columns:
            break
        kept += piece
    return kept


def held_part(name):
    with open(os.path.join(SCRATCH, name), "w") as text:
        text.write("p3=1\n")


def held(arguments):
    return arguments + ["--user-function", ENDING_USER_FUNCTION]


WAITING = {"ENDING": "wait"}


def drawn_segments(text):
    """What each redraw put on the row: the pieces between carriage returns and line ends
    that are not blanks."""
    return [segment for segment in re.split(r"[\r\n]", text) if segment.strip(" ")]


def check_single_run_fits(columns):
    """The line of a single run whose part's name runs past the terminal: at the width, the
    name's last character is a wide one, an escape or a two-byte character."""
    width = columns or 80
    room = width - 1 - len("ufhost: ")
    names = [
        # The escape would begin three columns before the end: it is left out whole.
        "e" * (room - 2) + "\x1b[31m-red",
        # A wide character would take the last free column and the one left free.
        "w" * (room - 1) + "\u540d\u524d",
        # Each character two bytes, one column.
        "\u00e4" * width,
    ]
    for name in names:
        held_part(name + ".exp")
        line = "ufhost: %s: renamed 0 of 1 candidates" % shown(name)
        raw, _, status = run_at_terminal(held([name + ".exp"]), columns, re.compile(r"\rufhost: "),
                                      released, environment=WAITING)
        check(status == 0, "the run ended with %d:\n%r" % (status, raw))
        try:
            text = raw.decode()
        except UnicodeDecodeError as error:
            sys.exit("progress_fit_test: a character was cut into (%s):\n%r" % (error, raw))
        cut = fitted(line, width - 1)
        check(columns_of(line) > width - 1 and cut != line, "the line does not need a cut")
        drawn = [segment for segment in drawn_segments(text) if line.startswith(segment)]
        check(drawn, "no progress line was drawn:\n%r" % raw)
        check(all(segment == cut for segment in drawn),
              "on %s columns the line is not cut to %r (%d columns):\n%r" %
              (columns, cut, columns_of(cut), drawn))
        lines = shown_lines(text)
        check(len(lines) == 1 and
              lines[0].startswith("ufhost: %s: renamed 0, unchanged 1" % shown(name)),
              "the progress line was not erased before the account:\n" + "\n".join(lines))


def check_batch_fits(columns):
    """A batch's line, the parts running named with their own progress, fits too."""
    parts = ["first-of-two.exp", "second-of-two.exp"]
    for part in parts:
        held_part(part)
    raw, _, status = run_at_terminal(held(["--each", "-j", "2"] + parts), columns,
                                  re.compile(r"\rufhost: each: 0 of 2 parts done"),
                                  released, environment=WAITING)
    text = raw.decode()
    check(status == 0, "the batch ended with %d:\n%s" % (status, text))
    drawn = [segment for segment in drawn_segments(text) if "parts done" in segment]
    check(drawn, "no progress line was drawn:\n%r" % text)
    too_wide = [segment for segment in drawn if columns_of(segment) > columns - 1]
    check(not too_wide, "lines wider than %d columns less one:\n%s" % (columns, too_wide))
    check(any(columns_of(segment) == columns - 1 for segment in drawn),
          "no line took the width, the last column left free:\n%s" % drawn)
    lines = shown_lines(text)
    check(not any("parts done" in line for line in lines),
          "a progress line was left on the terminal:\n" + "\n".join(lines))


def check_erased_at_signal(stop):
    """A single run that a stop signal ends while its line stands leaves the row blank for
    what is written after it (a shell's "Terminated")."""
    held_part("stopped.exp")
    raw, _, status = run_at_terminal(held(["stopped.exp"]), 80,
                                  re.compile(r"ufhost: stopped: renamed 0 of 1 candidates"),
                                  lambda child, release: child.send_signal(stop),
                                  environment=WAITING)
    check(status == -stop, "the run ended with %d, not by signal %d:\n%r" % (status, stop, raw))
    lines = shown_lines(raw.decode())
    check(all(line == "" for line in lines),
          "after %s the terminal shows:\n%s" % (signal.Signals(stop).name, "\n".join(lines)))


def check_erased_before_the_user_functions_printing():
    """What the user function prints on the terminal while the line stands, to standard
    output and standard error in turn, stands on rows of its own in the order printed."""
    held_part("printing.exp")
    raw, _, status = run_at_terminal(held(["printing.exp"]), 80,
                                  re.compile(r"ufhost: printing: renamed 0 of 1 candidates"),
                                  released, stdout_on_terminal=True,
                                  environment={"ENDING": "wait-print"})
    text = raw.decode()
    check(status == 0, "the run ended with %d:\n%s" % (status, text))
    lines = shown_lines(text)
    check(lines[:3] == ["printed on standard output", "printed on standard error",
                        "printed on standard output again"] and
          lines[3].startswith("ufhost: printing: renamed 0, unchanged 1") and len(lines) == 4,
          "the user function's lines do not stand alone, in the order printed:\n" +
          "\n".join(lines))


def check_erased_before_standard_output():
    """What --each passes on to standard output, on the terminal too, is written with the
    line erased first: the part's listing of candidates, printed by the user function. The
    part grows until its pass lasts long enough for the line to be drawn."""
    for candidates in (2000, 4000, 8000, 16000, 32000, 64000):
        subprocess.run([GENPART, os.path.join(SCRATCH, "listed.exp"), "--expressions",
                        str(candidates + 100), "--candidates", str(candidates)], check=True,
                       stdout=subprocess.DEVNULL, timeout=BOUND)
        raw, _, status = run_at_terminal(["--each", "listed.exp"], 80, stdout_on_terminal=True)
        text = raw.decode()
        check(status == 0, "the run ended with %d:\n%s" % (status, text[-2000:]))
        if "\rufhost: each: 0 of 1 parts done" in text:
            break
    else:
        sys.exit("progress_fit_test: no --each run drew a progress line")
    lines = shown_lines(text)
    check(any(line.startswith("==================") for line in lines),
          "the listing did not reach the terminal:\n" + "\n".join(lines[-5:]))
    left = [line for line in lines if "parts done" in line]
    check(not left, "a progress line was left among the lines:\n" + "\n".join(left))


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    for columns in (80, 40, None):
        check_single_run_fits(columns)
    check_batch_fits(40)
    for stop in (signal.SIGTERM, signal.SIGINT):
        check_erased_at_signal(stop)
    check_erased_before_the_user_functions_printing()
    check_erased_before_standard_output()


if __name__ == "__main__":
    main()
