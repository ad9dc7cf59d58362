#!/usr/bin/python3
"""The test command's closing summary: ctest's own summary (from its "% tests passed" line on),
each skipped test with the reason it gave, after the lines given (the clang gate's result).

  test_summary.py BUILD_DIR CTEST_OUTPUT [LINE ...]

CTEST_OUTPUT is what ctest printed; the reasons come from the tests' output in the build's
Testing/Temporary/LastTest.log (GoogleTest prints "FILE:LINE: Skipped" and then the reason).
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


def main():
    build, output = sys.argv[1:3]
    lines = open(output, encoding="utf-8", errors="replace").read().splitlines()
    starts = [i for i, line in enumerate(lines) if re.match(r"\d+% tests passed", line)]
    for line in sys.argv[3:]:
        print(line + "\n")
    if not starts:
        print("ctest printed no summary: its output is in " + output)
        return
    reasons, inner = skip_reasons(os.path.join(build, "Testing", "Temporary", "LastTest.log"))
    summary = lines[starts[-1]:]
    # The tests pytest skipped go before the failures, which stay last.
    failed = next((i for i, line in enumerate(summary) if line.startswith("The following tests FAILED")), len(summary))
    if inner and failed < len(summary):
        summary[failed:failed] = ["Skipped inside entries that passed:"] + inner + [""]
    elif inner:
        summary += ["", "Skipped inside entries that passed:"] + inner
    for line in summary:
        skipped = re.match(r"\s*\d+ - (.*) \(Skipped\)$", line)
        if skipped:
            line += ": " + (reasons.get(skipped.group(1)) or "no reason given")
        print(line)


if __name__ == "__main__":
    main()
