"""tiny_flow_costs.py and tiny_model_costs.py (with --zul) run on two builds interleaved, round by round, each round
with a fresh copy of each side's module (where a file's pages lie moves a call by a few percent) and the side run
first alternating. Prints per step the median of the rounds' medians at OLD and NEW, their ranges over the rounds,
the median of the rounds' paired ratios NEW / OLD (the side run second in a round shares its load), and a flag where
the ranges lie apart. Run by hand, pinned to one core, not a test:
taskset -c 13 /usr/bin/python3 python/bench/tiny_costs_compare.py OLD_BUILD NEW_BUILD [ROUNDS] [REPEATS]
Each build needs quorvia_quantizer_impl, npu_eval, npu, write_example_program; the benches are this tree's."""
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROW = re.compile(r"^  (.+?)\s+median\s+([0-9.]+) us")


def run_side(build, scratch, repeats):
    """The two benches' rows {(bench, section, step): median us} of one run on `build`, through a fresh copy."""
    side = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    (side / "python").mkdir()
    for so in (build / "python").glob("quorvia_quantizer_impl*.so"):
        shutil.copy2(so, side / "python" / so.name)
    (side / "tools").symlink_to(build / "tools")
    program = side / "program.bin"
    subprocess.run([str(build / "examples" / "write_example_program"), str(program), str(side / "program.script")],
                   check=True, capture_output=True)
    env = dict(os.environ, PYTHONPATH="{}:{}".format(side / "python", HERE),
               ZUL_LIBNPU_PATH=str(build / "libnpu" / "libnpu.so"))
    rows = {}
    for bench, args in (("flow", [str(repeats)]), ("model", [str(max(7, repeats // 4)), "--zul", str(program)])):
        out = subprocess.run([sys.executable, str(HERE / "tiny_{}_costs.py".format(bench))] + args, env=env,
                             check=True, capture_output=True, text=True).stdout
        section = ""
        for text in out.splitlines():
            found = ROW.match(text)
            if found:
                rows[(bench, section, found.group(1))] = float(found.group(2))
            elif text and not text.startswith(("cores", " ")):
                section = text
    shutil.rmtree(side)
    return rows


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = [pathlib.Path(a).resolve() for a in sys.argv[1:3]]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 11
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    print("cores {}, {} rounds, {} repeats, level {}".format(sorted(os.sched_getaffinity(0)), rounds, repeats,
                                                           os.environ.get("NPU_CPU_LEVEL", "widest")))
    seen = [[], []]
    with tempfile.TemporaryDirectory() as scratch:
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for s in order:
                seen[s].append(run_side(builds[s], scratch, repeats))
            print("round {} done".format(r + 1), file=sys.stderr, flush=True)
    print("{:<6} {:<32} {:<34} {:>10} {:>21} {:>10} {:>21} {:>6}".format(
        "bench", "model", "step", "old us", "(range)", "new us", "(range)", "paired"))
    for key in seen[0][0]:
        pairs = [(a[key], b[key]) for a, b in zip(*seen) if key in a and key in b]
        if not pairs:
            continue
        old, new = [p[0] for p in pairs], [p[1] for p in pairs]
        paired = statistics.median(b / a for a, b in pairs if a > 0) if any(a > 0 for a in old) else float("nan")
        apart = "  <<" if max(new) < min(old) else "  >>" if min(new) > max(old) else ""
        print("{:<6} {:<32} {:<34} {:>10.1f} {:>21} {:>10.1f} {:>21} {:>6.3f}{}".format(
            key[0], key[1][:32], key[2], statistics.median(old), "({:.1f}-{:.1f})".format(min(old), max(old)),
            statistics.median(new), "({:.1f}-{:.1f})".format(min(new), max(new)), paired, apart))


if __name__ == "__main__":
    main()
