"""quantize and the Graph it returns: arguments, options, IR bytes and the Graphviz text."""
import os
import re
import shutil
import subprocess
import warnings
import zlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q
from quorvia_quantizer_impl import CalibrationMethod as CM

from test_calibrator import model_bytes, float_info

# No nodes: the graph's input is its output.
PASS_THROUGH = model_bytes([], [float_info("x", [1, 4])], [float_info("x", [1, 4])])
# x -> Relu -> y.
RELU = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1, 4])], [float_info("y", [1, 4])])
RELU_RANGES = {"x": (-1.0, 1.0), "y": [0.0, 1.0]}


def check_container(data):
    assert data[0:3] == b"dfg"
    assert data[7:10] == b"\x00\x01\x01"
    assert data[3:7] == zlib.crc32(data[10:]).to_bytes(4, "little")


def dot_accepts(text, tmp_path):
    if shutil.which("dot") is None:
        pytest.skip("graphviz is not installed")
    path = tmp_path / "g.dot"
    path.write_text(text)
    # Without the sanitizer runtime a sanitizer build preloads into the interpreter: it would
    # report on Graphviz's own threads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run(["dot", "-Tsvg", str(path), "-o", "/dev/null"], capture_output=True, text=True, env=env)
    assert run.returncode == 0 and "rror" not in run.stderr, run.stderr


# What quantize says of the pass-through model's input given no range.
X_STAYS_FLOAT = "tensor_name_to_range gives no range for 1 float tensor of the model, which stays float: 'x'"


def test_graph_without_operators():
    with pytest.warns(UserWarning, match="^" + re.escape(X_STAYS_FLOAT) + "$"):
        graph = q.quantize(PASS_THROUGH, {})
    assert isinstance(graph, q.Graph)
    assert graph._to_dot() == "digraph DAG {\n}\n"
    data = bytes(graph)
    assert data == bytes(graph)
    check_container(data)


def test_an_output_that_is_an_input_passes_through_and_a_constant_output_is_named():
    both = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1, 4])],
                       [float_info("y", [1, 4]), float_info("x", [1, 4])])
    x = np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)
    y, x_out = q.run_on_host(q.quantize(both, RELU_RANGES), [x])
    assert np.array_equal(x_out, x) and np.abs(y - np.maximum(x, 0)).max() < 1 / 255
    constant = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1, 4])],
                           [float_info("y", [1, 4]), float_info("c", [2])],
                           initializers=[onnx.numpy_helper.from_array(np.ones(2, np.float32), "c")])
    with pytest.raises(RuntimeError) as info:
        q.quantize(constant, RELU_RANGES)
    assert str(info.value) == (
        "output 'c' of the model is the initializer 'c' itself, a constant that no node computes, and the graph's "
        "outputs are computed: compute it with a node (an Identity to an output of another name) or leave it out "
        "of the outputs")


def test_relu_model_quantizes_to_a_drawable_graph(tmp_path):
    graph = q.quantize(RELU, RELU_RANGES)
    dot = graph._to_dot()
    assert dot.startswith("digraph DAG {\n") and dot.endswith("}\n")
    assert "operator_0 [label=<" in dot
    assert graph._to_dot() == dot
    dot_accepts(dot, tmp_path)
    assert q.quantize(RELU, RELU_RANGES, None)._to_dot() == dot
    assert q.quantize(RELU, RELU_RANGES, with_quantize=True)._to_dot() == dot
    # Names that match no tensor change nothing, and are named.
    with pytest.warns(UserWarning, match="^tensor_name_to_range names 1 tensor the model does not have, which is "
                      "ignored: 'nowhere'$"):
        assert q.quantize(RELU, {**RELU_RANGES, "nowhere": (0.0, 1.0)})._to_dot() == dot


# Operators reach IR bytes through the protobuf mirror of the operators.
def test_quantized_graph_bytes():
    graph = q.quantize(RELU, RELU_RANGES)
    data = bytes(graph)
    check_container(data)
    assert bytes(graph) == data


@pytest.mark.parametrize("args, kwargs, error", [
    ((bytearray(RELU), RELU_RANGES), {}, TypeError),
    ((RELU, list(RELU_RANGES.items())), {}, TypeError),
    ((RELU, {"x": np.array([0.0, 1.0])}), {}, TypeError),
    ((RELU, {"x": (0.0,)}), {}, IndexError),
    ((RELU, {"x": ("a", 1.0)}), {}, TypeError),
    ((RELU, {1: (0.0, 1.0)}), {}, TypeError),
    ((RELU, RELU_RANGES, 1), {}, TypeError),
    ((RELU, RELU_RANGES), {"normalized_pixel_outputs": "0"}, TypeError),
    ((RELU, RELU_RANGES), {"normalized_pixel_outputs": [-1]}, OverflowError),
    ((RELU,), {}, TypeError),
    ((RELU, RELU_RANGES), {"unknown": 1}, TypeError),
    # What is kept in float is quantize_keeping_float's.
    ((RELU, RELU_RANGES, None, None, ["Relu"]), {}, TypeError),
    ((RELU, RELU_RANGES), {"keep_float": ["Relu"]}, TypeError),
    ((b"\x0a", {}), {}, ValueError),
])
def test_argument_errors(args, kwargs, error):
    with pytest.raises(error):
        q.quantize(*args, **kwargs)


