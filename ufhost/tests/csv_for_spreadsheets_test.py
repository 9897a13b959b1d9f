#!/usr/bin/env python3
"""The CSV files ufhost writes, as spreadsheets and Python read them: a part's review
(--changes FILE.csv), and a batch's changes.csv and summary.csv, whose names and formulas
hold accents. Each starts with one UTF-8 byte-order mark, so that Excel reads UTF-8 rather
than the system's code page; Python's csv reads it with encoding utf-8-sig: the first header
field is the column's name, with nothing before it, and every accent is intact.

    csv_for_spreadsheets_test.py UFHOST SCRATCH
"""
import csv
import os
import shutil
import subprocess
import sys

UFHOST, SCRATCH = sys.argv[1:3]
BOM = b"\xef\xbb\xbf"
PART = "träger.exp"
TEXT = '[MilliMeter]p3=12 // Flansch, Höhe "außen"\np5=p3*2 // Träger é\n'

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*arguments):
    result = subprocess.run([UFHOST, *arguments], cwd=SCRATCH, capture_output=True,
                            timeout=30, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    check(result.returncode == 0,
          f"ufhost {' '.join(arguments)}: status {result.returncode}: {result.stderr!r}")


def records(name, first_column, wanted):
    """The records of the CSV file `name`, checked: one mark, then the header."""
    with open(os.path.join(SCRATCH, name), "rb") as file:
        raw = file.read()
    check(raw.startswith(BOM), f"{name} does not start with a byte-order mark: {raw[:8]!r}")
    check(not raw[len(BOM):].startswith(BOM), f"{name} starts with two byte-order marks")
    check(raw.count(BOM) == 1, f"{name} holds {raw.count(BOM)} byte-order marks, not one")
    with open(os.path.join(SCRATCH, name), encoding="utf-8-sig", newline="") as file:
        rows = list(csv.reader(file))
    check(rows and rows[0][0] == first_column,
          f"{name}: the first header field reads {rows[0][0] if rows else None!r}, "
          f"not {first_column!r}")
    cells = [cell for row in rows[1:] for cell in row]
    for text in wanted:
        check(any(text in cell for cell in cells), f"{name}: no field holds {text!r}: {rows!r}")
    return rows


shutil.rmtree(SCRATCH, ignore_errors=True)
os.makedirs(SCRATCH)
with open(os.path.join(SCRATCH, PART), "w", encoding="utf-8") as part:
    part.write(TEXT)

run(PART, "--changes", "review.csv")
review = records("review.csv", "run", ['Höhe "außen"', "Träger é"])
check(len(review) == 3, f"review.csv holds {len(review)} records, not a header and two")

run("--batch", "out", "--also", "changes.csv", PART)
changes = records(os.path.join("out", "changes.csv"), "part", [PART, "Träger é"])
check([row[1:] for row in changes[1:]] == review[1:],
      f"the batch's changes.csv differs from the part's review: {changes!r}")
records(os.path.join("out", "summary.csv"), "part", [PART])

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
