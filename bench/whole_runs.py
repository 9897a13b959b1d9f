#!/usr/bin/env python3
"""Whole ufhost runs as a user starts them, each a fresh process with no warm-up, timed in
rounds against baselines run in turn with them (A B A B ...): least_run, the least program that
renumbers the part as ufhost does (checked first to write the same bytes); a `cp` of the part
(copy_file_range), a plain read+write copy (`dd`), the same with the whole part read into
memory at once; for the parts of many candidates, plain_pass, the pass's reads over copied
strings, and its --packed floor, the same reads over names packed in one buffer; under Wine,
with a server kept up in a prefix of the benchmarks' own, the 32-bit build against the 64-bit
one, each beside its run of a part of ten expressions. Each process is measured by the kernel's
account of it and of every process it starts when they are reaped (wait4, measure_run being
their subreaper): user and system CPU, peak resident memory; wall time beside.

Writes FOLDER/whole_runs.json (every run) and FOLDER/summary.md (medians, spreads, each
target met or missed, the README's table), and prints the summary.

  whole_runs.py --build BUILD --scratch DIR --folder FOLDER [--rounds N] [--quick]
                [--skip-long] [--only GROUP...] [--wine-kits WIN32_KIT WIN64_KIT]
  whole_runs.py --summary-of FOLDER   the summary again from FOLDER/whole_runs.json
"""

import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

# Within a build: what a user runs, and the programs the tests and benchmarks run.
USER_PROGRAMS = Path("bin")
TEST_PROGRAMS = Path("tests") / "bin"


class Part:
    """A generated part: genpart's arguments and the name it is known by."""

    def __init__(self, key, expressions, candidates, what):
        self.key = key
        self.expressions = expressions
        self.candidates = candidates
        self.what = what
        self.bytes = None

    def path(self, scratch):
        return scratch / f"{self.key}.exp"

    def generate(self, genpart, scratch):
        subprocess.run([str(genpart), str(self.path(scratch)), "--expressions",
                        str(self.expressions), "--candidates", str(self.candidates),
                        "--shape", "realistic"], check=True)
        self.bytes = self.path(scratch).stat().st_size


def measure(launcher, command, env=None):
    """One run of a fresh process, started by the small launcher: CPU seconds (user +
    system), wall seconds, peak RSS bytes."""
    result = subprocess.run([str(launcher)] + [str(word) for word in command],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, check=True, text=True)
    user, system, wall, rss, status = result.stdout.split()
    if int(status) != 0:
        sys.exit(f"whole_runs: {' '.join(map(str, command))} ended with status {status}")
    return {"user": float(user), "sys": float(system), "cpu": float(user) + float(system),
            "wall": float(wall), "rss": int(rss)}


class Runner:
    """Runs named commands in rounds, in turn, and keeps every run."""

    def __init__(self, launcher, rounds, scratch, keep=None):
        self.launcher = launcher
        self.keep = keep
        self.rounds = rounds
        self.scratch = scratch
        self.runs = {}

    def interleave(self, commands):
        """commands: name -> (argv, env). Each round runs each command once, in turn; the
        files they write are removed first, so that every run writes a new file."""
        for name in commands:
            self.runs.setdefault(name, [])
        for round_number in range(self.rounds):
            for name, (argv, env) in commands.items():
                for output in self.scratch.glob("out.*"):
                    output.unlink()
                self.runs[name].append(measure(self.launcher, argv, env))
            print(f"  round {round_number + 1}/{self.rounds}: " + ", ".join(
                f"{name} {self.runs[name][-1]['cpu']:.3f} s" for name in commands),
                file=sys.stderr)
        # Every group's runs are kept as soon as they are made, whatever a later group does.
        if self.keep:
            self.keep(self.runs)


def median_and_spread(values):
    return statistics.median(values), min(values), max(values)


def figure(values, digits=2):
    middle, low, high = median_and_spread(values)
    return f"{middle:.{digits}f} ({low:.{digits}f}–{high:.{digits}f})"


def pair_ratios(runs, a, b, key="cpu"):
    """A ÷ B, round by round."""
    return [x[key] / y[key] for x, y in zip(runs[a], runs[b])]


