#!/usr/bin/env python3
"""Turns the CSV of CrvHxBench (and of CrvHxBenchAllocations) into Markdown
tables, a check of the library's targets and a gnuplot script for the plot.

Standard library only. Every figure is the median over the repetitions; the
ratio in a cell is that median over the fastest median of its row, among the
backends that ran with the row's thread count (the global queue's worker
count is fixed by the library, so it takes part in a row only where that
count equals the row's; elsewhere its ratio is shown in italics, measured
against the same fastest backend).

Usage:
  report.py --results R.csv [--allocations A.csv] --markdown OUT.md
            [--plot-script OUT.gp --plot OUT.png [--plot-link NAME]]
            [--summary OUT.md] [--update-docs DOC.md] [--update-summary GUIDE.md]
            [--command TEXT]
"""

import argparse
import csv
import io
import os
import re
import statistics
import sys

BACKEND_ORDER = ["crvhx-queue", "crvhx-global", "tbb", "asio", "pool"]
BACKEND_TITLES = {
    "crvhx-queue": "CrvHx queue",
    "crvhx-global": "CrvHx global",
    "tbb": "oneTBB",
    "asio": "Boost.Asio",
    "pool": "hand-written pool",
}
WORKLOAD_NAMES = {"spawn": "spawn", "multispawn": "multi-spawn", "sync": "sync", "fanout": "fan-out",
                  "chain": "chain", "wavefront": "wavefront", "nested": "nested", "future": "future",
                  "pfor-light": "parallel-for (light)", "pfor-heavy": "parallel-for (heavy)"}
CROSS_THREAD = ["crvhx-queue", "crvhx-global", "tbb", "asio", "pool"]

# workload -> (title, metric in the CSV, divide by size?, unit, scale)
WORKLOADS = {
    "spawn": ("spawn: N empty functions from one thread, then wait (per task)", "total_ns", True, "ns", 1.0),
    "multispawn": ("multi-spawn: N empty functions from 8 threads, then wait (per task)", "total_ns", True, "ns", 1.0),
    "sync": ("sync: submit a no-op and wait, one at a time (latency of one round trip)", None, False, "µs", 1e-3),
    "fanout": ("fan-out: root, K dependents, join (per dependent)", "total_ns", True, "ns", 1.0),
    "chain": ("chain: N tasks, each depending on the previous one (per task)", "total_ns", True, "ns", 1.0),
    "wavefront": ("wavefront: M×M grid, each cell after its left and upper neighbours, ~1 µs each (whole grid)",
                  "total_ns", False, "ms", 1e-6),
    "nested": ("nested: 2T tasks, each submitting an inner task to its own pool and waiting for it (whole run)",
               "total_ns", False, "ms", 1e-6),
    "future": ("future: submit a callable returning a value and get() its future, one at a time "
               "(latency of one round trip)", None, False, "µs", 1e-3),
    "pfor-light": ("parallel-for, light body (a few ns per index): one loop over N indices, the calling thread "
                   "taking part (median per loop)", "median_ns", False, "µs", 1e-3),
    "pfor-heavy": ("parallel-for, heavy body (~1 µs per index): one loop over N indices, the calling thread "
                   "taking part (median per loop)", "median_ns", False, "ms", 1e-6),
}
SIZE_LABEL = {"spawn": "N", "multispawn": "N", "sync": "round trips", "fanout": "K", "chain": "N",
              "wavefront": "M", "nested": "tasks", "future": "round trips", "pfor-light": "N", "pfor-heavy": "N"}


