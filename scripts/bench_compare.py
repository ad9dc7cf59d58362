"""bench-compare.sh's summary: the rounds' JSON files of both sides, row by row.

Usage: bench_compare.py RUNS_FOLDER OLD_NAME NEW_NAME

Each file is SUITE-LEVEL-SIDE-ROUND[.ROW].json (Google Benchmark's JSON output). A row's time is
our own: host_ms, else an ours_* counter, else the row's real time; its ONNX Runtime time is the
row's onnxruntime_* counter (a BM_Ort* row is ONNX Runtime's alone). A row moved when the ranges
of its rounds' times at OLD and at NEW lie apart and their medians differ by more than 2%, and,
where it has ONNX Runtime's time beside ours, when the same holds of ours over ONNX Runtime's in
each run: the machine's load moves both times alike, ONNX Runtime's own noise only the quotient.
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


def direction(values):
    """SLOWER or faster where the rounds' values at NEW lie past all those at OLD and their medians
    differ by more than the floor; None otherwise (or with fewer than two rounds a side)."""
    old, new = values["old"], values["new"]
    if min(len(old), len(new)) < 2:
        return None
    ratio = statistics.median(new) / statistics.median(old)
    if min(new) > max(old) and ratio > 1 + FLOOR:
        return "SLOWER"
    if max(new) < min(old) and ratio < 1 - FLOOR:
        return "faster"
    return None


def short(name):
    """The row's name without Google Benchmark's run settings."""
    return "/".join(p for p in name.split("/") if not p.startswith(("min_time:", "iterations:", "real_time")))


def main():
    folder, old_name, new_name = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    # (suite, level, name) -> side -> [(figure, onnxruntime)], one per round
    rows, units = {}, {}
    unreadable = []
    for path in sorted(folder.glob("*.json")):
        suite, level, side, _round = path.stem.rsplit("-", 3)
        try:
            benchmarks = json.loads(path.read_text()).get("benchmarks", [])
        except (OSError, ValueError):
            unreadable.append(path.name)  # a run cut short: its rows are left out
            continue
        for row in benchmarks:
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
    print(f"{new_name} (NEW) against {old_name} (OLD), {rounds} round(s) each: medians of our time, NEW / OLD,"
          " ONNX Runtime's NEW / OLD in the same rows, the NEW / OLD of ours over ONNX Runtime's, the larger spread"
          " of a side's rounds, and a flag where the two sides' ranges lie apart (in both figures where a row has"
          " both)")
    if rounds < 2:
        print("(one round: no spread to judge by, nothing flagged)")
    header = (f"{'row':<58} {'unit':>5} {'OLD':>11} {'NEW':>11} {'NEW/OLD':>8} {'ORT N/O':>8} {'/ORT':>7}"
              f" {'spread':>7}  moved")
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
            print(f"{name:<58} {units[key]:>5} {'':>11} {'':>11} {'':>8} {'':>8} {'':>7} {'':>7}  only at {only}")
            continue
        ours = {side: [f for f, _ in sides[side]] for side in ("old", "new")}
        ort = {side: [o for _, o in sides[side] if o] for side in ("old", "new")}
        beside = not name.startswith("BM_Ort") and all(len(ort[s]) == len(ours[s]) for s in ("old", "new"))
        # Ours over ONNX Runtime's in each run, where a row has both.
        quotient = {s: [f / o for f, o in sides[s]] for s in ("old", "new")} if beside else None
        mo, mn = statistics.median(ours["old"]), statistics.median(ours["new"])
        ratio = mn / mo if mo > 0 else float("inf")
        judged_ratio = (statistics.median(quotient["new"]) / statistics.median(quotient["old"])) if beside else ratio
        spread = max((max(v) - min(v)) / statistics.median(v) if statistics.median(v) > 0 else 0
                     for v in ours.values())
        ort_ratio = (f"{statistics.median(ort['new']) / statistics.median(ort['old']):8.3f}"
                     if ort["old"] and ort["new"] else f"{'':>8}")
        quotient_text = f"{judged_ratio:7.3f}" if beside else f"{'':>7}"
        flag = ""
        moves = [direction(ours)] + ([direction(quotient)] if beside else [])
        if moves[0] and all(m == moves[0] for m in moves):
            flag = moves[0]
        if flag:
            moved.append((flag, suite, level, name, ratio))
        print(f"{name:<58} {units[key]:>5} {mo:11.3f} {mn:11.3f} {ratio:8.3f} {ort_ratio} {quotient_text}"
              f" {spread:7.1%}  {flag}")
    print()
    if unreadable:
        print(f"Left out, not whole: {', '.join(unreadable)}")
    if not moved:
        print("Nothing moved past the noise.")
    for flag, suite, level, name, ratio in moved:
        print(f"{flag}: {name} ({suite} at {level}) {ratio:.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