def less_start(runs, a, a_start, b, b_start):
    """(A − A's start) ÷ (B − B's start), round by round: the ratio of what is left of two
    commands once each one's start, measured in the same round, is taken away."""
    return [(x["cpu"] - xs["cpu"]) / (y["cpu"] - ys["cpu"])
            for x, xs, y, ys in zip(runs[a], runs[a_start], runs[b], runs[b_start])]


def ufhost_command(build, part_path, scratch):
    return [str(build / USER_PROGRAMS / "ufhost"), str(part_path), "--save", str(scratch / "out.exp"),
            "--listing", str(scratch / "out.listing")]


def least_command(build, part_path, scratch):
    return [str(build / TEST_PROGRAMS / "least_run"), str(part_path), str(scratch / "out.least")]


def check_least_run(build, part_path, scratch):
    """Fails loudly unless least_run writes the bytes ufhost's --save writes on the part: a
    baseline that did less than the job would flatter every ratio to it."""
    for command in (ufhost_command(build, part_path, scratch),
                    least_command(build, part_path, scratch)):
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    if not filecmp.cmp(scratch / "out.exp", scratch / "out.least", shallow=False):
        sys.exit(f"whole_runs: least_run and ufhost --save wrote different bytes on {part_path}; "
                 f"compare {scratch / 'out.least'} with {scratch / 'out.exp'}")


def baselines(part_path, scratch, build):
    def dd(block, output):
        return ([shutil.which("dd"), f"if={part_path}", f"of={scratch / output}", f"bs={block}",
                 "iflag=fullblock", "status=none"], None)

    mebibytes = part_path.stat().st_size // 2**20 + 1
    return {
        "least_run": (least_command(build, part_path, scratch), None),
        "cp": ([shutil.which("cp"), str(part_path), str(scratch / "out.cp")], None),
        "read+write": dd("1M", "out.dd"),
        # One block of the whole file: read into fresh memory entire, then written.
        "whole read+write": dd(f"{mebibytes}M", "out.whole"),
    }


def floors(part_path, build):
    program = str(build / TEST_PROGRAMS / "plain_pass")
    return {"plain_pass": ([program, str(part_path)], None),
            "packed floor": ([program, "--packed", str(part_path)], None)}


def wine_command(kit, arch, prefix, part_path, scratch):
    """The kit's ufhost.exe under Wine, in the benchmarks' own prefix for the build, without the
    wrapper. The kit's programs are stripped, as shipped: the debugging information of a build's
    own would be read in by Wine's loader at each start, a cost no user pays."""
    loader = shutil.which("wine") if arch == "win32" else "/usr/lib/wine/wine64"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEARCH=arch, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    argv = [loader, str(kit / "try-it" / "ufhost.exe"), str(part_path), "--save",
            str(scratch / "out.exp")]
    return argv, env