def read_csv(path):
    meta = {}
    lines = []
    with open(path, newline="", encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("#"):
                key, _, value = line[1:].strip().partition("=")
                meta[key.strip()] = value.strip()
            elif line.strip():
                lines.append(line)
    return meta, list(csv.DictReader(io.StringIO("".join(lines))))


def fmt(value):
    if value is None:
        return "–"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def size_text(size):
    size = int(size)
    for power in range(3, 7):
        if size == 10 ** power:
            return f"10^{power}"
    return str(size)


class Results:
    """Medians per (workload, size, threads, backend, metric)."""

    def __init__(self, rows):
        self.samples = {}
        self.workers = {}
        self.status = {}
        for row in rows:
            # The nested workload's size is twice each backend's own worker
            # count; its rows are keyed by T alone.
            size = 0 if row["workload"] == "nested" else int(row["size"])
            key = (row["workload"], size, int(row["threads"]), row["backend"], row["metric"])
            self.workers[key[:4]] = int(row["workers"])
            if row["status"] == "ok":
                self.samples.setdefault(key, []).append(float(row["value"]))
            else:
                self.status.setdefault(key[:4], set()).add(row["status"])
        self.backends = [b for b in BACKEND_ORDER if any(k[3] == b for k in self.workers)]
        self.threads = sorted({k[2] for k in self.workers})

    def median(self, workload, size, threads, backend, metric):
        values = self.samples.get((workload, size, threads, backend, metric))
        return statistics.median(values) if values else None

    def value(self, workload, size, threads, backend, metric=None):
        """The displayed figure (per item where the workload says so), in ns."""
        _title, default_metric, per_item, _unit, _scale = WORKLOADS[workload]
        median = self.median(workload, size, threads, backend, metric or default_metric)
        if median is None:
            return None
        return median / size if per_item else median

    def sizes(self, workload):
        return sorted({k[1] for k in self.workers if k[0] == workload})

    def matched(self, workload, size, threads, backend):
        return self.workers.get((workload, size, threads, backend)) == threads

    def fastest(self, workload, size, threads, metric=None):
        best = None
        for backend in self.backends:
            if not self.matched(workload, size, threads, backend):
                continue
            value = self.value(workload, size, threads, backend, metric)
            if value is not None and (best is None or value < best[1]):
                best = (backend, value)
        return best


def row_cells(results, workload, size, threads, metric=None):
    """One row's cells after the size and T columns, one per backend, and
    whether any backend has a figure there."""
    _title, _metric, _per_item, _unit, scale = WORKLOADS[workload]
    best = results.fastest(workload, size, threads, metric)
    cells = []
    any_value = False
    for backend in results.backends:
        key = (workload, size, threads, backend)
        if key not in results.workers:
            cells.append("–")
            continue
        value = results.value(*key, metric=metric)
        if value is None:
            cells.append(", ".join(sorted(results.status.get(key, {"–"}))))
            continue
        any_value = True
        text = fmt(value * scale)
        if best and workload != "nested":
            ratio = value / best[1]
            text += f" ({ratio:.2f}×)" if results.matched(*key) else f" (*{ratio:.2f}×*)"
            if results.matched(*key) and abs(ratio - 1.0) < 1e-9:
                text = f"**{text}**"
        if not results.matched(*key):
            text += f" [T={results.workers[key]}]"
        cells.append(text)
    return cells, any_value


def workload_table(results, workload, metrics=None):
    title, _metric, _per_item, unit, _scale = WORKLOADS[workload]
    sizes = results.sizes(workload)
    if not sizes:
        return ""
    out = [f"#### {title}", ""]
    header = [SIZE_LABEL[workload], "T"] + ([""] if metrics else []) + \
        [BACKEND_TITLES[b] for b in results.backends]
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for size in sizes:
        for threads in results.threads:
            for metric in metrics or [None]:
                cells = [size_text(size) if workload != "nested" else "2 × workers", str(threads)]
                if metrics:
                    cells.append(metric.replace("_ns", ""))
                backend_cells, any_value = row_cells(results, workload, size, threads, metric)
                if any_value or workload == "nested":
                    out.append("| " + " | ".join(cells + backend_cells) + " |")
    out.append("")
    out.append(f"Unit: {unit}" + (" per item" if WORKLOADS[workload][2] else "") + ".")
    out.append("")
    return "\n".join(out)


# The rows of the short table: each workload at its largest size (the one
# the fan-out, chain and wavefront targets use), the sync round trip by its
# median.
SUMMARY_ROWS = [("spawn", None), ("multispawn", None), ("sync", "median_ns"), ("fanout", None),
                ("chain", None), ("wavefront", None), ("nested", None)]


def summary(results, meta, command, targets_text):
    """A short table for the user's guide: every workload once per T, at its
    largest size, how many targets the run met, and where it ran."""
    repetitions = meta.get("repetitions", "?")
    out = [f"Measured {meta.get('date', '?')} on {meta.get('machine', '?')} with `{command or program_text(meta)}`; "
           f"median over {repetitions} interleaved repetition{'' if repetitions == '1' else 's'}.", ""]
    header = ["workload", "size", "T", "unit"] + [BACKEND_TITLES[b] for b in results.backends]
    out += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for workload, metric in SUMMARY_ROWS:
        sizes = results.sizes(workload)
        if not sizes:
            continue
        size = max(sizes)
        _title, _metric, per_item, unit, _scale = WORKLOADS[workload]
        unit_text = ("median " if metric else "") + unit + (" per item" if per_item else "")
        for threads in results.threads:
            cells, any_value = row_cells(results, workload, size, threads, metric)
            if not any_value and workload != "nested":
                continue
            shown_size = "2 × workers" if workload == "nested" else size_text(size)
            out.append("| " + " | ".join([WORKLOAD_NAMES[workload], shown_size, str(threads), unit_text] + cells) +
                       " |")
    met = targets_text.count("✓")
    missed = targets_text.count("✗")
    out.append("")
    out.append("Each cell: the median (its ratio to the fastest backend of the row, which is in bold). The "
               "global queue has the worker count the library fixes, marked [T=n]; where that is not the row's "
               "T, its ratio is in italics.")
    out.append("")
    out.append(f"Targets met in this run: {met} of {met + missed} ratios (each of them, and every size, in "
               f"[benchmarks.md](benchmarks.md)).")
    return "\n".join(out) + "\n"


def check(ratio, limit):
    if ratio is None:
        return "–"
    return f"{ratio:.2f}× {'✓' if ratio <= limit + 1e-9 else '✗'}"


def targets(results):
    """The library's targets, as measured ratios. Each line: what, T, ratio."""
    lines = ["| target | size | T | measured | limit |", "|---|---|---|---|---|"]

    def ratio(a, b):
        return a / b if a is not None and b else None

    def crvhx_rows(workload, size, threads):
        rows = [("crvhx-queue", results.value(workload, size, threads, "crvhx-queue"))]
        if results.matched(workload, size, threads, "crvhx-global"):
            rows.append(("crvhx-global", results.value(workload, size, threads, "crvhx-global")))
        return rows

    for workload in ("spawn", "multispawn"):
        for size in results.sizes(workload):
            for threads in results.threads:
                for mine, value in crvhx_rows(workload, size, threads):
                    for peer, limit in (("asio", 1.0), ("pool", 1.0), ("tbb", 3.0)):
                        peer_value = results.value(workload, size, threads, peer)
                        if peer_value is None:
                            continue
                        lines.append(f"| {WORKLOAD_NAMES[workload]} per task, {BACKEND_TITLES[mine]} / {BACKEND_TITLES[peer]} | "
                                     f"{size_text(size)} | {threads} | {check(ratio(value, peer_value), limit)} | "
                                     f"≤ {limit:g}× |")
    top = max(results.threads)
    if 4 in results.threads and top != 4:
        for size in results.sizes("spawn"):
            lines.append(f"| spawn per task, CrvHx queue T={top} / T=4 | {size_text(size)} | {top} vs 4 | "
                         f"{check(ratio(results.value('spawn', size, top, 'crvhx-queue'), results.value('spawn', size, 4, 'crvhx-queue')), 1.5)} | ≤ 1.5× |")
    for size in results.sizes("sync"):
        for threads in results.threads:
            for mine in ("crvhx-queue", "crvhx-global"):
                if mine == "crvhx-global" and not results.matched("sync", size, threads, mine):
                    continue
                value = results.value("sync", size, threads, mine, "median_ns")
                peers = [(p, results.value("sync", size, threads, p, "median_ns")) for p in CROSS_THREAD
                         if not p.startswith("crvhx") and results.matched("sync", size, threads, p)]
                peers = [p for p in peers if p[1] is not None]
                if not peers or value is None:
                    continue
                peer, best = min(peers, key=lambda p: p[1])
                lines.append(f"| sync median, {BACKEND_TITLES[mine]} / fastest peer ({BACKEND_TITLES[peer]}) | "
                             f"– | {threads} | {check(value / best, 1.2)} | ≤ 1.2× |")
    for workload in ("fanout", "chain", "wavefront"):
        sizes = results.sizes(workload)
        if not sizes:
            continue
        size = max(sizes)
        for threads in results.threads:
            for mine, value in crvhx_rows(workload, size, threads):
                peers = [("asio", 1.0), ("pool", 1.0)] + ([("tbb", 1.5)] if workload == "wavefront" else [])
                for peer, limit in peers:
                    peer_value = results.value(workload, size, threads, peer)
                    if peer_value is None:
                        continue
                    lines.append(f"| {WORKLOAD_NAMES[workload]}, {BACKEND_TITLES[mine]} / {BACKEND_TITLES[peer]} | "
                                 f"{size_text(size)} | {threads} | {check(ratio(value, peer_value), limit)} | "
                                 f"≤ {limit:g}× |")
    for workload in ("spawn", "fanout"):
        sizes = results.sizes(workload)
        if len(sizes) < 2:
            continue
        for threads in results.threads:
            for mine in ("crvhx-queue", "crvhx-global"):
                if mine == "crvhx-global" and not results.matched(workload, sizes[0], threads, mine):
                    continue
                small = results.value(workload, sizes[0], threads, mine)
                large = results.value(workload, sizes[-1], threads, mine)
                lines.append(f"| {WORKLOAD_NAMES[workload]} per item, {BACKEND_TITLES[mine]} {size_text(sizes[-1])} / "
                             f"{size_text(sizes[0])} | – | {threads} | {check(ratio(large, small), 1.5)} | ≤ 1.5× |")
    for workload in ("pfor-light", "pfor-heavy"):
        for size in results.sizes(workload):
            for threads in results.threads:
                if not (results.matched(workload, size, threads, "crvhx-global") and
                        results.matched(workload, size, threads, "tbb")):
                    continue
                lines.append(f"| {WORKLOAD_NAMES[workload]}, CrvHx global parallelFor / oneTBB parallel_for | "
                             f"{size_text(size)} | {threads} | "
                             f"{check(ratio(results.value(workload, size, threads, 'crvhx-global'), results.value(workload, size, threads, 'tbb')), 1.1)} | "
                             f"≤ 1.1× |")
    for size in results.sizes("future"):
        for threads in results.threads:
            # The same backend's two ways, timed in turns in one run (the
            # sync round trips of the future workload): any T will do.
            for mine in ("crvhx-queue", "crvhx-global"):
                future = results.value("future", size, threads, mine, "median_ns")
                sync = results.value("future", size, threads, mine, "sync_median_ns")
                if future is None or sync is None:
                    continue
                lines.append(f"| future round trip median / sync round trip median in turns, {BACKEND_TITLES[mine]} | – | "
                             f"{threads} | {check(future / sync, 1.2)} | ≤ 1.2× |")
    for threads in results.threads:
        for backend in results.backends:
            key = ("nested", 0, threads, backend)
            if key not in results.workers:
                continue
            value = results.value(*key)
            shown = f"{value * 1e-6:.1f} ms" if value is not None else \
                ", ".join(sorted(results.status.get(key, {"–"})))
            lines.append(f"| nested completion, {BACKEND_TITLES[backend]} | 2 × {results.workers[key]} | "
                         f"{threads} | {shown} | must complete |")
    return "\n".join(lines) + "\n"


def allocation_table(path):
    meta, rows = read_csv(path)
    out = ["| what | T | items | allocations per item | change of the live heap per item (bytes) |",
           "|---|---|---|---|---|"]
    for row in rows:
        out.append(f"| {row['what']} | {row['threads']} | {int(row['count']):,} | "
                   f"{float(row['allocations_per_item']):.2f} | {float(row['bytes_per_item']):.1f} |")
    notes = [f"{key}: {value}" for key, value in meta.items()]
    return "\n".join(out) + "\n" + ("\n" + "\n".join(f"- {n}" for n in notes) + "\n" if notes else "")


PANELS = [
    ("spawn", None, "spawn, per task (ns)"),
    ("multispawn", None, "multi-spawn (8 submitters), per task (ns)"),
    ("sync", "median_ns", "sync round trip, median (µs)"),
    ("fanout", None, "fan-out, per dependent (ns)"),
    ("chain", None, "chain, per task (ns)"),
    ("wavefront", None, "wavefront, whole grid (ms)"),
]


def plot_script(results, data_dir, png):
    """Writes one data file per panel and a gnuplot script; returns the script."""
    lines = [
        "set terminal pngcairo size 1500,900 noenhanced font ',10'",
        f"set output '{png}'",
        "set multiplot layout 2,3 title 'CrvHxDispatch beside its peers (median; lower is better)'",
        "set logscale xy",
        "set xlabel 'worker threads T'",
        "set grid",
        "set key top left font ',8'",
        "set xtics (" + ", ".join(f"'{t}' {t}" for t in sorted(set(results.threads) | {4})) + ")",
        f"set xrange [{min(results.threads) * 0.8}:{max(max(results.threads), 4) * 1.25}]",
    ]
    for workload, metric, title in PANELS:
        sizes = results.sizes(workload)
        if not sizes:
            continue
        size = max(sizes)
        _t, _m, _per, _unit, scale = WORKLOADS[workload]
        path = os.path.join(data_dir, f"plot-{workload}.dat")
        with open(path, "w", encoding="utf-8") as data:
            for backend in results.backends:
                data.write(f"# {backend}\n")
                points = []
                for threads in results.threads:
                    value = results.value(workload, size, threads, backend, metric)
                    if value is None:
                        continue
                    if results.matched(workload, size, threads, backend):
                        points.append((threads, value))
                    elif backend == "crvhx-global":
                        points.append((results.workers[(workload, size, threads, backend)], value))
                # The global queue ran in every group with the same workers:
                # one point, the median of those groups.
                if backend == "crvhx-global" and points:
                    points = [(points[0][0], statistics.median(v for _x, v in points))]
                for x, value in points:
                    data.write(f"{x} {value * scale}\n")
                data.write("\n\n")
        label = f"{title} — {SIZE_LABEL[workload]}={size_text(size)}"
        parts = []
        for index, backend in enumerate(results.backends):
            parts.append(f"'{path}' index {index} using 1:2 with linespoints lw 2 pt {index + 5} "
                         f"title '{BACKEND_TITLES[backend]}'")
        lines.append(f"set title '{label}'")
        lines.append("plot " + ", \\\n     ".join(parts))
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def program_text(meta):
    """The benchmark's command line as recorded, without the directories of
    the machine it ran on."""
    return " ".join(os.path.basename(word) if "/" in word else word for word in meta.get("command", "?").split())


def markdown(results, meta, allocations, command=None):
    out = []
    program = program_text(meta)
    if command:
        out.append(f"- Command: `{command}` (which runs `{program}`)")
    else:
        out.append(f"- Command: `{program}`")
    out.append(f"- Machine: {meta.get('machine', '?')}")
    out.append(f"- Date: {meta.get('date', '?')}")
    if "load_start" in meta:
        out.append(f"- Load average of the machine (1 min): {meta['load_start']} at the start, "
                   f"{meta.get('load_end', '?')} at the end (a shared machine: other work ran beside the suite)")
    out.append(f"- Backends: {meta.get('backends', '?')}; skipped: {meta.get('skipped', 'none')}")
    out.append(f"- Thread counts: {meta.get('threads', '?')}; repetitions: {meta.get('repetitions', '?')} "
               f"(each repetition runs every backend once, in rotating order)")
    cell_ns = meta.get("cell_ns")
    if cell_ns:
        out.append(f"- Wavefront cell: {meta.get('cell_iterations')} iterations, measured "
                   f"{float(cell_ns):.0f} ns each")
    out.append("")
    out.append("Each cell: median over the repetitions (ratio to the fastest backend of the row, which is in "
               "bold). The global queue has the worker count the library fixes from the hardware, marked "
               "[T=n]; where that differs from the row's T it is not a candidate for the fastest and its "
               "ratio is in italics.")
    out.append("")
    out.append("### Targets")
    out.append("")
    out.append(targets(results))
    out.append("### All results")
    out.append("")
    for workload in WORKLOADS:
        metrics = {"sync": ["median_ns", "p99_ns"], "future": ["median_ns", "p99_ns", "sync_median_ns"]}.get(workload)
        table = workload_table(results, workload, metrics)
        if table:
            out.append(table)
    if allocations:
        out.append("### Heap allocations (CrvHxBenchAllocations)")
        out.append("")
        out.append(allocations)
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", required=True)
    parser.add_argument("--allocations")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--plot-script")
    parser.add_argument("--plot", help="PNG the plot script writes")
    parser.add_argument("--plot-link", help="how the Markdown refers to the PNG (default: its path)")
    parser.add_argument("--update-docs", help="Markdown file whose results section is replaced")
    parser.add_argument("--summary", help="Markdown file to write the short table to")
    parser.add_argument("--update-summary", help="Markdown file (docs/guide.md) whose summary section is replaced")
    parser.add_argument("--command", help="the command that made the results, as shown in the Markdown")
    args = parser.parse_args()

    meta, rows = read_csv(args.results)
    if not rows:
        print("report.py: no results in " + args.results, file=sys.stderr)
        return 1
    results = Results(rows)
    allocations = allocation_table(args.allocations) if args.allocations and os.path.exists(args.allocations) else ""
    text = markdown(results, meta, allocations, args.command)
    if args.plot:
        text = f"![results]({args.plot_link or args.plot})\n\n" + text
    with open(args.markdown, "w", encoding="utf-8") as handle:
        handle.write(text)

    if args.plot_script and args.plot:
        data_dir = os.path.dirname(os.path.abspath(args.plot_script))
        with open(args.plot_script, "w", encoding="utf-8") as handle:
            handle.write(plot_script(results, data_dir, args.plot))

    if args.update_docs and not replace_section(args.update_docs, "results", text):
        return 1
    if args.summary or args.update_summary:
        short = summary(results, meta, args.command, targets(results))
        if args.summary:
            with open(args.summary, "w", encoding="utf-8") as handle:
                handle.write(short)
        if args.update_summary and not replace_section(args.update_summary, "summary", short):
            return 1
    return 0


def replace_section(path, name, text):
    """Replaces what stands between the file's `<!-- NAME:begin -->` and
    `<!-- NAME:end -->` with `text`; false (and a message) if they are not
    there."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    with open(path, encoding="utf-8") as handle:
        doc = handle.read()
    if begin not in doc or end not in doc:
        print(f"report.py: {path} has no {begin} ... {end} section", file=sys.stderr)
        return False
    doc = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _m: begin + "\n\n" + text + "\n" + end,
                 doc, flags=re.S)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(doc)
    return True


if __name__ == "__main__":
    sys.exit(main())
