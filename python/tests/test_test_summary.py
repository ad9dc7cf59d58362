"""The test command's closing summary: ctest's count and the clang gate's result, then whether ctest passed and
where its output is, are the last lines."""
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

CTEST = """\
 1/3 Test #1: a.One ... Passed
67% tests passed, 1 tests failed out of 3

Label Time Summary:
a    =   0.10 sec*proc (3 tests)

Total Test time (real) =   0.20 sec

The following tests did not run:
\t  2 - a.Two (Skipped)

The following tests FAILED:
\t  3 - a.Three (Failed)
Errors while running CTest
"""
LAST_TEST = """\
2/3 Testing: a.Two
Output:
----------------------------------------------------------
x.cc:5: Skipped
needs a device

[  SKIPPED ] a.Two (0 ms)
<end of output>
"""


def summary(tmp_path, ctest_output, exit_status, *lines):
    (tmp_path / "Testing" / "Temporary").mkdir(parents=True, exist_ok=True)
    (tmp_path / "Testing" / "Temporary" / "LastTest.log").write_text(LAST_TEST)
    (tmp_path / "out.log").write_text(ctest_output)
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "test_summary.py"), str(tmp_path),
                          str(tmp_path / "out.log"), str(exit_status), *lines], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def test_the_count_the_gate_and_ctests_result_close_the_summary(tmp_path):
    lines = summary(tmp_path, CTEST, 8, "The clang gate passed.")
    assert lines[-4:] == ["Total Test time (real) =   0.20 sec", "67% tests passed, 1 tests failed out of 3",
                          "The clang gate passed.",
                          "ctest FAILED: 1 of 3 tests (listed above; its output in %s)." % (tmp_path / "out.log")]
    assert lines[0] == "Label Time Summary:"
    assert "\t  2 - a.Two (Skipped): needs a device" in lines
    assert lines.index("\t  3 - a.Three (Failed)") < len(lines) - 4


PASSED = " 1/2 Test #1: a.One ... Passed\n100% tests passed, 0 tests failed out of 2\n\nTotal Test time (real) =   0.20 sec\n"


@pytest.mark.parametrize("output,exit_status,last", [
    (PASSED, 0, "ctest passed: all 2 tests (its output in {})."),
    # A count with no failure but a failing exit (an error of ctest's own) is no pass.
    (PASSED, 8, "ctest FAILED: no test failed, but it ended with exit status 8 (its output in {})."),
    ("No tests were found!!!\n", 8, "ctest FAILED: it printed no summary (exit status 8; its output in {})."),
])
def test_the_last_line_says_whether_ctest_passed(tmp_path, output, exit_status, last):
    lines = summary(tmp_path, output, exit_status, "The clang gate passed.")
    assert lines[-2:] == ["The clang gate passed.", last.format(tmp_path / "out.log")]


def test_a_missing_exit_status_is_refused(tmp_path):
    (tmp_path / "out.log").write_text(PASSED)
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "test_summary.py"), str(tmp_path),
                          str(tmp_path / "out.log"), "The clang gate passed."], capture_output=True, text=True)
    assert run.returncode == 2 and "CTEST_EXIT" in run.stderr
