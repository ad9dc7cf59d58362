"""bench-compare.sh's summary of two commits' rounds: a row is flagged only where the rounds' ranges
of the two sides lie apart by more than the floor, in our time and, where the row has ONNX
Runtime's beside it, in ours over ONNX Runtime's; a row of one side alone is named, not compared. And the
script's rounds run fresh copies of each side's binaries, never the build folders' files."""
import json
import os
import shutil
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


# Stands in for a bench binary: lists one row; a timed run writes it, and says in its log which
# file ran, which side's bytes those are and whether that file had run before.
FAKE_BENCH = r"""#!/usr/bin/env bash
out=""
for a in "$@"; do
  case "$a" in
    --benchmark_list_tests=true) echo "EveryModelsHostRun/m/avx2/min_time:1.000"; exit 0 ;;
    --benchmark_out=*) out="${a#--benchmark_out=}" ;;
  esac
done
if [ -e "$0.ran" ]; then echo "reused" >&2; fi
touch "$0.ran"
echo "ran $(realpath "$0") SIDE" >&2
echo '{"benchmarks": [{"name": "EveryModelsHostRun/m/avx2/min_time:1.000", "run_type": "iteration",
  "real_time": 1.0, "time_unit": "us", "host_ms": 0.01, "onnxruntime_ms": 0.04}]}' >"$out"
"""

FAKE_CMAKE = """cmake_minimum_required(VERSION 3.16)
project(fake NONE)
configure_file(bench.sh tools/npu_eval_bench COPYONLY)
add_custom_target(npu_eval_bench)
add_custom_target(npu_executor_bench)
"""


def test_each_round_runs_fresh_copies_of_each_sides_binary(tmp_path):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    for name in ("bench-compare.sh", "bench_compare.py"):
        shutil.copy(SOURCE_DIR / "scripts" / name, repo / "scripts" / name)
    (repo / ".deps").mkdir()  # as set-up leaves it: no set-up run
    (repo / "CMakeLists.txt").write_text(FAKE_CMAKE)
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    (repo / ".gitignore").write_text(".deps\n")
    for side in ("old", "new"):
        bench = repo / "bench.sh"
        bench.write_text(FAKE_BENCH.replace("SIDE", side))
        bench.chmod(0o755)
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", side], check=True)
        subprocess.run(git + ["tag", side], check=True)
    bench_dir = tmp_path / "bench"
    # The builds and git the script runs load no sanitizer's runtime (a suite under one preloads it:
    # cmake and the compiler then crawl or hang under it).
    base = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env = dict(base, NPU_BENCH_DIR=str(bench_dir), NPU_BENCH_ROUNDS="2", NPU_BENCH_LEVELS="avx2",
               NPU_BENCH_KERNELS="none", NPU_BENCH_CORE=str(min(os.sched_getaffinity(0))))
    run = subprocess.run(["bash", str(repo / "scripts" / "bench-compare.sh"), "old", "new"], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert any(line.startswith("EveryModelsHostRun/m/avx2 ") for line in run.stdout.splitlines()), run.stdout
    logs = sorted(bench_dir.glob("runs-*/models-avx2-*.log"))
    assert [log.name.split("-", 2)[2] for log in logs] == ["new-1.0.log", "new-2.0.log", "old-1.0.log", "old-2.0.log"]
    for log in logs:
        side = log.name.split("-")[2]
        text = log.read_text()
        assert "reused" not in text, log.name
        ran, path, bytes_of = text.split()
        # A copy of this side's binary under the bench folder, not the build's file.
        assert bytes_of == side and "/build/" not in path and path.startswith(str(bench_dir) + "/copies."), text
    # The builds' files never ran timed, and the copies are gone.
    assert not list(bench_dir.glob("*/build/tools/*.ran"))
    assert not list(bench_dir.glob("copies.*"))
