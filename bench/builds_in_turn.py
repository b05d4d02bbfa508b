#!/usr/bin/python3
"""Runs one benchmark against several builds of qlnd in turn and prints
each line's qlnd figures side by side, with smbd's from the same runs.

Run as root: python3 bench/builds_in_turn.py --builds A,B[,...] [--rounds 3]
BENCH.py [BENCH OPTIONS...]

Each round runs BENCH.py once a build (`--build` set to it, `--runs 1`
added unless BENCH OPTIONS name `--runs`), in the order given; rounds
repeat the order, so that a change in the machine's load falls on every
build. The bench prints its own table of qlnd against smbd; the qlnd
figure of each row is kept for the build, the smbd figure for smbd. The
median over the rounds is printed for each build and for smbd, with each
build's ratio to the first. Nothing here is asserted by the tests.
"""
import argparse
import pathlib
import re
import statistics
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--builds", required=True, help="build directories, separated by commas; the first is the reference")
    p.add_argument("--rounds", type=int, default=3, help="runs of the bench a build")
    p.add_argument("bench", help="the bench script, e.g. bench/smb_throughput.py")
    p.add_argument("options", nargs=argparse.REMAINDER, help="the bench's own options")
    args = p.parse_args()
    args.builds = [b for b in args.builds.split(",") if b]
    if len(args.builds) < 1 or not 1 <= args.rounds <= 50:
        p.error("--builds takes at least one build, --rounds 1 to 50")
    return args


def table_rows(output):
    """{row: (qlnd, smbd)} from every table the bench printed: rows under a
    header that names qlnd and smbd columns; a row of a later table whose
    name an earlier one used is named with its table's number."""
    rows = {}
    columns = None
    table = 0
    for line in output.splitlines():
        cells = re.split(r"\s{2,}", line.strip())
        if len(cells) >= 3 and cells[0] == "operation":
            columns = (cells.index(next(c for c in cells if c.startswith("qlnd"))),
                       cells.index(next(c for c in cells if c.startswith("smbd"))))
            table += 1
            continue
        if columns is None or len(cells) <= max(columns):
            continue
        try:
            figures = (float(cells[columns[0]]), float(cells[columns[1]]))
        except ValueError:
            continue
        rows[cells[0] if cells[0] not in rows else f"{cells[0]} (table {table})"] = figures
    return rows


def main():
    args = parse_args()
    script = pathlib.Path(args.bench)
    if not script.exists():
        script = REPO / args.bench
    extra = list(args.options)
    if "--runs" not in extra:
        extra += ["--runs", "1"]
    figures = {b: {} for b in args.builds}
    smbd = {}
    for round_ in range(args.rounds):
        for build in args.builds:
            print(f"round {round_ + 1} of {args.rounds}: {build}", file=sys.stderr, flush=True)
            run = subprocess.run(["/usr/bin/python3", str(script), "--build", build, *extra],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"{script.name} failed on {build} ({run.returncode}):\n{run.stderr[-3000:]}")
            for row, (q, s) in table_rows(run.stdout).items():
                figures[build].setdefault(row, []).append(q)
                smbd.setdefault(row, []).append(s)
                print(f"  {row}: qlnd {q}, smbd {s}", file=sys.stderr, flush=True)
    first = args.builds[0]
    names = [f"build {i + 1}" for i in range(len(args.builds))]
    for name, build in zip(names, args.builds):
        print(f"{name}: {build}")
    header = ["operation", *names, "smbd", *(f"{n}/build 1" for n in names[1:])]
    lines = [header]
    for row in figures[first]:
        meds = [statistics.median(figures[b].get(row, [float("nan")])) for b in args.builds]
        lines.append([row, *(f"{m:.3f}" for m in meds), f"{statistics.median(smbd[row]):.3f}",
                      *(f"{m / meds[0]:.2f}" if meds[0] else "-" for m in meds[1:])])
    widths = [max(len(r[i]) for r in lines) for i in range(len(header))]
    print(f"{script.name}, median of {args.rounds} rounds (the bench's own units; its table says which way is better)")
    for i, r in enumerate(lines):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main()
