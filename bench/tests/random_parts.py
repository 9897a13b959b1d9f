#!/usr/bin/env python3
"""Writes COUNT small part files of random lines into FOLDER, for comparing two programs that
renumber parts: names drawn from a few that are candidates, that nearly are and that are
targets, formulas drawn from the bytes whose rules differ (names, numbers with exponents, dots,
strings with escapes, comments, apostrophes), some lines blank, comments or with units, a few
that no part may hold.
  random_parts.py FOLDER COUNT SEED"""
import random
import sys
from pathlib import Path

NAMES = ["p0", "p1", "p2", "p3", "p5", "p7", "p12", "p1'", "p'", "pa1", "p1_x", "p01", "P3",
         "pab", "p", "x", "e", "E5", "width", "depth_p2", "q7"]
PIECES = NAMES + ["1", "2.5", "1e5", "1e-2", "2E+3", "7e", "1.e5", ".5", "3.", "1.2.3", " ",
                  "+", "-", "*", "(", ")", ".", "'", "_p2", "\"p1\"", "\"a\\\"p2\"", "\"", "//",
                  "/", "\\", ",", "ug_length(", "\t", "é"]


def formula(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 9)))


def line(rng, defined):
    kind = rng.random()
    if kind < 0.05:
        return ""
    if kind < 0.1:
        return rng.choice(["// a comment p1", "  // p2 indented", " \t"])
    if kind < 0.11:
        return rng.choice(["# not a comment", "1x = 2", "[mm x = 1", "y 2", "_a = 1", "[]z=1"])
    name = rng.choice(NAMES[:-7] * 3 + NAMES + [f"p{rng.randint(0, 20)}"])
    if name in defined or not name[0].isalpha():
        name = f"v{len(defined)}"
    defined.add(name)
    unit = rng.choice(["", "", "[mm]", "[MilliMeter] ", " [deg]\t"])
    space = rng.choice(["", " ", "\t", "  "])
    indent = rng.choice(["", " ", "\t"])
    return f"{indent}{unit}{name}{space}={space}{formula(rng)}"


def main():
    folder, count, seed = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    folder.mkdir(parents=True, exist_ok=True)
    for number in range(count):
        defined = set()
        lines = [line(rng, defined) for _ in range(rng.randint(1, 40))]
        ending = rng.choice(["\n", "\r\n"])
        text = ending.join(lines) + rng.choice(["", ending])
        if rng.random() < 0.1:
            text = "\ufeff" + text
        (folder / f"random{number}.exp").write_bytes(text.encode())


if __name__ == "__main__":
    main()
