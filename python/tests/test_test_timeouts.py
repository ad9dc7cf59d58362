"""Every test of the build ends by itself: a test that sets no time-out of its own runs for ctest's default of 10^7 s,
so one that hangs would hold CI until its own time ran out, with no test named and no summary."""
import json
import pathlib
import subprocess

import quorvia_quantizer_impl as q

BUILD = pathlib.Path(q.__file__).resolve().parents[1]
# CI's time for a whole run (a clean build and every test): a hung test must fail well inside it.
CI_SECONDS = 5400


def test_every_test_has_a_time_out_well_inside_cis_time():
    listed = subprocess.run(["ctest", "--test-dir", str(BUILD), "--show-only=json-v1"], capture_output=True, text=True,
                            timeout=300)
    assert listed.returncode == 0, listed.stderr
    tests = json.loads(listed.stdout)["tests"]
    assert len(tests) > 1000, len(tests)  # the discovered GoogleTest cases among them
    timeouts = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}.get("TIMEOUT") for t in tests}
    without = sorted(name for name, seconds in timeouts.items() if seconds is None)
    assert without == [], "%d tests without a time-out, such as %s" % (len(without), without[:5])
    assert {name: s for name, s in timeouts.items() if not 0 < s <= CI_SECONDS / 3} == {}
