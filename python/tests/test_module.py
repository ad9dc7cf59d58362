"""The module object and CalibrationMethod."""
import re
import subprocess
import sys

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
        # No signature line: none is shown (CalibrationMethod and Graph are not called).
        assert obj.__doc__ == text and getattr(obj, "__text_signature__", None) is None
        return
    assert obj.__text_signature__ == signature[signature.index("("):]
    assert obj.__doc__ == (doc or None)


def test_further_names_are_documented_attributes_outside_all():
    further = [name for name in dir(q) if not name.startswith("_") and name not in q.__all__]
    assert {"fold_onnx_constants", "Placement", "placement", "run_on_host", "quantize_keeping_float"} <= set(further)
    for name in further:
        assert getattr(q, name).__doc__, name


def public_callables():
    """Every public callable of the module, and every public method of its classes."""
    for name in dir(q):
        obj = getattr(q, name)
        if name.startswith("_") or not callable(obj):
            continue
        yield name, obj
        if isinstance(obj, type):
            for member in dir(obj):
                if not member.startswith("_") and callable(getattr(obj, member)):
                    yield name + "." + member, getattr(obj, member)


PUBLIC_CALLABLES = list(public_callables())


def test_every_public_callable_has_a_signature_that_inspect_reads():
    import inspect
    names = [name for name, _ in PUBLIC_CALLABLES]
    assert {n for n in q.__all__ if callable(getattr(q, n))} <= set(names)
    assert {"evaluate", "run_float", "run_on_host", "placement", "quantize_keeping_float", "fold_onnx_constants",
            "search_keep_float", "Calibrator.collect_data", "Calibrator.compute_range"} <= set(names)
    failures = {}
    for name, obj in PUBLIC_CALLABLES:
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as error:
            failures[name] = str(error)
    assert failures == {}
    # The signatures are the calls' own: the class takes its constructor's arguments, and the search input_shapes.
    assert str(inspect.signature(q.Calibrator)) == "(model, calibration_method, percentage=99.99, *, input_shapes=None)"
    search = inspect.signature(q.search_keep_float).parameters
    assert search["input_shapes"].kind is inspect.Parameter.KEYWORD_ONLY and search["method"].default is None
    # A class that is not called shows no signature line, and inspect reads that it takes nothing.
    for cls in (q.CalibrationMethod, q.Graph, q.Placement):
        assert cls.__text_signature__ is None and str(inspect.signature(cls)) == "()"


def test_the_module_loads_without_inspect_which_a_signature_reads_when_asked():
    # The classes that are not called got inspect's signature as the module loaded: importing inspect was most of
    # the import where numpy had not loaded it (a tool refusing its arguments).
    probe = ("import sys\nimport quorvia_quantizer_impl as q\nprint('inspect' in sys.modules)\n"
             "import inspect\nprint(str(inspect.signature(q.Graph)), type(q.Placement.__signature__).__name__)")
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "False\n() Signature\n"), run.stdout + run.stderr


@pytest.mark.parametrize("name, obj", [(n, o) for n, o in PUBLIC_CALLABLES if n not in ("CalibrationMethod", "Graph",
                                                                                       "Placement")],
                         ids=[n for n, _ in PUBLIC_CALLABLES if n not in ("CalibrationMethod", "Graph", "Placement")])
def test_every_public_call_names_an_unknown_keyword_in_a_short_text(name, obj):
    function = name + (".__init__" if isinstance(obj, type) else "")
    with pytest.raises(TypeError) as error:
        obj(_no_such_argument=1)
    assert str(error.value) == function + "(): got an unexpected keyword argument '_no_such_argument'"


def big_model():
    """An identity whose initializer makes the message's repr about 4 MB: a wrong argument must not print it."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    big = numpy_helper.from_array(np.arange(1 << 18, dtype=np.float32), "big")
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], initializer=[big])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    assert len(repr(model)) > 1 << 20
    return model


WRONG_ARGUMENTS = [
    (lambda m: q.search_keep_float(m, [], budget="10%"),
     "search_keep_float(): argument 'budget': 'str' object cannot be converted to 'float'"),
    (lambda m: q.search_keep_float(m, [], candidates=2.5),
     "search_keep_float(): argument 'candidates': 'float' object cannot be converted to 'int'"),
    (lambda m: q.search_keep_float(m, [], target_db="high"),
     "search_keep_float(): argument 'target_db': 'str' object cannot be converted to 'float'"),
    (lambda m: q.search_keep_float(m, [], keep_float=[1]),
     "search_keep_float(): argument 'keep_float': 'list' object cannot be converted to 'List[str]'"),
    (lambda m: q.search_keep_float(m), "search_keep_float(): missing argument 'samples'"),
    (lambda m: q.placement(m, folded="yes"), "placement(): argument 'folded': 'str' object cannot be converted to 'bool'"),
    (lambda m: q.run_float(m, [], {"x": [1, 4]}), "run_float(): takes at most 2 positional arguments (3 given)"),
    (lambda m: q.quantize(m, {}, model=m), "quantize(): got multiple values for argument 'model'"),
    (lambda m: q.Calibrator(m), "Calibrator.__init__(): missing argument 'calibration_method'"),
    (lambda m: q.Calibrator.collect_data(calibration_dataset=[]), "Calibrator.collect_data(): missing argument 'self'"),
    (lambda m: q.Calibrator.collect_data(m, []),
     "Calibrator.collect_data(): argument 'self': 'ModelProto' object cannot be converted to 'Calibrator'"),
]


def test_a_wrong_argument_is_named_with_its_type_and_never_its_value():
    model = big_model()
    for call, expected in WRONG_ARGUMENTS:
        with pytest.raises(TypeError) as error:
            call(model)
        assert str(error.value) == expected
    # A TypeError the call raises itself is left as it is.
    with pytest.raises(TypeError, match="^argument 'method': 'str' object cannot be converted to 'CalibrationMethod'$"):
        q.search_keep_float(model, [], method="MIN_MAX_ASYM")


def test_a_number_too_large_for_a_float_option_is_named_as_too_large():
    # An int is a float option's fine type; one past a float's range is refused as too large, by the dispatcher
    # (budget) and by the options the call converts itself alike, a TypeError as every argument refusal.
    import fractions
    model = big_model()
    score = lambda outputs, floats: 0.0  # noqa: E731
    for kwargs, argument, given in [({"budget": 10**400}, "budget", "int"),
                                    ({"budget": fractions.Fraction(10**400)}, "budget", "Fraction"),
                                    ({"target_db": -10**400}, "target_db", "int"),
                                    ({"metric": score, "max_drop": 10**400}, "max_drop", "int"),
                                    ({"time_limit": 10**400}, "time_limit", "int")]:
        with pytest.raises(TypeError) as error:
            q.search_keep_float(model, [], **kwargs)
        assert str(error.value) == (f"search_keep_float(): argument '{argument}': '{given}' object is too large to "
                                    "convert to 'float'"), kwargs
