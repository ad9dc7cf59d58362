"""Arithmetic on a model's own integers (uint8, int8, int32 tensors that no quantization stands for): ONNX defines it as
integer arithmetic (wrapping, truncated quotients), which the NPU's rounding and saturating arithmetic does not
compute, so such nodes run on ONNX Runtime; where it has no kernel for them, the run says so rather than give numbers
that look right."""
import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

TYPES = {np.dtype(np.int8): TensorProto.INT8, np.dtype(np.uint8): TensorProto.UINT8, np.dtype(np.int32): TensorProto.INT32,
         np.dtype(np.float32): TensorProto.FLOAT}
REASON = ("'{op}' computes on the model's own {type} integers (no quantization stands for them) in integer arithmetic, "
          "which wraps on overflow and truncates quotients; ONNX Runtime computes it as the model states, the NPU "
          "cannot (it rounds and saturates)")


def one_node(op, inputs, out_type, initializers=(), **attrs):
    names = ["x%d" % i for i in range(len(inputs))]
    graph = helper.make_graph([helper.make_node(op, names + [i.name for i in initializers], ["y"], **attrs)], "g",
                              [helper.make_tensor_value_info(n, TYPES[a.dtype], a.shape) for n, a in zip(names, inputs)],
                              [helper.make_tensor_value_info("y", TYPES[np.dtype(out_type)], None)],
                              initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def on_host(graph):
    """{op type: reasons} of the operators left to ONNX Runtime."""
    return {kind: set(v["reasons"]) for kind, v in q.placement(graph).on_host.items()}


i8, u8, i32 = (lambda v: np.array(v, np.int8)), (lambda v: np.array(v, np.uint8)), (lambda v: np.array(v, np.int32))

UNCOMPUTED = "'{op}' of Int32 values cannot be accelerated yet"

# (op, inputs, ONNX's result, the reason it runs on ONNX Runtime): edge values where the NPU gave other numbers (in the
# comment), then two the host kept before (int32 Add and Div: the NPU's arithmetic takes no int32).
WITH_KERNEL = [
    ("Abs", [i8([-128, -5, 5])], i8([-128, 5, 5]), REASON),  # NPU: 127 for |-128|
    ("Abs", [i32([-2 ** 31, -5, 2 ** 30 + 1])], i32([-2 ** 31, 5, 2 ** 30 + 1]), REASON),  # NPU: its verification failed
    ("Pow", [i32([2, 3, 2]), i32([1, 2, 30])], i32([2, 9, 2 ** 30]), REASON),  # NPU: 2147483647 for 2^30
    ("Pow", [i32([2, 4]), np.array([1.5, 0.5], np.float32)], i32([2, 2]), REASON),  # 2^1.5 truncated; NPU: 3
    ("Div", [i32([-7, 7, 12]), i32([2, -2, 23])], i32([-3, -3, 0]), UNCOMPUTED),
    ("Add", [i32([2 ** 31 - 1, 5]), i32([1, 7])], i32([-2 ** 31, 12]), UNCOMPUTED),
]
# ONNX Runtime 1.13 computes none of these (no uint8 or int8 kernel): (op, inputs, ONNX's result); the NPU gave the
# numbers in the comment.
NO_KERNEL = "{op} without a name, writing 'y' does not take {type} for its input 'x0'"
NO_KERNEL_REASON = ("'{op}' computes on the model's own {type} integers (no quantization stands for them) in integer "
                    "arithmetic, which wraps on overflow and truncates quotients; the NPU cannot (it rounds and "
                    "saturates), nor can the bundled ONNX Runtime 1.13.1, which has no {type} kernel of it, so a run of the "
                    "graph fails at the node: ")
AS_INT32 = "Cast its {type} inputs to int32 before it and its output back to {type} after it"
# Sum has no int32 kernel either.
OTHER_TYPE = ("give it values of a type ONNX Runtime's CPU kernels take for {op} (its OperatorKernels.md lists them) "
              "through a Cast before it and one back after it")
WITHOUT_KERNEL = [
    ("Div", [u8([12, 7, 255]), u8([23, 2, 2])], u8([0, 3, 127])),  # NPU [1, 4, 128]
    ("Div", [i8([-128, 5]), i8([-1, 3])], i8([-128, 1])),  # NPU [127, 2]
    ("Add", [u8([200, 3]), u8([100, 4])], u8([44, 7])),  # NPU [255, 7]
    ("Sub", [i8([-128, 5]), i8([1, 7])], i8([127, -2])),  # NPU [-128, -2]
    ("Mul", [u8([16, 3]), u8([16, 5])], u8([0, 15])),  # NPU [255, 15]
    ("Sum", [i8([100, 3]), i8([100, 4])], None),  # ONNX [-56, 7]; NPU [127, 7]
    ("Pow", [u8([2, 3]), u8([8, 2])], u8([0, 9])),  # NPU [255, 9]
    ("ReduceSum", [u8([[200, 100]])], u8([[44]])),  # NPU [[255]]
]


def cast_around(op, inputs):
    """The node of one_node between Casts of its inputs to int32 and of its output back, as the reason advises."""
    names = ["x%d" % i for i in range(len(inputs))]
    to = TYPES[inputs[0].dtype]
    nodes = [helper.make_node("Cast", [n], [n + "_i"], to=TensorProto.INT32) for n in names]
    nodes += [helper.make_node(op, [n + "_i" for n in names], ["y_i"]), helper.make_node("Cast", ["y_i"], ["y"], to=to)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, to, a.shape) for n, a in zip(names, inputs)],
                              [helper.make_tensor_value_info("y", to, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


@pytest.mark.parametrize("op, inputs, onnx_result, reason", WITH_KERNEL,
                         ids=lambda c: c if isinstance(c, str) and "'" not in c else "")
def test_integer_arithmetic_runs_on_onnx_runtime_with_onnx_results(op, inputs, onnx_result, reason):
    # A float exponent given its range is quantized: only the integers' rule keeps the node off the NPU.
    ranges = {"x%d" % i: (float(a.min()), float(a.max())) for i, a in enumerate(inputs) if a.dtype == np.float32}
    graph = q.quantize(one_node(op, inputs, onnx_result.dtype), ranges)
    assert on_host(graph) == {op: {reason.format(op=op, type=onnx_result.dtype)}}
    got = q.run_on_host(graph, inputs)[0]
    assert got.dtype == onnx_result.dtype and got.tolist() == onnx_result.tolist()


@pytest.mark.parametrize("op, inputs, onnx_result", WITHOUT_KERNEL, ids=lambda c: c if isinstance(c, str) else None)
def test_integer_arithmetic_without_a_kernel_is_said_at_quantize_and_fails_plainly(op, inputs, onnx_result, tmp_path):
    model = one_node(op, inputs, inputs[0].dtype)
    graph = q.quantize(model, {})
    # Placement says ahead that the run will fail, and what makes the node run: the Casts it names give ONNX's numbers.
    advice = AS_INT32 if onnx_result is not None else OTHER_TYPE
    assert on_host(graph) == {op: {(NO_KERNEL_REASON + advice).format(op=op, type=inputs[0].dtype)}}
    with pytest.raises(RuntimeError) as run:
        q.run_on_host(graph, inputs)
    assert NO_KERNEL.format(op=op, type=inputs[0].dtype) in str(run.value.__cause__)
    (tmp_path / "m.onnx").write_bytes(model)
    with pytest.raises(RuntimeError, match=NO_KERNEL.format(op=op, type=inputs[0].dtype)):
        q.evaluate(graph, str(tmp_path / "m.onnx"), [inputs])
    mended = q.quantize(cast_around(op, inputs), {})
    if onnx_result is None:
        assert (NO_KERNEL_REASON + OTHER_TYPE).format(op=op, type="int32") in on_host(mended)[op]
    else:
        assert q.run_on_host(mended, inputs)[0].tolist() == onnx_result.tolist()


def test_integers_only_ordered_stay_on_the_npu_exactly():
    # Relu and Clip of integers (beyond float's 24 bits too) are exact there.
    x, c = i32([2 ** 24 + 1, -7, 2 ** 30 + 1]), i8([-128, 7, 127])
    bounds = [numpy_helper.from_array(i8(-100), "lo"), numpy_helper.from_array(i8(100), "hi")]
    for model, given, want in [(one_node("Relu", [x], np.int32), x, [2 ** 24 + 1, 0, 2 ** 30 + 1]),
                               (one_node("Clip", [c], np.int8, bounds), c, [-100, 7, 100])]:
        graph = q.quantize(model, {})
        assert on_host(graph) == {}
        assert q.run_on_host(graph, [given])[0].tolist() == want


def test_quantized_arithmetic_stays_on_the_npu():
    # The same Add on float tensors given ranges computes on values, as the NPU does: the rule leaves it there.
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2]) for n in "ab"],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
    quantized = q.quantize(model, {"a": (-1.0, 1.0), "b": (-1.0, 1.0), "y": (-2.0, 2.0)})
    assert on_host(quantized) == {}


def test_onnx_uint8_div_node_test_is_not_reported_as_computed():
    folder = pathlib.Path(onnx.__file__).parent / "backend" / "test" / "data" / "node" / "test_div_uint8"
    inputs = []
    for path in sorted((folder / "test_data_set_0").glob("input_*.pb")):
        tensor = TensorProto()
        tensor.ParseFromString(path.read_bytes())
        inputs.append(numpy_helper.to_array(tensor))
    graph = q.quantize(str(folder / "model.onnx"), {})
    assert on_host(graph) == {"Div": {(NO_KERNEL_REASON + AS_INT32).format(op="Div", type="uint8")}}
    with pytest.raises(RuntimeError, match="has no kernel for a Div without a name, writing 'z' at opset 14 on its "
                                           r"inputs 'x' \(uint8\) and 'y' \(uint8\)"):
        q.evaluate(graph, str(folder / "model.onnx"), [inputs])
