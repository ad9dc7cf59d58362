"""The test command's reading of build output: a warning fails it, and the clang gate's quiet steps
print a line per target built and per corpus replayed while the whole output goes to its log."""
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

SCRIPT = str(SOURCE_DIR / "scripts" / "build_log.py")

WARNED = """\
[1/3] Building CXX object a/CMakeFiles/a.dir/src/a.cc.o
../a/tests/a_test.cc:193:8: warning: suggest explicit braces to avoid ambiguous 'else' [-Wdangling-else]
  193 |     if (c.shared) EXPECT_EQ(other, t.buffer());
      |        ^
[2/3] Building CXX object a/CMakeFiles/a.dir/src/b.cc.o
[3/3] Linking CXX executable a/a_tests
"""


@pytest.mark.parametrize("log, code", [
    (WARNED, 1),
    ("/usr/bin/ld: warning: libx.so, needed by liby.so, not found\n", 1),
    # ninja's own warnings are about the build files; a name holding the word is no warning.
    ("ninja: warning: multiple rules generate x\n[1/1] Building CXX object warnings/CMakeFiles/w.dir/w.cc.o\n", 0),
    ("", 0),
])
def test_a_warning_fails_and_is_shown_with_its_lines(tmp_path, log, code):
    (tmp_path / "build.log").write_text(log)
    run = subprocess.run([sys.executable, SCRIPT, "warnings", str(tmp_path / "build.log")], capture_output=True,
                         text=True)
    assert run.returncode == code, run.stdout + run.stderr
    if log is WARNED:
        assert run.stdout.splitlines() == WARNED.splitlines()[1:4]
    elif code == 0:
        assert run.stdout == ""


GATE = """\
-- Configuring done
[1/40] Building CXX object npu-utils/CMakeFiles/npu_utils.dir/src/a.cc.o
[7/40] Linking CXX static library npu-utils/libnpu_utils.a
[40/40] Linking CXX executable fuzz/fuzz_onnx_model
Test project /tmp/gate
    Start 1: fuzz_replay_onnx_model
1/1 Test #1: fuzz_replay_onnx_model ...........   Passed    0.52 sec
100% tests passed, 0 tests failed out of 1
"""


def test_progress_prints_targets_and_replays_and_keeps_the_whole_log(tmp_path):
    log = tmp_path / "gate.log"
    run = subprocess.run([sys.executable, SCRIPT, "progress", str(log), "  clang gate: "], input=GATE,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "  clang gate: built npu-utils/libnpu_utils.a (7/40)",
        "  clang gate: built fuzz/fuzz_onnx_model (40/40)",
        "  clang gate: 1/1 Test #1: fuzz_replay_onnx_model ........... Passed 0.52 sec",
    ]
    assert log.read_text() == GATE
