"""Eight Calibrators on eight threads against the same calls one after another: the time side by
side over the time in turn (the calibration computes without the GIL, so on two cores or more the
ratio is well under 1; holding the GIL it would be about 1). Run by hand on an idle machine, not a
test: PYTHONPATH=build/python /usr/bin/python3 python/bench/calibrator_threads_bench.py [REPEATS]"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import quorvia_quantizer_impl as q  # noqa: E402
from quorvia_quantizer_impl import CalibrationMethod as CM  # noqa: E402
from test_calibrator_threads import MODEL, SEEDS, collect  # noqa: E402


def one_round():
    one_by_one = 0.0
    for s in SEEDS:
        calibrator = q.Calibrator(MODEL, CM.MIN_MAX_ASYM)
        start = time.monotonic()
        collect(calibrator, s)
        one_by_one += time.monotonic() - start
    calibrators = [q.Calibrator(MODEL, CM.MIN_MAX_ASYM) for _ in SEEDS]
    threads = [threading.Thread(target=collect, args=(c, s)) for c, s in zip(calibrators, SEEDS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start, one_by_one


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print("cores {}, {} Calibrators, {} repeats".format(len(os.sched_getaffinity(0)), len(SEEDS), repeats))
    ratios = []
    for _ in range(repeats):
        side_by_side, one_by_one = one_round()
        ratios.append(side_by_side / one_by_one)
        print("side by side {:.4f} s, one after another {:.4f} s, ratio {:.3f}".format(side_by_side, one_by_one, ratios[-1]))
    ratios.sort()
    print("median ratio {:.3f} (goal: under 0.8 on two cores or more)".format(ratios[len(ratios) // 2]))


if __name__ == "__main__":
    main()
