"""bench-compare.sh's summary: the rounds' JSON files of both sides, row by row.

Usage: bench_compare.py RUNS_FOLDER OLD_NAME NEW_NAME

Each file is SUITE-LEVEL-SIDE-ROUND.json (Google Benchmark's JSON output). A row's figure is our
own time: host_ms, else an ours_* counter, else the row's real time; its ONNX Runtime time is the
row's onnxruntime_* counter (a BM_Ort* row is ONNX Runtime's alone). A row moved when the ranges
of its rounds at OLD and at NEW lie apart and their medians differ by more than 2%.
"""

import json
import statistics
import sys
from pathlib import Path

TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
FLOOR = 0.02  # medians closer than this never count as moved, whatever the spread


def figure(row):
    """(our figure, its unit, ONNX Runtime's figure or None) of a benchmark row."""
    if "host_ms" in row:
        return row["host_ms"] * 1e3, "us", row.get("onnxruntime_ms", 0) * 1e3 or None
    if "ours_ms" in row:
        return row["ours_ms"] * 1e3, "us", row.get("onnxruntime_ms", 0) * 1e3 or None
    if "ours_us" in row:
        return row["ours_us"], "us", row.get("onnxruntime_us")
    if "ours_ns_per_element" in row:
        return row["ours_ns_per_element"], "ns/el", row.get("onnxruntime_ns_per_element")
    return row["real_time"] * TO_US[row.get("time_unit", "ns")], "us", None


def short(name):
    """The row's name without Google Benchmark's run settings."""
    return "/".join(p for p in name.split("/") if not p.startswith(("min_time:", "iterations:", "real_time")))


def main():
    folder, old_name, new_name = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    # (suite, level, name) -> side -> [(figure, onnxruntime)], one per round
    rows, units = {}, {}
    for path in sorted(folder.glob("*.json")):
        suite, level, side, _round = path.stem.rsplit("-", 3)
        for row in json.loads(path.read_text()).get("benchmarks", []):
            if row.get("run_type") == "aggregate" or row.get("error_occurred"):
                continue
            key = (suite, level, short(row["name"]))
            ours, unit, ort = figure(row)
            if key[2].startswith("BM_Ort"):
                ort = ours
            rows.setdefault(key, {}).setdefault(side, []).append((ours, ort))
            units[key] = unit
    if not rows:
        print(f"no benchmark rows in {folder}")
        return 1
    rounds = max(len(v) for sides in rows.values() for v in sides.values())
    print(f"{new_name} (NEW) against {old_name} (OLD), {rounds} round(s) each: medians, NEW / OLD, and a flag where the"
          " rounds' ranges lie apart")
    if rounds < 2:
        print("(one round: no spread to judge by, nothing flagged)")
    header = f"{'row':<58} {'unit':>5} {'OLD':>11} {'NEW':>11} {'NEW/OLD':>8} {'spread':>7} {'ORT N/O':>8}  moved"
    moved = []
    last = None
    for key in sorted(rows):
        suite, level, name = key
        if (suite, level) != last:
            print(f"\n{suite} at {level}\n{header}")
            last = (suite, level)
        sides = rows[key]
        if "old" not in sides or "new" not in sides:
            only = "NEW" if "new" in sides else "OLD"
            print(f"{name:<58} {units[key]:>5} {'':>11} {'':>11} {'':>8} {'':>7} {'':>8}  only at {only}")
            continue
        old = [f for f, _ in sides["old"]]
        new = [f for f, _ in sides["new"]]
        mo, mn = statistics.median(old), statistics.median(new)
        ratio = mn / mo if mo > 0 else float("inf")
        spread = max((max(v) - min(v)) / statistics.median(v) if statistics.median(v) > 0 else 0 for v in (old, new))
        ort_old = [o for _, o in sides["old"] if o]
        ort_new = [o for _, o in sides["new"] if o]
        ort = f"{statistics.median(ort_new) / statistics.median(ort_old):8.3f}" if ort_old and ort_new else f"{'':>8}"
        flag = ""
        if rounds >= 2 and len(old) >= 2 and len(new) >= 2:
            if min(new) > max(old) and ratio > 1 + FLOOR:
                flag = "SLOWER"
            elif max(new) < min(old) and ratio < 1 - FLOOR:
                flag = "faster"
        if flag:
            moved.append((flag, suite, level, name, ratio))
        print(f"{name:<58} {units[key]:>5} {mo:11.3f} {mn:11.3f} {ratio:8.3f} {spread:7.1%} {ort}  {flag}")
    print()
    if not moved:
        print("Nothing moved past the noise.")
    for flag, suite, level, name, ratio in moved:
        print(f"{flag}: {name} ({suite} at {level}) {ratio:.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
