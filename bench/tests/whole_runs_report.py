#!/usr/bin/env python3
"""whole_runs.py's verdicts and its check of least_run, without timing anything: the summary of
recorded runs whose medians lie just inside and just outside the targets says met and MISSED
where they do, a target whose runs are missing says not run; and a least_run that writes other
bytes than ufhost stops the benchmarks with a message naming both files.
  whole_runs_report.py WHOLE_RUNS_PY SCRATCH"""
import importlib
import json
import sys
from pathlib import Path

whole_runs_path, scratch = Path(sys.argv[1]), Path(sys.argv[2])
sys.path.insert(0, str(whole_runs_path.parent))
whole_runs = importlib.import_module(whole_runs_path.stem)
failures = []


def run(cpu, rss=0):
    return {"user": cpu, "sys": 0.0, "cpu": cpu, "wall": cpu, "rss": rss}


def rounds(*cpus, rss=0):
    return [run(cpu, rss) for cpu in cpus]


# Five rounds each; the ratios' medians: least_run 1.5 exactly (met), the 80k Wine ratio 1.2
# (missed) though one round is within, memory 79 B (met), 4M ÷ 1M 4.1 (missed); the packed
# floor's parts not run.
runs = {
    "ufhost few-1M": rounds(1.5, 1.5, 1.5, 3.0, 1.5, rss=79_000),
    "least_run few-1M": rounds(1.0, 1.0, 1.0, 1.0, 1.0),
    "ufhost few-4M": rounds(6.15, 6.15, 6.15, 6.15, 1.0),
    "ufhost.exe win32 wine-80k": rounds(1.2, 1.2, 1.1, 1.2, 1.2),
    "ufhost.exe win64 wine-80k": rounds(1.0, 1.0, 1.0, 1.0, 1.0),
}
recorded = {"rounds": 5, "quick": False, "runs": runs,
            "parts": {key: {"key": key, "expressions": 1000, "candidates": 100, "what": "",
                            "bytes": 1} for key in ("few-1M", "few-4M", "wine-80k")}}
summary = whole_runs.report(recorded)
expected = {
    "ufhost ÷ least_run": "| 1.50 (1.50–3.00) | ≤ 1.5 | met |",
    "the 32-bit ufhost.exe under Wine ÷ the 64-bit": "| 1.20 (1.10–1.20) | ≤ 1.15 | MISSED |",
    "peak resident memory per expression": "| 79 (79–79) | ≤ 80 | met |",
    "4M expressions ÷ 1M": "| 4.10 (0.67–4.10) | ≤ 4 | MISSED |",
    "ufhost ÷ the packed floor loop": "| not run | ≤ 1.2 | |",
}
for figure, verdict in expected.items():
    line = next((line for line in summary.splitlines() if figure in line), None)
    if line is None or not line.endswith(verdict):
        failures.append(f"{figure}: expected a line ending {verdict!r}, got {line!r}")

# A least_run that does less than the job stops the run before any timing.
build = scratch / "build"
for program, folder, text in (("ufhost", whole_runs.USER_PROGRAMS, "renamed"),
                              ("least_run", whole_runs.TEST_PROGRAMS, "not renamed")):
    (build / folder).mkdir(parents=True, exist_ok=True)
    script = build / folder / program
    # ufhost's output is its --save argument (the 3rd), least_run's its 2nd.
    place = 3 if program == "ufhost" else 2
    script.write_text(f"#!/bin/sh\necho {text} >\"${place}\"\n")
    script.chmod(0o755)
part = scratch / "part.exp"
part.write_text("p1 = 1\n")
try:
    whole_runs.check_least_run(build, part, scratch)
    failures.append("least_run writing other bytes than ufhost was let through")
except SystemExit as stop:
    if "different bytes" not in str(stop) or str(part) not in str(stop):
        failures.append(f"unexpected message: {stop}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("whole_runs_report: all checks passed")
sys.exit(1 if failures else 0)
