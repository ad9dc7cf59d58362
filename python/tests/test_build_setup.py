"""The build's set-up on an odd machine: a ccache that cannot write its cache (a read-only HOME) leaves it out, since
through it every compile would fail."""
import os
import subprocess

from conftest import SOURCE_DIR


def test_a_ccache_that_cannot_write_its_cache_is_left_out(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    # No sanitizer runtime in cmake and the compilers it starts: under ThreadSanitizer's the configure ran past the
    # time limit. Nor a CCACHE_DISABLE of the caller's, under which ccache passes the probe's compile through.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "CCACHE_DISABLE")}
    env["CCACHE_DIR"] = str(blocker / "cache")  # below a file: no folder can be made there
    build = tmp_path / "build"
    result = subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                            capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "-- ccache cannot cache here (ccache: error: Failed to create directory {}/cache/tmp: Not a directory): " \
           "building without it; give CCACHE_DIR a writable folder to use it\n".format(blocker) in result.stdout, \
        result.stdout
    assert "CCACHE_BASEDIR" not in (build / "CMakeFiles" / "rules.ninja").read_text()  # no launcher
