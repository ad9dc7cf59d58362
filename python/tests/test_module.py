"""The module object and CalibrationMethod."""
import re

import pytest

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

MEMBERS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM",
           "PERCENTILE_SYM", "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]


def test_module_attributes():
    # The registered names, in their order; the module's further names are attributes outside it.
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


# The docstrings the module's interface fixes, character for character; a leading "name(args)\n--\n\n"
# is what the interpreter shows as __text_signature__, the rest as __doc__.
FIXED_DOCSTRINGS = [
    (q, ""),
    (CM,
     'Calibration method.\n'
     '\n'
     'Attributes:\n'
     '    MIN_MAX_ASYM (CalibrationMethod):\n'
     '        Min-max calibration (Asymmetric).\n'
     '    MIN_MAX_SYM (CalibrationMethod):\n'
     '        Min-max calibration (Symmetric).\n'
     '    ENTROPY_ASYM (CalibrationMethod):\n'
     '        Entropy calibration (Aymmetric).\n'
     '    ENTROPY_SYM (CalibrationMethod):\n'
     '        Entropy calibration (Symmetric).\n'
     '    PERCENTILE_ASYM (CalibrationMethod):\n'
     '        Percentile calibration (Asymmetric).\n'
     '    PERCENTILE_SYM (CalibrationMethod):\n'
     '        Percentile calibration (Symmetric).\n'
     '    MSE_ASYM (CalibrationMethod):\n'
     '        Mean squared error (MSE) calibration (Asymmetric).\n'
     '    MSE_SYM (CalibrationMethod):\n'
     '        Mean squared error (MSE) calibration (Symmetric).\n'
     '    SQNR_ASYM (CalibrationMethod):\n'
     '        Signal-to-quantization-noise ratio (SQNR) calibration\n'
     '        (Asymmetric).\n'
     '    SQNR_SYM (CalibrationMethod):\n'
     '        Signal-to-quantization-noise ratio (SQNR) calibration\n'
     '        (Symmetric).'),
    (q.Calibrator,
     'Calibrator(model, calibration_method, percentage=99.99)\n'
     '--\n'
     '\n'
     'A calibrator, which collects the values of tensors in an ONNX model\n'
     'and computes their ranges.\n'
     '\n'
     'Args:\n'
     '    model (bytes): An ONNX model to calibrate.\n'
     '    calibration_method (CalibrationMethod): A calibration method.\n'
     '    percentage (float, optional): A percentage to use with\n'
     '        percentile calibration. Defaults to 99.99 (i.e.\n'
     '        99.99%-percentile calibration).'),
    (q.Calibrator.collect_data,
     'collect_data(self, calibration_dataset)\n'
     '--\n'
     '\n'
     'Collect the values of tensors that will be used for range\n'
     'computation.\n'
     '\n'
     'This can be called multiple times.\n'
     '\n'
     'Args:\n'
     '    calibration_dataset (Iterable[Sequence[numpy.ndarray]]):\n'
     '        An object that provides input data for the model one at\n'
     '        a time.'),
    (q.Calibrator._collect_data_and_return_outputs,
     '_collect_data_and_return_outputs(self, calibration_dataset)\n'
     '--\n'
     '\n'
     'Collect the values of tensors that will be used for range\n'
     'computation, and return outputs.\n'
     '\n'
     'This can be called multiple times.\n'
     '\n'
     'Args:\n'
     '    calibration_dataset (Iterable[Sequence[numpy.ndarray]]):\n'
     '        An object that provides input data for the model one at\n'
     '        a time.\n'
     '\n'
     'Returns:\n'
     '    List[List[Tuple[numpy.ndarray, str]]]: A list of lists of\n'
     '        tuples of `numpy.ndarray`s and `typestr`s.'),
    (q.Calibrator.compute_range,
     'compute_range(self, verbose)\n'
     '--\n'
     '\n'
     'Estimate the ranges of the tensors on the basis of the collected\n'
     'data.\n'
     '\n'
     'Args:\n'
     '    verbose (bool): Whether to show a progress bar, Defaults to\n'
     '        False.\n'
     '\n'
     'Returns:\n'
     '    Dict[str, Tuple[float, float]]: A dictionary that maps a\n'
     "        tensor name to a tuple of the tensor's min and max."),
    (q.quantize,
     'quantize(model, tensor_name_to_range, with_quantize, normalized_pixel_outputs)\n'
     '--\n'
     '\n'
     'Quantize an ONNX model on the basis of the range of its tensors.\n'
     '\n'
     'Args:\n'
     '    model (bytes): An ONNX model to quantize.\n'
     '    tensor_name_to_range (Mapping[str, Sequence[float]]):\n'
     '        A mapping from a tensor name to a 2-tuple (or list) of the\n'
     "        tensor's min and max.\n"
     '    with_quantize (bool): Whether to put a Quantize operator at the\n'
     '        beginning of the resulting model. Defaults to True.\n'
     '    normalized_pixel_outputs (Optional[Sequence[int]]):\n'
     '        A sequence of indices of output tensors in the ONNX model\n'
     '        that produce pixel values in a normalized format ranging\n'
     '        from 0.0 to 1.0. If specified, the corresponding output\n'
     '        tensors in the resulting quantized model will generate pixel\n'
     '        values in an unnormalized format from 0 to 255, represented\n'
     '        as unsigned 8-bit integers (uint8). Defaults to None.\n'
     '\n'
     'Returns:\n'
     '    Graph: An intermediate representation (IR) of the quantized\n'
     '        model.'),
    (q.Graph,
     'An intermediate representation (IR) of an ONNX or TFlite model.'),
    (q.Graph.__bytes__,
     '__bytes__($self)\n'
     '--\n'
     '\n'),
    (q.Graph._to_dot,
     '_to_dot($self)\n'
     '--\n'
     '\n'),

]


@pytest.mark.parametrize("obj, text", FIXED_DOCSTRINGS, ids=lambda v: getattr(v, "__name__", "text"))
def test_fixed_docstrings_and_signatures(obj, text):
    signature, marker, doc = text.partition("\n--\n\n")
    if not marker:
        assert obj.__doc__ == text
        return
    assert obj.__text_signature__ == signature[signature.index("("):]
    assert obj.__doc__ == (doc or None)


def test_further_names_are_documented_attributes_outside_all():
    further = [name for name in dir(q) if not name.startswith("_") and name not in q.__all__]
    assert {"fold_onnx_constants", "Placement", "placement", "run_on_host", "quantize_keeping_float"} <= set(further)
    for name in further:
        assert getattr(q, name).__doc__, name
