#!/usr/bin/python3
"""The test command's closing summary: ctest's own summary (from its "% tests passed" line on) with
each skipped test and the reason it gave, ordered so that ctest's count and then the lines given
(the build's and the clang gate's results) come last, and under them one line that says whether
ctest passed and where its output is: the label table, the skipped tests and the failures come
above them.

  test_summary.py BUILD_DIR CTEST_OUTPUT CTEST_EXIT [LINE ...]

CTEST_OUTPUT is what ctest printed and CTEST_EXIT its exit status; the reasons come from the tests'
output in the build's Testing/Temporary/LastTest.log (GoogleTest prints "FILE:LINE: Skipped" and
then the reason).
"""
import os
import re
import sys


def skip_reasons(log_path):
    """The reason of every skipped GoogleTest test in the log, by test name, and the lines of the
    tests that pytest skipped inside an entry ("SKIPPED [1] FILE:LINE: reason", with -rs)."""
    try:
        text = open(log_path, encoding="utf-8", errors="replace").read()
    except OSError:
        return {}, []
    reasons, inner = {}, []
    for name, output in re.findall(r"^\d+/\d+ Testing: (.*?)\n.*?^Output:\n-+\n(.*?)^<end of output>", text,
                                   flags=re.S | re.M):
        found = re.search(r"^\S+:\d+: Skipped\n(.*?)^\[  SKIPPED \]", output, flags=re.S | re.M)
        if found:
            reasons[name] = " ".join(line.strip() for line in found.group(1).splitlines() if line.strip())
        inner += [f"\t{name}: {line}" for line in re.findall(r"^SKIPPED \[\d+\] (.*)$", output, flags=re.M)]
    return reasons, inner


def ordered(summary, reasons, inner):
    """ctest's summary lines with the count line and the total time moved last, each skipped test with its
    reason, and the tests pytest skipped inside entries before the failures."""
    count, rest = summary[0], summary[1:]
    total = [line for line in rest if line.startswith("Total Test time")]
    rest = [line for line in rest if not line.startswith("Total Test time")]
    failed = next((i for i, line in enumerate(rest) if line.startswith("The following tests FAILED")), len(rest))
    if inner:
        rest[failed:failed] = ["", "Skipped inside entries that passed:"] + inner
    out = []
    for line in rest:
        skipped = re.match(r"\s*\d+ - (.*) \(Skipped\)$", line)
        if skipped:
            line += ": " + (reasons.get(skipped.group(1)) or "no reason given")
        out.append(line)
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return out + [""] + total + [count]


def verdict(count_line, exit_status, output):
    """The last line: whether ctest passed, by its count and its exit status, and where its output is."""
    where = "its output in " + output
    found = re.match(r"\d+% tests passed, (\d+) tests failed out of (\d+)", count_line or "")
    if found is None:
        return "ctest FAILED: it printed no summary (exit status {}; {}).".format(exit_status, where)
    failed, total = int(found.group(1)), int(found.group(2))
    if failed == 0 and exit_status == 0:
        return "ctest passed: all {} tests ({}).".format(total, where)
    if failed == 0:
        return "ctest FAILED: no test failed, but it ended with exit status {} ({}).".format(exit_status, where)
    return "ctest FAILED: {} of {} tests (listed above; {}).".format(failed, total, where)


def main():
    if len(sys.argv) < 4 or not sys.argv[3].isdigit():
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, output, exit_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lines = open(output, encoding="utf-8", errors="replace").read().splitlines()
    starts = [i for i, line in enumerate(lines) if re.match(r"\d+% tests passed", line)]
    if not starts:
        print("ctest printed no summary: its output is in " + output)
    else:
        reasons, inner = skip_reasons(os.path.join(build, "Testing", "Temporary", "LastTest.log"))
        print("\n".join(ordered(lines[starts[-1]:], reasons, inner)))
    for line in sys.argv[4:]:
        print(line)
    print(verdict(lines[starts[-1]] if starts else None, exit_status, output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
