"""The module object and CalibrationMethod."""
import re

import pytest

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

MEMBERS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM",
           "PERCENTILE_SYM", "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]


def test_module_attributes():
    assert q.__all__ == ["__version__", "__git_short_hash__", "__build_timestamp__", "CalibrationMethod",
                         "Calibrator", "Graph", "quantize"]
    assert q.__version__ == "0.9.2"
    assert re.fullmatch(r"[0-9a-f]{9}", q.__git_short_hash__)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", q.__build_timestamp__)
    assert q.__doc__ == ""


def test_members_values_and_repr():
    for value, name in enumerate(MEMBERS):
        member = getattr(CM, name)
        assert int(member) == value
        assert repr(member) == "CalibrationMethod." + name
    assert CM.ENTROPY_SYM == 3 and CM.ENTROPY_SYM != 2
    assert int(CM.SQNR_SYM) == 9
    assert CM.MIN_MAX_SYM == True  # noqa: E712 - a bool counts as the integer 1
    assert CM.MIN_MAX_ASYM == False  # noqa: E712
    assert CM.MSE_ASYM == CM.MSE_ASYM and CM.MSE_ASYM != CM.MSE_SYM
    assert CM.MSE_ASYM != "MSE_ASYM"
    assert not (CM.MSE_ASYM == "MSE_ASYM")
    assert CM.MIN_MAX_ASYM != 2 ** 70  # too wide for a machine word: not an integer match


@pytest.mark.parametrize("action", [
    lambda: hash(CM.MSE_ASYM),
    lambda: {CM.MSE_ASYM},
    lambda: CM.MSE_ASYM < CM.MSE_SYM,
    lambda: CM.MSE_ASYM >= 1,
    lambda: CM(),
    lambda: CM(3),
])
def test_type_errors(action):
    with pytest.raises(TypeError):
        action()


@pytest.mark.parametrize("cls", [CM, q.Graph])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()


def test_docstrings_and_signatures():
    assert CM.__doc__.startswith("Calibration method.\n\nAttributes:\n    MIN_MAX_ASYM (CalibrationMethod):\n")
    assert CM.__doc__.endswith("    SQNR_SYM (CalibrationMethod):\n        Signal-to-quantization-noise ratio (SQNR) "
                               "calibration\n        (Symmetric).")
    assert q.Graph.__doc__ == "An intermediate representation (IR) of an ONNX or TFlite model."
    assert q.Graph.__bytes__.__text_signature__ == "($self)"
    assert q.Graph._to_dot.__text_signature__ == "($self)"