@pytest.mark.parametrize("positions, value", [([-1], "-1"), ([0, 2 ** 70], str(2 ** 70))])
def test_a_pixel_output_position_that_is_none_is_refused_by_the_argument(positions, value):
    # Python's "can't convert negative int to unsigned" named neither.
    with pytest.raises(OverflowError, match=re.escape(f"argument 'normalized_pixel_outputs': {value} is no output "
                                                      "position: give positions in the model's output list, from 0")):
        q.quantize(RELU, RELU_RANGES, normalized_pixel_outputs=positions)


def test_undecodable_model_text():
    with pytest.raises(ValueError, match="^failed to decode Protobuf message: "):
        q.quantize(b"\x0a", {})


def kinds_of(dot):
    return sorted(re.findall(r"O\d+\] ([A-Za-z0-9_]+)", dot))


def boundary_types(dot):
    """The element types of the graph's input and output tensors, from their drawing labels."""
    return (re.findall(r'in#0\\l(\w+)\\l', dot), re.findall(r'out#0\\l(\w+)\\l', dot))


# The compiled Relu is x -> Quantize (its range holds the Relu) -> Dequantize -> y; the options
# change its two ends and nothing else.
@pytest.mark.parametrize("with_quantize, pixel_outputs, kinds, types", [
    (None, None, ["Dequantize", "Quantize"], (["f32"], ["f32"])),
    (None, [], ["Dequantize", "Quantize"], (["f32"], ["f32"])),
    (False, None, ["Dequantize", "Requantize"], (["u8"], ["f32"])),
    (None, [0], ["Quantize", "Requantize"], (["f32"], ["u8"])),
    (None, [0, 0], ["Quantize", "Requantize"], (["f32"], ["u8"])),
    (False, [0], ["Requantize", "Requantize"], (["u8"], ["u8"])),
])
def test_boundary_options(with_quantize, pixel_outputs, kinds, types, tmp_path):
    graph = q.quantize(RELU, RELU_RANGES, with_quantize, pixel_outputs)
    dot = graph._to_dot()
    assert kinds_of(dot) == kinds
    assert boundary_types(dot) == types
    check_container(bytes(graph))
    dot_accepts(dot, tmp_path)


# A Uint8 input gives every reader its codes: a reader kept in float would have taken codes for
# values (ONNX Runtime's operator read 4 bytes an element of a 1-byte input). Refused by name.
@pytest.mark.parametrize("outputs, keep, text", [
    (["y", "z"], ["z"], "is also read in float by operator 'z' (OnnxRuntime), which a Uint8 input would give its codes"),
])
def test_without_quantize_refuses_an_input_that_stays_float_elsewhere(outputs, keep, text):
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Sigmoid", ["x"], ["z"], name="s")]
    m = model_bytes(nodes[:len(keep) + 1], [float_info("x", [1, 4])], [float_info(o, [1, 4]) for o in outputs])
    ranges = {name: r for name, r in {"x": (-1.0, 1.0), "y": (0.0, 1.0), "z": (0.0, 1.0)}.items()
              if name in ["x"] + outputs}
    assert q.quantize_keeping_float(m, ranges, keep, with_quantize=True)  # the default takes it
    with pytest.raises(RuntimeError) as info:
        q.quantize_keeping_float(m, ranges, keep, with_quantize=False)
    assert str(info.value) == f"WithoutQuantize can't be applied on the model: input 'x' {text}: quantize with " \
                              "with_quantize true (the default)"


# An input the model also gives out: with_quantize false refused it ("would become Uint8"), where the
# same model with permute_input configured was taken. The output now gives the value of the codes fed,
# in float.
def test_without_quantize_gives_an_input_that_is_also_an_output_as_the_value_of_its_codes():
    both = model_bytes([helper.make_node("Relu", ["x"], ["y"], name="r")], [float_info("x", [1, 4])],
                       [float_info("y", [1, 4]), float_info("x", [1, 4])])
    graph = q.quantize(both, RELU_RANGES, False)
    inputs, outputs = boundary_types(graph._to_dot())  # a tensor is drawn once per reader
    assert set(inputs) == {"u8"} and set(outputs) == {"f32"}
    check_container(bytes(graph))
    # The Relu folded into x's Quantize makes x's codes those of [0, 1]; the output is not clipped again.
    x = np.linspace(0, 1, 4, dtype=np.float32).reshape(1, 4)
    y, x_out = q.run_on_host(graph, [x])
    assert x_out.dtype == np.float32 and x_out.shape == (1, 4)
    assert np.abs(x_out - x).max() <= 1 / 255 and np.abs(y - x).max() <= 1 / 255


