"""Every test of the build ends by itself: a test that sets no time-out of its own runs for ctest's default of 10^7 s,
so one that hangs would hold CI until its own time ran out, with no test named and no summary."""
import json
import pathlib
import subprocess

import quorvia_quantizer_impl as q

BUILD = pathlib.Path(q.__file__).resolve().parents[1]
# A discovered GoogleTest case: it has the suite's time-out (NPU_TEST_TIMEOUT, chosen well inside CI's time).
DISCOVERED = "Programs.ARunAfterAFailedOneTakesNoCommitOfItsTasks"


def test_every_test_has_a_time_out_and_none_a_longer_one_than_the_suites():
    # The tests the test command runs: the soak (label "soak"), run by hand, is left out there.
    listed = subprocess.run(["ctest", "--test-dir", str(BUILD), "--show-only=json-v1", "-LE", "soak"],
                            capture_output=True, text=True, timeout=300)
    assert listed.returncode == 0, listed.stderr
    tests = json.loads(listed.stdout)["tests"]
    timeouts = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}.get("TIMEOUT") for t in tests}
    assert DISCOVERED in timeouts  # the discovered GoogleTest cases are among them
    without = sorted(name for name, seconds in timeouts.items() if seconds is None)
    assert without == [], "%d tests without a time-out, such as %s" % (len(without), without[:5])
    suite = timeouts[DISCOVERED]
    assert sorted(name for name, s in timeouts.items() if not 0 < s <= suite) == []
