"""The test command's closing summary: ctest's count and the clang gate's result are the last lines."""
import subprocess
import sys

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


def test_the_count_and_the_gate_close_the_summary(tmp_path):
    (tmp_path / "Testing" / "Temporary").mkdir(parents=True)
    (tmp_path / "Testing" / "Temporary" / "LastTest.log").write_text(LAST_TEST)
    (tmp_path / "out.log").write_text(CTEST)
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "test_summary.py"), str(tmp_path),
                          str(tmp_path / "out.log"), "The clang gate passed."], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[-3:] == ["Total Test time (real) =   0.20 sec", "67% tests passed, 1 tests failed out of 3",
                          "The clang gate passed."]
    assert lines[0] == "Label Time Summary:"
    assert "\t  2 - a.Two (Skipped): needs a device" in lines
    assert lines.index("\t  3 - a.Three (Failed)") < len(lines) - 3
