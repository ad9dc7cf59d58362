"""The module under a user's locale: Python sets the C library's character classes from it, and a host program may
set the rest (a decimal comma); in an 8-bit one, a str path holds the file name's bytes decoded by that encoding.
Texts, parsing and the files read stay those of the C locale."""
import os
import shutil
import subprocess
import sys

import numpy as np
import onnx
import pytest

from test_misuse import refused_integer_model

# Turkish lowers 'I' to a dotless i in its 8-bit form and leaves it in UTF-8; both write decimals with a comma.
LOCALES = [("tr_TR", "ISO-8859-9"), ("tr_TR", "UTF-8")]

CHILD = r"""
import locale, sys
import quorvia_quantizer_impl as q
locale.setlocale(locale.LC_ALL, "")  # as a host program may: numbers too
model, npy, good = sys.argv[1:]
try:
    q.Calibrator(open(model, "rb").read(), q.CalibrationMethod.MIN_MAX_ASYM).collect_data([[]])
except RuntimeError as error:
    print(ascii(str(error)))
try:
    q._read_npy_samples([("x", [1, 4], 1)], [npy], 1)
except RuntimeError as error:
    print(ascii(str(error)))
print([a.shape for a in q._read_npy_samples([("x", [1, 4], 1)], [good], None)[0]])
"""


@pytest.fixture(scope="module")
def locales(tmp_path_factory):
    """LOCPATH with the Turkish locales compiled into it (the machine need not have them installed)."""
    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/tr_TR"):
        pytest.skip("localedef or the tr_TR locale source (Debian's locales package) is not installed")
    path = tmp_path_factory.mktemp("locales")
    for name, charset in LOCALES:
        subprocess.run(["localedef", "-c", "-i", name, "-f", charset, str(path / (name + "." + charset))],
                       capture_output=True, timeout=300)
        assert (path / (name + "." + charset) / "LC_CTYPE").exists(), (name, charset)
    return path


def test_texts_and_headers_read_as_in_the_c_locale(locales, tmp_path):
    model, npy, good = tmp_path / "refused.onnx", tmp_path / "odd.npy", tmp_path / "şekil ı.npy"
    np.save(good, np.ones((2, 1, 4), np.float32))
    onnx.save(refused_integer_model(), str(model))
    # A shape whose number runs into a byte past 0x7f, which an 8-bit locale's isalpha takes for a letter.
    header = b"{'descr': '<f4', 'fortran_order': False, 'shape': (1\xe7, 4), }"
    header += b" " * (63 - len(header) % 64) + b"\n"
    npy.write_bytes(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header + bytes(16))

    def child(locale):
        env = dict(os.environ, LOCPATH=str(locales), LC_ALL=locale, LANG=locale, PYTHONUTF8="0")
        result = subprocess.run([sys.executable, "-c", CHILD, str(model), str(npy), str(good)], capture_output=True, text=True,
                                env=env, timeout=300)
        assert result.returncode == 0 and result.stderr == "", result.stderr
        return result.stdout

    plain = child("C")
    assert "on its inputs 'x' (int8) and 'w' (int8): " in plain and "its shape (1 is not a tuple" in plain, plain
    assert plain.endswith("[(1, 4)]\n"), plain
    for name, charset in LOCALES:
        assert child(name + "." + charset) == plain, (name, charset)