def start_wine_server(arch, argv, env):
    """The prefix made if it is not there yet, a server that stays up through the rounds
    (outside every measured run: not their descendant, so not counted), and one run of the
    program untimed, so that the services Wine starts with a prefix's first program are up
    before the first measured run, which would otherwise take them in and wait for them."""
    wine_run = Path(__file__).resolve().parent.parent / "cmake" / "wine-run"
    subprocess.run([str(wine_run), env["WINEPREFIX"], arch, argv[0], "cmd", "/c", "exit"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A server still up (the call before's, or one an interrupted bench left running) would
    # make this start fail, and the rounds would each start a server and Wine's services anew.
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    subprocess.run(argv, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


GROUPS = ("few", "tenth-200k", "tenth-1M", "wine")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--summary-of", type=Path, metavar="FOLDER",
                        help="write FOLDER/summary.md again from FOLDER/whole_runs.json")
    parser.add_argument("--build", type=Path)
    parser.add_argument("--scratch", type=Path)
    parser.add_argument("--folder", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="parts a tenth of the size, to try the command")
    parser.add_argument("--skip-long", action="store_true",
                        help="leave out 1M expressions with 100k candidates (minutes a run)")
    parser.add_argument("--only", nargs="+", choices=GROUPS, metavar="GROUP",
                        help=f"run only these groups ({', '.join(GROUPS)})")
    parser.add_argument("--wine-kits", type=Path, nargs=2, metavar=("WIN32", "WIN64"))
    args = parser.parse_args()
    if args.summary_of:
        recorded = json.loads((args.summary_of / "whole_runs.json").read_text())
        summary = report(recorded)
        (args.summary_of / "summary.md").write_text(summary)
        print(summary)
        return
    if not (args.build and args.scratch and args.folder):
        parser.error("--build, --scratch and --folder are needed to run")
    if args.rounds < 5 and not args.quick:
        parser.error("targets are read from at least 5 rounds (--quick for fewer)")
    groups = set(args.only or GROUPS)
    if args.skip_long:
        groups.discard("tenth-1M")
    if not args.wine_kits:
        groups.discard("wine")
    if args.wine_kits:
        args.wine_kits = [kit.resolve() for kit in args.wine_kits]
    scale = 10 if args.quick else 1
    scratch = args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    args.folder.mkdir(parents=True, exist_ok=True)

    parts = {
        "few-100k": Part("few-100k", 100_000 // scale, 100, "100k expressions, 100 candidates"),
        "few-1M": Part("few-1M", 1_000_000 // scale, 100, "1M expressions, 100 candidates"),
        "few-4M": Part("few-4M", 4_000_000 // scale, 100, "4M expressions, 100 candidates"),
        "tenth-200k": Part("tenth-200k", 200_000 // scale, 20_000 // scale,
                           "200k expressions, 20k candidates"),
        "tenth-1M": Part("tenth-1M", 1_000_000 // scale, 100_000 // scale,
                         "1M expressions, 100k candidates"),
        "wine-80k": Part("wine-80k", 80_000 // scale, 100, "80k expressions, 100 candidates"),
        # Under Wine, a run of this part is mostly Wine's own start and the program's.
        "wine-start": Part("wine-start", 10, 5, "10 expressions, 5 candidates"),
    }
    wanted = {"few": ("few-100k", "few-1M", "few-4M"), "tenth-200k": ("tenth-200k",),
              "tenth-1M": ("tenth-1M",), "wine": ("wine-80k", "wine-start", "few-1M")}
    keys = {key for group in groups for key in wanted[group]}
    parts = {key: part for key, part in parts.items() if key in keys}
    for part in parts.values():
        part.generate(args.build / TEST_PROGRAMS / "genpart", scratch)
        check_least_run(args.build, part.path(scratch), scratch)

    def keep(runs):
        (args.folder / "whole_runs.json").write_text(json.dumps(
            {"rounds": args.rounds, "quick": args.quick, "groups": sorted(groups),
             "load": os.getloadavg(), "parts": {key: vars(part) for key, part in parts.items()},
             "runs": runs}, indent=1))

    runner = Runner(args.build / TEST_PROGRAMS / "measure_run", args.rounds, scratch, keep)
    runs = runner.runs
    if "few" in groups:
        # The three sizes of few renames, in turn with each other and with the baselines.
        few = {}
        for key in wanted["few"]:
            path = parts[key].path(scratch)
            few[f"ufhost {key}"] = (ufhost_command(args.build, path, scratch), None)
            for name, command in baselines(path, scratch, args.build).items():
                few[f"{name} {key}"] = command
        print("Few renames, 100k, 1M and 4M expressions:", file=sys.stderr)
        runner.interleave(few)
    for key in ("tenth-200k", "tenth-1M"):
        if key not in groups:
            continue
        path = parts[key].path(scratch)
        commands = {f"ufhost {key}": (ufhost_command(args.build, path, scratch), None)}
        for name, command in floors(path, args.build).items():
            commands[f"{name} {key}"] = command
        print(f"{parts[key].what}:", file=sys.stderr)
        runner.interleave(commands)
    if "wine" in groups:
        servers = []
        commands = {}
        for arch, kit in zip(("win32", "win64"), args.wine_kits):
            prefix = args.folder.resolve() / "wine" / arch
            argv, env = wine_command(kit, arch, prefix, parts["wine-start"].path(scratch),
                                     scratch)
            start_wine_server(arch, argv, env)
            servers.append(env)
            for key in wanted["wine"]:
                commands[f"ufhost.exe {arch} {key}"] = wine_command(
                    kit, arch, prefix, parts[key].path(scratch), scratch)
        print("Wine, 10, 80k and 1M expressions:", file=sys.stderr)
        try:
            runner.interleave(commands)
        finally:
            for env in servers:
                subprocess.run(["wineserver", "-k"], env=env, check=False)

    summary = report(json.loads((args.folder / "whole_runs.json").read_text()))
    (args.folder / "summary.md").write_text(summary)
    print(summary)


# The targets: (text, A, B or None for A's own figure, limit, digits); A ÷ B round by round.
TARGETS = (
    ("80k expressions: the 32-bit ufhost.exe under Wine ÷ the 64-bit, server kept up, CPU",
     "ufhost.exe win32 wine-80k", "ufhost.exe win64 wine-80k", 1.15, 2),
    ("1M expressions, 100 renames: the same",
     "ufhost.exe win32 few-1M", "ufhost.exe win64 few-1M", 1.3, 2),
    ("1M expressions, 100 renames: ufhost ÷ least_run, CPU",
     "ufhost few-1M", "least_run few-1M", 1.5, 2),
    ("peak resident memory per expression, that 1M part (B)", "ufhost few-1M", None, 80, 0),
    ("200k expressions, 20k candidates: ufhost ÷ the packed floor loop, CPU",
     "ufhost tenth-200k", "packed floor tenth-200k", 1.2, 2),
    ("1M expressions, 100k candidates: the same",
     "ufhost tenth-1M", "packed floor tenth-1M", 1.2, 2),
    ("4M expressions ÷ 1M, 100 renames each, CPU", "ufhost few-4M", "ufhost few-1M", 4.0, 2),
)


def target_values(runs, parts, a, b):
    if b is None:
        return [run["rss"] / parts["few-1M"]["expressions"] for run in runs[a]]
    return pair_ratios(runs, a, b)


def report(recorded):
    runs, parts, rounds = recorded["runs"], recorded["parts"], recorded["rounds"]
    quick = recorded["quick"]
    load = recorded.get("load")
    lines = [f"# Whole runs{' (quick: parts a tenth of the size)' if quick else ''}", "",
             f"Each process started fresh, no warm-up; {rounds} rounds, the commands of a "
             "group in turn in each. Medians, the spread (lowest–highest) in brackets; CPU is "
             "user + system of every process of the run."
             + (f" Load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}."
                if load else ""), "", "## Targets", "",
             "| Figure | Result | Target | |", "|---|---:|---:|---|"]
    for text, a, b, limit, digits in TARGETS:
        if a in runs and (b is None or b in runs):
            values = target_values(runs, parts, a, b)
            verdict = "met" if statistics.median(values) <= limit else "MISSED"
            lines.append(f"| {text} | {figure(values, digits)} | ≤ {limit:g} | {verdict} |")
        else:
            lines.append(f"| {text} | not run | ≤ {limit:g} | |")

    lines += ["", "## Beside them", "", "| Figure | CPU | wall |", "|---|---:|---:|"]
    for a, b in (("ufhost few-1M", "cp few-1M"), ("least_run few-1M", "cp few-1M"),
                 ("ufhost few-1M", "read+write few-1M"),
                 ("ufhost few-1M", "whole read+write few-1M"),
                 ("whole read+write few-1M", "cp few-1M"), ("ufhost few-1M", "ufhost few-100k"),
                 ("ufhost few-100k", "least_run few-100k"), ("ufhost few-100k", "cp few-100k"),
                 ("ufhost few-4M", "least_run few-4M"), ("ufhost few-4M", "cp few-4M"),
                 ("least_run few-4M", "least_run few-1M"),
                 ("ufhost tenth-200k", "plain_pass tenth-200k"),
                 ("plain_pass tenth-200k", "packed floor tenth-200k"),
                 ("ufhost tenth-1M", "plain_pass tenth-1M"),
                 ("plain_pass tenth-1M", "packed floor tenth-1M"),
                 ("ufhost.exe win32 wine-start", "ufhost.exe win64 wine-start")):
        if a in runs and b in runs:
            lines.append(f"| {a} ÷ {b} | {figure(pair_ratios(runs, a, b))} | "
                         f"{figure(pair_ratios(runs, a, b, 'wall'))} |")
    # What is left of the Windows builds' runs once each one's start is taken away.
    for key in ("wine-80k", "few-1M"):
        a, b = f"ufhost.exe win32 {key}", f"ufhost.exe win64 {key}"
        starts = ("ufhost.exe win32 wine-start", "ufhost.exe win64 wine-start")
        if all(name in runs for name in (a, b) + starts):
            ratios = less_start(runs, a, "ufhost.exe win32 wine-start",
                                b, "ufhost.exe win64 wine-start")
            lines.append(f"| {a} ÷ {b}, each less its wine-start run | {figure(ratios)} | |")
            user = pair_ratios(runs, a, b, "user")
            lines.append(f"| {a} ÷ {b}, user time | {figure(user)} | |")
    lines += ["", "## Every command", "",
              "| Command | CPU s | user s | sys s | wall s | peak RSS MB |",
              "|---|---:|---:|---:|---:|---:|"]
    for name, measured in runs.items():
        def of(key, scale=1.0, digits=3):
            return figure([run[key] * scale for run in measured], digits)
        lines.append(f"| {name} | {of('cpu')} | {of('user')} | {of('sys')} | {of('wall')} | "
                     f"{of('rss', 1e-6, 1)} |")
    lines += ["", "## For the README", "", readme_table(runs, parts), "", "## Parts", "",
              "Generated by `genpart --shape realistic`: about a candidate in ten in the "
              "parts for the reads, 100 in the parts of few renames, every candidate renamed; "
              "each formula refers to an earlier name drawn at random, the first after a "
              "candidate and every 50th also to the latest candidate before it; units on a third "
              "of the lines, a comment line every 250 expressions, a blank line every 100, "
              "strings and calls in some formulas, comments after a tenth of them.", "",
              "| Part | Expressions | Candidates | Bytes |", "|---|---:|---:|---:|"]
    for key, part in parts.items():
        lines.append(f"| {key} | {part['expressions']} | {part['candidates']} | {part['bytes']} |")
    return "\n".join(lines) + "\n"


def readme_table(runs, parts):
    """The README's table of a run: each part's ufhost CPU and its ratios to the baselines."""
    def seconds(name):
        return figure([run["cpu"] for run in runs[name]], 3) + " s"

    def times(a, b, what):
        return f"{figure(pair_ratios(runs, a, b))} × {what}"

    def megabytes(key):
        return f"{parts[key]['bytes'] / 1e6:.1f} MB"

    rows = ["| Part | File | ufhost | Against the baselines in the same rounds |",
            "|---|---:|---:|---|"]
    for key, what in (("few-100k", "100k expressions, 100 renames"),
                      ("few-1M", "1M expressions, 100 renames"),
                      ("few-4M", "4M expressions, 100 renames")):
        if all(f"{name} {key}" in runs for name in ("ufhost", "least_run", "cp")):
            peak = statistics.median(run["rss"] for run in runs[f"ufhost {key}"]) / 1e6
            rows.append(f"| {what} | {megabytes(key)} | {seconds(f'ufhost {key}')}, "
                        f"{peak:.0f} MB at the peak | "
                        f"{times(f'ufhost {key}', f'least_run {key}', '`least_run`')}; "
                        f"{times(f'ufhost {key}', f'cp {key}', '`cp`')} |")
    for key, what in (("tenth-200k", "200k expressions, 20k candidates"),
                      ("tenth-1M", "1M expressions, 100k candidates")):
        if all(f"{name} {key}" in runs for name in ("ufhost", "packed floor", "plain_pass")):
            rows.append(f"| {what} | {megabytes(key)} | {seconds(f'ufhost {key}')} | "
                        f"{times(f'ufhost {key}', f'packed floor {key}', 'the packed floor')}; "
                        f"{times(f'ufhost {key}', f'plain_pass {key}', '`plain_pass`')} |")
    for key, what in (("wine-80k", "80k expressions"), ("few-1M", "1M expressions, 100 renames")):
        a, b = f"ufhost.exe win32 {key}", f"ufhost.exe win64 {key}"
        if a in runs and b in runs:
            rows.append(f"| {what}, under Wine: the 32-bit build | {megabytes(key)} | {seconds(a)} "
                        f"| {times(a, b, 'the 64-bit build')} (its {seconds(b)}) |")
    return "\n".join(rows)


if __name__ == "__main__":
    main()