def test_without_quantize_says_which_float_inputs_it_leaves_float():
    # Only ONNX Runtime's Einsum reads e, so no Quantize of it is there to remove: the graph took e as float32
    # where with_quantize=False had the caller feed codes, and said nothing. x becomes uint8 as asked.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r"),
             helper.make_node("Einsum", ["e"], ["z"], equation="ij->ij", name="last")]
    m = model_bytes(nodes, [float_info("x", [1, 4]), float_info("e", [1, 4])], [float_info("y", [1, 4]), float_info("z", [1, 4])])
    ranges = {"x": (-1.0, 1.0), "y": (0.0, 1.0), "e": (0.0, 1.0), "z": (0.0, 1.0)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = q.quantize(m, ranges, False)
        q.quantize(m, ranges)
    assert [str(w.message) for w in caught] == [
        "with_quantize false leaves input 'e' float32: no operator of the NPU reads it (node 'last' (Einsum) runs on "
        "ONNX Runtime), so it has no Quantize to remove; give it float values"]
    assert boundary_types(graph._to_dot())[0] == ["u8"]


def test_inputs_left_open_say_what_they_leave_on_onnx_runtime():
    # A batch axis an exporter left open, calibrated at input_shapes but quantized without them: every operator
    # went to ONNX Runtime, and quantize said nothing of it.
    nodes = [helper.make_node("Relu", ["x"], ["h"], name="relu"), helper.make_node("Sigmoid", ["h"], ["y"], name="sig")]
    m = model_bytes(nodes, [float_info("x", ["batch", 4])], [float_info("y", ["batch", 4])],
                    [float_info("h", ["batch", 4])])
    ranges = {"x": (-1.0, 1.0), "h": (0.0, 1.0), "y": (0.5, 0.75)}
    with pytest.warns(UserWarning) as caught:
        graph = q.quantize(m, ranges)
    assert [str(w.message) for w in caught] == [
        "2 of 2 operators of the graph stay on ONNX Runtime, their shapes unknown before they run, some for inputs "
        "left open: input 'x' has an unknown dimension [batch, 4]: fix it with input_shapes={'x': [1, 4]}, where 1 "
        "stands for the size of 'batch' in your data"]
    assert q.placement(graph).operators == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fixed = q.quantize(m, ranges, input_shapes={"x": [1, 4]})
    assert "OnnxRuntime" not in kinds_of(fixed._to_dot())
    # Behind a NonZero the shapes stay unknown whatever input_shapes says: the warning's count takes those in
    # too, so it names the open input as one cause of it, not the whole.
    nodes += [helper.make_node("NonZero", ["x"], ["nz"], name="nz"), helper.make_node("Cast", ["nz"], ["nf"], to=1),
              helper.make_node("Sigmoid", ["nf"], ["y2"], name="sig2")]
    m = model_bytes(nodes, [float_info("x", ["batch", 4])], [float_info("y", ["batch", 4]), float_info("y2", None)],
                    [float_info("h", ["batch", 4])])
    ranges.update({"nf": (0.0, 3.0), "y2": (0.5, 1.0)})
    with pytest.warns(UserWarning) as caught:
        q.quantize(m, ranges)
    assert [str(w.message).split(":")[0] for w in caught] == [
        "5 of 5 operators of the graph stay on ONNX Runtime, their shapes unknown before they run, some for inputs "
        "left open"]
    fixed = q.placement(q.quantize(m, ranges, input_shapes={"x": [1, 4]}))
    assert sum(k["count"] for k in fixed.on_host.values()) == 3


def test_keep_float_names_what_an_if_holds_as_such():
    # Each branch of an If reads the outer x; the If runs on ONNX Runtime in float with its branches,
    # whose names keep_float called "neither a node name, an op type nor a tensor of the model".
    branch = lambda name, op: helper.make_graph([helper.make_node(op, ["x"], [name + "_out"], name=name)], name, [],
                                                 [float_info(name + "_out", [1, 4])])
    m = model_bytes([helper.make_node("ReduceMax", ["x"], ["m"], name="max", keepdims=0),
                     helper.make_node("Greater", ["m", "half"], ["c"], name="gt"),
                     helper.make_node("If", ["c"], ["y"], name="choose", then_branch=branch("t", "Relu"),
                                      else_branch=branch("e", "Sigmoid"))],
                    [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                    initializers=[onnx.numpy_helper.from_array(np.array(0.5, np.float32), "half")])
    ranges = {"x": (0.0, 1.0), "m": (0.0, 1.0), "y": (0.0, 1.0)}
    for name in ["t", "Sigmoid", "e_out"]:
        with pytest.raises(RuntimeError) as info:
            q.quantize_keeping_float(m, ranges, [name])
        assert str(info.value) == (
            f"keep_float names '{name}', which is inside the graphs of node 'choose' (If): those run on ONNX Runtime in "
            "float with their node, so nothing inside needs keeping; leave it out (or give 'choose' to keep the "
            "node's inputs and outputs float)")
    x = np.array([[0.1, 0.9, 0.3, 0.2]], np.float32)
    y = q.run_on_host(q.quantize_keeping_float(m, ranges, ["choose"]), [x])[0]
    assert np.abs(y - x).max() < 1e-6  # max 0.9 > 0.5: the Relu branch, in float


def test_keep_float_names_a_loop_bodys_inputs_and_initializers_as_inside_it():
    # The body's inputs (its trip number, condition and carried value) and its own initializer are the Loop's, as its
    # nodes' outputs are: keep_float called them "neither a node name, an op type nor a tensor of the model".
    info = lambda n, t, d: helper.make_tensor_value_info(n, t, d)
    body = helper.make_graph([helper.make_node("Mul", ["v", "kb"], ["vo"]), helper.make_node("Identity", ["c"], ["co"])],
                             "body", [info("i", TensorProto.INT64, []), info("c", TensorProto.BOOL, []), float_info("v", [1, 4])],
                             [info("co", TensorProto.BOOL, []), float_info("vo", [1, 4])],
                             initializer=[onnx.numpy_helper.from_array(np.full((1, 4), 0.5, np.float32), "kb")])
    m = model_bytes([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Loop", ["n", "", "r"], ["y"], body=body, name="loop")],
                    [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                    initializers=[onnx.numpy_helper.from_array(np.array(2, np.int64), "n")])
    for name in ["v", "i", "kb"]:
        with pytest.raises(RuntimeError) as info:
            q.quantize_keeping_float(m, {"x": (-1.0, 1.0), "r": (0.0, 1.0), "y": (0.0, 1.0)}, [name])
        assert str(info.value) == (
            f"keep_float names '{name}', which is inside the graphs of node 'loop' (Loop): those run on ONNX Runtime in "
            "float with their node, so nothing inside needs keeping; leave it out (or give 'loop' to keep the node's "
            "inputs and outputs float)")


def test_keep_float_takes_a_value_only_nested_graphs_read_as_read_by_their_node():
    # The branches read the outer initializer k and the outer value a: no node of the graph names either as an
    # input, and keep_float called them "neither a node name, an op type nor a tensor of the model". Each is read
    # by the If, so naming it keeps the If as naming the If does; a's writer stays float too.
    branch = lambda name, op: helper.make_graph([helper.make_node(op, ["a", "k"], [name + "_out"], name=name)], name,
                                                 [], [float_info(name + "_out", [1, 4])])
    m = model_bytes([helper.make_node("Relu", ["x"], ["a"], name="relu"),
                     helper.make_node("ReduceMax", ["x"], ["m"], name="max", keepdims=0),
                     helper.make_node("Greater", ["m", "half"], ["c"], name="gt"),
                     helper.make_node("If", ["c"], ["y"], name="choose", then_branch=branch("t", "Mul"),
                                      else_branch=branch("e", "Sub"))],
                    [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                    initializers=[onnx.numpy_helper.from_array(np.array(v, np.float32), n)
                                  for n, v in (("half", 0.5), ("k", 2.0))])
    ranges = {"x": (0.0, 1.0), "a": (0.0, 1.0), "m": (0.0, 1.0), "y": (-2.0, 2.0)}
    by_node = q.quantize_keeping_float(m, ranges, ["choose"])
    assert bytes(q.quantize_keeping_float(m, ranges, ["k"])) == bytes(by_node)
    assert bytes(q.quantize_keeping_float(m, ranges, ["a"])) == bytes(q.quantize_keeping_float(m, ranges, ["relu", "choose"]))
    x = np.array([[0.1, 0.9, 0.3, 0.2]], np.float32)
    assert np.abs(q.run_on_host(by_node, [x])[0] - 2 * x).max() < 1e-2  # max 0.9 > 0.5: the Mul branch


NPU_EVAL = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(q.__file__))), "tools", "npu_eval")
# w = Add(k, k) and w2 = Mul(w, c) of the Constant c read only constants; Mul(x, w2) and the Sigmoid read the input.
CONSTANT_CHAIN = model_bytes(
    [helper.make_node("Constant", [], ["c"], name="cn", value=onnx.numpy_helper.from_array(np.float32(0.5), "cv")),
     helper.make_node("Add", ["k", "k"], ["w"], name="wk"), helper.make_node("Mul", ["w", "c"], ["w2"], name="wk2"),
     helper.make_node("Mul", ["x", "w2"], ["t"], name="mul"), helper.make_node("Sigmoid", ["t"], ["y"], name="sig")],
    [float_info("x", [1, 4])], [float_info("y", [1, 4])],
    initializers=[onnx.numpy_helper.from_array(np.full((1, 4), 0.3, np.float32), "k")])


def constant_gelu():
    """w2 = Gelu(k) of ONNX Runtime's com.microsoft domain reads only the initializer k; Mul(x, w2), Sigmoid."""
    m = onnx.load_from_string(model_bytes(
        [helper.make_node("Gelu", ["k"], ["w2"], name="g", domain="com.microsoft"),
         helper.make_node("Mul", ["x", "w2"], ["t"], name="mul"), helper.make_node("Sigmoid", ["t"], ["y"], name="sig")],
        [float_info("x", [1, 4])], [float_info("y", [1, 4])], value_info=[float_info("w2", [1, 4])],
        initializers=[onnx.numpy_helper.from_array(np.full((1, 4), 0.3, np.float32), "k")]))
    m.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return m.SerializeToString()


@pytest.mark.parametrize("model, names, refused", [
    (CONSTANT_CHAIN, ["wk"], "'wk' (node 'wk' (Add))"),
    (CONSTANT_CHAIN, ["Add"], "'Add' (node 'wk' (Add))"),
    (CONSTANT_CHAIN, ["w"], "'w' (node 'wk' (Add) and 1 more)"),  # between two nodes of constants
    (CONSTANT_CHAIN, ["k"], "'k' (node 'wk' (Add))"),  # an initializer only such a node reads
    (CONSTANT_CHAIN, ["cn", "wk2"], "'cn' (node 'cn' (Constant)), 'wk2' (node 'wk2' (Mul))"),
    (CONSTANT_CHAIN, ["w2"], None),  # read by the Mul of the input, which stays float
    (CONSTANT_CHAIN, ["Mul"], None),
    # The import computes a node of ONNX Runtime's own domain once as well: it kept nothing, unsaid.
    (constant_gelu(), ["g"], "'g' (node 'g' (Gelu))"),
    (constant_gelu(), ["Gelu"], "'Gelu' (node 'g' (Gelu))"),
], ids=["node", "op_type", "tensor", "initializer", "two", "read_by_a_node_of_the_input", "op_type_of_both",
        "com_microsoft_node", "com_microsoft_op_type"])
def test_keep_float_of_nodes_that_read_only_constants_is_refused_alike_on_every_road(model, names, refused, tmp_path):
    # The import computes such nodes once: keep_float took their names and kept nothing, unsaid, while npu_eval's
    # folding refused them as removed ("give --no-fold", which took them as silently).
    ranges = {"x": (-1.0, 1.0), "t": (-1.0, 1.0), "y": (0.0, 1.0)}
    samples = [[np.full((1, 4), v, np.float32)] for v in (-0.5, 0.25, 0.75)]
    if refused is None:
        on_host = q.placement(q.quantize_keeping_float(model, ranges, names)).on_host
        assert on_host == {"Mul": {"count": 1, "reasons": {"kept in float as asked": 1}}}
    else:
        one = len(names) == 1
        text = "names {}, which read{} only constants: the import computes {} once, so there is nothing of {} to keep " \
            "float on the host; leave {} out".format(refused, "s" if one else "", *["it" if one else "them"] * 3)
        for call in (lambda: q.quantize_keeping_float(model, ranges, names),
                     lambda: q.search_keep_float(model, samples, keep_float=names)):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "keep_float " + text
    if not os.path.exists(NPU_EVAL):
        return
    (tmp_path / "m.onnx").write_bytes(model)
    for flags in ([], ["--no-fold"]):
        run = subprocess.run([NPU_EVAL, str(tmp_path / "m.onnx"), "--methods", "MIN_MAX_ASYM", "--keep-float",
                              ",".join(names), *flags], capture_output=True, text=True, timeout=300)
        if refused is None:
            assert run.returncode == 0 and "  Mul 1: kept in float as asked\n" in run.stdout, run.stdout + run.stderr
        else:
            assert run.returncode == 2 and run.stderr.endswith(": --keep-float " + text + "\n"), run.stderr


def test_boundary_options_on_a_graph_without_quantization():
    # No Quantize to remove and no Dequantize to drop: the pass-through graph stays empty, and the
    # pixel output asked for is said to stay float.
    with pytest.warns(UserWarning) as said:
        assert q.quantize(PASS_THROUGH, {}, False, [0])._to_dot() == "digraph DAG {\n}\n"
    assert sorted(str(w.message) for w in said) == [
        "normalized_pixel_outputs lists output 0 'x', which stays float: it is an input of the model given out as it "
        "is, which no operator quantizes; scale its values on the host", X_STAYS_FLOAT]


def test_normalized_pixel_output_past_the_outputs_is_refused():
    with pytest.raises(RuntimeError, match="^normalized pixel output 1 is out of range: the model has 1 output$"):
        q.quantize(RELU, RELU_RANGES, None, [1])


def pixel_notes(model, ranges, positions):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = q.quantize(model, ranges, None, positions)
    return graph, [str(w.message) for w in caught if str(w.message).startswith("normalized_pixel_outputs")]


EINSUM_LAST = model_bytes([helper.make_node("Einsum", ["x"], ["e"], equation="ij->ij", name="last")],
                          [float_info("x", [1, 4])], [float_info("e", [1, 4])])
RELU_TWICE = model_bytes([helper.make_node("Relu", ["x"], ["y"])], [float_info("x", [1, 4])], [float_info("y", [1, 4])] * 2)
ARGMAX = model_bytes([helper.make_node("ArgMax", ["x"], ["i"], axis=1), helper.make_node("Relu", ["x"], ["y"])],
                     [float_info("x", [1, 4])], [helper.make_tensor_value_info("i", TensorProto.INT64, [1, 1]), float_info("y", [1, 4])])


@pytest.mark.parametrize("model, ranges, positions, note", [
    # ONNX Runtime writes it: no dequantization of the NPU's to remove.
    (EINSUM_LAST, {"x": (0.0, 1.0), "e": (0.0, 1.0)}, [0],
     "normalized_pixel_outputs lists output 0 'e', which stays float: node 'last' (Einsum) runs on ONNX Runtime, so the "
     "NPU has no final dequantization of it to remove; follow that node with one the NPU takes (a Clip to 0 and 1, "
     "say) to have the output as uint8 from 0 to 255, or scale its values on the host"),
    (PASS_THROUGH, {"x": (0.0, 1.0)}, [0], "normalized_pixel_outputs lists output 0 'x', which stays float: it is an "
     "input of the model given out as it is, which no operator quantizes; scale its values on the host"),
    (RELU, {"x": (-1.0, 1.0)}, [0], "normalized_pixel_outputs lists output 0 'y', which stays float: it has no range, "
     "so what writes it stays on ONNX Runtime in float; give it its range in tensor_name_to_range, 0.0 to 1.0 for "
     "pixels"),
    (ARGMAX, {"x": (-1.0, 1.0), "y": (0.0, 1.0)}, [1, 0, 1], "normalized_pixel_outputs lists output 0 'i', which stays "
     "int64: only a float output (pixels from 0.0 to 1.0) becomes uint8 from 0 to 255; leave its position out of the list"),
    (RELU, RELU_RANGES, [0, 0], None),
    # One tensor given out twice has one type: the output not listed became uint8 with the one listed, unsaid.
    (RELU_TWICE, RELU_RANGES, [1], "normalized_pixel_outputs lists output 1 'y', which output 0 gives out too: that "
     "output becomes uint8 from 0 to 255 with it, as one tensor has one type; list it too, or give the model's outputs "
     "tensors of their own (an Identity to an output of another name)"),
    (RELU_TWICE, RELU_RANGES, [0, 1], None),
], ids=["onnx runtime", "input", "no range", "integer", "done", "given out twice", "both listed"])
def test_a_normalized_pixel_output_left_as_it_was_is_said_with_its_cause(model, ranges, positions, note):
    graph, notes = pixel_notes(model, ranges, positions)
    assert notes == ([note] if note else [])


def test_a_normalized_pixel_output_that_onnx_runtime_writes_takes_uint8_behind_a_clip():
    # The note's remedy: a Clip after the ONNX Runtime node is the NPU's, and its output becomes uint8 codes.
    x = np.array([[0.1, 0.5, 0.7, 0.9]], np.float32)
    graph, _ = pixel_notes(EINSUM_LAST, {"x": (0.0, 1.0), "e": (0.0, 1.0)}, [0])
    [left] = q.run_on_host(graph, [x])
    assert left.dtype == np.float32 and np.abs(left - x).max() < 1 / 255
    clipped = model_bytes([helper.make_node("Einsum", ["x"], ["e"], equation="ij->ij", name="last"),
                           helper.make_node("Clip", ["e", "lo", "hi"], ["y"])],
                          [float_info("x", [1, 4])], [float_info("y", [1, 4])],
                          initializers=[onnx.numpy_helper.from_array(np.array(v, np.float32), n) for n, v in (("lo", 0), ("hi", 1))])
    graph, notes = pixel_notes(clipped, {"x": (0.0, 1.0), "e": (0.0, 1.0), "y": (0.0, 1.0)}, [0])
    assert notes == [] and "out#0\\lu8\\l" in graph._to_dot()


def test_quantize_keeping_float_is_quantize_with_the_named_nodes_left_to_onnx_runtime(tmp_path):
    # Nothing named: quantize's graph, the boundary options passed on.
    plain = bytes(q.quantize(RELU, RELU_RANGES, False, [0]))
    for keep in (None, []):
        assert bytes(q.quantize_keeping_float(RELU, RELU_RANGES, keep, False, [0])) == plain
    path = tmp_path / "relu.onnx"
    path.write_bytes(RELU)
    for model, keep in ((RELU, ["Relu"]), (RELU, "Relu"), (str(path), ["y"])):
        on_host = q.placement(q.quantize_keeping_float(model, RELU_RANGES, keep)).on_host
        assert on_host == {"Relu": {"count": 1, "reasons": {"kept in float as asked": 1}}}, keep



def qdq_sigmoid(out_zero):
    """x -> QuantizeLinear -> DequantizeLinear -> Sigmoid 'sig' -> r -> QuantizeLinear -> DequantizeLinear -> y, the
    output's pair of scale 0.01 and the zero point given (its type's)."""
    arr = onnx.numpy_helper.from_array
    consts = [arr(np.array(0.02, np.float32), "s1"), arr(np.array(0, np.int8), "z1"),
              arr(np.array(0.01, np.float32), "s2"), arr(np.array(out_zero), "z2")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s1", "z1"], ["xd"]),
             helper.make_node("Sigmoid", ["xd"], ["r"], name="sig"),
             helper.make_node("QuantizeLinear", ["r", "s2", "z2"], ["rq"]),
             helper.make_node("DequantizeLinear", ["rq", "s2", "z2"], ["y"])]
    return onnx.load_model_from_string(model_bytes(nodes, [float_info("x", [1, 8])], [float_info("y", [1, 8])],
                                                   initializers=consts))


@pytest.mark.parametrize("out_zero", [np.int8(10), np.uint8(0)])
def test_a_qdq_models_output_keeps_the_models_grid_when_its_tensors_are_left_out_of_the_ranges(out_zero):
    # A range given to the output takes the place of the model's scale (its requantization folds into the one the
    # range makes), so the values leave the grid ONNX Runtime's run keeps them on: said, with the names to leave out.
    model = qdq_sigmoid(out_zero)
    rng = np.random.default_rng(0)
    samples = [[(rng.standard_normal((1, 8)) * 2).astype(np.float32)] for _ in range(6)]
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    calibrator.collect_data(samples)
    ranges = calibrator.compute_range()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        given = q.quantize(model, ranges)
    assert [str(w.message) for w in caught] == [
        "tensor_name_to_range gives a range to 1 output that a DequantizeLinear of the model writes, which takes the "
        "place of the model's own quantization: 'y' (the model's scale 0.01); their values leave the model's grid, on "
        "which ONNX Runtime's run of the model keeps them: to keep the model's quantization, leave out of the ranges "
        "'y', 'r'"]
    # Left out, they are the model's to quantize, not float tensors left without a range.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept = q.quantize(model, {k: v for k, v in ranges.items() if k not in ("y", "r")})
    codes = lambda y: y / np.float32(0.01)
    for sample in samples:
        [reference] = q.run_float(model, [sample])[0]
        [on_grid] = q.run_on_host(kept, sample)
        [off_grid] = q.run_on_host(given, sample)
        np.testing.assert_allclose(codes(reference), np.round(codes(reference)), atol=1e-3)
        np.testing.assert_allclose(codes(on_grid), np.round(codes(on_grid)), atol=1e-3)
        assert np.abs(on_grid - reference).max() < 0.005  # ONNX Runtime's float Sigmoid may round otherwise at a half
    assert np.abs(codes(off_grid) - np.round(codes(off_grid))).max() > 0.1


def qdq_conv(per_channel, bias_dequantized=True, x_scale=0.01, x_zero=np.uint8(0)):
    """x -> QuantizeLinear -> DequantizeLinear -> Conv 'conv' -> y, the Conv's weights the
    DequantizeLinear of a constant, per channel or per tensor, as quantization tools write them, and
    its bias too (or the float constant of the same values); x's pair has the scale and zero point
    given."""
    arr = onnx.numpy_helper.from_array
    k = 4
    scale = (lambda v, dt: np.full(k, v, dt)) if per_channel else (lambda v, dt: np.array(v, dt))
    codes = np.arange(k, dtype=np.int32) * 10
    consts = [arr(np.array(x_scale, np.float32), "xs"), arr(np.array(x_zero), "xz"),
              arr((np.arange(k * 27) % 7 - 3).astype(np.int8).reshape(k, 3, 3, 3), "wq"),
              arr(scale(0.02, np.float32), "ws"), arr(scale(0, np.int8), "wz")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
             helper.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["wd"], axis=0)]
    if bias_dequantized:
        consts += [arr(codes, "bq"), arr(scale(0.0002, np.float32), "bs"), arr(scale(0, np.int32), "bz")]
        nodes.append(helper.make_node("DequantizeLinear", ["bq", "bs", "bz"], ["bd"], axis=0))
    else:
        consts.append(arr(codes.astype(np.float32) * np.float32(0.0002), "bd"))
    nodes.append(helper.make_node("Conv", ["xd", "wd", "bd"], ["y"], pads=[1, 1, 1, 1], name="conv"))
    model = model_bytes(nodes, [float_info("x", [1, 3, 4, 4])], [float_info("y", [1, k, 4, 4])], initializers=consts)
    return onnx.load_model_from_string(model)  # a message: its shapes are inferred where it is read


@pytest.mark.parametrize("per_channel", [True, False])
@pytest.mark.parametrize("keep", ["Conv", "conv", "y"])
def test_a_convolution_kept_in_float_reads_its_dequantized_bias(per_channel, keep):
    # The bias [4] that the host Conv reads took [4, 1, 1, 1] and its DequantizeLinear's operand
    # [1, 1, 1, 4]: the import refused its own graph ("should have a same dimension").
    x = np.random.default_rng(3).random((1, 3, 4, 4), dtype=np.float32)
    outputs = []
    for dequantized in (True, False):
        model = qdq_conv(per_channel, dequantized)
        calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
        calibrator.collect_data([[x]])
        graph = q.quantize_keeping_float(model, calibrator.compute_range(), [keep])
        assert q.placement(graph).on_host["Conv"]["count"] == 1
        outputs.append(q.run_on_host(graph, [x])[0])
    # The bias's dequantization on the NPU gives the constant's values, within their last bit.
    np.testing.assert_allclose(outputs[0], outputs[1], rtol=1e-6, atol=1e-7)


def test_a_convolution_kept_in_float_reads_the_npus_quantization_of_its_input():
    # The model's own grid (scale 2^-7, zero point -64) given as the ranges of x and of the
    # DequantizeLinear's output: the NPU quantizes x as everywhere, the quotient rounded half away
    # from zero and saturated to the codes (ONNX Runtime's QuantizeLinear rounds half to even, so
    # the host's values differ from its float run at the halves), and the Conv kept in float reads
    # those values unchanged.
    step = 2.0 ** -7
    # (x in steps, the host's value in steps): halves of both signs, just below one, saturation.
    rows = [(0.5, 1), (1.5, 2), (2.5, 3), (-0.5, -1), (-1.5, -2), (-2.5, -3), (0.4921875, 0), (126.5, 127),
            (-63.5, -64), (190.5, 191), (-64.5, -64), (1000.0, 191), (-1000.0, -64)]
    model = qdq_conv(False, x_scale=step, x_zero=np.int8(-64))
    model.graph.output.append(float_info("xd", [1, 3, 4, 4]))
    x = np.zeros((1, 3, 4, 4), np.float32)
    x.flat[:len(rows)] = [v * step for v, _ in rows]
    grid = (-64 * step, 191 * step)
    # A range given to the DequantizeLinear's output takes the place of the model's quantization, as
    # quantize says; here it is the model's own grid.
    with pytest.warns(UserWarning, match="^tensor_name_to_range gives a range to 1 output that a DequantizeLinear of "
                      "the model writes, which takes the place of the model's own quantization: 'xd' "):
        graph = q.quantize_keeping_float(model, {"x": grid, "xd": grid, "y": (-1.0, 1.0)}, ["Conv"])
    y, xd = q.run_on_host(graph, [x])
    assert xd.flat[:len(rows)].tolist() == [h * step for _, h in rows]
    assert not xd.flat[len(rows):].any()
    # xd's values lie on the model's grid, which its QuantizeLinear keeps: the float run of them is
    # ONNX Runtime's Conv of exactly what the host handed it.
    np.testing.assert_array_equal(y, q.run_float(model, [[xd]])[0][0])


@pytest.mark.parametrize("per_channel", [True, False])
def test_a_dequantized_weight_given_as_an_output_quantizes_to_its_range(per_channel):
    # The Calibrator ranges the weight's DequantizeLinear output "wd"; its constant chain folded to
    # data, and the quantize pair over it then made a Requantize write that constant: the whole
    # model was refused ("does not fit its inputs"). The output is the weight on wd's grid.
    model = qdq_conv(per_channel)
    model.graph.output.append(float_info("wd", [4, 3, 3, 3]))
    x = np.random.default_rng(5).random((1, 3, 4, 4), dtype=np.float32)
    calibrator = q.Calibrator(model, CM.MIN_MAX_ASYM)
    calibrator.collect_data([[x]])
    ranges = calibrator.compute_range()
    low, high = ranges["wd"]
    wd = q.run_on_host(q.quantize(model, ranges), [x])[1]
    assert np.abs(wd - q.run_float(model, [[x]])[0][1]).max() <= (high - low) / 255 / 2 + 1e-8


# x (pixels) -> Conv (3x3, positive weights and bias) -> Relu -> y: every tensor is one-sided, so
# even the asymmetric histogram searches finish at once, and the convolution's filter and bias are
# quantized behind the quantized input.
CONV_RELU = model_bytes(
    [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
     helper.make_node("Relu", ["c"], ["y"])],
    [float_info("x", [1, 2, 6, 6])], [float_info("y", [1, 4, 6, 6])], [float_info("c", [1, 4, 6, 6])],
    [onnx.numpy_helper.from_array(np.linspace(0.01, 0.5, 72, dtype=np.float32).reshape(4, 2, 3, 3), "w"),
     onnx.numpy_helper.from_array(np.array([0.1, 0.2, 0.3, 0.4], dtype=np.float32), "b")])


ALL_METHODS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM",
               "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]


@pytest.mark.parametrize("name", ALL_METHODS)
def test_every_method_end_to_end(name, tmp_path):
    calibrator = q.Calibrator(CONV_RELU, getattr(CM, name))
    rng = np.random.default_rng(1)
    calibrator.collect_data([[rng.random((1, 2, 6, 6), dtype=np.float32)] for _ in range(3)])
    ranges = calibrator.compute_range()
    assert set(ranges) == {"x", "c", "y"}
    assert all(0.0 <= low < high for low, high in ranges.values())
    graph = q.quantize(CONV_RELU, ranges)
    dot = graph._to_dot()
    assert "Conv2d" in kinds_of(dot) and "Quantize" in kinds_of(dot)
    dot_accepts(dot, tmp_path)
    data = bytes(graph)
    check_container(data)
    assert bytes(graph) == data


def demo_samples(model_bytes_, count=2):
    model = onnx.load_from_string(model_bytes_)
    dims = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(0)
    return [[rng.random(dims, dtype=np.float32)] for _ in range(count)]


ALL_METHODS = ["MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "ENTROPY_SYM", "PERCENTILE_ASYM", "PERCENTILE_SYM",
               "MSE_ASYM", "MSE_SYM", "SQNR_ASYM", "SQNR_SYM"]


@pytest.mark.parametrize("name", ALL_METHODS)
def test_demo_model_end_to_end(name, demo_model_bytes, tmp_path):
    calibrator = q.Calibrator(demo_model_bytes, getattr(CM, name))
    calibrator.collect_data(demo_samples(demo_model_bytes))
    ranges = calibrator.compute_range()
    assert len(ranges) > 400
    graph = q.quantize(demo_model_bytes, ranges)
    dot = graph._to_dot()
    assert dot.count("[label=<") > 10
    dot_accepts(dot, tmp_path)
    check_container(bytes(graph))


@pytest.mark.parametrize("span", [0.0, 0.01, 0.3, 3.0])
def test_a_softmax_writes_its_own_range_whatever_its_input_spans(span):
    # A Softmax of an input range [0, max], max at most 1, was made to write that range (its verification takes it) and
    # a Requantize to take it into its own: every value above max was clipped there, a row of eight near-equal values
    # about 0.125 came out as max (0.0089 for [0, 0.01], 0 for a sample of zeros). Each value is within two steps of
    # the output's range now.
    m = model_bytes([helper.make_node("Softmax", ["x"], ["y"], axis=1)], [float_info("x", [1, 8])], [float_info("y", [1, 8])])
    x = (np.random.default_rng(0).random((1, 8)) * span).astype(np.float32)
    calibrator = q.Calibrator(m, CM.MIN_MAX_ASYM)
    calibrator.collect_data([[x]])
    ranges = calibrator.compute_range()
    [y] = q.run_on_host(q.quantize(m, ranges), [x])
    [[expected]] = q.run_float(m, [[x]])
    assert np.abs(y - expected).max() <= 2 * ranges["y"][1] / 255, (y, expected)
