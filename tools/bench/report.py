#!/usr/bin/env python3
"""Prints the benchmark table from the files scripts/bench.sh leaves behind.

    report.py RESULTS_DIR
    report.py --strace STRACE_FILE NAME   (one calls.tsv line, see below)

RESULTS_DIR holds:
  *.json       hyperfine exports; the times of every run of a command name
               are pooled across all files (one file per round)
  cases.tsv    label, aim, velmora command name, baseline command name
  calls.tsv    command name, system calls of one run, the three most made,
               its flushes (fsync, fdatasync and syncfs calls)
  memory.tsv   label, peak resident size in KB
  instr.tsv    label, instructions, bytes scanned
  notes.txt    lines printed under the table (cases that were skipped)
  machine.txt  free text printed at the top
"""
import glob
import json
import os
import statistics
import sys


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def pooled_times(results_dir):
    times = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for result in data["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
    return times


# The calls that wait for the device: each is a journal commit or a cache flush.
FLUSHES = ("fsync", "fdatasync", "syncfs")


def strace_line(path, name):
    """The calls.tsv line of one `strace -c -f` summary."""
    total = ""
    kinds = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if len(words) < 5 or not words[0][0].isdigit():
                continue
            # % time, seconds, usecs/call, calls, [errors,] syscall
            calls = words[3]
            if words[-1] == "total":
                total = calls
            else:
                kinds.append((int(calls), words[-1]))
    kinds.sort(reverse=True)
    top = ", ".join("%s %d" % (kind, n) for n, kind in kinds[:3])
    made = {kind: n for n, kind in kinds}
    flushes = ", ".join("%s %d" % (kind, made.get(kind, 0)) for kind in FLUSHES)
    return "%s\t%s\t%s\t%s" % (name, total, top, flushes)


def seconds(value):
    if value < 1.0:
        return "%7.1f ms" % (value * 1000.0)
    return "%7.3f s " % value


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--strace":
        print(strace_line(sys.argv[2], sys.argv[3]))
        return 0
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 3
    results_dir = sys.argv[1]
    times = pooled_times(results_dir)

    machine = os.path.join(results_dir, "machine.txt")
    if os.path.exists(machine):
        with open(machine, encoding="utf-8") as f:
            print(f.read().rstrip())
        print()

    calls = {row[0]: row[1:] for row in read_tsv(os.path.join(results_dir, "calls.tsv"))}

    def calls_of(name):
        return calls[name][0] if name in calls and calls[name][0] else "-"

    header = "%-48s %10s %10s %5s %7s %7s  %-18s %9s %9s" % (
        "ratio (medians, warm cache unless cold)", "velmora", "baseline", "runs", "ratio",
        "aim", "", "calls", "baseline")
    print(header)
    print("-" * len(header))
    for label, aim, ours, theirs in read_tsv(os.path.join(results_dir, "cases.tsv")):
        if ours not in times or theirs not in times:
            print("%-48s  (not measured)" % label)
            continue
        a = statistics.median(times[ours])
        b = statistics.median(times[theirs])
        ratio = a / b if b > 0 else float("inf")
        if aim == "-":
            verdict, aim_text = "(for reading only)", "-"
        else:
            verdict = "met" if ratio <= float(aim) else "MISSED"
            aim_text = "<=" + aim
        runs = min(len(times[ours]), len(times[theirs]))
        print("%-48s %s %s %5d %7.2f %7s  %-18s %9s %9s" % (
            label, seconds(a), seconds(b), runs, ratio, aim_text, verdict,
            calls_of(ours), calls_of(theirs)))
    notes = os.path.join(results_dir, "notes.txt")
    if os.path.exists(notes):
        with open(notes, encoding="utf-8") as f:
            for line in f:
                print("%-48s" % line.rstrip())
    flush_lines = []
    for label, _aim, ours, theirs in read_tsv(os.path.join(results_dir, "cases.tsv")):
        if not label.startswith("group"):
            continue
        for name in (ours, theirs):
            if name in calls and len(calls[name]) > 2 and calls[name][2]:
                flush_lines.append("  %-24s %s" % (name, calls[name][2]))
    if flush_lines:
        print("(flushes of one run of the group rows, strace -c -f:)")
        print("\n".join(flush_lines))
    if calls:
        print("(calls: system calls of one run, all processes, strace -c -f; most made:)")
        for name, row in sorted(calls.items()):
            if len(row) > 1 and row[1]:
                print("  %-24s %s" % (name, row[1]))

    memory = read_tsv(os.path.join(results_dir, "memory.tsv"))
    if memory:
        print()
        print("%-44s %12s %7s  %s" % ("peak resident size (/usr/bin/time -v)", "max RSS", "aim", ""))
        print("-" * 72)
        for label, kb in memory:
            mb = int(kb) / 1024.0
            print("%-44s %9.2f MB %7s  %s" % (label, mb, "<8 MB", "met" if mb < 8 else "MISSED"))

    instr = read_tsv(os.path.join(results_dir, "instr.tsv"))
    start = read_tsv(os.path.join(results_dir, "instr-start.tsv"))
    start_count = int(start[0][1]) if start and start[0][1] else 0
    if instr:
        print()
        print("%-40s %13s %7s %12s %12s" % (
            "instructions (callgrind, user space)", "instructions", "MB", "instr/MB",
            "net instr/MB"))
        print("-" * 88)
        for label, count, size in instr:
            mb = int(size) / 1048576.0
            print("%-40s %13d %7.1f %12.0f %12.0f" % (
                label, int(count), mb, int(count) / mb, (int(count) - start_count) / mb))
        if start_count:
            print("(net: less %d instructions of start-up, measured on a name that"
                  " matches nothing)" % start_count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
