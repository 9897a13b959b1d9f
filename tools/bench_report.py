#!/usr/bin/python3
"""Reads the in-process benchmarks' JSON output, prints each figure as a ratio to its baseline
measured in the same run with the spread (lowest to highest) over the repetitions, and plots
the pass's time against the number of candidates beside its floors. A profile aid: the
targets are read from whole ufhost runs (bench/whole_runs.py)."""
import json
import os
import pathlib
import platform
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

LAYOUTS = ["renamed", "half-in-place", "some-refused"]
SIZES = (10000, 100000, 1000000)


def repetitions(path):
    """Benchmark name -> its repetitions, each with its time (ns) and counters."""
    runs = {}
    for entry in json.loads(path.read_text())["benchmarks"]:
        if entry.get("run_type") == "aggregate":
            continue
        name = entry.get("run_name", entry["name"]).removesuffix("/manual_time")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        # The pass suite times pass and floors itself, in CPU time, as the manual time.
        clock = "real_time" if name.startswith("pass/") else "cpu_time"
        runs.setdefault(name, []).append(dict(entry, time_ns=entry[clock] * scale))
    return runs


class Figure:
    """One figure over the repetitions: its median and its lowest and highest values."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)

    def spread(self, digits):
        return f"{self.values[0]:.{digits}f}–{self.values[-1]:.{digits}f}"


def figure(runs, name, key):
    return Figure([run[key] for run in runs[name]])


def ratio(runs, numerator, denominator):
    """Numerator's time over the denominator's, repetition by repetition."""
    return Figure([a["time_ns"] / b["time_ns"] for a, b in zip(runs[numerator], runs[denominator])])


def machine():
    model = "unknown CPU"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"{os.cpu_count()} logical CPUs (nproc), {model}, {platform.system()} {platform.release()}"


def figure_row(what, value, digits, unit=""):
    return f"| {what} | {value.median:.{digits}f}{unit} | {value.spread(digits)}{unit} |"


def layout_table(passes, n, counter):
    """One row per layout, one column per candidate count, the median of `counter`."""
    lines = ["| Layout | " + " | ".join(f"n = {c}" for c in n) + " |", "|---|" + "---:|" * len(n)]
    for layout in LAYOUTS:
        cells = [f"{figure(passes, f'pass/{layout}/{c}', counter).median:.2f}" for c in n]
        lines.append(f"| {layout} | " + " | ".join(cells) + " |")
    return lines


def main(folder):
    folder = pathlib.Path(folder)
    passes = repetitions(folder / "pass.json")
    host = repetitions(folder / "host.json")
    memory = repetitions(folder / "memory.json")
    n = counts(passes)
    lines = [f"Machine: {machine()}.", "",
             "Name reads through the stand-in host (getLHS + CompareNoCase) ÷ the plain loop "
             "over a std::vector<std::string>, medians:", ""]
    lines += layout_table(passes, n, "host_per_plain")
    lines += ["", "The whole pass through ufusr ÷ the plain loop, medians:", ""]
    lines += layout_table(passes, n, "pass_per_plain")
    lines += ["", "Candidates spread through a larger part, medians:", "",
              "| Part | reads | host loop ÷ plain | pass ÷ plain | pass | plain loop |",
              "|---|---:|---:|---:|---:|---:|"]
    for name in sorted((k for k in passes if k.startswith("pass/spread-")),
                       key=lambda k: (len(k), k)):
        group, c = name.split("/")[1:]
        lines.append(f"| {c} candidates, {group.removeprefix('spread-')} expressions "
                     f"| {figure(passes, name, 'getLHS').median / 1e6:.1f} M "
                     f"| {figure(passes, name, 'host_per_plain').median:.2f} "
                     f"| {figure(passes, name, 'pass_per_plain').median:.2f} "
                     f"| {figure(passes, name, 'time_ns').median / 1e6:.0f} ms "
                     f"| {figure(passes, name, 'plain_loop_ms').median:.0f} ms |")

    together = max((figure(passes, f"pass/{layout}/8000", "host_per_plain") for layout in LAYOUTS),
                   key=lambda f: f.median)
    spread = figure(passes, "pass/spread-100k/8000", "host_per_plain")
    resident = figure(memory, "load_save_memory/1000000/iterations:1", "peak_resident_bytes_per_expression")
    lines += [
        "",
        "| Figure | Median | Spread |",
        "|---|---:|---:|",
        figure_row("read through the host ÷ plain loop, n = 8000 together, worst layout", together, 2),
        figure_row("read through the host ÷ plain loop, n = 8000 spread through 100k", spread, 2),
        figure_row("load+save 1M ÷ byte copy (copy_file_range), CPU", ratio(host, "load_save/1000000", "plain_copy/1000000"), 1),
        figure_row("load+save 1M ÷ 100k", ratio(host, "load_save/1000000", "load_save/100000"), 1),
        figure_row("peak resident memory of load+save 1M, per expression", resident, 0, " B"),
    ]
    for what, value, digits in [
        ("load+save 1M ÷ plain read", ratio(host, "load_save/1000000", "plain_read/1000000"), 1),
        ("part file read and parsed, 1M ÷ plain read", ratio(host, "part_read/1000000", "plain_read/1000000"), 1),
        ("load+save 100k ÷ 10k", ratio(host, "load_save/100000", "load_save/10000"), 1),
        ("rename in 1M part ÷ in 1k part", ratio(host, "rename/1000000", "rename/1000"), 2),
        ("first rename of a 1M part (works out its references) ÷ load+save", ratio(host, "first_rename/1000000", "load_save/1000000"), 2),
    ]:
        lines.append(f"| {what} | {value.median:.{digits}f} | {value.spread(digits)} |")
    lines += ["", "| Part | load+save | byte copy | plain read | peak resident / expression "
              "| peak heap / expression | kept heap / expression | file / expression |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for size in SIZES:
        m = {key: figure(memory, f"load_save_memory/{size}/iterations:1", key).median
             for key in ("peak_resident_bytes_per_expression", "peak_bytes_per_expression",
                         "kept_bytes_per_expression", "file_bytes_per_expression")}
        times = [figure(host, f"{kind}/{size}", "time_ns").median / 1e6
                 for kind in ("load_save", "plain_copy", "plain_read")]
        lines.append(f"| {size} | {times[0]:.0f} ms | {times[1]:.1f} ms | {times[2]:.1f} ms "
                     f"| {m['peak_resident_bytes_per_expression']:.0f} B "
                     f"| {m['peak_bytes_per_expression']:.0f} B | {m['kept_bytes_per_expression']:.0f} B "
                     f"| {m['file_bytes_per_expression']:.0f} B |")
    summary = "\n".join(lines) + "\n"
    (folder / "summary.md").write_text(summary)
    sys.stdout.write(summary)
    plot(passes, folder / "pass_vs_floor.svg")


def counts(passes):
    return sorted({int(name.rsplit("/", 1)[1]) for name in passes
                   if name.startswith("pass/") and name.split("/")[1] in LAYOUTS})


def plot(passes, path):
    figure_, axes = plt.subplots(figsize=(7, 4.5))
    colours = dict(zip(LAYOUTS, ["tab:blue", "tab:orange", "tab:green"]))
    n = counts(passes)
    for layout in LAYOUTS:
        runs = [f"pass/{layout}/{c}" for c in n]
        axes.plot(n, [figure(passes, r, "time_ns").median / 1e9 for r in runs], "o-",
                  color=colours[layout], label=f"pass, {layout}")
        axes.plot(n, [figure(passes, r, "host_loop_ms").median / 1e3 for r in runs], "s:",
                  color=colours[layout], label=f"reads through the host, {layout}")
        axes.plot(n, [figure(passes, r, "plain_loop_ms").median / 1e3 for r in runs], "x--",
                  color=colours[layout], label=f"plain loop, {layout}")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(n, [str(c) for c in n])
    axes.set_xlabel("candidates n")
    axes.set_ylabel("CPU seconds per pass")
    axes.set_title("Pass against the same reads through the host and in a plain loop")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="x-small")
    figure_.tight_layout()
    figure_.savefig(path, metadata={"Date": None})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: bench_report.py FOLDER  (holding pass.json, host.json and memory.json)")
    main(sys.argv[1])
