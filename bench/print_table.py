#!/usr/bin/env python3
"""Merges the result files of the benchmark programs into one table on stdout
and one JSON file.

Usage: print_table.py --out ALL.json [--markdown TABLE.md] [--failed NAME]... RESULT.json...

Each result file is {"rows": [{"group", "metric", "value", "unit", "target",
"ok"}, ...]}; "ok" is true, false, or null for a figure without a target.
A program named with --failed ran without writing its rows and shows as such.
The merged file adds the machine the run was made on.
"""

import argparse
import json
import os
import platform
import sys


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = ""
    try:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(), "load_average": load}


def read_rows(path):
    with open(path) as f:
        data = json.load(f)
    rows = data.get("rows") if isinstance(data, dict) else None
    if not isinstance(rows, list):
        raise ValueError(f"{path}: no \"rows\" list")
    for r in rows:
        missing = [k for k in ("group", "metric", "value", "unit", "target", "ok") if k not in r]
        if missing:
            raise ValueError(f"{path}: a row without {', '.join(missing)}: {r}")
        if r["ok"] not in (True, False, None):
            raise ValueError(f"{path}: \"ok\" is not true, false or null: {r}")
    return rows


def number(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        if v == int(v) and abs(v) < 1e15:
            return f"{int(v)}"
        return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"
    return str(v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--markdown", help="also write the table as Markdown, for docs/performance.md")
    ap.add_argument("--failed", action="append", default=[])
    ap.add_argument("results", nargs="*")
    args = ap.parse_args()

    rows, programs, bad = [], [], False
    for path in args.results:
        name = os.path.splitext(os.path.basename(path))[0]
        try:
            rows.extend(read_rows(path))
            programs.append({"name": name, "ran": True})
        except (OSError, ValueError) as e:
            print(f"print_table: {e}", file=sys.stderr)
            programs.append({"name": name, "ran": False})
            bad = True
    programs.extend({"name": n, "ran": False} for n in args.failed)

    table = [("group", "metric", "value", "unit", "target", "ok")]
    for r in rows:
        ok = {True: "ok", False: "MISSED", None: ""}[r["ok"]]
        table.append((r["group"], r["metric"], number(r["value"]), r["unit"], r["target"] or "", ok))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for i, row in enumerate(table):
        cells = [c.rjust(w) if j == 2 else c.ljust(w) for j, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))

    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("| " + " | ".join(table[0]) + " |\n")
            f.write("|" + "|".join(["---", "---", "---:", "---", "---", "---"]) + "|\n")
            for row in table[1:]:
                f.write("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |\n")

    missed = [r for r in rows if r["ok"] is False]
    met = [r for r in rows if r["ok"] is True]
    print(f"\n{len(met)} targets met, {len(missed)} missed", end="")
    failed = [p["name"] for p in programs if not p["ran"]]
    print(f"; did not run: {', '.join(failed)}" if failed else "")

    with open(args.out, "w") as f:
        json.dump({"machine": machine(), "programs": programs, "rows": rows}, f, indent=2, ensure_ascii=False)
        f.write("\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
