#!/usr/bin/python3
"""Reads the benchmarks' JSON output, prints each figure as a ratio to its baseline with its
target, and plots the pass's time against the number of candidates beside its floor."""
import json
import os
import pathlib
import platform
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

LAYOUTS = ["renamed", "half-in-place", "some-refused"]


def medians(path, clock):
    """Benchmark name -> median time (ns) on `clock` and counters, over the repetitions."""
    runs = {}
    for entry in json.loads(path.read_text())["benchmarks"]:
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        name = entry.get("run_name", entry["name"]).removesuffix("/manual_time")
        # A single repetition has no aggregate; its iteration stands for the median.
        if entry.get("run_type") == "aggregate" or name not in runs:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
            runs[name] = dict(entry, time_ns=entry[clock] * scale)
    return runs


def machine():
    model = "unknown CPU"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return f"{os.cpu_count()} logical CPUs (nproc), {model}, {platform.system()} {platform.release()}"


def verdict(ratio, limit):
    return "met" if ratio <= limit else "missed"


def main(folder):
    folder = pathlib.Path(folder)
    # The pass suite times pass and floor itself, in CPU time, as the benchmarks' manual time.
    passes = medians(folder / "pass.json", "real_time")
    host = medians(folder / "host.json", "cpu_time")
    memory = medians(folder / "memory.json", "cpu_time")
    lines = [f"Machine: {machine()}.", ""]

    lines += ["| Pass ÷ floor | " + " | ".join(f"n = {n}" for n in counts(passes)) + " |"]
    lines += ["|---|" + "---:|" * len(counts(passes))]
    for layout in LAYOUTS:
        cells = []
        for n in counts(passes):
            cells.append(f"{passes[f'pass/{layout}/{n}']['pass_per_floor']:.2f}")
        lines.append(f"| {layout} | " + " | ".join(cells) + " |")
    worst = max(passes[f"pass/{layout}/8000"]["pass_per_floor"] for layout in LAYOUTS)
    lines += ["", f"Pass at n = 8000, worst layout: {worst:.2f} × floor (target ≤ 1.15: {verdict(worst, 1.15)})."]

    load = {n: host[f"load_save/{n}"]["time_ns"] for n in (10000, 100000, 1000000)}
    growth = load[1000000] / load[100000]
    copy = load[1000000] / host["plain_copy/1000000"]["time_ns"]
    durable = load[1000000] / host["durable_copy/1000000"]["time_ns"]
    rename = host["rename/1000000"]["time_ns"] / host["rename/1000"]["time_ns"]
    lines += [
        "",
        "| Figure | Ratio | Target | |",
        "|---|---:|---:|---|",
        f"| load+save 100k ÷ 10k | {load[100000] / load[10000]:.1f} | | |",
        f"| load+save 1M ÷ 100k | {growth:.1f} | ≤ 12 | {verdict(growth, 12)} |",
        f"| load+save 1M ÷ plain byte copy | {copy:.0f} | ≤ 10 | {verdict(copy, 10)} |",
        f"| load+save 1M ÷ copy saved as a part is (fsync, rename) | {durable:.0f} | | |",
        f"| rename in 1M part ÷ in 1k part | {rename:.2f} | ≤ 2 | {verdict(rename, 2)} |",
        "",
        "| Part | load+save | plain copy | peak heap / expression | kept heap / expression | file / expression |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for n in (10000, 100000, 1000000):
        m = memory[f"load_save_memory/{n}/iterations:1"]
        lines.append(
            f"| {n} | {load[n] / 1e6:.0f} ms | {host[f'plain_copy/{n}']['time_ns'] / 1e6:.1f} ms "
            f"| {m['peak_bytes_per_expression']:.0f} B | {m['kept_bytes_per_expression']:.0f} B "
            f"| {m['file_bytes_per_expression']:.0f} B |"
        )
    summary = "\n".join(lines) + "\n"
    (folder / "summary.md").write_text(summary)
    sys.stdout.write(summary)
    plot(passes, folder / "pass_vs_floor.svg")


def counts(passes):
    return sorted({int(name.rsplit("/", 1)[1]) for name in passes if name.startswith("pass/")})


def plot(passes, path):
    figure, axes = plt.subplots(figsize=(7, 4.5))
    colours = dict(zip(LAYOUTS, ["tab:blue", "tab:orange", "tab:green"]))
    n = counts(passes)
    for layout in LAYOUTS:
        axes.plot(n, [passes[f"pass/{layout}/{c}"]["time_ns"] / 1e9 for c in n], "o-",
                  color=colours[layout], label=f"pass, {layout}")
        axes.plot(n, [passes[f"pass/{layout}/{c}"]["floor_ms"] / 1e3 for c in n], "x--",
                  color=colours[layout], label=f"floor, {layout}")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(n, [str(c) for c in n])
    axes.set_xlabel("candidates n")
    axes.set_ylabel("CPU seconds per pass")
    axes.set_title("Renumbering pass against its floor (same getLHS reads and comparisons)")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, metadata={"Date": None})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: bench_report.py FOLDER  (holding pass.json, host.json and memory.json)")
    main(sys.argv[1])
