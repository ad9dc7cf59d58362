"""bench-compare.sh's summary of two commits' rounds: a row is flagged only where the rounds' ranges
of the two sides lie apart by more than the floor, in our time and, where the row has ONNX
Runtime's beside it, in ours over ONNX Runtime's; a row of one side alone is named, not compared."""
import json
import subprocess
import sys

from conftest import SOURCE_DIR

SCRIPT = str(SOURCE_DIR / "scripts" / "bench_compare.py")


def host_row(model, host_ms, ort_ms):
    return {"name": f"EveryModelsHostRun/{model}/avx2/min_time:1.000", "run_type": "iteration", "real_time": 99.0,
            "time_unit": "us", "host_ms": host_ms, "onnxruntime_ms": ort_ms}


def summary(tmp_path, rounds):
    """The summary's lines of rounds given as {side: [rows of round 1, rows of round 2, ...]}."""
    tmp_path.mkdir(exist_ok=True)
    for side, runs in rounds.items():
        for r, rows in enumerate(runs, 1):
            (tmp_path / f"models-avx2-{side}-{r}.json").write_text(json.dumps({"benchmarks": rows}))
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path), "aaaa", "bbbb"], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.splitlines()


def row_line(lines, model):
    return next(line for line in lines if line.startswith(f"EveryModelsHostRun/{model}/avx2 "))


def test_rows_moved_past_their_spread_are_flagged_and_the_others_not(tmp_path):
    old = [[host_row("slower", 0.010, 0.040), host_row("faster", 0.020, 0.040), host_row("noisy", 0.010, 0.040),
            host_row("close", 0.0100, 0.040), host_row("gone", 0.010, 0.040), host_row("ort_noise", 0.010, 0.040)],
           [host_row("slower", 0.011, 0.041), host_row("faster", 0.021, 0.041), host_row("noisy", 0.014, 0.041),
            host_row("close", 0.0101, 0.041), host_row("gone", 0.010, 0.041), host_row("ort_noise", 0.0101, 0.041)]]
    new = [[host_row("slower", 0.013, 0.040), host_row("faster", 0.010, 0.040), host_row("noisy", 0.012, 0.040),
            host_row("close", 0.01015, 0.040), host_row("added", 0.010, 0.040), host_row("ort_noise", 0.010, 0.030)],
           [host_row("slower", 0.014, 0.042), host_row("faster", 0.011, 0.042), host_row("noisy", 0.016, 0.042),
            host_row("close", 0.0102, 0.042), host_row("added", 0.010, 0.042), host_row("ort_noise", 0.0101, 0.031)]]
    lines = summary(tmp_path, {"old": old, "new": new})
    assert row_line(lines, "slower").endswith("SLOWER")
    assert row_line(lines, "faster").endswith("faster")
    # Ranges that overlap, ranges apart by less than 2%, and ours over ONNX Runtime's apart where our
    # own times are not (ONNX Runtime's noise): no flag.
    for model in ("noisy", "close", "ort_noise"):
        assert not row_line(lines, model).rstrip().endswith(("SLOWER", "faster")), row_line(lines, model)
    # Our time in us from host_ms, ONNX Runtime's NEW / OLD beside it, and the NEW / OLD of ours over
    # ONNX Runtime's, which the flag judges.
    fields = row_line(lines, "slower").split()
    assert fields[1:7] == ["us", "10.500", "13.500", "1.286", "1.012", "1.270"]
    # The machine twice as slow at NEW: ONNX Runtime's time moved alike, and the row did not move.
    slow_machine = summary(tmp_path / "slow", {
        "old": [[host_row("m", 0.010, 0.040)], [host_row("m", 0.011, 0.041)]],
        "new": [[host_row("m", 0.020, 0.080)], [host_row("m", 0.022, 0.082)]]})
    assert row_line(slow_machine, "m").split()[4:7] == ["2.000", "2.000", "1.000"]
    assert slow_machine[-1] == "Nothing moved past the noise."
    assert row_line(lines, "gone").endswith("only at OLD")
    assert row_line(lines, "added").endswith("only at NEW")
    assert lines[-2:] == ["faster: EveryModelsHostRun/faster/avx2 (models at avx2) 0.512x",
                          "SLOWER: EveryModelsHostRun/slower/avx2 (models at avx2) 1.286x"]


def test_one_round_flags_nothing(tmp_path):
    lines = summary(tmp_path, {"old": [[host_row("m", 0.010, 0.04)]], "new": [[host_row("m", 0.020, 0.04)]]})
    assert "(one round: no spread to judge by, nothing flagged)" in lines
    assert lines[-1] == "Nothing moved past the noise."
