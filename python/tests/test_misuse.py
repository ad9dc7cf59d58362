"""A user's misuse of the main job, npu_eval and the module: each case with the text that says what to do.

Also the paths a user's own model takes: real calibration data (files and folders), fixed input
shapes, what runs where, NPU_LOG.
"""
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import DEMO_MODEL, SOURCE_DIR, quantized_whole

MAIN_JOB = SOURCE_DIR / "scripts" / "main_job.py"
NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"


def model(nodes, dims=(1, 4), opset=13, infer=True, inputs=None):
    """A float model of `nodes` from input x to output y."""
    graph = helper.make_graph(nodes, "g", inputs or [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(dims))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(dims))])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return onnx.shape_inference.infer_shapes(m) if infer else m


def outputless_model():
    """Relu of x, but the graph lists no output: every node is unread."""
    m = model([helper.make_node("Relu", ["x"], ["y"], name="relu")], infer=False)
    del m.graph.output[:]
    return m


def relu_sigmoid(**kw):
    return model([helper.make_node("Relu", ["x"], ["h"], name="relu"), helper.make_node("Sigmoid", ["h"], ["y"], name="sig")],
                 **kw)


def output_not_computed(name):
    """Relu x -> y, with `name` declared as a second output: the input x, or the initializer c."""
    m = model([helper.make_node("Relu", ["x"], ["y"])])
    m.graph.output.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 4]))
    if name == "c":
        m.graph.initializer.append(numpy_helper.from_array(np.ones((1, 4), np.float32), "c"))
    return m


def open_einsum_model():
    """y = Relu(x) + the sum of Einsum(x, w) by an equation that does not fit them ('bij,bjk->bik' of [2, 3, 4] and
    [3, 4, 5]): the Einsum's dims stay open, and no value sets them: the model is the one to mend. (A NonZero, a
    Range, an Expand or a Tile by an input's values calibrates: each run gives those dims from the values that set
    them.)"""
    return model([helper.make_node("Relu", ["x"], ["h"], name="relu"),
                  helper.make_node("Einsum", ["x", "w"], ["r"], equation="bij,bjk->bik", name="einsum"),
                  helper.make_node("ReduceSum", ["r"], ["s"], keepdims=0), helper.make_node("Add", ["h", "s"], ["y"])],
                 dims=(2, 3, 4), infer=False, inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4]),
                                                      helper.make_tensor_value_info("w", TensorProto.FLOAT, [3, 4, 5])])


# A tensor between the nodes, counted where the calibration exposes it, with its node.
INNER_OPEN = "the shape of the 1-th output tensor 'r' is invalid: [-1, -1, -1]: tensor 'r' (the output of node 'einsum' " \
             "(Einsum)), which is none of the model's outputs but the 1-th of the tensors its nodes compute, all of which the " \
             "calibration reads, keeps the shape [?, ?, ?] with every input's shape static: its open dimensions name a " \
             "symbol that no input has, or depend on values known only at run time, and calibration needs static " \
             "shapes: make the values it is computed from constants of the model and fold them (fold_onnx_constants), " \
             "or leave the model to ONNX Runtime unquantized"


# What every method's calibration refuses of such a model, which the tools say once, before any method starts.
NOT_COMPUTED = "failed to find information on tensor '{0}' in the `input`, `output`, and `value_info` fields of the " \
               "ONNX model: the calibration looks there for the tensors that nodes compute, and output '{0}' is none " \
               "of them: it is {1}"
OUTPUT_INPUT = NOT_COMPUTED.format("x", "the model's input 'x' itself; give it through a node (an Identity to an output "
                                        "of another name) or leave it out of the outputs")
OUTPUT_CONSTANT = NOT_COMPUTED.format("c", "the initializer 'c', a constant; compute it with a node (an Identity to an "
                                           "output of another name) or leave it out of the outputs")


def ir_version(m, version):
    m.ir_version = version
    return m


def refused_integer_model():
    """ConvInteger on int8 inputs, which the bundled ONNX Runtime does not implement."""
    inputs = [helper.make_tensor_value_info("x", TensorProto.INT8, [1, 1, 3, 3]),
              helper.make_tensor_value_info("w", TensorProto.INT8, [1, 1, 1, 1])]
    graph = helper.make_graph([helper.make_node("ConvInteger", ["x", "w"], ["y"], name="ci")], "g", inputs,
                              [helper.make_tensor_value_info("y", TensorProto.INT32, [1, 1, 3, 3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def typed_input_model(elem_type):
    """y = x * Cast(sr): an input 'sr' of `elem_type` beside the float input x."""
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
              helper.make_tensor_value_info("sr", elem_type, [1])]
    return model([helper.make_node("Cast", ["sr"], ["f"], to=TensorProto.FLOAT), helper.make_node("Mul", ["x", "f"], ["y"])],
                 inputs=inputs)


def open_inputs_model():
    """y = a + b + c with every input open."""
    inputs = [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N", 4]),
              helper.make_tensor_value_info("b", TensorProto.FLOAT, ["M", 4]),
              helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "K"])]
    return model([helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Add", ["s", "c"], ["y"])], inputs=inputs,
                 infer=False)


def loop_state_model(output_symbol="N"):
    """x [N, 16], MatMul, a Loop whose carried state (of no inferable shape) is the output [<symbol>, 1]."""
    def info(name, elem_type, dims):
        return helper.make_tensor_value_info(name, elem_type, dims)
    body = helper.make_graph([helper.make_node("Identity", ["keep_in"], ["keep_out"]),
                              helper.make_node("Sigmoid", ["h_in"], ["h_out"])], "body",
                             [info("i", TensorProto.INT64, []), info("keep_in", TensorProto.BOOL, []),
                              info("h_in", TensorProto.FLOAT, None)],
                             [info("keep_out", TensorProto.BOOL, []), info("h_out", TensorProto.FLOAT, None)])
    weights = [numpy_helper.from_array(np.random.default_rng(1).standard_normal((16, 1)).astype(np.float32), "w"),
               numpy_helper.from_array(np.array(2, np.int64), "trips"), numpy_helper.from_array(np.array(True), "keep")]
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["h"]),
                               helper.make_node("Loop", ["trips", "keep", "h"], ["output"], body=body)], "g",
                              [info("x", TensorProto.FLOAT, ["N", 16])], [info("output", TensorProto.FLOAT, [output_symbol, 1])],
                              weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)])


def integer_model_with_unused_imports():
    """QuantizeLinear, QLinearConv (Uint8 input, Int8 weights: on ONNX Runtime), DequantizeLinear, Relu, Max (also on
    ONNX Runtime) at opset 15, importing domains no node uses as exporters do, one at a version ONNX Runtime 1.13
    refuses."""
    w = np.random.default_rng(2).integers(-60, 60, (4, 3, 3, 3)).astype(np.int8)
    inits = [numpy_helper.from_array(np.array(1 / 255, np.float32), "sx"), numpy_helper.from_array(np.array(0, np.uint8), "zx"),
             numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.array(0.01, np.float32), "sw"),
             numpy_helper.from_array(np.array(0, np.int8), "zw"), numpy_helper.from_array(np.array(0.02, np.float32), "sy"),
             numpy_helper.from_array(np.array(128, np.uint8), "zy")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
             helper.make_node("QLinearConv", ["xq", "sx", "zx", "w", "sw", "zw", "sy", "zy"], ["yq"], pads=[1, 1, 1, 1],
                              name="qconv"),
             helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["yd"]), helper.make_node("Relu", ["yd"], ["r"]),
             helper.make_node("Max", ["r"], ["y"], name="max")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], inits)
    imports = [("", 15), ("ai.onnx.ml", 2), ("ai.onnx.training", 1), ("com.microsoft", 1), ("com.microsoft.nchwc", 1),
               ("com.ms.internal.nhwc", 19), ("org.pytorch.aten", 1)]
    return ir_version(helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in imports]), 8)


def used_ml_opset_model(version):
    """A Normalizer of the ai.onnx.ml domain imported at `version`."""
    m = model([helper.make_node("Normalizer", ["x"], ["y"], domain="ai.onnx.ml", norm="MAX")], infer=False)
    m.opset_import.append(helper.make_opsetid("ai.onnx.ml", version))
    return m


OPEN_INPUTS = "inputs 'a' [N, 4], 'b' [M, 4] and 'c' [1, K] have unknown dimensions: fix them with --input-shape a=1x4 " \
              "--input-shape b=1x4 --input-shape c=1x1, where 1 stands for the size of 'N', 'M' and 'K' in your data"
ML4 = "the model imports opset 4 of domain 'ai.onnx.ml', which its nodes use, but the bundled ONNX Runtime 1.13.1 reads " \
      "up to opset 3 of that domain: export or convert the model so that it imports opset 3 or lower of 'ai.onnx.ml'"
OPEN_OUTPUT = "the shape of the {}-th output tensor 'output' is invalid: [-1, 1]: tensor 'output' keeps the shape [?, 1] " \
              "with every input's shape static: its open dimensions name a symbol that no input has, or depend on " \
              "values known only at run time, and calibration needs static shapes: give them in the model (for a " \
              "model output: onnx.tools.update_model_dims.update_inputs_outputs_dims), or export it with static shapes"
INTEGER_LINE = "  the model's own integer operators (QLinearConv 1) stay on ONNX Runtime: quantize the float model it came " \
               "from for the NPU"
# After a failure of ONNX Runtime on a model whose dims --input-shape fixed.
SHAPES_MAY_NOT_SUIT = "the shapes given with --input-shape may not suit the model"
REFUSED = "Could not find an implementation for ConvInteger(10) node with name 'ci'"
# That refusal as the toolchain says it, outermost, and with ONNX Runtime's sentence beneath.
REFUSED_OUTER = "the bundled ONNX Runtime 1.13.1 has no kernel for node 'ci' (ConvInteger) at opset 10 on its inputs " \
                "'x' (int8) and 'w' (int8): give the node inputs of a type ONNX Runtime's CPU kernels take for " \
                "ConvInteger (its OperatorKernels.md lists them) through a Cast before the node (and one back after " \
                "it), or export the model with an opset for which it has one"
REFUSED_SAID = REFUSED_OUTER + ": " + REFUSED
ALREADY_QUANTIZED = "the model is already quantized (it holds ConvInteger nodes), and the failure comes from them: " \
                    "calibrate the float model it was quantized from instead"
# A floating input gives way to float32 (it said "e.g. int32 followed by a Cast" of every type), as the calibrator's
# and the importer's refusals of the type say it.
NOT_FED = "input 'sr' has an element type the calibrator does not feed: {0} (it feeds float32, int32, int8, uint8, " \
          "int64 and bool): calibrate the model in float32 instead (export it with a float32 input in place of the {0} " \
          "one, and cast the data to float32 before the run)"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("misuse")
    paths = {}
    for name, m in {"static": relu_sigmoid(), "dynamic": relu_sigmoid(dims=("N", 4)),
                    "opset19": relu_sigmoid(opset=19, infer=False), "refused": refused_integer_model(),
                    "int64": typed_input_model(TensorProto.INT64), "half": typed_input_model(TensorProto.FLOAT16),
                    "ir10": ir_version(relu_sigmoid(), 10), "open_inputs": open_inputs_model(),
                    "loop_state": loop_state_model(), "open_output": loop_state_model("M"),
                    "integer": integer_model_with_unused_imports(), "ml4": used_ml_opset_model(4), "two": two_input_model(),
                    "huge": relu_sigmoid(dims=(1, 10 ** 12)), "nodeless": model([], infer=False,
                    inputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])]),
                    "output_input": output_not_computed("x"), "output_constant": output_not_computed("c"),
                    "folded_constant": constant_added_model(),
                    "unread_input": unread_input_model(), "outputless": outputless_model()}.items():
        paths[name] = d / (name + ".onnx")
        onnx.save(m, str(paths[name]))
    paths["text"] = d / "notes.onnx"
    paths["text"].write_text("not a model\n")
    paths["prose"] = d / "prose.onnx"
    paths["prose"].write_text("hello world\n")
    paths["garbage"] = d / "garbage.onnx"  # a cut-short model: a tag, then a length past the end
    paths["garbage"].write_bytes(b"\x08\x07\x3a\x40\x0a")
    paths["graphless"] = d / "graphless.onnx"  # a whole message: an IR version and no graph
    paths["graphless"].write_bytes(b"\x08\x07")
    paths["fifo"] = d / "ranges.fifo"
    os.mkfifo(paths["fifo"])
    paths["loop"] = d / "loop.onnx"  # a symbolic link to a link back to it
    os.symlink(d / "loop_back.onnx", paths["loop"])
    os.symlink(paths["loop"], d / "loop_back.onnx")
    rng = np.random.default_rng(0)
    np.save(d / "good.npy", rng.random((5, 1, 4), dtype=np.float32))
    np.save(d / "f64.npy", rng.random((5, 1, 4)))
    np.save(d / "shape.npy", rng.random((5, 3), dtype=np.float32))
    (d / "folder").mkdir()
    for k in range(3):  # two single samples and a batch of two: four samples
        np.save(d / "folder" / "s{}.npy".format(k), rng.random((1, 4) if k < 2 else (2, 1, 4), dtype=np.float32))
    (d / "empty").mkdir()
    for name, number in (("killed_eval", 9), ("crashed_eval", 11)):  # npu_eval programs ended by a signal
        # Without a sanitizer's preloaded runtime, which would catch the signal and exit instead.
        (d / name).write_text("#!/bin/sh\nexec env -u LD_PRELOAD /bin/sh -c 'kill -{} $$'\n".format(number))
        (d / name).chmod(0o755)
    paths["dir"] = d
    return paths


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kw)


def main_job(*args, out):
    return run([sys.executable, str(MAIN_JOB), *[str(a) for a in args], "--out", str(out)])


def unread_input_model():
    """y = Relu(x), beside an input z that no node reads."""
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4]) for n in ("x", "z")]
    return model([helper.make_node("Relu", ["x"], ["y"], name="relu")], inputs=inputs)


def two_input_model():
    """y = x + z, both [1, 4]."""
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4]) for n in ("x", "z")]
    return model([helper.make_node("Add", ["x", "z"], ["y"])], inputs=inputs)


def expect_one_line(result, expected, names):
    """stderr is the one line `expected` (with the fixture's names); an expected text ending in "..." is the
    line's start, for figures of this machine that follow it."""
    expected = expected.format(**names)
    line = result.stderr.strip()
    assert (line.startswith(expected[:-3]) if expected.endswith("...") else line == expected), result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr


# Both tools say the same of a file that is no model.
KEEP_UNKNOWN = "names 'relus', 'Softmax', which are neither a node name, an op type nor a tensor of the model: give " \
    "node names or op types it has (Relu, Sigmoid), or names of its tensors"
# A node and an op type of the model as given that folding made an initializer: it said they were none of the model's.
# An input that no node reads: it said such a name was 'not a tensor of the model'.
KEEP_UNREAD = "names 'z', an input of the model that no node reads, so there is nothing to keep float: leave it out"
# Both tools say it of a graph without nodes, whose output is its input.
NODELESS = "the model holds a graph without nodes, so there is nothing to calibrate or quantize: give a model whose " \
           "nodes compute its outputs"
OUTPUTLESS = "the model's graph lists no outputs, so nothing it computes is kept to calibrate or quantize: give a " \
             "model that lists its outputs (the graph's output field)"
KEEP_FOLDED = "names 'shape_node', 'Shape', which the model as given has but the folding before the import removed " \
    "(constant subgraphs computed into initializers, dynamically quantized operators made float), so nothing of them " \
    "is left to keep float: leave them out, or give --no-fold to quantize the model as given"
# A node that reads only constants is computed once, folded or not: --no-fold would keep nothing of it either.
KEEP_CONSTANT = "names 'c_node' (node 'c_node' (Constant)), 'Constant' (node 'c_node' (Constant)), which read only " \
    "constants: the import computes them once, so there is nothing of them to keep float on the host; leave them out"


def constant_added_model():
    """y = Reshape(Relu(x), Shape(x)) + c, c a Constant node 'c_node' that folding makes an initializer and the Shape
    of the fixed x's shape 'shape_node', which folding computes."""
    c = helper.make_node("Constant", [], ["c"], name="c_node",
                         value=numpy_helper.from_array(np.full((1, 4), 0.5, np.float32)))
    return model([c, helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Shape", ["x"], ["s"], name="shape_node"),
                  helper.make_node("Reshape", ["r", "s"], ["rs"]), helper.make_node("Add", ["rs", "c"], ["y"])])


def relu_sigmoid_graph():
    m = relu_sigmoid()
    return q.quantize(m, calibrate(m, [np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]).compute_range())


GIVE_PATH = "give the path of an ONNX model file"
GIVE_MODEL = ": give the .onnx file that an exporter (torch.onnx.export, tf2onnx) or onnx.save wrote"
AS_TEXT = "it holds text, where an ONNX model file is binary protobuf" + GIVE_MODEL
AS_BYTES = "its bytes are no ONNX protobuf message (a damaged or cut-short file, or another format)" + GIVE_MODEL

# (arguments with {name} for the fixture's files, the text on stderr)
MAIN_JOB_MISUSE = [
    (["{static}", "--samples", "0"],
     "error: argument --samples: needs a count of at least 1, not '0' (--help lists the options)"),
    (["{static}", "--eval", "--eval-samples", "0"],
     "error: argument --eval-samples: needs a count of at least 1, not '0' (--help lists the options)"),
    (["{static}", "--methods", "min_max"],
     "error: argument --methods: unknown calibration method 'min_max'; known: MIN_MAX_ASYM, MIN_MAX_SYM, ENTROPY_ASYM, "
     "ENTROPY_SYM, PERCENTILE_ASYM, PERCENTILE_SYM, MSE_ASYM, MSE_SYM, SQNR_ASYM, SQNR_SYM (--help lists the options)"),
    (["{dir}/missing.onnx"], "error: model file '{dir}/missing.onnx' does not exist: " + GIVE_PATH),
    (["{loop}"], "error: cannot read '{loop}': Too many levels of symbolic links"),
    (["{dir}"], "error: '{dir}' is a folder, not an ONNX model file: " + GIVE_PATH),
    # An empty path read as the option not given: the ranges were not saved, the samples generated, and exit 0; a
    # count past 64 bits ended in a traceback.
    ([""], "error: argument model: needs a path, not '' (--help lists the options)"),
    (["{static}", "--save-ranges", ""],
     "error: argument --save-ranges: needs a path, not '' (--help lists the options)"),
    # The saved file was renamed over it: /dev/null would have become a regular file.
    (["{static}", "--save-ranges", "{fifo}"],
     "error: --save-ranges: '{fifo}' is a FIFO, not a regular file: give the path of a file to write"),
    (["{static}", "--calibration-data", ""],
     "error: argument --calibration-data: needs a path, not '' (--help lists the options)"),
    (["{static}", "--samples", "99999999999999999999999"], "error: argument --samples: needs a count of at most "
     "18446744073709551615, not '99999999999999999999999' (--help lists the options)"),
    (["{text}"], "error: '{text}' is not an ONNX model: " + AS_TEXT),
    # protobuf's decoder warns on these bytes ("RuntimeWarning: Unexpected end-group tag") before it fails.
    (["{prose}"], "error: '{prose}' is not an ONNX model: " + AS_TEXT),
    (["{garbage}"], "error: '{garbage}' is not an ONNX model: " + AS_BYTES),
    (["{graphless}"], "error: '{graphless}' is not an ONNX model: it holds no graph"),
    # A valid model whose output is its input, which it called no ONNX model.
    (["{nodeless}"], "error: '{nodeless}': " + NODELESS),
    # ONNX Runtime's internals ("OrtValue indexes should have been populated") with a remedy of attributes.
    (["{outputless}"], "error: '{outputless}': " + OUTPUTLESS),
    (["{output_input}", "--methods", "ALL"], "error: '{output_input}': " + OUTPUT_INPUT),
    (["{output_constant}", "--methods", "ALL"], "error: '{output_constant}': " + OUTPUT_CONSTANT),
    (["{opset19}"], "error: '{opset19}': the model imports opset 19 of domain 'ai.onnx', but the bundled ONNX Runtime "
                    "1.13.1 reads up to opset 17: export the model with opset 17 or lower (for PyTorch: "
                    "torch.onnx.export(..., opset_version=17)), or convert it with "
                    "onnx.version_converter.convert_version"),
    (["{ir10}"], "error: '{ir10}': the model has IR version 10, but the bundled ONNX Runtime 1.13.1 reads up to IR "
                 "version 8: save it with onnx 1.13 or older, or set `model.ir_version = 8` before saving when it uses "
                 "no element types newer than that (float8, 4-bit integers)"),
    (["{half}"], "error: " + NOT_FED.format("float16")),
    (["{dynamic}"], "error: input 'x' has an unknown dimension [N, 4]: fix it with --input-shape x=1x4, where 1 "
     "stands for the size of 'N' in your data"),
    (["{open_inputs}"], "error: " + OPEN_INPUTS),
    (["{open_inputs}", "--input-shape", "a=1x4", "--input-shape", "b=1x4"],
     "error: input 'c' has an unknown dimension [1, K]: fix it with --input-shape c=1x1, where 1 stands for the size "
     "of 'K' in your data"),
    (["{ml4}"], "error: '{ml4}': " + ML4),
    (["{dynamic}", "--input-shape", "x:1x4"], "error: argument --input-shape: needs NAME=DIMS such as "
     "input=1x3x224x224, not 'x:1x4' (--help lists the options)"),
    (["{dynamic}", "--input-shape", "z=1x4"],
     "error: --input-shape names 'z', which is no input of the model; its inputs: x"),
    (["{dynamic}", "--input-shape", "x=1x0"], "error: argument --input-shape: gives input 'x' dimension 1 as 0: give "
     "sizes of at least 1 (--help lists the options)"),
    (["{dynamic}", "--input-shape", "x=1x4x1"], "error: --input-shape gives input 'x' 3 dimensions but it has 2"),
    (["{dynamic}", "--input-shape", "x=99999999999999999999x4"], "error: argument --input-shape: needs NAME=DIMS such "
     "as input=1x3x224x224, not 'x=99999999999999999999x4' (--help lists the options)"),
    (["{dynamic}", "--input-shape", "x=10000000000000x4"], "error: input 'x' [10000000000000, 4]: 1 sample needs "
     "160000000000000 bytes, more than the ..."),
    # Dims the model fixes itself: --input-shape cannot make them smaller.
    (["{huge}"], "error: input 'x' [1, 1000000000000]: 8 samples need 32000000000000 bytes, more than the ..."),
    (["{static}", "--calibration-data", "{dir}/f64.npy"],
     "error: {dir}/f64.npy: element type '<f8' does not match input 'x' ('<f4'): float64, the input is float32: save "
     "it with array.astype(numpy.float32)"),
    (["{static}", "--calibration-data", "{dir}/shape.npy"],
     "error: {dir}/shape.npy: shape [5, 3] holds no samples of input 'x' [1, 4]: give [N, 1, 4] or [N, 4] for N "
     "samples, or [1, 4] or [4] for one"),
    (["{static}", "--calibration-data", "{dir}/empty"],
     "error: {dir}/empty: holds no .npy files for input 'x': give a folder of files that numpy.save wrote, or one "
     "such file"),
    (["{static}", "--calibration-data", "{dir}/good.npy", "--samples", "9"],
     "error: {dir}/good.npy: holds 5 samples of input 'x' but 9 are asked for: ask for 5 or fewer, or give more "
     "samples"),
    (["{two}", "--calibration-data", "{dir}/good.npy"],
     "error: expected one .npy file or folder per input (2: 'x', 'z', in this order) but got 1"),
    (["{static}", "--evaluation-data", "{dir}/good.npy"],
     "error: --evaluation-data, --eval-samples and --tensors apply with --eval only: add --eval"),
    (["{static}", "--eval", "--evaluation-data", "{dir}/missing.npy"], "error: {dir}/missing.npy: does not exist: give "
     "the path of a .npy file that numpy.save wrote, or a folder of them"),
    (["{static}", "--keep-float", "Relu,sig,relus,Softmax"], "error: '{static}': --keep-float " + KEEP_UNKNOWN),
    (["{folded_constant}", "--keep-float", "Relu,shape_node,Shape"],
     "error: '{folded_constant}': --keep-float " + KEEP_FOLDED),
    (["{folded_constant}", "--keep-float", "Relu,c_node,Constant"],
     "error: '{folded_constant}': --keep-float " + KEEP_CONSTANT),
    (["{unread_input}", "--keep-float", "Relu,z"], "error: '{unread_input}': --keep-float " + KEEP_UNREAD),
    # Control characters in a name are shown escaped: the message stays one line.
    (["{static}", "--keep-float", "Relu,new\nline"], "error: '{static}': --keep-float names 'new\\nline', which is "
     "neither a node name, an op type nor a tensor of the model: give node names or op types it has (Relu, Sigmoid), "
     "or names of its tensors"),
    (["{static}", "--keep-float", "a\tb,"], "error: argument --keep-float: needs node names or op types separated by "
     "commas, such as Softmax, not 'a\\tb,' (--help lists the options)"),
    (["{static}", "--keep-float", "Relu,"], "error: argument --keep-float: needs node names or op types separated by "
     "commas, such as Softmax, not 'Relu,' (--help lists the options)"),
    # Before any work, as the other arguments are.
    (["{static}", "--eval", "--eval-program", "{dir}/no_such_eval"],
     "error: --eval needs the npu_eval program: build it (cmake --build build --target npu_eval) or name it with "
     "--eval-program"),
    # npu_eval ended by a signal says nothing itself: the out-of-memory killer's, and another.
    (["{static}", "--eval", "--eval-program", "{dir}/killed_eval", "--eval-samples", "3"],
     "error: npu_eval was killed by signal 9 (SIGKILL), most likely for lack of memory: it was evaluating MIN_MAX_ASYM, "
     "PERCENTILE_SYM on '{static}' with 8 calibration and 3 evaluation samples; give fewer samples (--samples, "
     "--eval-samples), one method at a time (--methods) or a smaller NPU_CALIBRATION_MEMORY"),
    (["{static}", "--search-time", "20"], "error: --search-time bounds the search of --search-keep-float: add it"),
    (["{static}", "--eval", "--search-keep-float", "--search-time", "0"], "error: argument --search-time: needs the "
     "seconds the search may take, more than 0 (such as 600), not '0' (--help lists the options)"),
    # With one method, no advice to give fewer.
    (["{static}", "--eval", "--eval-program", "{dir}/killed_eval", "--methods", "mse_asym"],
     "error: npu_eval was killed by signal 9 (SIGKILL), most likely for lack of memory: it was evaluating MSE_ASYM on "
     "'{static}' with 8 calibration and 64 evaluation samples; give fewer samples (--samples, --eval-samples) or a "
     "smaller NPU_CALIBRATION_MEMORY"),
    (["{static}", "--eval", "--eval-program", "{dir}/crashed_eval", "--methods", "min_max_sym"],
     "error: npu_eval was killed by signal 11 (SIGSEGV) while evaluating MIN_MAX_SYM on '{static}' with 8 calibration "
     "and 64 evaluation samples"),
]


@pytest.mark.parametrize("args,expected", MAIN_JOB_MISUSE, ids=[e for _, e in MAIN_JOB_MISUSE])
def test_main_job_refuses_misuse_in_one_line(files, tmp_path, args, expected):
    names = {k: str(v) for k, v in files.items()}
    result = main_job(*[a.format(**names) for a in args], out=tmp_path)
    # Each a refusal of what was given, exit 2 as npu_eval's and the options' (it was 1 beside theirs), but npu_eval
    # ended by a signal: the run failed.
    assert result.returncode == (1 if expected.startswith("error: npu_eval was killed ") else 2), result.stderr
    expect_one_line(result, expected, names)


def test_main_job_says_the_given_shapes_may_not_suit_the_model(files, tmp_path):
    # The calibrator's session fails on the output's open dims, counted among the model's outputs as npu_eval counts
    # it (it counted every tensor the calibration exposes): the job refuses the model once, before any method, in
    # npu_eval's words (it failed every method alike, "2 of 2 methods failed").
    for methods in (["--methods", "MIN_MAX_ASYM"], []):
        result = main_job(files["open_output"], "--input-shape", "x=1x16", *methods, out=tmp_path)
        assert result.returncode == 1 and "failed" not in result.stdout, result.stdout
        expect_one_line(result, "error: " + OPEN_OUTPUT.format(0) + ": " + SHAPES_MAY_NOT_SUIT, {})
        assert not any(tmp_path.glob("*.dfg"))
    # Without --input-shape the same failure says nothing of shapes.
    result = main_job(files["static"], "--methods", "MIN_MAX_ASYM", "--samples", "1", out=tmp_path)
    assert SHAPES_MAY_NOT_SUIT not in result.stdout


NPU_EVAL_MISUSE = [
    (["{static}", "--calibration", "0"], "error: --calibration needs a count of at least 1, not '0'"),
    (["{static}", "--evaluation", "0"], "error: --evaluation needs a count of at least 1, not '0'"),
    (["{dir}"], "error: '{dir}' is a folder, not an ONNX model file: " + GIVE_PATH),
    # As the main job's: an empty path was the option not given, a count past 64 bits quoted as 2^64 - 1.
    ([""], "error: the model's path is empty: " + GIVE_PATH),
    (["{static}", "--save-ranges", ""], "error: --save-ranges needs a path, not ''"),
    # It wrote the ranges over the FIFO and said they were saved.
    (["{static}", "--save-ranges", "{fifo}"],
     "error: --save-ranges: '{fifo}' is a FIFO, not a regular file: give the path of a file to write"),
    (["{static}", "--ranges", ""], "error: --ranges needs a path, not ''"),
    (["{static}", "--evaluation-data", ""], "error: --evaluation-data needs a path, not ''"),
    (["{static}", "--calibration", "99999999999999999999999"],
     "error: --calibration needs a count of at most 18446744073709551615, not '99999999999999999999999'"),
    (["{dir}/missing.onnx"], "error: model file '{dir}/missing.onnx' does not exist: " + GIVE_PATH),
    (["{loop}"], "error: {loop}: cannot be read (Too many levels of symbolic links)"),
    (["{text}"], "error: '{text}' is not an ONNX model: " + AS_TEXT),
    (["{prose}"], "error: '{prose}' is not an ONNX model: " + AS_TEXT),
    (["{garbage}"], "error: '{garbage}' is not an ONNX model: " + AS_BYTES),
    (["{opset19}"], "error: {opset19}: the model imports opset 19 of domain 'ai.onnx', but the bundled ONNX Runtime "
                    "1.13.1 reads up to opset 17: export the model with opset 17 or lower (for PyTorch: "
                    "torch.onnx.export(..., opset_version=17)), or convert it with "
                    "onnx.version_converter.convert_version"),
    (["{ir10}"], "error: {ir10}: the model has IR version 10, but the bundled ONNX Runtime 1.13.1 reads up to IR "
                 "version 8: save it with onnx 1.13 or older, or set `model.ir_version = 8` before saving when it uses "
                 "no element types newer than that (float8, 4-bit integers)"),
    (["{refused}"], "error: {}: {}".format(REFUSED_SAID, ALREADY_QUANTIZED)),
    (["{output_input}"], "error: {output_input}: " + OUTPUT_INPUT),
    (["{output_constant}"], "error: {output_constant}: " + OUTPUT_CONSTANT),
    # It led with the calibrator's text on the output ('failed to find information on tensor 'y' ...').
    (["{nodeless}"], "error: {nodeless}: " + NODELESS),
    # It said the graph had no nodes: the folding had removed the unread ones.
    (["{outputless}"], "error: {outputless}: " + OUTPUTLESS),
    (["{half}"], "error: {half}: " + NOT_FED.format("float16")),
    (["{dynamic}"], "error: {dynamic}: input 'x' has an unknown dimension [N, 4]: fix it with --input-shape x=1x4, "
     "where 1 stands for the size of 'N' in your data"),
    (["{open_inputs}"], "error: {open_inputs}: " + OPEN_INPUTS),
    (["{ml4}"], "error: {ml4}: " + ML4),
    (["{open_output}", "--input-shape", "x=1x16"], "error: " + OPEN_OUTPUT.format(0) + ": " + SHAPES_MAY_NOT_SUIT),
    (["{dynamic}", "--input-shape", "x=1"], "error: {dynamic}: --input-shape gives input 'x' 1 dimension but it has 2"),
    (["{dynamic}", "--input-shape", "x=0x4"], "error: --input-shape gives input 'x' dimension 0 as 0: give sizes of at "
     "least 1"),
    (["{dynamic}", "--input-shape", "x=10000000000x4"], "error: {dynamic}: input 'x' [10000000000, 4]: 1 sample "
     "needs 160000000000 bytes, more than the ..."),
    (["{static}", "--calibration-data", "{dir}/empty"],
     "error: {dir}/empty: holds no .npy files for input 'x': give a folder of files that numpy.save wrote, or one "
     "such file"),
    (["{two}", "--calibration-data", "{dir}/good.npy"],
     "error: expected one .npy file or folder per input (2: 'x', 'z', in this order) but got 1"),
    (["{huge}"], "error: input 'x' [1, 1000000000000]: 8 samples need 32000000000000 bytes, more than the ..."),
    (["{static}", "--keep-float", "Relu,sig,relus,Softmax"], "error: {static}: --keep-float " + KEEP_UNKNOWN),
    (["{folded_constant}", "--keep-float", "Relu,shape_node,Shape"],
     "error: {folded_constant}: --keep-float " + KEEP_FOLDED),
    (["{folded_constant}", "--keep-float", "Relu,c_node,Constant"],
     "error: {folded_constant}: --keep-float " + KEEP_CONSTANT),
    (["{unread_input}", "--keep-float", "Relu,z"], "error: {unread_input}: --keep-float " + KEEP_UNREAD),
    (["{static}", "--keep-float", "Relu,new\nline,esc\x1b"], "error: {static}: --keep-float names 'new\\nline', "
     "'esc\\u{{1b}}', which are neither a node name, an op type nor a tensor of the model: give node names or op types "
     "it has (Relu, Sigmoid), or names of its tensors"),
    (["{static}", "--keep-float", ""], "error: --keep-float needs node names or op types separated by commas, such as "
     "Softmax"),
    (["{static}", "--min-sqnr", "=3"], "error: --min-sqnr needs METHOD=DB or DB, not '=3'"),
    (["{static}", "--min-sqnr", "nan"], "error: --min-sqnr needs a finite DB, not 'nan'"),
    (["{static}", "--min-sqnr", "min_max_asym=-inf"], "error: --min-sqnr needs a finite DB, not 'min_max_asym=-inf'"),
    (["{static}", "--search-keep-float", "--search-budget", "-3"], "error: --search-budget needs the percent of host "
     "time the search may add, 0 or more (such as 10), not '-3'"),
    (["{static}", "--search-keep-float", "--search-budget", "ten"], "error: --search-budget needs the percent of host "
     "time the search may add, 0 or more (such as 10), not 'ten'"),
    (["{static}", "--search-budget", "5"],
     "error: --search-budget bounds the search of --search-keep-float: add it"),
    (["{static}", "--search-keep-float", "--search-time", "0"], "error: --search-time needs the seconds the search may "
     "take, more than 0 (such as 600), not '0'"),
    (["{static}", "--search-keep-float", "--search-time", "nan"], "error: --search-time needs the seconds the search "
     "may take, more than 0 (such as 600), not 'nan'"),
    (["{static}", "--search-time", "20"], "error: --search-time bounds the search of --search-keep-float: add it"),
    # What follows where the target would be is no second model unless it is a file.
    (["{static}", "--search-keep-float", "abc"], "error: --search-keep-float takes an optional target in dB, not 'abc'"),
    (["--search-keep-float", "abc", "{static}"], "error: --search-keep-float takes an optional target in dB, not 'abc'"),
    (["--search-keep-float", "abc", "--", "{static}"],
     "error: --search-keep-float takes an optional target in dB, not 'abc'"),
    (["--search-keep-float", "{dir}/missing.onnx"],
     "error: model file '{dir}/missing.onnx' does not exist: " + GIVE_PATH),
    (["{static}", "--search-keep-float", "{two}"], "error: more than one model given"),
    (["{static}", "--search-keep-float", "inf"], "error: --search-keep-float needs a finite DB to reach, not 'inf'"),
    (["{static}", "--tensor-figures", "{dir}/figures.json"],
     "error: --tensor-figures writes the figures of --tensors: add --tensors"),
    (["{static}", "--methods", "MIN_MAX"], "error: unknown calibration method 'MIN_MAX'; known: MIN_MAX_ASYM, "
     "MIN_MAX_SYM, ENTROPY_ASYM, ENTROPY_SYM, PERCENTILE_ASYM, PERCENTILE_SYM, MSE_ASYM, MSE_SYM, SQNR_ASYM, SQNR_SYM"),
]


@pytest.mark.parametrize("args,expected", NPU_EVAL_MISUSE, ids=[e for _, e in NPU_EVAL_MISUSE])
def test_npu_eval_refuses_misuse_in_one_line(files, args, expected):
    names = {k: str(v) for k, v in files.items()}
    result = run([str(NPU_EVAL), *[a.format(**names) for a in args]])
    assert result.returncode == 2
    expect_one_line(result, expected, names)


DIGITS = "needs a count in decimal digits (such as 8), not "
# A count is decimal digits, read alike by both tools: int() took " 3", "+3", "3_000" and other scripts' digits,
# strtoull " 3" and "+3", and " -3" as 2^64 - 3.
COUNT_TEXTS = [
    (" 3", DIGITS + "' 3'"),
    ("+3", DIGITS + "'+3'"),
    (" -3", DIGITS + "' -3'"),
    ("3_000", DIGITS + "'3_000'"),
    ("\u0663", DIGITS + "'\u0663'"),  # ARABIC-INDIC DIGIT THREE
    ("3\n", DIGITS + "'3\\n'"),  # on one line
    ("-3", "needs a count of at least 1, not '-3'"),
]


@pytest.mark.parametrize("text,expected", COUNT_TEXTS, ids=[repr(t) for t, _ in COUNT_TEXTS])
def test_both_tools_take_a_count_in_decimal_digits_alone(files, tmp_path, text, expected):
    job = main_job(files["static"], "--samples", text, out=tmp_path)
    tool = npu_eval_on(files["static"], "--calibration", text)
    assert (job.returncode, tool.returncode) == (2, 2), job.stderr + tool.stderr
    assert job.stderr == "error: argument --samples: {} (--help lists the options)\n".format(expected), job.stderr
    assert tool.stderr == "error: --calibration {}\n".format(expected), tool.stderr


BUDGET = "--search-budget needs the percent of host time the search may add, 0 or more (such as 10), not "
TIME = "--search-time needs the seconds the search may take, more than 0 (such as 600), not "
TARGET = "--search-keep-float needs a finite DB to reach, not "
SQNR = "--min-sqnr needs METHOD=DB or DB, not "
# The search's bounds and target (and npu_eval's guards) are decimal numbers, read alike by both tools: float() took
# " 5", "1_0" and "infinity" (refused as not finite only), strtod " 5" and "0x10"; a number both take is taken by
# both ("1e1", "2.", ".5", "0" budget).
# Texts no decimal reading takes, refused by each option in its own words.
NOT_DECIMAL = [" 5", "5 ", "1_0", "0x10", "inf", "1e999", "5\n"]  # the last on one line
BOUND_TEXTS = [
    *[("--search-budget", v, BUDGET + repr(v)) for v in NOT_DECIMAL],
    ("--search-budget", "+5", BUDGET + "'+5'"),
    ("--search-budget", "-0.5", BUDGET + "'-0.5'"),
    ("--search-time", " 600", TIME + "' 600'"),
    ("--search-time", "6_00", TIME + "'6_00'"),
    ("--search-time", "nan", TIME + "'nan'"),
    ("--search-time", "1e-400", TIME + "'1e-400'"),  # 0 once read
    ("--search-time", ".", TIME + "'.'"),
    ("--search-time", "1e", TIME + "'1e'"),
    ("--search-budget", "1e1", None), ("--search-budget", "0", None), ("--search-time", "2.", None),
    ("--search-time", ".5", None), ("--search-time", "1E+2", None),
    *[("--search-keep-float", v, TARGET + repr(v)) for v in NOT_DECIMAL],
    ("--search-keep-float", "nan", TARGET + "'nan'"),
    ("--search-keep-float", "-5", None), ("--search-keep-float", "2.", None), ("--search-keep-float", "1E+2", None),
    # npu_eval's alone: the main job has no guards.
    ("--min-sqnr", " 5", SQNR + "' 5'"),
    ("--min-sqnr", "1_0", SQNR + "'1_0'"),
    ("--min-sqnr", "MIN_MAX_ASYM=0x10", SQNR + "'MIN_MAX_ASYM=0x10'"),
    ("--min-sqnr", "5\n", SQNR + "'5\\n'"),
    ("--min-sqnr", "1e999", "--min-sqnr needs a finite DB, not '1e999'"),  # "inf" and "nan" as before
    ("--min-sqnr", "MIN_MAX_ASYM=-5", None), ("--min-sqnr", ".5", None),
]


@pytest.mark.parametrize("option,text,expected", BOUND_TEXTS, ids=[o.lstrip("-") + repr(t) for o, t, _ in BOUND_TEXTS])
def test_both_tools_take_a_search_bound_as_a_decimal_number_alone(files, tmp_path, option, text, expected):
    # A bound taken is shown by the refusal that comes after its reading (an unknown option), not of it.
    search = [] if option == "--search-keep-float" else ["--search-keep-float"]
    tool = npu_eval_on(files["static"], *search, option, text, "--no-such-option")
    if option == "--min-sqnr":
        assert tool.returncode == 2, tool.stderr
        assert (option not in tool.stderr if expected is None else tool.stderr == "error: {}\n".format(expected)), \
            tool.stderr
        return
    job = main_job(files["static"], *search, option, text, "--no-such-option", out=tmp_path)
    assert (job.returncode, tool.returncode) == (2, 2), job.stderr + tool.stderr
    if expected is None:
        assert option not in job.stderr and option not in tool.stderr, job.stderr + tool.stderr
    else:
        assert job.stderr == "error: argument {}: {} (--help lists the options)\n".format(option, expected[len(option) + 1:]), \
            job.stderr
        assert tool.stderr == "error: {}\n".format(expected), tool.stderr


def test_an_onnx_runtime_library_that_does_not_load_is_not_met_with_no_fold(tmp_path, monkeypatch):
    # Where folding is the first step to meet ONNX Runtime, --no-fold would only fail at the next one.
    monkeypatch.setenv("NPU_ONNXRUNTIME_LIBRARY", str(tmp_path / "nosuch.so"))
    result = main_job(DEMO_MODEL, out=tmp_path / "out")  # its Shape chains fold on ONNX Runtime
    assert result.returncode != 0
    last = result.stderr.splitlines()[-1]
    assert "failed to load ONNX Runtime from" in last and "NPU_ONNXRUNTIME_LIBRARY names it" in last, last
    assert "--no-fold" not in last, last


# An option of one value given again with another: the later is used and the first was dropped without a word. The word
# comes once the arguments are read (a refusal of them stays one line), before the model is: a missing one shows it.
REPEATED_OPTIONS = [
    ("main_job", ["--samples", "2", "--samples", "3"], "--samples is given twice, as '2' and as '3'"),
    ("main_job", ["--methods", "mse_asym", "--methods", "min_max_sym,MSE_ASYM"],
     "--methods is given twice, as 'MSE_ASYM' and as 'MIN_MAX_SYM,MSE_ASYM'"),
    ("main_job", ["--search-keep-float", "20", "--search-keep-float"],
     "--search-keep-float is given twice, as '20.0' and as no DB"),
    # A line break in a value is shown escaped, as the library quotes one: the warning stays one line.
    ("main_job", ["--calibration-data", "a\nb.npy", "--calibration-data", "c.npy"],
     "--calibration-data is given twice, as 'a\\nb.npy' and as 'c.npy'"),
    ("npu_eval", ["--calibration-data", "a\nb.npy", "--calibration-data", "c.npy"],
     "--calibration-data is given twice, as 'a\\nb.npy' and as 'c.npy'"),
    ("npu_eval", ["--methods", "MIN_MAX_ASYM", "--methods", "MSE_ASYM"],
     "--methods is given twice, as 'MIN_MAX_ASYM' and as 'MSE_ASYM'"),
    # (An empty path is refused as it is read: it would be the option not given.)
    ("npu_eval", ["--calibration-data", "a.npy", "--calibration-data", " "],
     "--calibration-data is given twice, as 'a.npy' and as ' '"),
    ("npu_eval", ["--min-sqnr", "20", "--min-sqnr", "mse_asym=10", "--min-sqnr", "25"],
     "--min-sqnr is given twice, as '20' and as '25'"),
    ("npu_eval", ["--min-sqnr", "mse_asym=10", "--min-sqnr", "MSE_ASYM=12"],
     "--min-sqnr MSE_ASYM is given twice, as '10' and as '12'"),
    ("npu_eval", ["--search-keep-float", "20", "--search-keep-float", "30"],
     "--search-keep-float is given twice, as '20' and as '30'"),
]


@pytest.mark.parametrize("tool,args,said", REPEATED_OPTIONS, ids=[s for _, _, s in REPEATED_OPTIONS])
def test_an_option_given_twice_says_the_last_is_used(tmp_path, tool, args, said):
    missing = str(tmp_path / "missing.onnx")
    refusal = "error: model file '{}' does not exist: {}".format(missing, GIVE_PATH)

    def tool_run(*given):
        return main_job(missing, "--eval", *given, out=tmp_path / "out") if tool == "main_job" else \
            run([str(NPU_EVAL), missing, *given])
    result = tool_run(*args)
    assert result.returncode != 0
    assert result.stderr.splitlines() == ["warning: " + said + ": the last is used", refusal], result.stderr
    # The same value again is no conflict.
    assert tool_run(*args[:2], *args[:2]).stderr.splitlines() == [refusal]


def test_the_python_roads_read_keep_float_of_folded_nodes_as_the_tools_do(files):
    # search_keep_float folds as the tools do: it called both names "neither a node name, an op type nor a tensor of
    # the model". The Constant reads as it does in quantize_keeping_float; the Shape, which quantize keeps, is said to
    # be folded, without the tools' --no-fold.
    x = [[np.full((1, 4), 0.5, np.float32)]]
    with pytest.raises(RuntimeError) as searching:
        q.search_keep_float(str(files["folded_constant"]), x, keep_float=["Relu", "c_node", "Constant"])
    with pytest.raises(RuntimeError) as quantizing:
        q.quantize_keeping_float(str(files["folded_constant"]), {"x": (0.0, 1.0)}, ["Relu", "c_node", "Constant"])
    assert str(searching.value) == str(quantizing.value) == "keep_float " + KEEP_CONSTANT
    with pytest.raises(RuntimeError) as searching:
        q.search_keep_float(str(files["folded_constant"]), x, keep_float=["shape_node", "Shape"])
    assert str(searching.value) == "keep_float " + KEEP_FOLDED[:-len(", or give --no-fold to quantize the model as given")]


def test_the_memory_bound_is_what_the_process_has(files, tmp_path):
    # 10^10 x 4 floats: within no machine's memory, so the figure that follows is the process's bound.
    for result in (main_job(files["dynamic"], "--input-shape", "x=10000000000x4", out=tmp_path),
                   run([str(NPU_EVAL), str(files["dynamic"]), "--input-shape", "x=10000000000x4"])):
        # A count the memory cannot meet is refused as one past a file's samples: exit 2 in both (1 in the job).
        assert result.returncode == 2, result.stderr
        assert "more than the " in result.stderr and " bytes available to this process (" in result.stderr, \
            result.stderr
        assert result.stderr.rstrip().endswith("): give smaller dims with --input-shape, or fewer samples"), \
            result.stderr
    # Dims the model fixes itself: no --input-shape advice.
    for result in (main_job(files["huge"], out=tmp_path), run([str(NPU_EVAL), str(files["huge"])])):
        assert result.stderr.rstrip().endswith("): give fewer samples, or more memory"), result.stderr


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's runtime needs more address space than the limit")
def test_samples_past_a_limit_of_the_process_are_refused_before_any_is_made(files, tmp_path):
    # One sample of 200000000 x 4 floats (3.2 GB) under a 2.5 GB address-space limit (ulimit -v): the room the
    # limit leaves bounds the samples as the memory available does.
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (2500 << 20, 2500 << 20))
    args = ["--input-shape", "x=200000000x4"]
    head = "input 'x' [200000000, 4]: 1 sample needs 3200000000 bytes, more than the "
    middle = " bytes available to this process (its address-space limit (ulimit -v) of 2621440000 B less the "
    tail = " B mapped): give smaller dims with --input-shape, or fewer samples"
    for command in ([sys.executable, str(MAIN_JOB), str(files["dynamic"]), *args, "--samples", "1", "--out",
                     str(tmp_path)],
                    [str(NPU_EVAL), str(files["dynamic"]), *args, "--calibration", "1", "--evaluation", "1"]):
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limited)
        assert result.returncode != 0
        text = result.stderr.strip()
        # npu_eval names the model before.
        assert "\n" not in text and text.startswith("error: ") and head in text and middle in text, result.stderr
        assert text.endswith(tail), result.stderr


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's runtime needs more address space than the limit")
def test_a_npy_file_that_leaves_no_room_for_its_samples_names_the_file_and_the_step(tmp_path):
    # 1.2 GB of samples (a sparse file, no disk taken) under a 2 GB address-space limit: the file's bytes fit the
    # bound, its samples beside them do not. The model's dims are fixed, so no --input-shape advice.
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (2000 << 20, 2000 << 20))
    count = 300000000
    onnx.save(model([helper.make_node("Relu", ["x"], ["y"])], dims=(1, count), infer=False), str(tmp_path / "m.onnx"))
    data = tmp_path / "x.npy"
    with open(data, "wb") as out:
        np.lib.format.write_array_header_1_0(out, {"descr": "<f4", "fortran_order": False, "shape": (1, 1, count)})
        out.truncate(out.tell() + 4 * count)
    text = ("reading samples from '{}': out of memory: the samples it holds for input 'x' could not be allocated "
            "beside the file's {} bytes (a limit such as ulimit -v, or other processes' use): give fewer or smaller "
            "samples per file, or free memory").format(data, data.stat().st_size)
    for command, line in (([str(NPU_EVAL), str(tmp_path / "m.onnx"), "--calibration-data", str(data), "--calibration",
                            "1", "--evaluation", "1", "--methods", "MIN_MAX_ASYM"], "error: " + text),
                          ([sys.executable, str(MAIN_JOB), str(tmp_path / "m.onnx"), "--calibration-data", str(data),
                            "--samples", "1", "--methods", "MIN_MAX_ASYM", "--out", str(tmp_path / "out")],
                           "error: " + text)):
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limited)
        assert result.returncode != 0 and result.stderr.strip() == line, result.stderr


def expand_model(count):
    """y = ReduceMax(Expand(x [1, 4], [count, 4])): a small model whose one intermediate tensor is count x 16 bytes."""
    shape = numpy_helper.from_array(np.array([count, 4], np.int64), "shape")
    graph = helper.make_graph([helper.make_node("Expand", ["x", "shape"], ["big"], name="expand"),
                               helper.make_node("ReduceMax", ["big"], ["y"], axes=[0], name="max")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [shape])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def test_calibration_memory_is_refused_when_it_is_no_byte_count_and_its_groups_are_shown(files, tmp_path):
    refused = ("error: NPU_CALIBRATION_MEMORY='lots' is no count of bytes: give one above zero, in bytes or with K, M "
               "or G (for example NPU_CALIBRATION_MEMORY=256M), or unset it for the default")
    evaluation = [str(NPU_EVAL), str(files["static"]), "--calibration", "2", "--evaluation", "2", "--methods",
                  "MIN_MAX_ASYM,MSE_SYM"]
    job = [sys.executable, str(MAIN_JOB), str(files["static"]), "--samples", "2", "--methods", "MIN_MAX_ASYM,MSE_SYM",
           "--out", str(tmp_path)]
    for command in (job, evaluation):
        result = run(command, env={**os.environ, "NPU_CALIBRATION_MEMORY": "lots"})
        assert result.returncode != 0
        assert result.stderr.strip() == refused, result.stderr
    # Three tensors of 16 bytes in 20: each sample in groups, said once by both tools, in the same words.
    shown = []
    for command in (job, evaluation):
        result = run(command, env={**os.environ, "NPU_CALIBRATION_MEMORY": "20"})
        assert result.returncode == 0, result.stdout + result.stderr
        lines = [line for line in result.stdout.splitlines() if line.startswith("calibration runs each sample in ")]
        assert len(lines) == 1, result.stdout
        shown += lines
    assert shown[0] == shown[1]
    assert shown[0].startswith("calibration runs each sample in 2 groups of node outputs to keep within 20 bytes "
                               "(NPU_CALIBRATION_MEMORY); the largest holds "), shown[0]
    # One output of 1 MiB under 256 KiB: no split keeps within the budget, and the line says what would.
    path = tmp_path / "expand.onnx"
    onnx.save(expand_model(65536), str(path))
    alone = ("calibration runs each sample in 2 groups of node outputs to keep within 256 KiB (NPU_CALIBRATION_MEMORY); "
             "the largest holds 1 MiB, more than the budget, as node output 'big' alone holds 1 MiB: set "
             "NPU_CALIBRATION_MEMORY=1025K or more for every group to keep within it, or give smaller inputs")
    for command in ([sys.executable, str(MAIN_JOB), str(path), "--samples", "1", "--methods", "MIN_MAX_ASYM", "--out",
                     str(tmp_path / "expand")],
                    [str(NPU_EVAL), str(path), "--calibration", "1", "--evaluation", "1", "--methods", "MIN_MAX_ASYM"]):
        result = run(command, env={**os.environ, "NPU_CALIBRATION_MEMORY": "256K"})
        assert result.returncode == 0 and alone in result.stdout.splitlines(), result.stdout + result.stderr


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's runtime needs more address space than the limit")
def test_an_allocation_failure_inside_onnx_runtime_is_out_of_memory_with_its_step_and_bytes(files, tmp_path):
    # An intermediate tensor of 3.2 GB under a 2.5 GB address-space limit (ulimit -v), which ONNX Runtime's pool
    # is asked for: in npu_eval's float run first, in the main job by the calibration's group that computes it.
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (2500 << 20, 2500 << 20))
    path = tmp_path / "expand.onnx"
    onnx.save(expand_model(200000000), str(path))
    text = ("ONNX Runtime ran out of memory while running the model: it could not allocate 3200000000 bytes, more than "
            "this process may still allocate (a limit such as ulimit -v or a memory cgroup, or other processes' use): "
            "free memory, or give smaller inputs, fewer samples or a smaller NPU_CALIBRATION_MEMORY: Non-zero status "
            "code returned while running Expand node. Name:'expand' Status Message: ")
    cases = [([str(NPU_EVAL), str(path), "--calibration", "1", "--evaluation", "1"], "stderr", "error: " + text),
             ([sys.executable, str(MAIN_JOB), str(path), "--samples", "1", "--methods", "MIN_MAX_ASYM", "--out",
               str(tmp_path)], "stdout", "MIN_MAX_ASYM: failed: " + text)]
    for command, stream, text in cases:
        result = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limited)
        assert result.returncode != 0
        # ONNX Runtime's own log line of the failed run comes before; its text is the report's last layer.
        lines = [line for line in getattr(result, stream).splitlines() if line.startswith(text[:40])]
        assert len(lines) == 1 and lines[0].startswith(text), getattr(result, stream)


def npy_bytes(header, data=b"", version=1):
    """A .npy file with the header as written (padded as numpy pads it) and the data bytes after it."""
    text = header.encode()
    start = 10 if version == 1 else 12
    text += b" " * (-(start + len(text) + 1) % 64) + b"\n"
    size = len(text).to_bytes(2 if version == 1 else 4, "little")
    return b"\x93NUMPY" + bytes([version, 0]) + size + text + data


def descr(code, shape):
    return "{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}".format(code, shape)


def f4(shape, fortran=False):
    return "{{'descr': '<f4', 'fortran_order': {}, 'shape': {}, }}".format(fortran, shape)


GOOD = np.arange(20, dtype=np.float32).tobytes()
# (file name, its bytes (None: a symbolic link loop), the text both readers give after "error: <path>: ", for
# calibration and evaluation data alike); the model's input is x [1, 4].
NPY_REFUSED = [
    ("junk.npy", b"not numpy at all", "is not a .npy array file (write it with numpy.save)"),
    ("v4.npy", npy_bytes(f4((5, 1, 4)), GOOD).replace(b"NUMPY\x01", b"NUMPY\x04", 1),
     "is not a .npy array file (version 4; numpy.save writes versions 1 to 3)"),
    ("cut_header.npy", npy_bytes(f4((5, 1, 4)), GOOD)[:30], "is not a .npy array file (its header is cut short)"),
    ("bad_header.npy", npy_bytes("{'descr': '<f4', 'shape': (5, 1, 4), }", GOOD),
     "is not a .npy array file (its header is malformed: it gives no fortran_order)"),
    ("not_a_dict.npy", npy_bytes("['<f4', False, (5, 1, 4)]", GOOD), "is not a .npy array file (its header is malformed)"),
    ("bool_shape.npy", npy_bytes(f4((True, 1, 4)), GOOD[:16]),
     "is not a .npy array file (its header is malformed: its shape (True, 1, 4) holds True, not a whole number)"),
    ("float_shape.npy", npy_bytes(f4("(5.0, 1, 4)"), GOOD),
     "is not a .npy array file (its header is malformed: its shape (5.0, 1, 4) holds 5.0, not a whole number)"),
    ("number_shape.npy", npy_bytes(f4("(20)"), GOOD), "is not a .npy array file (its header is malformed: its shape "
     "(20) is not a tuple)"),
    # numpy's loader takes exactly these three keys.
    ("extra_key.npy", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (5, 1, 4), 'extra': 1, }", GOOD),
     "is not a .npy array file (its header is malformed: numpy's loader takes exactly the keys descr, fortran_order "
     "and shape, not 'extra')"),
    ("negative.npy", npy_bytes(f4((-1, 4)), GOOD), "its shape [-1, 4] has a negative dimension"),
    ("f64.npy", npy_bytes(descr("<f8", (5, 1, 4)), GOOD * 2), "element type '<f8' does not match input 'x' ('<f4'): "
     "float64, the input is float32: save it with array.astype(numpy.float32)"),
    ("big_endian.npy", npy_bytes(descr(">f4", (5, 1, 4)), GOOD), "element type '>f4' does not match input 'x' "
     "('<f4'): big-endian float32, the input is float32: save it with array.astype(numpy.float32)"),
    ("ints.npy", npy_bytes(descr("<i8", (5, 1, 4)), GOOD * 2), "element type '<i8' does not match input 'x' ('<f4'): "
     "int64, the input is float32: save it with array.astype(numpy.float32)"),
    ("pickled.npy", npy_bytes(descr("|O", (1, 4)), b"\x80" * 32), "element type '|O' does not match input 'x' "
     "('<f4'): Python objects, the input is float32: save it with array.astype(numpy.float32)"),
    ("structured.npy", npy_bytes(descr("[('a', '<f4')]", (5, 1, 4)).replace("'[('a', '<f4')]'", "[('a', '<f4')]"),
                                 GOOD), "element type '[('a', '<f4')]' does not match input 'x' ('<f4'): the input is "
                                        "float32: save it with array.astype(numpy.float32)"),
    ("trailing.npy", npy_bytes(f4((5, 1, 4)), GOOD + b"\0\0\0\0"),
     "the shape in its header needs 80 bytes for input 'x' but the file holds 84 bytes of data: write it whole with "
     "numpy.save"),
    ("cut.npy", npy_bytes(f4((5, 1, 4)), GOOD[:-4]),
     "the shape in its header needs 80 bytes for input 'x' but the file holds 76 bytes of data: write it whole with "
     "numpy.save"),
    ("huge.npy", npy_bytes(f4((10 ** 12, 1, 4)), GOOD), "the shape in its header needs 16000000000000 bytes for input "
     "'x' but the file holds 80 bytes of data: write it whole with numpy.save"),
    ("wraps.npy", npy_bytes(f4((10 ** 11, 10 ** 11, 10 ** 11, 1, 4)), GOOD), "the shape in its header needs more than "
     "18446744073709551615 bytes for input 'x' but the file holds 80 bytes of data: write it whole with numpy.save"),
    ("none.npy", npy_bytes(f4((0, 1, 4))), "shape [0, 1, 4] holds no samples of input 'x' [1, 4]: give it at least one"),
    ("rank.npy", npy_bytes(f4((5, 2, 2)), GOOD), "shape [5, 2, 2] holds no samples of input 'x' [1, 4]: give [N, 1, 4] "
     "or [N, 4] for N samples, or [1, 4] or [4] for one"),
    ("loop.npy", None, "cannot be read (Too many levels of symbolic links)"),
    # Special files: a FIFO would block the reader for ever, /dev/zero would be read until memory ran out.
    ("fifo.npy", "fifo", "is a FIFO, not a regular file: give a file that numpy.save wrote"),
    ("zero.npy", "/dev/zero", "is a device, not a regular file: give a file that numpy.save wrote"),
    # A header byte that is not UTF-8 reads the same in both tools.
    ("not_utf8.npy", npy_bytes(descr("<f4", (5, 1, 4)), GOOD).replace(b"<f4", b"<f\xff", 1),
     "element type '<f\\xff' does not match input 'x' ('<f4'): the input is float32: save it with "
     "array.astype(numpy.float32)"),
]


def npu_eval_on(model, *args):
    """npu_eval on one method, with one generated evaluation sample unless the arguments give data."""
    count = [] if "--evaluation-data" in args else ["--evaluation", "1"]
    return run([str(NPU_EVAL), str(model), "--methods", "MIN_MAX_ASYM", *count, *[str(a) for a in args]])


GUARD_ADVICE = "keep what loses most in float (--tensors ranks the tensors, --search-keep-float searches for a " \
    "set), or give a lower --min-sqnr"
GUARD_CASES = [  # (methods, guards, npu_eval's last line; "" where it holds)
    ("MIN_MAX_ASYM", ["99"], "error: 1 output does not hold --min-sqnr (MIN_MAX_ASYM 1; each with its figure on its "
     "method's lines above): " + GUARD_ADVICE),
    ("MIN_MAX_ASYM,MSE_SYM,SQNR_SYM", ["99", "MSE_SYM=1"], "error: 2 outputs do not hold --min-sqnr (MIN_MAX_ASYM 1, "
     "SQNR_SYM 1; each with its figure on its method's lines above): take MSE_SYM (it holds its guard), " + GUARD_ADVICE),
    ("MIN_MAX_ASYM,MSE_SYM", ["1"], ""),
]


@pytest.mark.parametrize("methods,guards,expected", GUARD_CASES, ids=["one below", "one holds", "all hold"])
def test_npu_eval_ends_a_failed_guard_with_what_failed_by_method_and_what_to_do(files, methods, guards, expected):
    # It ended with "error: 2 failures": neither what failed nor what to do.
    result = run([str(NPU_EVAL), str(files["static"]), "--methods", methods, "--evaluation", "2",
                  *[a for g in guards for a in ("--min-sqnr", g)]])
    assert result.returncode == (1 if expected else 0), result.stdout + result.stderr
    assert result.stderr.rstrip("\n") == expected, result.stdout + result.stderr


@pytest.mark.parametrize("name,data,expected", NPY_REFUSED, ids=[n for n, _, _ in NPY_REFUSED])
def test_both_readers_refuse_a_bad_npy_file_alike(files, tmp_path, name, data, expected):
    path = tmp_path / name
    if data is None:
        os.symlink(tmp_path / "back.npy", path)
        os.symlink(path, tmp_path / "back.npy")
    elif data == "fifo":
        os.mkfifo(path)
    elif isinstance(data, str):
        os.symlink(data, path)
    else:
        path.write_bytes(data)
    static, out = files["static"], tmp_path / "out"
    for result in (main_job(static, "--calibration-data", path, out=out),
                   npu_eval_on(static, "--calibration-data", path), npu_eval_on(static, "--evaluation-data", path)):
        assert result.returncode != 0
        assert result.stderr == "error: {}: {}\n".format(path, expected), result.stderr
    assert not out.exists()
    # The job reads evaluation data as npu_eval does: a NaN is refused once the graph shows that it makes codes of
    # the input (one only ONNX Runtime reads is evaluated), before any graph is written.
    result = main_job(static, "--eval", "--evaluation-data", path, out=out)
    assert result.returncode != 0
    assert result.stderr == "error: {}: {}\n".format(path, expected), result.stderr
    assert not out.exists()


def test_both_readers_take_an_infinity_as_a_value_past_the_range(files, tmp_path):
    # It was refused ("sample 1 (counted from 0) holds inf at element [0, 1]"): a calibration leaves it out of the
    # ranges, and its code is the range's bound, as 1e30's is; an attention mask of -inf is a valid sample.
    values = np.where(np.arange(20) == 6, np.inf, 0.5).astype(np.float32)
    path = tmp_path / "inf_fortran.npy"
    path.write_bytes(npy_bytes(f4((5, 4), True), values.tobytes()))
    for result in (main_job(files["static"], "--calibration-data", path, "--methods", "MIN_MAX_ASYM", out=tmp_path / "a"),
                   main_job(files["static"], "--eval", "--evaluation-data", path, "--methods", "MIN_MAX_ASYM",
                            out=tmp_path / "b"),
                   npu_eval_on(files["static"], "--calibration-data", path),
                   npu_eval_on(files["static"], "--evaluation-data", path)):
        assert result.returncode == 0, result.stdout + result.stderr
        assert "holds inf" not in result.stdout + result.stderr


def test_both_readers_take_fortran_order_stacks_without_the_leading_one_and_one_sample_files(files, tmp_path):
    rng = np.random.default_rng(3)
    samples = rng.random((5, 1, 4), dtype=np.float32)
    np.save(tmp_path / "c.npy", samples)
    np.save(tmp_path / "fortran.npy", np.asfortranarray(samples))
    np.save(tmp_path / "stack.npy", samples[:, 0])
    (tmp_path / "ones").mkdir()
    for k in range(5):
        np.save(tmp_path / "ones" / "{}.npy".format(k), samples[k, 0])
    figures, graphs = set(), set()
    for entry in ("c.npy", "fortran.npy", "stack.npy", "ones"):
        out = tmp_path / ("out_" + entry)
        job = main_job(files["static"], "--calibration-data", tmp_path / entry, "--methods", "MIN_MAX_ASYM", out=out)
        assert job.returncode == 0 and ", 5 calibration samples" in job.stdout, job.stdout + job.stderr
        graphs.add((out / "static.min_max_asym.dfg").read_bytes())
        tool = npu_eval_on(files["static"], "--calibration-data", tmp_path / entry, "--evaluation-data", tmp_path / entry)
        assert tool.returncode == 0 and "5 calibration and 5 evaluation samples (read)" in tool.stdout, tool.stdout
        figures.add(next(line for line in tool.stdout.splitlines() if line.startswith("  output ")))
    # Every layout gives the same samples: the same graph and the same figures.
    assert len(graphs) == 1 and len(figures) == 1, figures


def test_a_header_key_given_twice_is_read_as_numpy_reads_it(files, tmp_path):
    # The last 'shape' holds, as in the dictionary numpy's loader makes of the header.
    path = tmp_path / "two_shapes.npy"
    path.write_bytes(npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (9,), 'shape': (5, 1, 4), }", GOOD))
    assert np.load(path).shape == (5, 1, 4)
    job = main_job(files["static"], "--calibration-data", path, "--methods", "MIN_MAX_ASYM", out=tmp_path / "out")
    assert job.returncode == 0 and ", 5 calibration samples" in job.stdout, job.stdout + job.stderr
    tool = npu_eval_on(files["static"], "--calibration-data", path)
    assert tool.returncode == 0 and "5 calibration and 1 evaluation samples" in tool.stdout, tool.stdout + tool.stderr


def hostile_model(nodes, inits=(), inputs=None, outputs=None, value_info=()):
    """A model as saved, not checked or inferred: y [1, 4] from x [1, 4] unless given."""
    f = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4])
    graph = helper.make_graph(nodes, "g", inputs or [f("x")], outputs or [f("y")], list(inits), value_info=list(value_info))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def into_y(nodes):
    """The integer q, cast and added to x: y."""
    return nodes + [helper.make_node("Cast", ["q"], ["qf"], to=TensorProto.FLOAT, name="cast"),
                    helper.make_node("Add", ["x", "qf"], ["y"], name="add")]


def external_constant(location):
    value = TensorProto(name="c", data_type=TensorProto.FLOAT, dims=[1, 4], data_location=TensorProto.EXTERNAL)
    for key, v in (("location", location), ("length", "16")):
        value.external_data.add(key=key, value=v)
    return hostile_model([helper.make_node("Constant", [], ["c"], value=value, name="k"),
                          helper.make_node("Mul", ["c", "c"], ["c2"], name="sq"), helper.make_node("Add", ["x", "c2"], ["y"])])


def external_initializer(location):
    value = TensorProto(name="c", data_type=TensorProto.FLOAT, dims=[1, 4], data_location=TensorProto.EXTERNAL)
    for key, v in (("location", location), ("length", "16")):
        value.external_data.add(key=key, value=v)
    return hostile_model([helper.make_node("Mul", ["c", "c"], ["c2"], name="sq"), helper.make_node("Add", ["x", "c2"], ["y"])],
                         [value])


def f32_ones(name):
    return numpy_helper.from_array(np.ones((1, 4), np.float32), name)


def outside_bytes(location):
    return "Constant node 'k' keeps its value in an external file ('{}'), and a model given as bytes has no folder " \
        "to read it from: save the model with its data inside it " \
        "(onnx.save_model(model, path, save_as_external_data=False))".format(location)


def i64(values, name):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def untyped_constant_model():
    """A Constant whose value attribute declares no type."""
    constant = helper.make_node("Constant", [], ["k"], name="c", value=numpy_helper.from_array(np.ones((1, 4), np.float32)))
    constant.attribute[0].type = 0
    return hostile_model([constant, helper.make_node("Add", ["x", "k"], ["y"], name="add")])


def made_constants_model(count, dims):
    """`count` ConstantOfShape nodes of `dims` from one shape initializer, each reduced to a scalar added to x."""
    nodes, last = [], "x"
    for k in range(count):
        nodes += [helper.make_node("ConstantOfShape", ["shape"], ["c{}".format(k)], name="fill{}".format(k),
                                   value=numpy_helper.from_array(np.array([k], np.float32))),
                  helper.make_node("ReduceMax", ["c{}".format(k)], ["m{}".format(k)], keepdims=0),
                  helper.make_node("Add", [last, "m{}".format(k)], ["y" if k == count - 1 else "s{}".format(k)])]
        last = "s{}".format(k)
    return hostile_model(nodes, [i64(dims, "shape")])


def nan_weight_scale(dynamic):
    """MatMul of x and int8 weights [4, 4] whose scale is NaN: dequantized (QDQ), or dynamically quantized as exporters
    write it (DynamicQuantizeLinear of x, MatMulInteger, Cast, Mul by the product of the scales)."""
    scale = numpy_helper.from_array(np.array(np.nan, np.float32), "w_scale")
    if not dynamic:
        return hostile_model([helper.make_node("DequantizeLinear", ["w_q", "w_scale", "w_zero"], ["w"], name="dq"),
                              helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")],
                             [numpy_helper.from_array(np.eye(4, dtype=np.int8), "w_q"), scale,
                              numpy_helper.from_array(np.array(0, np.int8), "w_zero")])
    return hostile_model([helper.make_node("DynamicQuantizeLinear", ["x"], ["x_q", "x_scale", "x_zero"], name="quant"),
                          helper.make_node("MatMulInteger", ["x_q", "w_q", "x_zero", "w_zero"], ["acc"], name="mm"),
                          helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT, name="cast"),
                          helper.make_node("Mul", ["x_scale", "w_scale"], ["s"], name="scales"),
                          helper.make_node("Mul", ["acc_f", "s"], ["y"], name="rescale")],
                         [numpy_helper.from_array(np.eye(4, dtype=np.uint8) + 128, "w_q"), scale,
                          numpy_helper.from_array(np.array(128, np.uint8), "w_zero")])


def nan_scale_text(node):
    return "tensor 'w_scale', a scale tensor of tensor 'w_q', contains an invalid element that is infinite, NaN, or " \
        "nonpositive: [NaN]: it is the weights' scale of {}: the model's weight scale is NaN: re-export the " \
        "model".format(node)


DIVIDES = "node 'd' (Div) divides by zero: its divisor 'b' is a constant holding 0, and an integer division by zero " \
    "has no result: give the node a divisor without zeros"
# (model, the one line both tools give, with and without --no-fold): models ONNX Runtime refuses or would end the
# process on, and others the tools do not take, refused before any session.
HOSTILE_MODELS = [
    ("div_by_zero", hostile_model(into_y([helper.make_node("Div", ["a", "b"], ["q"], name="d")]),
                                  [i64([6], "a"), i64([0], "b")]), DIVIDES),
    ("computed_zero_divisor", hostile_model(into_y([helper.make_node("Sub", ["a", "a"], ["b"], name="s"),
                                                    helper.make_node("Div", ["a", "b"], ["q"], name="d")]),
                                            [i64([6], "a")]), DIVIDES),
    # The file is looked for in the model's folder, folded or run as given.
    ("external_outside", external_constant("/etc/hostname"),
     "Constant node 'k' keeps its value in the external file '/etc/hostname', which is not a path relative to the "
     "model's folder: external data is read only from the model's own folder"),
    ("external_climbing", external_constant("../../secret.bin"),
     "Constant node 'k' keeps its value in the external file '../../secret.bin', which climbs out of the model's "
     "folder: external data is read only from the model's own folder"),
    # An initializer's file outside: --no-fold reads it no better, so it is not advised.
    ("external_initializer_climbing", external_initializer("../../secret.bin"),
     "initializer 'c' keeps its value in the external file '../../secret.bin', which climbs out of the "
     "model's folder: external data is read only from the model's own folder"),
    # A second name of the file outside (the test makes it): no path check tells it apart.
    ("external_hard_link", external_constant("linked.bin"),
     "Constant node 'k' keeps its value in the external file 'linked.bin', which is a file with 2 hard links, any of "
     "which may lie outside the model's folder (copy the file to give it one name): external data is read only from "
     "the model's own folder"),
    # The system would open 'secret.bin' and the text would end at the NUL.
    ("external_nul", external_constant("secret.bin\0../../etc/passwd"),
     "Constant node 'k' keeps its value in the external file 'secret.bin\\0../../etc/passwd', which holds a NUL "
     "byte, which no file name holds: external data is read only from the model's own folder"),
    ("two_writers", hostile_model([helper.make_node("Relu", ["x"], ["k"], name="w1"),
                                   helper.make_node("Neg", ["x"], ["k"], name="w2"),
                                   helper.make_node("Add", ["x", "k"], ["y"], name="add")]),
     "the model defines value 'k' twice, as the output of node 'w1' (Relu) and as the output of node 'w2' (Neg), "
     "which ONNX Runtime refuses: give each value one definition"),
    # ONNX Runtime runs these (npu-onnx's ort tests show what it computes): the text says so.
    ("two_constants", hostile_model([helper.make_node("Constant", [], ["k"], name="c1", value=f32_ones("v1")),
                                     helper.make_node("Constant", [], ["k"], name="c2", value=f32_ones("v2")),
                                     helper.make_node("Add", ["x", "k"], ["y"], name="add")]),
     "the model defines value 'k' twice, as the output of node 'c1' (Constant) and as the output of node 'c2' "
     "(Constant), which ONNX Runtime runs with a warning, taking the value of the last Constant that writes it, but "
     "the toolchain does not guess which one was meant: give each value one definition"),
    ("constant_over_input", hostile_model([helper.make_node("Constant", [], ["x"], name="c1", value=f32_ones("v")),
                                           helper.make_node("Relu", ["x"], ["y"], name="r")]),
     "the model defines value 'x' twice, as a graph input and as the output of node 'c1' (Constant), which ONNX "
     "Runtime runs with the graph input's value in place of the Constant's, but the toolchain does not guess which "
     "one was meant: give each value one definition"),
    # 1.5 GiB from a model of a few kilobytes (24 of 64 MiB, each past what folding computes): refused before any
    # session makes them.
    ("made_constants", made_constants_model(24, [16, 1024, 1024]),
     "the model's 24 ConstantOfShape nodes make 1610612736 bytes of values from their shapes alone, more than the "
     "268435456 bytes a model may make so (ONNX Runtime holds them in each of its sessions and the import makes them "
     "constants): node 'fill0' (ConstantOfShape) makes 67108864 bytes, node 'fill1' (ConstantOfShape) 67108864 "
     "bytes, node 'fill2' (ConstantOfShape) 67108864 bytes, and 21 more: give them smaller shapes, or read such "
     "values from an input"),
    ("untyped_constant", untyped_constant_model(),
     "Constant node 'c' declares its attribute 'value' of type Undefined, not Tensor, which ONNX Runtime refuses: save "
     "the node with its attribute's type (onnx.helper.make_node sets it)"),
    # A NaN weight scale makes every value computed from the weights NaN: the model's fault, not the samples'.
    ("nan_weight_scale_qdq", nan_weight_scale(False), nan_scale_text("node 'dq' (DequantizeLinear)")),
    ("nan_weight_scale_dynamic", nan_weight_scale(True), nan_scale_text("node 'mm' (MatMulInteger)")),
    ("shape_start", hostile_model([helper.make_node("Shape", ["x"], ["s"], name="sh", start=1),
                                   helper.make_node("Cast", ["s"], ["sf"], to=TensorProto.FLOAT, name="cast"),
                                   helper.make_node("Add", ["x", "sf"], ["y"], name="add")]),
     "node 'sh' (Shape) is not a valid node of opset 13 (Unrecognized attribute: start for operator Shape), which ONNX "
     "Runtime refuses: make it as the opset defines it, or import the opset it was made for"),
    # A node without a name is named by its kind and output ("node '' (Shape)" named nothing to find).
    ("shape_start_unnamed", hostile_model([helper.make_node("Shape", ["x"], ["s"], start=1),
                                           helper.make_node("Cast", ["s"], ["sf"], to=TensorProto.FLOAT, name="cast"),
                                           helper.make_node("Add", ["x", "sf"], ["y"], name="add")]),
     "a Shape without a name, writing 's' is not a valid node of opset 13 (Unrecognized attribute: start for operator "
     "Shape), which ONNX Runtime refuses: make it as the opset defines it, or import the opset it was made for"),
]


@pytest.mark.parametrize("name,m,expected", HOSTILE_MODELS, ids=[n for n, _, _ in HOSTILE_MODELS])
def test_models_onnx_runtime_refuses_are_refused_alike_folded_or_not(tmp_path, name, m, expected):
    path = tmp_path / "m" / "model.onnx"
    path.parent.mkdir()
    (tmp_path / "secret.bin").write_bytes(b"S" * 16)
    os.link(tmp_path / "secret.bin", path.parent / "linked.bin")
    onnx.save(m, path)
    for fold in ([], ["--no-fold"]):
        job = main_job(path, "--methods", "MIN_MAX_ASYM", *fold, out=tmp_path / "out")
        tool = npu_eval_on(path, *fold)
        for result in (job, tool):
            assert result.returncode != 0 and result.stderr.count("\n") == 1, result.stderr
            assert result.stderr.rstrip().endswith(expected), result.stderr


def test_a_constant_kept_in_a_file_of_the_models_folder_folds_where_the_model_came_from_a_path(tmp_path):
    path = tmp_path / "m" / "model.onnx"
    path.parent.mkdir()
    (path.parent / "c.bin").write_bytes(np.array([1, 2, 3, 4], np.float32).tobytes())
    m = external_constant("c.bin")
    onnx.save(m, path)
    for result in (main_job(path, "--methods", "MIN_MAX_ASYM", "--eval", out=tmp_path / "out"), npu_eval_on(path)):
        assert result.returncode == 0, result.stdout + result.stderr
        assert "folded 2 constant operators (Constant 1, Mul 1) into 1 initializer" in result.stdout, result.stdout
    # Unfolded, the value is read from the same folder before ONNX Runtime gets the model as bytes.
    for result in (main_job(path, "--methods", "MIN_MAX_ASYM", "--no-fold", "--eval", out=tmp_path / "out2"),
                   npu_eval_on(path, "--no-fold")):
        assert result.returncode == 0, result.stdout + result.stderr
        assert "folded" not in result.stdout, result.stdout
    given = onnx.load_model_from_string(q._read_external_constants(path))
    assert [n.op_type for n in given.graph.node] == ["Constant", "Mul", "Add"]
    assert numpy_helper.to_array(given.graph.node[0].attribute[0].t).tolist() == [[1, 2, 3, 4]]
    # From a path, the module reads the file as the tools do: the squares of its values.
    folded = onnx.load_model_from_string(q.fold_onnx_constants(path))
    assert [n.op_type for n in folded.graph.node] == ["Add"]
    assert numpy_helper.to_array(folded.graph.initializer[0]).tolist() == [[1, 4, 9, 16]]
    # Given as bytes or a message, the model has no folder.
    for given in (m.SerializeToString(), m):
        with pytest.raises(RuntimeError) as error:
            q.fold_onnx_constants(given)
        assert str(error.value) == outside_bytes("c.bin")


def test_a_model_saved_with_its_weights_in_files_of_its_folder_goes_through_the_tools(tmp_path):
    # onnx.save(..., save_as_external_data=True): every initializer in a file beside the model. The tools
    # took it through folding and shape inference, then failed at the calibration's session.
    path = tmp_path / "m" / "weights.onnx"
    path.parent.mkdir()
    w = numpy_helper.from_array(np.linspace(-1, 1, 16, dtype=np.float32).reshape(4, 4), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [w])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, str(path), save_as_external_data=True, all_tensors_to_one_file=False, size_threshold=0)
    assert (path.parent / "w").is_file()
    for fold in ([], ["--no-fold"]):
        for result in (main_job(path, "--methods", "MIN_MAX_ASYM", "--eval", *fold, out=tmp_path / "out"),
                       npu_eval_on(path, *fold)):
            assert result.returncode == 0, result.stdout + result.stderr
            assert "SQNR" in result.stdout, result.stdout
    given = onnx.load_model_from_string(q._read_external_constants(path))
    assert numpy_helper.to_array(given.graph.initializer[0]).tolist() == numpy_helper.to_array(w).tolist()


def weights_model():
    """y = x . w + b, both weights initializers (for a model saved with them in files beside it)."""
    w = numpy_helper.from_array(np.linspace(-1, 1, 16, dtype=np.float32).reshape(4, 4), "w")
    b = numpy_helper.from_array(np.array([[0.5, -0.25, 0.125, 1]], np.float32), "b")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["xw"], name="mm"),
                               helper.make_node("Add", ["xw", "b"], ["y"], name="add")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [w, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


WEIGHT_SAMPLES = [[np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4) * k] for k in (1, 2, 3)]
WEIGHT_RANGES = {"x": (-3, 3), "w": (-1, 1), "b": (-0.25, 1), "xw": (-4, 4), "y": (-4, 4)}


def calibrated(path):
    calibrator = q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data(WEIGHT_SAMPLES)
    return calibrator.compute_range()


# Every call of the module that takes a model's path, with what it gives.
PATH_CALLS = {
    "Calibrator": calibrated,
    "quantize": lambda path: bytes(q.quantize(path, WEIGHT_RANGES)),
    # The MatMul kept float keeps its weight float too: no range for it.
    "quantize_keeping_float": lambda path: bytes(q.quantize_keeping_float(
        path, {k: r for k, r in WEIGHT_RANGES.items() if k != "w"}, ["mm"])),
    "run_float": lambda path: [[a.tobytes() for a in s] for s in q.run_float(path, WEIGHT_SAMPLES)],
    "evaluate": lambda path: q.evaluate(q.quantize(weights_model(), WEIGHT_RANGES), path, WEIGHT_SAMPLES)["outputs"],
    "search_keep_float": lambda path: q.search_keep_float(path, WEIGHT_SAMPLES, target_db=1000)["keep_float"],
    "fold_onnx_constants": q.fold_onnx_constants,
    "run_on_host": lambda path: [[a.tobytes() for a in q.run_on_host(q.quantize(path, WEIGHT_RANGES), s)]
                                 for s in WEIGHT_SAMPLES],
}


# How onnx.save writes the weights apart: the files it makes beside the model.
SAVED_APART = {
    "file_per_tensor": (dict(all_tensors_to_one_file=False), ["b", "w", "weights.onnx"]),
    "one_file": (dict(location="weights.bin"), ["weights.bin", "weights.onnx"]),
    "sub_folder": (dict(location="data/weights.bin"), ["data", "data/weights.bin", "weights.onnx"]),
}


@pytest.mark.parametrize("form", SAVED_APART)
def test_a_model_saved_with_its_weights_in_files_of_its_folder_goes_through_every_call_given_its_path(tmp_path, form):
    # Given as a path, the module read the model's bytes only and failed where the weights were needed
    # ("initializer 'w' keeps its data in an external file, which is not supported: ...", "unsupported type
    # Some(External)"); it reads them from the model's folder as the tools do, and gives what the same
    # model with its data inside gives.
    inside = tmp_path / "inside.onnx"
    onnx.save(weights_model(), str(inside))
    path = tmp_path / "m" / "weights.onnx"
    (path.parent / "data" if form == "sub_folder" else path.parent).mkdir(parents=True)
    options, files = SAVED_APART[form]
    onnx.save(weights_model(), str(path), save_as_external_data=True, size_threshold=0, **options)
    assert sorted(str(p.relative_to(path.parent)) for p in path.parent.rglob("*")) == files
    for name, call in PATH_CALLS.items():
        assert call(path) == call(inside), name
    # Given as a message or as bytes, the model has no folder: the file is named and the remedy stays, before
    # the Calibrator asks bytes without shapes for their shapes (which would only lead here).
    stored = onnx.load(str(path), load_external_data=False)
    location = next(e.value for e in stored.graph.initializer[0].external_data if e.key == "location")
    text = ("initializer 'w' keeps its data in an external file ('{}'), and a model given as bytes or a message has "
            "no folder to read it from: give its path instead (this module's calls, the main job and npu_eval read the "
            "data from the model's folder), or save the model with its data inside "
            "(onnx.save_model(model, path, save_as_external_data=False))").format(location)
    inferred = onnx.shape_inference.infer_shapes(stored).SerializeToString()
    for given in (stored, stored.SerializeToString(), inferred):
        for call in (lambda: q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM),
                     lambda: q.run_float(given, WEIGHT_SAMPLES)):
            with pytest.raises(RuntimeError) as error:
                call()
            assert str(error.value) == text
    # quantize keeps the importer's text outermost; its cause names the file and what to do.
    with pytest.raises(RuntimeError) as error:
        q.quantize(inferred, WEIGHT_RANGES)
    assert str(error.value) == "unsupported type Some(External)"
    assert str(error.value.__cause__) == (
        "tensor 'w' keeps its data in an external file ('{}'), which the importer never opens; give the model by its "
        "path (its data is read from the model's folder) or save it with its data inside; the failing tensor is 'w'"
        .format(location))


@pytest.mark.parametrize("location,why", [
    ("../secret.bin", "climbs out of the model's folder"),
    ("SECRET", "is not a path relative to the model's folder"),
], ids=["climbing", "absolute"])
def test_a_weight_file_outside_the_models_folder_is_refused_by_every_call_given_its_path(tmp_path, location, why):
    secret = tmp_path / "secret.bin"
    secret.write_bytes(np.linspace(-1, 1, 16, dtype=np.float32).tobytes())
    path = tmp_path / "m" / "weights.onnx"
    path.parent.mkdir()
    m = weights_model()
    onnx.save(m, str(path), save_as_external_data=True, all_tensors_to_one_file=False, size_threshold=0)
    stored = onnx.load(str(path), load_external_data=False)
    entry = next(e for e in stored.graph.initializer[0].external_data if e.key == "location")
    entry.value = str(secret) if location == "SECRET" else location
    onnx.save(stored, str(path))
    for name, call in PATH_CALLS.items():
        with pytest.raises(RuntimeError) as error:
            call(path)
        assert str(error.value) == "initializer 'w' keeps its value in the external file '{}', which {}: external data " \
            "is read only from the model's own folder".format(entry.value, why), name


def test_weights_of_a_loop_body_saved_in_a_file_of_the_models_folder_are_read_given_its_path(tmp_path):
    # onnx.save writes a Loop body's initializers and Constants apart as it does the main graph's, and only the main
    # graph's were read: every call and tool failed on the valid model ("node 'loop' (Loop) is not a valid node of
    # opset 13 (Data of TensorProto ( tensor name: wb) should be stored in weights.bin, but it doesn't exist ...)"),
    # and quantize of its bytes took it, leaving ONNX Runtime to look for the file wherever the process ran.
    rng = np.random.default_rng(3)
    big = lambda name: numpy_helper.from_array(rng.uniform(-0.3, 0.3, (16, 16)).astype(np.float32), name)
    v = helper.make_tensor_value_info
    body = helper.make_graph(
        [helper.make_node("Constant", [], ["k"], value=big("k_value"), name="k"),
         helper.make_node("MatMul", ["v", "wb"], ["m"]), helper.make_node("Add", ["m", "k"], ["v2"]),
         helper.make_node("Identity", ["c"], ["c2"])], "body",
        [v("i", TensorProto.INT64, []), v("c", TensorProto.BOOL, []), v("v", TensorProto.FLOAT, [16, 16])],
        [v("c2", TensorProto.BOOL, []), v("v2", TensorProto.FLOAT, [16, 16])], [big("wb")])
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["a"], name="relu"), helper.make_node("Loop", ["n", "", "a"], ["b"], body=body,
                                                                              name="loop"),
         helper.make_node("Sigmoid", ["b"], ["y"], name="sig")], "g", [v("x", TensorProto.FLOAT, [16, 16])],
        [v("y", TensorProto.FLOAT, [16, 16])], [numpy_helper.from_array(np.array(2, np.int64), "n")])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    inside, path = tmp_path / "inside.onnx", tmp_path / "m" / "loop.onnx"
    onnx.save(m, str(inside))
    path.parent.mkdir()
    onnx.save(m, str(path), save_as_external_data=True, location="weights.bin", size_threshold=1024)
    stored = onnx.load(str(path), load_external_data=False)
    assert not stored.graph.initializer[0].external_data and stored.graph.node[1].attribute[0].g.initializer[0].external_data
    samples = [[rng.uniform(-1, 1, (16, 16)).astype(np.float32)] for _ in range(3)]

    def calls(model):
        calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.collect_data(samples)
        ranges = calibrator.compute_range()
        graph = q.quantize(model, ranges)
        return (ranges, [[a.tobytes() for a in s] for s in q.run_float(model, samples)],
                [q.run_on_host(graph, s)[0].tobytes() for s in samples], bytes(q.fold_onnx_constants(model)))
    assert calls(path) == calls(inside)
    assert npu_eval_on(path).returncode == 0
    # Given as a message or as bytes, the model has no folder: the value is named where it stands, and quantize of the
    # bytes keeps the importer's text outermost.
    text = ("initializer 'wb', inside the 'body' of node 'loop' (Loop), keeps its data in an external file ('weights.bin'), "
            "and a model given as bytes or a message has no folder to read it from: give its path instead (this module's "
            "calls, the main job and npu_eval read the data from the model's folder), or save the model with its data "
            "inside (onnx.save_model(model, path, save_as_external_data=False))")
    for call in (lambda: q.Calibrator(stored, q.CalibrationMethod.MIN_MAX_ASYM), lambda: q.run_float(stored, samples)):
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == text
    with pytest.raises(RuntimeError) as error:
        q.quantize(stored.SerializeToString(), {"x": (-1, 1), "a": (0, 1), "b": (-4, 4), "y": (0, 1)})
    assert str(error.value) == "unsupported type Some(External)"
    assert str(error.value.__cause__).startswith(
        "initializer 'wb', inside the 'body' of node 'loop' (Loop), keeps its data in an external file ('weights.bin'), "
        "which the importer never opens; give the model by its path")


def test_an_integer_input_that_divides_gets_generated_samples_without_0_and_user_zeros_are_named(tmp_path):
    ids = helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 4])
    m = hostile_model(into_y([helper.make_node("Div", ["a", "ids"], ["q"], name="d")]), [i64([6], "a")],
                      inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]), ids])
    path = tmp_path / "divides.onnx"
    onnx.save(m, path)
    job = main_job(path, "--methods", "MIN_MAX_ASYM", out=tmp_path / "out")
    assert job.returncode == 0, job.stderr
    assert npu_eval_on(path).returncode == 0
    np.save(tmp_path / "x.npy", np.ones((4, 1, 4), np.float32))
    given = np.full((4, 1, 4), 3, np.int64)
    given[3, 0, 2] = 0
    np.save(tmp_path / "ids.npy", given)
    data = "{},{}".format(tmp_path / "x.npy", tmp_path / "ids.npy")
    expected = "node 'd' (Div) divides by zero on sample 3 of input 'ids' (counted from 0): its divisor comes from that " \
        "input, which holds 0 at element 2, and an integer division by zero has no result: give that input no 0 where " \
        "it divides"
    for result in (main_job(path, "--methods", "MIN_MAX_ASYM", "--calibration-data", data, out=tmp_path / "out2"),
                   npu_eval_on(path, "--calibration-data", data),
                   npu_eval_on(path, "--evaluation-data", data)):
        # A method's failure: the main job prints it with the method's name, then the count on stderr.
        assert result.returncode != 0 and expected in result.stdout + result.stderr, result.stdout + result.stderr



def test_generated_integers_that_onnx_runtime_refuses_are_named_with_the_option_that_gives_real_ones(tmp_path):
    # A Gather by an int64 input into a 5-row table: the generated integers in [1, 8) run past it, and ONNX
    # Runtime's refusal alone ("indices element out of data bounds") did not say that the samples were generated.
    table = numpy_helper.from_array(np.arange(20, dtype=np.float32).reshape(5, 4), "table")
    m = helper.make_model(helper.make_graph(
        [helper.make_node("Gather", ["table", "idx"], ["e"], name="emb"), helper.make_node("Relu", ["e"], ["y"])], "g",
        [helper.make_tensor_value_info("idx", TensorProto.INT64, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4])], initializer=[table]),
        opset_imports=[helper.make_opsetid("", 13)])
    path = tmp_path / "gather.onnx"
    onnx.save(m, path)
    hint = ": the {} samples are generated, integers in [1, 8) for the indices input 'idx': where a table is " \
           "shorter, give real ones with --{}-data"
    evaluated = npu_eval_on(path, "--evaluation", "64")
    assert evaluated.returncode == 2 and "indices element out of data bounds" in evaluated.stderr, evaluated.stderr
    assert evaluated.stderr.rstrip().endswith(hint.format("evaluation", "evaluation")), evaluated.stderr
    job = main_job(path, "--methods", "MIN_MAX_ASYM", out=tmp_path / "out")
    assert job.returncode != 0 and hint.format("calibration", "calibration") + "\n" in job.stdout, job.stdout
    # Real indices run.
    np.save(tmp_path / "idx.npy", np.array([[[0, 4, 2]]] * 2, np.int64))
    assert npu_eval_on(path, "--calibration-data", tmp_path / "idx.npy", "--evaluation-data", tmp_path / "idx.npy").returncode == 0
    # The job's evaluation on generated indices fails with npu_eval's report, which the job's last line points at,
    # npu_eval named by its path or not.
    for named in ([], ["--eval-program", NPU_EVAL]):
        evaluation = main_job(path, "--methods", "MIN_MAX_ASYM", "--calibration-data", tmp_path / "idx.npy", "--eval",
                              *named, out=tmp_path / "evaluated")
        lines = evaluation.stderr.splitlines()
        assert evaluation.returncode == 1 and lines[-1] == "error: the evaluation failed (npu_eval's report is above)" \
            and lines[-2].endswith(hint.format("evaluation", "evaluation")), evaluation.stderr
    # Real evaluation samples, generated calibration ones: npu_eval said the hint only of the evaluation's, each
    # method's calibration failing without it, and the calibration of --save-ranges too.
    calibrated = npu_eval_on(path, "--evaluation-data", tmp_path / "idx.npy", "--methods", "MIN_MAX_ASYM,MSE_SYM")
    lines = [l for l in calibrated.stdout.splitlines() if ": failed: " in l]
    assert len(lines) == 2 and all(l.endswith(hint.format("calibration", "calibration")) for l in lines), calibrated.stdout
    assert calibrated.returncode == 1 and calibrated.stderr.splitlines()[-1] == "error: 2 methods failed (MIN_MAX_ASYM, " \
        "MSE_SYM): each one's line above says why and what to do", calibrated.stderr
    saving = npu_eval_on(path, "--evaluation-data", tmp_path / "idx.npy", "--save-ranges", tmp_path / "ranges")
    assert saving.returncode == 2 and saving.stderr.rstrip().endswith(hint.format("calibration", "calibration")), \
        saving.stderr
    assert not (tmp_path / "ranges").exists()
    saving = main_job(path, "--save-ranges", tmp_path / "ranges", out=tmp_path / "out3")
    assert saving.returncode != 0 and saving.stderr.rstrip().endswith(hint.format("calibration", "calibration")), \
        saving.stderr
    # Integers that are no indices get no such hint (the failure of a ConvInteger, say, is not theirs).
    assert q._generated_indices_text(typed_input_model(TensorProto.INT64).SerializeToString(), "evaluation",
                                     "--evaluation-data") is None

def divides_through_arithmetic(tmp_path, divisor_nodes):
    """y = x * Cast(Div(7, b)), b computed from the int64 input ids [1, 16] by `divisor_nodes`; saved, with data in
    which ids holds 1 everywhere: (path, data)."""
    ids = helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 16])
    m = hostile_model(divisor_nodes + [helper.make_node("Div", ["seven", "b"], ["q"], name="d"),
                                       helper.make_node("Cast", ["q"], ["qf"], to=TensorProto.FLOAT),
                                       helper.make_node("Mul", ["x", "qf"], ["y"])],
                      [i64(7, "seven"), i64([1], "one")],
                      inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16]), ids],
                      outputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])])
    path = tmp_path / "divides.onnx"
    onnx.save(m, path)
    np.save(tmp_path / "x.npy", np.ones((2, 1, 16), np.float32))
    np.save(tmp_path / "ids.npy", np.ones((2, 1, 16), np.int64))
    return path, "{},{}".format(tmp_path / "x.npy", tmp_path / "ids.npy")


def test_a_divisor_that_arithmetic_on_an_input_makes_0_is_refused_before_any_run(tmp_path):
    path, data = divides_through_arithmetic(tmp_path, [helper.make_node("Sub", ["ids", "one"], ["b"], name="s")])
    divides = "node 'd' (Div) divides by zero on sample {} of input 'ids' (counted from 0): its divisor is 'ids' minus " \
        "1, which is 0 at element {}, where that input holds 1, and an integer division by zero has no result: "
    given = divides.format(0, 0) + "give data for which 'ids' minus 1 is never 0"
    # The generated integers (1 to 7) make it 0: the tools say so, and which option gives data.
    generated = divides + "the samples were generated (integers from 1 to 7 for an integer input), as no data was " \
        "given: give data for which 'ids' minus 1 is never 0 with {}"
    # Where the generated values hold a 1 depends on the generator: any element.
    generated = generated.replace("at element 1,", "at element {},")
    for result, expected in [
            (main_job(path, "--methods", "MIN_MAX_ASYM", out=tmp_path / "out"),
             "error: '{}': {}".format(path, generated.format(0, "ELEMENT", "--calibration-data"))),
            (npu_eval_on(path), "error: " + generated.format(0, "ELEMENT", "--calibration-data")),
            (npu_eval_on(path, "--calibration-data", data), "error: " + generated.format(0, "ELEMENT", "--evaluation-data")),
            (npu_eval_on(path, "--calibration-data", data, "--evaluation-data", data), given),
            (main_job(path, "--methods", "MIN_MAX_ASYM", "--calibration-data", data, out=tmp_path / "out2"), given)]:
        text = result.stdout + result.stderr
        assert result.returncode in (1, 2) and re.search(re.escape(expected).replace("ELEMENT", r"\d+"), text), text
        # One line on stderr, and no run trapped.
        assert result.stderr.count("\n") == 1 and "ended the process" not in text, text
    # Python users give their own samples: the calibrator names the sample and the arithmetic.
    calibrator = q.Calibrator(onnx.load(path), q.CalibrationMethod.MIN_MAX_ASYM)
    with pytest.raises(RuntimeError) as error:
        calibrator.collect_data([[np.ones((1, 16), np.float32), np.full((1, 16), 3, np.int64)],
                                 [np.ones((1, 16), np.float32), np.ones((1, 16), np.int64)]])
    assert divides.format(1, 0) in str(error.value)


def test_a_divisor_the_static_shape_makes_0_is_refused_folded_or_not(tmp_path):
    shape_divisor = [helper.make_node("Shape", ["x"], ["s"], name="shape"),
                     helper.make_node("Gather", ["s", "zero"], ["n"], axis=0),
                     helper.make_node("Sub", ["n", "one"], ["b"], name="s")]
    path, _ = divides_through_arithmetic(tmp_path, shape_divisor)
    m = onnx.load(path)
    m.graph.initializer.append(i64(0, "zero"))
    onnx.save(m, path)
    expected = "node 'd' (Div) divides by zero: its divisor 'b' is computed from the static shape of input 'x' [1, 16] " \
        "and holds 0 for that shape, and an integer division by zero has no result: give the node a divisor without " \
        "zeros for that shape, or give the input another shape"
    for fold in ([], ["--no-fold"]):
        for result in (main_job(path, "--methods", "MIN_MAX_ASYM", *fold, out=tmp_path / "out"), npu_eval_on(path, *fold)):
            assert result.returncode != 0 and result.stderr.count("\n") == 1, result.stdout + result.stderr
            assert result.stderr.rstrip().endswith(expected), result.stderr


COMPUTED_ZERO = "node 'd' (Div) divides by zero at element 0 of its divisor during the {} of sample 1 (counted from " \
    "0), and an integer division by zero has no result: give data for which no divisor is 0"


def test_a_divisor_no_check_sees_is_refused_by_the_tools_naming_the_step_and_sample(tmp_path):
    # ids times ids is no arithmetic with a constant: ONNX Runtime's kernel trapped on the 0 of 0 times 0 and ended
    # the process; the guarded session refuses the sample instead.
    path, ones = divides_through_arithmetic(tmp_path, [helper.make_node("Mul", ["ids", "ids"], ["b"], name="m")])
    ids = np.ones((2, 1, 16), np.int64)
    ids[1] = 0  # the second sample
    np.save(tmp_path / "ids.npy", ids)
    for result, step, code, last in [
            (main_job(path, "--methods", "MIN_MAX_ASYM", "--calibration-data", ones, out=tmp_path / "out"),
             "calibration run", 1, "error: 1 of 1 method failed: MIN_MAX_ASYM\n"),
            (npu_eval_on(path, "--calibration-data", ones), "calibration run", 1, None),
            (npu_eval_on(path, "--evaluation-data", ones), "float reference run", 2, None),
            # The float run in parts beside each host run.
            (npu_eval_on(path, "--evaluation-data", ones, "--tensors"), "float reference run", 1, None)]:
        text = result.stdout + result.stderr
        assert result.returncode == code and COMPUTED_ZERO.format(step) in text, text
        assert result.stderr.count("\n") == 1 and "ended the process" not in text, text
        if last:
            assert result.stderr == last


def test_a_computed_divisor_of_0_inside_an_if_is_refused_by_the_tools_naming_the_node_where_it_is(tmp_path):
    # A branch's division by ids times ids: ONNX Runtime's kernel trapped and ended the tools (the one line of the
    # trap); the branch's guard passes its flag out through the If, and the sample is refused as in the main graph.
    int_info = lambda n: helper.make_tensor_value_info(n, TensorProto.INT64, [1, 16])
    then_branch = helper.make_graph([helper.make_node("Div", ["seven", "b"], ["qt"], name="d")], "then", [], [int_info("qt")])
    else_branch = helper.make_graph([helper.make_node("Identity", ["b"], ["qe"])], "else", [], [int_info("qe")])
    m = hostile_model([helper.make_node("Mul", ["ids", "ids"], ["b"], name="m"),
                       helper.make_node("ReduceMin", ["x"], ["low"], keepdims=0),
                       helper.make_node("Less", ["low", "big"], ["cond"]),
                       helper.make_node("If", ["cond"], ["q"], name="pick", then_branch=then_branch,
                                        else_branch=else_branch),
                       helper.make_node("Cast", ["q"], ["qf"], to=TensorProto.FLOAT),
                       helper.make_node("Mul", ["x", "qf"], ["y"])],
                      [i64(7, "seven"), numpy_helper.from_array(np.array(1e9, np.float32), "big")],
                      inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16]), int_info("ids")],
                      outputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])])
    path = tmp_path / "branch.onnx"
    onnx.save(m, path)
    np.save(tmp_path / "x.npy", np.ones((2, 1, 16), np.float32))
    ones = tmp_path / "ones.npy"
    np.save(ones, np.ones((2, 1, 16), np.int64))
    ids = np.ones((2, 1, 16), np.int64)
    ids[1] = 0
    np.save(tmp_path / "ids.npy", ids)
    data = "{},{}".format(tmp_path / "x.npy", tmp_path / "ids.npy")
    good = "{},{}".format(tmp_path / "x.npy", ones)
    refused = COMPUTED_ZERO.replace("node 'd' (Div)", "node 'd' (Div), inside the 'then_branch' of node 'pick' (If),")
    for result, step, code in [
            (main_job(path, "--methods", "MIN_MAX_ASYM", "--calibration-data", data, out=tmp_path / "out"),
             "calibration run", 1),
            (npu_eval_on(path, "--calibration-data", data, "--evaluation-data", good), "calibration run", 1),
            (npu_eval_on(path, "--evaluation-data", data), "float reference run", 2),
            (npu_eval_on(path, "--evaluation-data", data, "--tensors"), "float reference run", 1)]:
        text = result.stdout + result.stderr
        assert result.returncode == code and refused.format(step) in text, text
        assert result.stderr.count("\n") == 1 and "ended the process" not in text, text


# A Div or Mod of a divisor that ids times ids computes, in the module's calls, whole and in groups of node
# outputs (NPU_CALIBRATION_MEMORY): each refuses the sample that makes it 0 as ValueError, and the interpreter and
# the calibrator go on. Where no divisor is 0, the ranges and float outputs are those of the same model fed its
# divisor as an input (which no guard watches), at every budget. In a process of its own: a trap would end it.
COMPUTED_DIVISORS = r"""
import os, sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper
import quorvia_quantizer_impl as q

def model(op, elem, dtype, fed):
    nodes = [] if fed else [helper.make_node("Mul", ["ids", "ids"], ["b"], name="m")]
    nodes += [helper.make_node(op, ["seven", "b"], ["qq"], name="d"),
              helper.make_node("Cast", ["qq"], ["qf"], to=TensorProto.FLOAT),
              helper.make_node("Mul", ["x", "qf"], ["h"], name="h"), helper.make_node("Relu", ["h"], ["y"], name="r")]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64]),
              helper.make_tensor_value_info("b" if fed else "ids", elem, [1, 64])]
    graph = helper.make_graph(nodes, "g", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64])],
                              [numpy_helper.from_array(np.array(7, dtype), "seven")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])

for op, elem, dtype in [("Div", TensorProto.INT64, np.int64), ("Mod", TensorProto.INT32, np.int32),
                        ("Div", TensorProto.INT32, np.int32), ("Mod", TensorProto.INT64, np.int64)]:
    rng = np.random.default_rng(0)
    good = [[rng.standard_normal((1, 64)).astype(np.float32), rng.integers(1, 5, (1, 64)).astype(dtype)]
            for _ in range(3)]
    bad = [good[0][0], good[0][1].copy()]
    bad[1][0, 5] = 0
    seen = []
    for memory in ["", "300", "2K"]:
        os.environ["NPU_CALIBRATION_MEMORY"] = memory
        m = model(op, elem, dtype, False)
        c = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
        print(op, dtype.__name__, memory or "whole", "groups" if "groups" in c._groups_text() else "one run")
        for _ in range(2):
            try:
                c.collect_data([good[0], bad])
            except ValueError as e:
                print(e)
        c.collect_data(good[1:])
        ranges = c.compute_range()
        fed = q.Calibrator(model(op, elem, dtype, True), q.CalibrationMethod.MIN_MAX_ASYM)
        # Each refused call collected the sample before the refused one.
        fed.collect_data([[x, ids * ids] for x, ids in good])
        print(sorted(ranges.items()) == sorted(fed.compute_range().items()))
        seen.append(sorted(ranges.items()))
        for call in [lambda: q.run_float(m, [good[0], bad]),
                     lambda: q.evaluate(q.quantize(m, ranges), m, [good[0], bad])]:
            try:
                call()
            except ValueError as e:
                print(e)
        outputs = q.run_float(m, good)
        print(all((o[0] == f[0]).all() for o, f in zip(outputs, q.run_float(model(op, elem, dtype, True),
                                                                              [[x, i * i] for x, i in good]))))
    print(all(s == seen[0] for s in seen))
# The keep-float search's float and calibration runs: the samples' refusal, not a failed search.
path = os.path.join(sys.argv[1], "divides.onnx")
with open(path, "wb") as f:
    f.write(model("Div", TensorProto.INT64, np.int64, False).SerializeToString())
rng = np.random.default_rng(1)
good = [[rng.standard_normal((1, 64)).astype(np.float32), rng.integers(1, 5, (1, 64))] for _ in range(4)]
bad = [good[0][0], good[0][1].copy()]
bad[1][0, 5] = 0
for calibration, evaluation in [(good[:2], good[2:] + [bad]), ([good[0], bad], good[2:])]:
    try:
        q.search_keep_float(path, calibration, evaluation=evaluation, candidates=1)
    except ValueError as e:
        print(e)
"""


def test_a_computed_divisor_of_0_is_a_value_error_in_every_call_whole_and_in_groups_and_the_ranges_stay(tmp_path):
    result = subprocess.run([sys.executable, "-c", COMPUTED_DIVISORS, str(tmp_path)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = iter(result.stdout.splitlines())
    refused = "node 'd' ({}) divides by zero at element 5 of its divisor during the {} of sample 1 (counted from 0), " \
        "and an integer division by zero has no result: give data for which no divisor is 0"
    for op, dtype in [("Div", "int64"), ("Mod", "int32"), ("Div", "int32"), ("Mod", "int64")]:
        for memory, runs in [("whole", "one run"), ("300", "groups"), ("2K", "one run")]:
            assert next(lines) == " ".join([op, dtype, memory, runs])
            assert [next(lines) for _ in range(6)] == [refused.format(op, "calibration run")] * 2 + ["True"] + \
                [refused.format(op, "float reference run")] * 2 + ["True"]
        assert next(lines) == "True"
    assert [next(lines), next(lines)] == [refused.format("Div", "float reference run").replace("sample 1", "sample 2"),
                                          refused.format("Div", "calibration run")]
    assert next(lines, None) is None and result.stderr == "", result.stderr


@pytest.mark.parametrize("divisor", [
    [helper.make_node("Add", ["two", "one"], ["b"], name="a")],
    [helper.make_node("Shape", ["x"], ["s"], name="s"), helper.make_node("ReduceProd", ["s"], ["b"], name="p", keepdims=0)]])
def test_a_divisor_of_constants_alone_is_calibrated_in_groups_as_whole(divisor, monkeypatch):
    # ONNX Runtime folds such a divisor with its guard: the saved graph's division read the folded safe value, which
    # the strip refused, so calibration ran each sample whole where groups were asked.
    nodes = divisor + [helper.make_node("Div", ["ids", "b"], ["qq"], name="d"),
                       helper.make_node("Cast", ["qq"], ["qf"], to=TensorProto.FLOAT),
                       helper.make_node("Mul", ["x", "qf"], ["h"], name="h"), helper.make_node("Relu", ["h"], ["y"], name="r")]
    m = hostile_model(nodes, [i64(2, "two"), i64(1, "one")],
                      inputs=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64]),
                              helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 64])],
                      outputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64])])
    rng = np.random.default_rng(0)
    samples = [[rng.standard_normal((1, 64)).astype(np.float32), rng.integers(-500, 500, (1, 64))] for _ in range(3)]
    ranges = []
    for memory in ["", "1K"]:
        monkeypatch.setenv("NPU_CALIBRATION_MEMORY", memory)
        c = q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM)
        c.collect_data(samples)
        assert ("groups of node outputs" in c._groups_text()) == (memory != ""), c._groups_text()
        ranges.append(sorted(c.compute_range().items()))
    assert ranges[0] == ranges[1]


TRAPS_AT_ONCE = r"""
import signal, sys, threading, time
from onnx import TensorProto, helper
import quorvia_quantizer_impl as q
graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
# Loads ONNX Runtime, which names the trap.
q.Calibrator(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString(),
             q.CalibrationMethod.MIN_MAX_ASYM)
ready = threading.Barrier(9)
def wait():
    ready.wait()
    time.sleep(60)
threads = [threading.Thread(target=wait, daemon=True) for _ in range(8)]
for t in threads:
    t.start()
ready.wait()
time.sleep(0.2)
for t in threads:  # as ONNX Runtime's workers trap, sharing one Div
    signal.pthread_kill(t.ident, signal.SIGFPE)
time.sleep(60)
"""


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's runtime reports the trap itself")
def test_threads_that_trap_at_once_write_the_line_once():
    result = subprocess.run([sys.executable, "-c", TRAPS_AT_ONCE], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and result.stderr.splitlines() == [
        "error: an integer division by zero ended the process: most likely an integer Div or Mod of the model run by "
        "ONNX Runtime, whose divisor the sample's values make 0; give data for which no divisor is 0"], result.stderr


def test_the_evaluation_data_is_checked_before_any_method_runs(files, tmp_path):
    out = tmp_path / "out"
    result = main_job(files["static"], "--eval", "--evaluation-data", files["dir"] / "f64.npy", out=out)
    assert result.returncode == 2  # refused as what was given, as npu_eval refuses it
    assert result.stderr.strip() == "error: {}: element type '<f8' does not match input 'x' ('<f4'): float64, the " \
        "input is float32: save it with array.astype(numpy.float32)".format(files["dir"] / "f64.npy")
    assert not out.exists() and "MIN_MAX_ASYM" not in result.stdout


def test_a_users_model_with_open_dims_and_real_data(files, tmp_path):
    d = files["dir"]
    result = main_job(files["dynamic"], "--input-shape", "x=1x4", "--methods", "min_max_asym,Percentile_Sym",
                      "--calibration-data", d / "folder", "--eval", "--evaluation-data", d / "good.npy", out=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "inputs x[1, 4], 4 calibration samples" in result.stdout
    assert "4 calibration and 5 evaluation samples (read)" in result.stdout
    assert "generated" not in result.stdout
    assert sorted(p.name for p in tmp_path.iterdir())[0] == "dynamic.min_max_asym.dfg"
    assert result.stdout.count("on ONNX Runtime (the host): 0 of ") == 1  # the job's, not npu_eval's again
    assert result.stderr == ""


def test_a_fixed_symbol_fixes_the_outputs_that_name_it_and_unused_opset_imports_go(files, tmp_path):
    # Both tools, every method, on the model as the user has it.
    loop = main_job(files["loop_state"], "--input-shape", "x=1x16", "--methods", "ALL", "--eval", out=tmp_path / "loop")
    assert loop.returncode == 0 and loop.stderr == "", loop.stdout + loop.stderr
    assert loop.stdout.count("output 'output' [1, 1]: SQNR") == 10
    integer = main_job(files["integer"], "--methods", "ALL", "--eval", out=tmp_path / "integer")
    assert integer.returncode == 0 and integer.stderr == "", integer.stdout + integer.stderr
    assert integer.stdout.count("output 'y' [1, 4, 8, 8]: SQNR") == 10
    assert integer.stdout.splitlines().count(INTEGER_LINE) == 1, integer.stdout  # the job's; npu_eval's is not shown
    # The sub-models the graph keeps for ONNX Runtime (QLinearConv, Max) import no more than their model uses.
    assert all(b"com.ms.internal.nhwc" not in f.read_bytes() for f in (tmp_path / "integer").glob("*.dfg"))
    assert "  " + INTEGER_LINE in npu_eval_on(files["integer"]).stdout.splitlines()  # indented under the method


def test_generated_samples_are_named_and_a_failed_evaluation_counts_no_method(files, tmp_path):
    result = main_job(files["static"], "--eval", "--eval-program", "/bin/false", out=tmp_path)
    assert "note: the samples are generated (uniform in [0, 1) for float inputs), so the ranges say little about " \
           "real inputs: give real ones with --calibration-data FILE.npy" in result.stdout
    assert result.returncode == 1
    # /bin/false wrote no report to point at (npu_eval named by its path writes one: the indices test's).
    assert result.stderr.strip() == "error: the evaluation failed: --eval-program '/bin/false' exited with status 1; " \
        "npu_eval ends a failure with a line of its own above, so without one, name the npu_eval program there " \
        "(tools/npu_eval of the build) or leave the option out"


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_written_files_take_the_users_umask(files, tmp_path, umask):
    out = tmp_path / "out"
    result = run([sys.executable, str(MAIN_JOB), str(files["static"]), "--methods", "MIN_MAX_ASYM", "--samples", "1",
                  "--out", str(out)], preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0, result.stderr
    modes = {p.name: p.stat().st_mode & 0o777 for p in out.iterdir() if p.is_file()}
    assert modes and set(modes.values()) == {0o666 & ~umask}, modes


def test_main_job_help_is_whole():
    result = run([sys.executable, str(MAIN_JOB), "--help"])
    assert result.returncode == 0
    flowing = " ".join(result.stdout.split())
    for name in (n for n in dir(q.CalibrationMethod) if n.isupper()):
        assert name in flowing
    assert "(default: MIN_MAX_ASYM,PERCENTILE_SYM)" in result.stdout
    assert "(default: 8 generated ones" in flowing
    # npu_eval's defaults are the main job's.
    evaluation_help = " ".join(run([str(NPU_EVAL), "--help"]).stdout.split())
    assert ("Samples are generated (seeded: uniform in [0, 1) for float inputs, 0 or 1 for bool ones, integers in "
            "[1, 8) otherwise; --calibration and --evaluation count them, 8 and 64 by default) unless .npy files give "
            "them") in evaluation_help
    assert "(default: 64 generated ones" in flowing
    assert "and which method did best per output." in flowing
    assert result.stdout.rstrip().endswith("and 130 on Ctrl-C.")


def error_of(call):
    try:
        call()
    except Exception as error:  # the test reads the type, the text and the cause
        return type(error).__name__, str(error), str(error.__cause__ or "")
    raise AssertionError("no error")


def sequence_model(where):
    """A sequence of float tensors in the main graph: made and taken apart between the nodes ("between"), given out by
    an If ("output", its branches each one SequenceConstruct), or the model's input ("input")."""
    seq = helper.make_tensor_sequence_value_info
    if where == "input":
        nodes = [helper.make_node("ConcatFromSequence", ["s"], ["y"], axis=1, name="cat")]
        return model(nodes, inputs=[seq("s", TensorProto.FLOAT, [1, 4])], infer=False)
    if where == "between":
        return model([helper.make_node("SplitToSequence", ["x"], ["s"], axis=1, name="split"),
                      helper.make_node("ConcatFromSequence", ["s"], ["y"], axis=1, name="cat")])
    branch = [helper.make_graph([helper.make_node("SequenceConstruct", ["x"], ["o" + b])], b, [],
                                [seq("o" + b, TensorProto.FLOAT, [1, 4])]) for b in ("t", "e")]
    graph = helper.make_graph([helper.make_node("If", ["c"], ["y"], then_branch=branch[0], else_branch=branch[1])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
                               helper.make_tensor_value_info("c", TensorProto.BOOL, [])],
                              [seq("y", TensorProto.FLOAT, [1, 4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


NOT_A_TENSOR = "the type of tensor '{}' is not a tensor type: "
IN_THE_GRAPH = ", and calibration and quantization hold tensors only in the model's graph (an If's branches and a " \
               "Loop's body may hold other values inside): "


def reshape_model():
    shape = helper.make_tensor("shape", TensorProto.INT64, [2], [4, 1])
    graph = helper.make_graph([helper.make_node("Reshape", ["x", "shape"], ["y"], name="flip")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, 1])], initializer=[shape])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def lone_matmul():
    """y = MatMul(x, w), x [1, 4], w [4, 3]: the node becomes a Reshape, a Conv2d and a Reshape of our own, the first
    two writing tensors of no name of the model."""
    w = numpy_helper.from_array(np.ones((4, 3), np.float32), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])], initializer=[w])
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def matmul_chain(n):
    """x -> MatMul mm0 -> h0 -> ... -> MatMul mm<n-1> -> y, by [4, 4] weights: a range missing for each tensor."""
    ws = [numpy_helper.from_array(np.ones((4, 4), np.float32), "w%d" % i) for i in range(n)]
    names = ["x"] + ["h%d" % i for i in range(n - 1)] + ["y"]
    nodes = [helper.make_node("MatMul", [names[i], "w%d" % i], [names[i + 1]], name="mm%d" % i) for i in range(n)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], initializer=ws)
    return onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


MISSING_RANGE_REMEDY = ("give every float tensor a range (a Calibrator that collected samples of this model gives them "
                        "all), or keep the node in float")


def transpose_relu():
    """y = relu(transpose(x)), x [4, 4]."""
    return model([helper.make_node("Transpose", ["x"], ["t"], perm=[1, 0]), helper.make_node("Relu", ["t"], ["y"])],
                 dims=(4, 4))


def test_a_graph_inputs_range_acts_unless_a_chain_of_data_movement_takes_its_outputs():
    def quantized(m, x):
        # The ranges of the tensors this model has (each model lacks one of the others').
        ranges = {"x": x, "t": (0, 2), "h": (0, 1), "y": (0, 1)}
        made = {name for n in m.graph.node for name in n.output}
        return bytes(q.quantize(m.SerializeToString(), {k: r for k, r in ranges.items() if k == "x" or k in made}))
    # Read by a Relu: the input's range is its quantization's.
    assert quantized(relu_sigmoid(), (-100, 100)) != quantized(relu_sigmoid(), (0, 1))
    # Read by a Transpose alone: the chain x -> t takes the range of its output-most tensor, t's.
    assert quantized(transpose_relu(), (-100, 100)) == quantized(transpose_relu(), (0, 1))


def add_default():
    """x + b, where b is an input with a default value: an initializer that the graph also lists as an input."""
    graph = helper.make_graph([helper.make_node("Add", ["x", "b"], ["y"], name="add")], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4]) for n in ("x", "b")],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              [numpy_helper.from_array(np.ones((1, 4), np.float32), "b")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


DEFAULTED = "names 'b', an input with a default value (an initializer), which the toolchain takes as a constant"


def calibrate(m, arrays):
    c = q.Calibrator(m.SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)
    c.collect_data([arrays])
    return c


# (call, exception type, its text, a part of its cause's text)
MODULE_MISUSE = [
    # A NaN weight scale: the import's text for it, the node and what to do beneath.
    (lambda: q.Calibrator(nan_weight_scale(True), q.CalibrationMethod.MIN_MAX_ASYM), "RuntimeError",
     nan_scale_text("").split(": it is")[0], "it is the weights' scale of node 'mm' (MatMulInteger): the model's weight "
     "scale is NaN: re-export the model"),
    (lambda: q.quantize(nan_weight_scale(False), {}), "RuntimeError", nan_scale_text("").split(": it is")[0],
     "it is the weights' scale of node 'dq' (DequantizeLinear)"),
    # keep_float names nodes by name or op type; others are refused naming each.
    (lambda: q.quantize_keeping_float(relu_sigmoid(), {}, keep_float=["Relu", "sig", "relus", "Softmax"]), "RuntimeError",
     "keep_float " + KEEP_UNKNOWN, ""),
    (lambda: q.quantize_keeping_float(relu_sigmoid(), {}, keep_float=5), "TypeError",
     "argument 'keep_float': 'int' object cannot be converted to 'Sequence'", ""),
    (lambda: q.quantize_keeping_float(relu_sigmoid(), {}, keep_float=[1]), "TypeError",
     "argument 'keep_float': 'int' object cannot be converted to 'PyString'", ""),
    # A model as a path that names no file: the interpreter's own error, naming it.
    (lambda: q.Calibrator("missing.onnx", q.CalibrationMethod.MIN_MAX_ASYM), "FileNotFoundError",
     "[Errno 2] No such file or directory: 'missing.onnx'", ""),
    (lambda: calibrate(relu_sigmoid(), {"z": np.ones((1, 4), np.float32)}), "ValueError",
     "the sample's dictionary has no array for input 'x' and names 'z', which the model has no input of: give one "
     "array per input, by name ('x') or as a list in that order", ""),
    # An input with a default value is listed by the model, which takes it as a constant: fed by name, it is no
    # input the model lacks ("names 'b', which the model has no input of").
    (lambda: calibrate(add_default(), {"x": np.ones((1, 4), np.float32), "b": np.ones((1, 4), np.float32)}),
     "ValueError", "the sample's dictionary " + DEFAULTED + ": leave it out of the sample", ""),
    (lambda: calibrate(add_default(), {"b": np.ones((1, 4), np.float32)}), "ValueError",
     "the sample's dictionary has no array for input 'x' and " + DEFAULTED + ": give one array per input, by name "
     "('x') or as a list in that order, and leave 'b' out", ""),
    (lambda: q.run_float(add_default().SerializeToString(), [{"x": np.ones((1, 4), np.float32),
                                                              "b": np.ones((1, 4), np.float32)}]),
     "ValueError", "sample 0 of samples: the sample's dictionary " + DEFAULTED + ": leave it out of the sample", ""),
    (lambda: q.run_on_host(quantized_whole(add_default().SerializeToString(), np.ones((1, 4), np.float32)),
                           {"x": np.ones((1, 4), np.float32), "b": np.ones((1, 4), np.float32)}),
     "ValueError", "the sample's dictionary " + DEFAULTED + ": leave it out of the sample", ""),
    (lambda: q.run_on_host(relu_sigmoid_graph(), [np.ones((1, 4))]), "ValueError",
     "input 'x' expects a numpy array of float32, got float64 (convert it, e.g. numpy.asarray(value, numpy.float32))",
     ""),
    (lambda: q.run_on_host(relu_sigmoid_graph(), {"x": np.ones((4,), np.float32)}), "ValueError",
     "input 'x' has shape [1, 4], got an array of shape [4]", ""),
    (lambda: q.run_on_host(relu_sigmoid_graph(), []), "ValueError", "expected 1 input(s) but got 0", ""),
    (lambda: q.run_on_host(relu_sigmoid_graph(), np.ones((1, 4), np.float32)), "TypeError",
     "argument 'inputs': an array stands for one input: give a list of one array per input, in input order ([x]), or "
     "a dict by input name", ""),
    (lambda: q.run_on_host(relu_sigmoid(), []), "TypeError",
     "argument 'graph': 'ModelProto' object cannot be converted to 'Graph'", ""),
    (lambda: q.placement(b""), "TypeError", "argument 'graph': 'bytes' object cannot be converted to 'Graph'", ""),
    (lambda: calibrate(relu_sigmoid(), [np.random.rand(1, 4)]), "NotImplementedError",
     "not implemented: input 'x' expects float32, got float64: a 'numpy.ndarray' object cannot be converted to a "
     "NumPy array", ""),
    (lambda: q.quantize(reshape_model().SerializeToString(), {}), "RuntimeError", "not-quantized operator exists",
     "node 'flip' (Reshape) needs a range for tensor '"),
    # The operator that needs the range is one of our own (it named "operator '' (Reshape)"): the node it came from is
    # named, the tensor of the model first, the others the ranges lack after it.
    (lambda: q.quantize(lone_matmul().SerializeToString(), {}), "RuntimeError", "not-quantized operator exists",
     "node 'mm' (MatMul) needs a range for tensor 'x', which the given ranges lack (they also lack 'y' for the same "
     "node): " + MISSING_RANGE_REMEDY),
    # Each tensor the ranges also lack is named with its node (they were named alone: "(they also lack 'y', 'h0', ...)").
    (lambda: q.quantize(matmul_chain(4).SerializeToString(), {}), "RuntimeError", "not-quantized operator exists",
     "node 'mm0' (MatMul) needs a range for tensor 'x', which the given ranges lack (they also lack 'y' for node 'mm3' "
     "(MatMul), 'h0' for node 'mm1' (MatMul), 'h1' for node 'mm2' (MatMul), 'h2' for node 'mm3' (MatMul)): " +
     MISSING_RANGE_REMEDY),
    (lambda: q.quantize(lone_matmul().SerializeToString(), {"x": (0, 1)}), "RuntimeError",
     "not-quantized operator exists",
     "node 'mm' (MatMul) needs a range for tensor 'y', which the given ranges lack: " + MISSING_RANGE_REMEDY),
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": (1, -1), "h": (0, 1), "y": (0, 1)}), "RuntimeError",
     "min_value(1) should be less than or equal to max_value(-1)", "the range of tensor 'x' is (1, -1)"),
    # A graph input's reversed range alone: refused before the graph is rewritten.
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": (1.0, -1.0)}), "RuntimeError",
     "min_value(1) should be less than or equal to max_value(-1)",
     "the range of tensor 'x' is (1, -1): give finite bounds, the min no greater than the max"),
    # Read through a Transpose, whose output's range the chain takes: refused all the same.
    (lambda: q.quantize(transpose_relu().SerializeToString(), {"x": (1, -1), "t": (0, 1), "y": (0, 1)}), "RuntimeError",
     "min_value(1) should be less than or equal to max_value(-1)",
     "the range of tensor 'x' is (1, -1): give finite bounds, the min no greater than the max"),
    # A range is a 2-tuple (or list), as the docstring says: a third number is refused, not dropped.
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": [0.0, 1.0, 5.0]}), "ValueError",
     "tensor_name_to_range gives 'x' 3 numbers: give a 2-tuple (or list) of the tensor's min and max", ""),
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": (0, 1), "h": (0, float("inf"))}), "RuntimeError",
     "max(inf)-min(0) should be finite number", "the range of tensor 'h' is (0, inf)"),
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": (float("nan"), 1)}), "RuntimeError",
     "min_value(NaN) should be less than or equal to max_value(1)", "the range of tensor 'x' is (NaN, 1)"),
    # A Softmax output's range wholly below 0 is no range of a Softmax output.
    (lambda: q.quantize(model([helper.make_node("Softmax", ["x"], ["y"], axis=1)]).SerializeToString(),
                        {"x": (-5, 5), "y": (-3, -1)}), "RuntimeError",
     "the range of Softmax output 'y' is (-3, -1), which holds no value at or above 0, where a Softmax writes values "
     "from 0 to 1: give it a range within [0, 1], such as the one a Calibrator computes for it", ""),
    # One whose maximum is 0 would be fitted to [0, 0]: a graph writing zeros.
    (lambda: q.quantize(model([helper.make_node("Softmax", ["x"], ["y"], axis=1)]).SerializeToString(),
                        {"x": (-5, 5), "y": (-1, 0)}), "RuntimeError",
     "the range of Softmax output 'y' is (-1, 0), which holds no value above 0, where a Softmax writes values from 0 "
     "to 1: give it a range within [0, 1], such as the one a Calibrator computes for it", ""),
    (lambda: calibrate(relu_sigmoid(infer=False), []), "RuntimeError",
     "failed to find information on value 'h' in the `output` and `value_info` fields of the graph",
     "run ONNX shape inference on the model first"),
    (lambda: calibrate(relu_sigmoid(dims=("N", 4)), []), "RuntimeError",
     "failed to count the elements of the 0-th input tensor 'x'", "input 'x' has the shape [N, 4], with dimensions "
     "fixed only at run time, but calibration needs static input shapes: fix them before its shape inference (the "
     "module's calls take input_shapes={'x': [1, 4]}, the main job and npu_eval --input-shape x=1x4, where 1 stands "
     "for the size in your data)"),
    (lambda: calibrate(relu_sigmoid(opset=19, infer=False), []), "RuntimeError",
     "the model imports opset 19 of domain 'ai.onnx', but the bundled ONNX Runtime 1.13.1 reads up to opset 17: "
     "export the model with opset 17 or lower", ""),
    (lambda: calibrate(ir_version(relu_sigmoid(), 9), []), "RuntimeError",
     "the model has IR version 9, but the bundled ONNX Runtime 1.13.1 reads up to IR version 8", ""),
    (lambda: calibrate(refused_integer_model(), []), "RuntimeError", REFUSED_OUTER, ALREADY_QUANTIZED),
    # The fixed text goes on with what to do (it was alone, the remedy only in the cause).
    (lambda: q.Calibrator(open_einsum_model(), q.CalibrationMethod.MIN_MAX_ASYM), "RuntimeError", INNER_OPEN, ""),
    # A type ONNX Runtime's layer hands over none of: the fixed text names it as the library does, the cause as ONNX.
    (lambda: q.Calibrator(helper.make_model(helper.make_graph(
        [helper.make_node("Max", ["x", "x"], ["y"], name="max")], "g",
        [helper.make_tensor_value_info("x", TensorProto.UINT32, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.UINT32, [1, 4])])), q.CalibrationMethod.MIN_MAX_ASYM),
     "RuntimeError", "not implemented: Uint32: input 'x' and 1 more tensor are uint32, and the calibrator reads no "
     "uint32 values (it reads float32, int8, uint8, int32, int64 and bool): give it int32 or int64 values instead (export "
     "it with an int32 or int64 input in place of the uint32 one, and cast the data to int32 or int64 before the run), "
     "or keep the model on ONNX Runtime unquantized where its nodes need uint32", ""),
    # No array for a bool input: named by what came, and the conversion quoted as this NumPy spells it.
    (lambda: calibrate(typed_input_model(TensorProto.BOOL), [np.ones((1, 4), np.float32), [True]]),
     "NotImplementedError", "not implemented: input 'sr' expects bool, got 'list': a 'list' object cannot be converted "
     "to a NumPy array of float32, int32, int8, uint8, int64 or bool (convert it, e.g. array.astype(numpy.bool_))", ""),
    (lambda: calibrate(typed_input_model(TensorProto.BOOL), [np.ones((1, 4), np.float32), np.ones(1, np.float32)]),
     "ValueError", "a tensor of shape [1] (float32) is invalid for input of shape [1] (bool)",
     "input 'sr' takes arrays of shape [1] (bool), and sample 0 (counted from 0) gives it one of shape [1] (float32): "
     "give it an array of that shape and type (numpy.bool_)"),
    (lambda: calibrate(typed_input_model(TensorProto.INT64), [np.ones((1, 4), np.float32), np.ones(1, np.int32)]),
     "ValueError", "a tensor of shape [1] (int32) is invalid for input of shape [1] (int64)", ""),
    (lambda: calibrate(relu_sigmoid(), [np.ones((1, 4), np.float32)] * 2), "ValueError",
     "expected 1 input(s) but got 2", ""),
    # A sample that is itself an array (collect_data([x1, x2])): its rows were taken as the inputs' arrays.
    (lambda: calibrate(relu_sigmoid(), np.ones((2, 4), np.float32)), "ValueError", "expected 1 input(s) but got 2",
     "the sample is a numpy array of shape [2, 4], whose 2 rows were taken as the arrays of the model's 1 input: "
     "an array stands for one input: give each sample as a list of one array per input, in input order ([x]), or a "
     "dict by input name"),
    # The same of x of shape (1, 4): its one row came as the input's array, named by its shape alone.
    (lambda: calibrate(relu_sigmoid(), np.ones((1, 4), np.float32)), "ValueError",
     "a tensor of shape [4] (float32) is invalid for input of shape [1, 4] (float32)",
     "the sample is a numpy array of shape [1, 4], whose 1 row was taken as the arrays of the model's 1 input"),
    (lambda: q.Calibrator(b"\xff", q.CalibrationMethod.MIN_MAX_ASYM), "ValueError",
     "failed to decode Protobuf message: ", ""),
    (lambda: q.Calibrator(b"\x08\x07\x3a\x40\x0a", q.CalibrationMethod.MIN_MAX_ASYM), "ValueError",
     "failed to decode Protobuf message: ", "the model given is not an ONNX model: " + AS_BYTES),
    # Text given as the model: the decoder's text, and in the cause what the tools say of such a file.
    (lambda: q.Calibrator(b"not a model\n", q.CalibrationMethod.MIN_MAX_ASYM), "ValueError",
     "failed to decode Protobuf message: ", "the model given is not an ONNX model: " + AS_TEXT),
    (lambda: q.quantize(b"hello world\n", {}), "ValueError", "failed to decode Protobuf message: ",
     "the model given is not an ONNX model: " + AS_TEXT),
    (lambda: q.Calibrator(relu_sigmoid().SerializeToString(), q.CalibrationMethod.PERCENTILE_SYM, 150), "ValueError",
     "`percentage` was not between 0 and 100: 150", ""),
    (lambda: q.Calibrator(1.5, q.CalibrationMethod.MIN_MAX_ASYM), "TypeError",
     "argument 'model': 'float' object cannot be converted to 'PyBytes'", ""),
    (lambda: q.quantize(relu_sigmoid().SerializeToString(), {"x": 1}), "TypeError",
     "argument 'tensor_name_to_range': 'int' object cannot be converted to 'Sequence'", ""),
    (lambda: q._check_model(relu_sigmoid(opset=19, infer=False).SerializeToString()), "RuntimeError",
     "the model imports opset 19 of domain 'ai.onnx'", ""),
    (lambda: q._check_model(used_ml_opset_model(4).SerializeToString()), "RuntimeError", ML4, ""),
    (lambda: q._fix_input_shapes(relu_sigmoid(dims=("N", 4)).SerializeToString(), [("z", [1, 4])]), "RuntimeError",
     "--input-shape names 'z', which is no input of the model; its inputs: x", ""),
    (lambda: q._fix_input_shapes(relu_sigmoid(dims=("N", 4)).SerializeToString(), "x=1x4"), "TypeError",
     "argument 'shapes': 'str' object cannot be converted to '(str, [int])'", ""),
    (lambda: q._check_static_inputs(open_inputs_model().SerializeToString()), "RuntimeError", OPEN_INPUTS, ""),
    # A value that is no tensor: the node writing it (or the input) and what to do, the session's fixed text first.
    (lambda: q.Calibrator(sequence_model("between").SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM),
     "RuntimeError", NOT_A_TENSOR.format("s") + "it is a sequence, which node 'split' (SplitToSequence) writes" +
     IN_THE_GRAPH + "give the model tensors in its place (Split and Concat for SplitToSequence and ConcatFromSequence, "
     "say), or leave the model to ONNX Runtime unquantized", ""),
    (lambda: q.quantize(sequence_model("between").SerializeToString(), {}), "RuntimeError",
     NOT_A_TENSOR.format("s") + "it is a sequence, which node 'split' (SplitToSequence) writes", ""),
    (lambda: q.run_float(sequence_model("output"), [[np.ones((1, 4), np.float32), np.array(True)]]), "RuntimeError",
     "failed to retrieve the shape of the 0-th output tensor 'y'",
     NOT_A_TENSOR.format("y") + "it is a sequence, which an If without a name writes"),
    (lambda: q.quantize(sequence_model("output").SerializeToString(), {}), "RuntimeError",
     NOT_A_TENSOR.format("y") + "it is a sequence, which an If without a name writes" + IN_THE_GRAPH +
     "give the node tensor outputs (ConcatFromSequence or SequenceAt at the end of its branches)", ""),
    (lambda: q.Calibrator(sequence_model("input").SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM), "RuntimeError",
     "failed to retrieve the shape of the 0-th input tensor 's': " + NOT_A_TENSOR.format("s") +
     "the model's input 's' is a sequence" + IN_THE_GRAPH + "give the model tensor inputs in its place", ""),
    # Not an input whose shape --input-shape would fix.
    (lambda: q._check_static_inputs(sequence_model("input").SerializeToString()), "RuntimeError",
     NOT_A_TENSOR.format("s") + "the model's input 's' is a sequence", ""),
]


@pytest.mark.parametrize("call,kind,text,cause", MODULE_MISUSE, ids=[t[:40] for _, _, t, _ in MODULE_MISUSE])
def test_module_misuse_names_the_thing(call, kind, text, cause):
    got_kind, got_text, got_cause = error_of(call)
    assert (got_kind, got_text[:len(text)]) == (kind, text)
    assert cause in got_cause
    # Every refusal says something, its cause too when there is one.
    assert got_text.strip() and (got_cause.strip() or not cause)


def test_quantize_refuses_an_ir_version_onnx_runtime_cannot_read_alike_by_every_road(tmp_path):
    # Bytes are imported as they are, where a path or a message is checked first: they were quantized all the same, and
    # a node left to ONNX Runtime failed at the run in its words ("refuses the model").
    made = lambda: ir_version(relu_sigmoid(), 9)
    (tmp_path / "m.onnx").write_bytes(made().SerializeToString())
    said = {road: error_of(lambda: q.quantize(model, {"x": (0.0, 1.0)}))
            for road, model in [("path", str(tmp_path / "m.onnx")), ("message", made()),
                                ("bytes", made().SerializeToString())]}
    assert said["path"][0] == "RuntimeError"
    assert said["path"][1].startswith("the model has IR version 9, but the bundled ONNX Runtime 1.13.1 reads up to IR "
                                      "version 8"), said["path"]
    assert said["message"] == said["path"] and said["bytes"] == said["path"]


# (type, its ONNX word, the fixed text of an input of it, of a tensor of it between the nodes): ONNX Runtime's layer
# refuses some by its own enumeration names, the executor the others by ONNX's.
ORT_NAME = "ONNX_TENSOR_ELEMENT_DATA_TYPE_"
UNREAD_TYPES = [(TensorProto.DOUBLE, "float64", "Double", "Double"),
                (TensorProto.FLOAT16, "float16", ORT_NAME + "FLOAT16", ORT_NAME + "FLOAT16"),
                (TensorProto.BFLOAT16, "bfloat16", ORT_NAME + "BFLOAT16", ORT_NAME + "BFLOAT16"),
                (TensorProto.UINT16, "uint16", "Uint16", "Uint16"), (TensorProto.INT16, "int16", "Int16", "Int16"),
                (TensorProto.UINT32, "uint32", "Uint32", "Uint32"), (TensorProto.UINT64, "uint64", "Uint64", "Uint64"),
                (TensorProto.STRING, "string", ORT_NAME + "STRING", "String")]


@pytest.mark.parametrize("elem_type, word, at_input, between", UNREAD_TYPES, ids=[r[1] for r in UNREAD_TYPES])
def test_a_type_the_calibrator_does_not_read_is_refused_with_its_tensor_and_what_to_do(elem_type, word, at_input,
                                                                                      between):
    # The message was the fixed text alone ("not implemented: Double"), what it names only in the cause: it goes on
    # with the tensor (the input, or the node that makes it) and the remedy, as the tools print it.
    identity = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["a"], ["y"], name="id")], "g", [helper.make_tensor_value_info("a", elem_type, [3])],
        [helper.make_tensor_value_info("y", elem_type, [3])]), opset_imports=[helper.make_opsetid("", 13)])
    cast = model([helper.make_node("Cast", ["x"], ["c"], name="to_t", to=elem_type),
                  helper.make_node("Identity", ["c"], ["d"], name="ident"),
                  helper.make_node("Cast", ["d"], ["y"], name="back", to=TensorProto.FLOAT)])
    reads = ", and the calibrator reads no {} values (it reads float32, int8, uint8, int32, int64 and bool): ".format(word)

    def calibrated(m, dims):
        calibrator = q.Calibrator(m.SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.collect_data([[np.ones(dims, np.float32)]])  # a half-precision tensor between fails here

    for m, dims, fixed, named in ((identity, 3, at_input, "input 'a'"),
                                  (cast, (1, 4), between, "tensor 'c' (the output of node 'to_t' (Cast))")):
        kind, text, cause = error_of(lambda: calibrated(m, dims))
        said = "not implemented: " + fixed + ": " + named + " and 1 more tensor are " + word + reads
        assert (kind, text[:len(said)], cause) == ("RuntimeError", said, ""), text
    if elem_type not in (TensorProto.FLOAT16, TensorProto.BFLOAT16):  # the quantized graph holds those
        kind, text, cause = error_of(lambda: q.quantize(cast.SerializeToString(), {"x": (0, 1), "y": (0, 1)}))
        assert (kind, cause) == ("RuntimeError", ""), text
        assert text.startswith("unsupported type " + between.replace(ORT_NAME + "STRING", "String") +
                               ": the quantized graph holds no " + word + " values"), text
        assert text.endswith("the failing tensor is 'c', the output of node 'to_t' (Cast)"), text


def test_the_missing_range_remedies_hold():
    """Both remedies the refusal names quantize the lone MatMul: the node kept in float, or the ranges given."""
    data = lone_matmul().SerializeToString()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the ranges left out of the float node
        q.quantize_keeping_float(data, {}, keep_float=["mm"])
    calibrator = q.Calibrator(data, q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.collect_data([[np.random.default_rng(0).random((1, 4), dtype=np.float32)]])
    q.quantize(data, calibrator.compute_range())


def test_main_job_says_when_a_failure_comes_from_integer_operators(files, tmp_path):
    # ONNX Runtime refuses the model before any method: refused once, in npu_eval's words, and the folders the job
    # made for the files are gone again.
    result = main_job(files["refused"], "--methods", "MIN_MAX_ASYM,MIN_MAX_SYM", out=tmp_path / "made" / "out")
    assert result.returncode == 1 and "failed" not in result.stdout, result.stdout
    expect_one_line(result, "error: {}: {}".format(REFUSED_SAID, ALREADY_QUANTIZED), {})
    assert not (tmp_path / "made").exists()


def test_bytes_that_are_not_utf8_reach_python_escaped(files, tmp_path):
    code = ("import onnx, quorvia_quantizer_impl as q\n"
            "try:\n"
            "    q.quantize(onnx.load({!r}).SerializeToString(), {{'x': (0, 1), 'h': (0, 1), 'y': (0, 1)}})\n"
            "    print('quantized')\n"
            "except RuntimeError as error:\n"
            "    print(repr(str(error)))\n").format(str(files["static"]))
    env = {k: v for k, v in os.environb.items() if k not in (b"NPU_COMPILER_CONFIG_PATH", b"NPU_LOG")}
    env[b"PYTHONPATH"] = os.fsencode(pathlib.Path(q.__file__).resolve().parent)  # the run leaves the working folder
    # A configuration variable that is not Unicode counts as unset: the defaults, with a warning.
    odd = dict(env, NPU_COMPILER_CONFIG_PATH=b"conf\xff.yaml", NPU_LOG=b"warn")
    result = run([sys.executable, "-c", code], env=odd)
    assert result.stdout.endswith("quantized\n"), result.stdout + result.stderr
    assert "NPU_COMPILER_CONFIG_PATH is not valid Unicode (\"conf\\xff.yaml\"), so the built-in compiler defaults " \
           "are used" in result.stdout, result.stdout
    # A failure quoting a path through a folder whose name is not UTF-8 shows the bytes escaped.
    folder = os.path.join(os.fsencode(tmp_path), b"d\xff")
    os.mkdir(folder)
    result = run([sys.executable, "-c", code], env=dict(env, NPU_COMPILER_CONFIG_PATH=b"missing.yaml"), cwd=folder)
    assert result.stdout.startswith("'cannot load compiler config from a file. (NPU_COMPILER_CONFIG_PATH="), result.stdout
    assert "/d\\\\xff/missing.yaml" in result.stdout, result.stdout


def test_placement_names_what_runs_on_the_host():
    m = model([helper.make_node("Relu", ["x"], ["a"]), helper.make_node("HardSigmoid", ["a"], ["b"]),
               helper.make_node("Relu", ["b"], ["y"])])
    c = calibrate(m, [np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)])
    placement = q._placement(q.quantize(m.SerializeToString(), c.compute_range()))
    assert placement["on_host"] == {"HardSigmoid": {"count": 1, "reasons": {"'HardSigmoid' cannot be accelerated yet": 1}}}
    assert (placement["to_host"], placement["to_npu"]) == (1, 1)
    assert placement["lines"][1] == "  HardSigmoid 1: 'HardSigmoid' cannot be accelerated yet"
    assert "_placement" not in q.__all__


def test_placement_counts_reasons_that_differ_in_a_tensor_name_as_one_and_says_how_to_fold_constants():
    # Two QLinearConvs whose input scales are graph inputs: each reason names its own input.
    def qconv(x, y):
        return helper.make_node("QLinearConv", [x, "s" + x, "z", "w", "ws", "z", "ys", "z"], [y], name=y)
    inits = [numpy_helper.from_array(np.ones((1, 1, 1, 1), np.uint8), "w"),
             numpy_helper.from_array(np.float32(0.5), "ws"), numpy_helper.from_array(np.float32(0.5), "ys"),
             numpy_helper.from_array(np.uint8(0), "z")]
    images = [helper.make_tensor_value_info(n, TensorProto.UINT8, [1, 1, 4, 4]) for n in "abcd"]
    scales = [helper.make_tensor_value_info(n, TensorProto.FLOAT, []) for n in ("sa", "sc")]
    graph = helper.make_graph([qconv("a", "b"), qconv("c", "d")], "g", [images[0], images[2]] + scales,
                              [images[1], images[3]], initializer=inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    with pytest.warns(UserWarning):
        lines = q._placement(q.quantize(m.SerializeToString(), {}))["lines"]
    assert lines[1:3] == [
        "  QLinearConv 2: Currently we support QLinearConv only with constant scales and zero points, but those of "
        "'<tensor>' are computed by the model",
        "  folding constant subgraphs into initializers before the import moves such operators to the NPU: the main job "
        "and npu_eval do so by default (without --no-fold), fold_onnx_constants in Python"]
    # A model whose constants were folded gets no advice to fold them.
    with pytest.warns(UserWarning):
        folded = q._placement(q.quantize(m.SerializeToString(), {}), folded=True)["lines"]
    assert folded == lines[:2] + lines[3:]


def test_npu_log_reaches_stdout_from_the_module_and_npu_eval(files):
    code = ("import onnx, quorvia_quantizer_impl as q; m = onnx.load({!r}).SerializeToString(); "
            "q.quantize(m, {{'x': (0, 1), 'h': (0, 1), 'y': (0, 1)}})").format(str(files["static"]))
    env = dict(os.environ, NPU_LOG="debug")
    module = run([sys.executable, "-c", code], env=env)
    assert module.returncode == 0, module.stderr
    assert " DEBUG " in module.stdout, module.stdout
    tool = run([str(NPU_EVAL), str(files["static"]), "--methods", "MIN_MAX_ASYM", "--calibration", "1",
                "--evaluation", "1"], env=env)
    assert tool.returncode == 0 and " DEBUG " in tool.stdout, tool.stdout
    quiet = run([str(NPU_EVAL), str(files["static"]), "--methods", "MIN_MAX_ASYM", "--calibration", "1",
                 "--evaluation", "1"])
    assert " DEBUG " not in quiet.stdout and quiet.stderr == ""


def test_onnx_runtimes_own_records_reach_our_log_only(tmp_path):
    # A run ONNX Runtime fails (4 elements into [3, 3]): it logs the failure, which the call's error says.
    path = tmp_path / "reshape.onnx"
    onnx.save(hostile_model([helper.make_node("Reshape", ["x", "s"], ["y"], name="r")], [i64([3, 3], "s")],
                            outputs=[helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]), path)
    code = ("import numpy as np, onnx, quorvia_quantizer_impl as q\n"
            "c = q.Calibrator(onnx.load({!r}).SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)\n"
            "try:\n"
            "    c.collect_data([[np.ones((1, 4), np.float32)]])\n"
            "except RuntimeError as error:\n"
            "    print('refused:', error)\n").format(str(path))
    env = {k: v for k, v in os.environ.items() if k != "NPU_LOG"}
    said = "Non-zero status code returned while running Reshape node. Name:'r'"
    for log in (None, "debug"):
        result = run([sys.executable, "-c", code], env=env if log is None else dict(env, NPU_LOG=log))
        assert result.returncode == 0 and "refused: node 'r' (Reshape) failed when ONNX Runtime ran it" in result.stdout, \
            result.stdout + result.stderr
        assert "onnxruntime:" not in result.stderr, result.stderr  # "[E:onnxruntime:, ..." raw
        assert ("DEBUG npu_onnx::ort: ONNX Runtime: " + said in result.stdout) == (log == "debug"), result.stdout


def test_a_slow_collection_shows_a_bar_on_a_terminal_only(files):
    # Five samples a quarter of a second apart: past the second after which the bar shows.
    code = ("import time, numpy as np, onnx, quorvia_quantizer_impl as q\n"
            "c = q.Calibrator(onnx.load({!r}).SerializeToString(), q.CalibrationMethod.MIN_MAX_ASYM)\n"
            "def slow():\n"
            "    for _ in range(5):\n"
            "        time.sleep(0.25)\n"
            "        yield [np.ones((1, 4), np.float32)]\n"
            "c.collect_data(slow())\n").format(str(files["static"]))
    import pty
    leader, follower = pty.openpty()
    with subprocess.Popen([sys.executable, "-c", code], stderr=follower) as child:
        os.close(follower)
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        assert child.wait(timeout=60) == 0, seen
    os.close(leader)
    assert b"calibration: 5 samples [" in seen, seen  # named by its phase
    assert run([sys.executable, "-c", code]).stderr == ""


def placement_lines_of(nodes, inputs, outputs, initializers=()):
    m = onnx.shape_inference.infer_shapes(helper.make_model(helper.make_graph(nodes, "g", inputs, outputs, initializers),
                                                            opset_imports=[helper.make_opsetid("", 13)]))
    # Every float tensor of the graph ranged: what runs where is the nodes' own, not that of tensors without a range
    # (whose nodes stay float).
    ranges = {v.name: (-1.0, 1.0) for v in [*m.graph.input, *m.graph.value_info, *m.graph.output]
              if v.type.tensor_type.elem_type == TensorProto.FLOAT}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return q._placement(q.quantize(m.SerializeToString(), ranges))["lines"]


def floats(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


@pytest.mark.parametrize("step", ["add", "reshape", "grows"])
@pytest.mark.parametrize("stated", [True, False], ids=["stated", "inferred"])
def test_a_loops_carried_value_keeps_its_shape_where_the_body_keeps_it(step, stated):
    # ONNX's inference gives a Loop's carried value no shape: where the body gives back the shape it takes (as its
    # description says, or as inferring it on that shape shows, reading the graph's constants: a Reshape to a shape
    # the graph holds), every trip keeps it and the Sigmoid after the Loop goes to the NPU. Where it grows, the shape
    # stays unknown, and folding the Loop's inputs would not give it one.
    grows = step == "grows"
    step = {"add": helper.make_node("Add", ["v", "r"], ["vout"]), "grows": helper.make_node("Concat", ["v", "r"], ["vout"], axis=1),
            "reshape": helper.make_node("Reshape", ["v", "dims"], ["vout"])}[step]
    body = helper.make_graph([helper.make_node("Identity", ["cin"], ["cout"]), step], "body",
                             [helper.make_tensor_value_info("i", TensorProto.INT64, []),
                              helper.make_tensor_value_info("cin", TensorProto.BOOL, []), floats("v", [1, 4] if stated else None)],
                             [helper.make_tensor_value_info("cout", TensorProto.BOOL, []),
                              floats("vout", ([1, 8] if grows else [1, 4]) if stated else None)])
    lines = placement_lines_of([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                                helper.make_node("Loop", ["n", "c", "r"], ["f"], body=body, name="loop"),
                                helper.make_node("Sigmoid", ["f"], ["s"], name="sig"),
                                helper.make_node("ReduceMax", ["s"], ["y"], axes=[1], keepdims=1, name="max")],
                               [floats("x", [1, 4]), helper.make_tensor_value_info("n", TensorProto.INT64, []),
                                helper.make_tensor_value_info("c", TensorProto.BOOL, [])], [floats("y", [1, 1])],
                               [numpy_helper.from_array(np.array([1, 4], np.int64), "dims")])
    lost = "  the first operator whose output shape is unknown: Loop 'loop'; ONNX shape inference gives it no output shape"
    assert (lost in lines) == grows, lines
    assert any("Sigmoid" in line for line in lines) == grows, lines
    assert not any(line.startswith("folding constant subgraphs") for line in lines), lines


@pytest.mark.parametrize("name", ["loop", ""], ids=["named", "unnamed"])
def test_a_loop_of_open_trips_is_named_and_its_open_dims_said_as_known_only_when_it_runs(name):
    # An open trip count leaves the scan output [unk, 1, 4]: a shape whose dims the run gives, not a missing one.
    # An unnamed Loop is named by its first output, where its reason read "Loop 1:  has dynamic shape".
    body = helper.make_graph(
        [helper.make_node("Identity", ["cin"], ["cout"]), helper.make_node("Add", ["v", "r"], ["vout"]),
         helper.make_node("Sigmoid", ["vout"], ["each"])], "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cin", TensorProto.BOOL, []), floats("v", [1, 4])],
        [helper.make_tensor_value_info("cout", TensorProto.BOOL, []), floats("vout", [1, 4]), floats("each", [1, 4])])
    lines = placement_lines_of(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"),
         helper.make_node("Loop", ["n", "c", "r"], ["f", "stack"], body=body, name=name),
         helper.make_node("MatMul", ["stack", "w"], ["y"], name="mm")],
        [floats("x", [1, 4]), helper.make_tensor_value_info("n", TensorProto.INT64, [])], [floats("y", None)],
        [numpy_helper.from_array(np.ones((4, 8), np.float32), "w"), numpy_helper.from_array(np.array(True), "c")])
    who = "Loop 'loop'" if name else "Loop (output 'stack')"
    assert ("  the first operator whose output shape is unknown: " + who + "; ONNX shape inference gives it [unk__0, 1, "
            "4], whose dims are known only when it runs") in lines, lines
    assert ("  Loop 1: " + ("loop" if name else "Loop (output 'f')") + " has dynamic shape") in lines, lines


@pytest.mark.parametrize("count, stop, stated, on_npu", [
    ("constant", "kept", False, True), ("constant", "kept", True, True), ("constant", "none given", False, True),
    ("value_int", "kept", False, True), ("open", "kept", False, False), ("constant", "computed", False, False)],
    ids=["inferred", "stated", "no condition", "a Constant node's value_int", "an open trip count",
         "a condition that may end it early"])
def test_a_loops_scan_output_stacks_the_shape_each_trip_gives(count, stop, stated, on_npu):
    # ONNX's inference gives a Loop's scan output no trip count. Where the count is a constant and no trip can end the
    # loop early, it is [count, ...the body's shape] (as the body states it, or as inferring it on the carried value's
    # shape shows), and the MatMul that reads it goes to the NPU; an open count or a condition the body computes
    # keeps it open.
    w = numpy_helper.from_array(np.random.default_rng(3).random((4, 8), dtype=np.float32) - 0.5, "w")
    constants = [w, numpy_helper.from_array(np.array(4, np.int64), "n"), numpy_helper.from_array(np.array(True), "c")]
    cond = helper.make_node("Less", ["i", "two"], ["cout"]) if stop == "computed" else \
        helper.make_node("Identity", ["cin"], ["cout"])
    body = helper.make_graph(
        [cond, helper.make_node("Add", ["v", "r"], ["vout"]), helper.make_node("Sigmoid", ["vout"], ["each"])], "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cin", TensorProto.BOOL, []), floats("v", None)],
        [helper.make_tensor_value_info("cout", TensorProto.BOOL, []), floats("vout", None),
         floats("each", [1, 4] if stated else None)],
        [numpy_helper.from_array(np.array(2, np.int64), "two")])
    inputs = [floats("x", [1, 4])]
    if count != "constant":
        constants = constants[:1] + constants[2:]
    if count == "open":
        inputs.append(helper.make_tensor_value_info("n", TensorProto.INT64, []))
    nodes = [helper.make_node("Constant", [], ["n"], value_int=4, name="trips")] if count == "value_int" else []
    nodes += [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Loop", ["n", "" if stop == "none given" else "c", "r"], ["f", "stack"], body=body,
                              name="loop"),
             helper.make_node("MatMul", ["stack", "w"], ["y"], name="mm")]
    if not on_npu:  # the stack's trips stay open, and so does what reads it
        lines = placement_lines_of(nodes, inputs, [floats("y", None)], constants)
        assert any("MatMul" in line for line in lines), lines
        return
    given = helper.make_model(helper.make_graph(nodes, "g", inputs, [floats("y", None)], constants),
                              opset_imports=[helper.make_opsetid("", 13)])
    m = q._infer_shapes(given)  # as the tools infer it
    x = np.random.default_rng(4).random((1, 4), dtype=np.float32)
    graph = quantized_whole(m, x)
    if stated:
        # onnx.shape_inference gives the stack [unk, 1, 4]: its bytes, taken as they are, were refused for that open
        # dimension; the Calibrator infers them as the tools do and collects the same ranges.
        import onnx
        by_onnx = onnx.shape_inference.infer_shapes(given)
        [stack] = [v for v in by_onnx.graph.value_info if v.name == "stack"]
        assert stack.type.tensor_type.shape.dim[0].dim_param, stack
        ranges = []
        for model in (by_onnx.SerializeToString(), m):
            calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
            calibrator.collect_data([[x]])
            ranges.append(calibrator.compute_range())
        assert ranges[0] == ranges[1] and "stack" in ranges[0], ranges
    assert "MatMul" not in q.placement(graph).on_host, q.placement(graph).on_host
    [z] = q.run_on_host(graph, [x])
    want = q.run_float(m, [[x]])[0][0]
    assert z.shape == want.shape == (4, 1, 8)
    np.testing.assert_allclose(z, want, atol=0.05)


def test_placement_counts_reasons_that_differ_in_a_number_as_one_with_the_range_of_their_numbers():
    # Batches of 3, 5 and 3: the importer names each, the report their range; the limit (2) is the same for all.
    lines = placement_lines_of([helper.make_node("LpNormalization", [a], [a + "n"], name="l" + a) for a in "abc"],
                               [floats("a", [3, 4]), floats("b", [5, 4]), floats("c", [3, 4])],
                               [floats(a + "n", [d, 4]) for a, d in zip("abc", (3, 5, 3))])
    assert lines[1] == "  LpNormalization 3: LpNormalization with large batch (3-5 > 2) is run by OnnxRuntime"
    # Met once, a reason reads as the importer gave it.
    lines = placement_lines_of([helper.make_node("LpNormalization", ["a"], ["an"], name="la")], [floats("a", [5, 4])],
                               [floats("an", [5, 4])])
    assert lines[1] == "  LpNormalization 1: LpNormalization with large batch (5 > 2) is run by OnnxRuntime"


def generation_lines(moved):
    return ["  OstrelA0 is the configured NPU generation (NPU_GLOBAL_CONFIG_PATH, else the built-in 'ostrel'): what it "
            "cannot accelerate stays on ONNX Runtime; on a second-generation device set NPU_GLOBAL_CONFIG_PATH=vantorin",
            "  which moves to the NPU: " + moved]


NO_CONV = "This MatMul cannot be converted to Conv2d: "


# The generation's line only where the second generation takes the product: a computed second
# operand it does, the other conditions hold there too.
@pytest.mark.parametrize("lhs,rhs,constant,reason,moves", [
    ([1, 4, 8], [1, 8, 4], False, "its second operand is computed, where the NPU takes constant weights", True),
    ([3, 4], [4, 4], True, "the first operand [3, 4] has a leading size that is no power of two", False),
    ([1, 4, 8], [2, 8, 4], True, "the second operand [2, 8, 4] has a batch axis above 1", False),
    ([1, 1, 1, 4, 8], [8, 4], True, "its operands [1, 1, 1, 4, 8] and [8, 4] have more than four axes", False),
    # ONNX's products of a vector: the quantization ended in the verification's "Rank of tensors should be >= 2".
    ([8], [8, 4], True, "its operand [8] has one axis (a vector), where the NPU multiplies matrices", False),
    ([4, 8], [8], True, "its operand [8] has one axis (a vector), where the NPU multiplies matrices", False),
])
def test_placement_says_why_a_matmul_takes_no_convolution(lhs, rhs, constant, reason, moves):
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    weights = [numpy_helper.from_array(np.ones(rhs, np.float32), "b")] if constant else []
    lines = placement_lines_of([helper.make_node("MatMul", ["a", "b"], ["y"], name="mm")],
                               [floats("a", lhs)] + ([] if constant else [floats("b", rhs)]), [out], weights)
    assert lines[1] == "  MatMul 1: " + NO_CONV + reason, lines
    assert (lines[2:4] == generation_lines("MatMul 1")) == moves and not any("vantorin" in l for l in lines[4:]), lines


def test_placement_says_what_the_generation_in_a_reason_means_only_where_the_second_takes_the_kind():
    # Both name the first generation; the second takes the Einsum, but computes no comparison, so
    # only the Einsum's model gets the line, and it names the Einsum alone.
    compare = [helper.make_node("GreaterOrEqual", ["a", "a"], ["ge"], name="ge"),
               helper.make_node("Equal", ["a", "a"], ["eq"], name="eq"),
               helper.make_node("Cast", ["ge"], ["c"], to=TensorProto.BOOL, name="cast")]
    outs = [helper.make_tensor_value_info(n, TensorProto.BOOL, [2, 2]) for n in ("eq", "c")]
    lines = placement_lines_of(compare, [floats("a", [2, 2])], outs)
    assert lines[1:4] == ["  Cast 1: 'Cast' cannot be accelerated by OstrelA0 yet",
                          "  Equal 1: 'Equal' cannot be accelerated by OstrelA0 yet",
                          "  GreaterOrEqual 1: 'GreaterOrEqual' cannot be accelerated by OstrelA0 yet"], lines
    assert not any("vantorin" in l for l in lines), lines
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    einsum = helper.make_node("Einsum", ["a", "a"], ["y"], equation="ij,ij->ij", name="e")
    lines = placement_lines_of([einsum] + compare, [floats("a", [2, 2])], [out] + outs)
    assert lines[2] == "  Einsum 1: 'Einsum' cannot be accelerated by OstrelA0 yet", lines
    assert lines[5:7] == generation_lines("Einsum 1"), lines


def test_npu_eval_gives_a_keyword_classifier_the_same_figures_on_both_generations_and_no_generation_line(tmp_path):
    # Its Cast and GreaterOrEqual name the first generation, but the second leaves them on ONNX
    # Runtime too: no line sends the user there. Every method's figure holds there within 3 dB, so
    # that a drop on that generation cannot pass unseen.
    path = tmp_path / "keyword_classifier.onnx"
    subprocess.run([str(NPU_EVAL.parent / "npu_block_model"), "keyword_classifier", str(path)], check=True)
    figures = {}
    for generation in ("ostrel", "vantorin"):
        env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH=generation)
        result = run([str(NPU_EVAL), str(path), "--methods", "ALL", "--evaluation", "16"], env=env)
        assert result.returncode == 0, result.stderr
        assert "vantorin" not in result.stdout, result.stdout
        methods = re.findall(r"^([A-Z_]+): \d+ ranges", result.stdout, re.M)
        sqnr = re.findall(r"^  output 'y' .*?: SQNR (\S+) dB", result.stdout, re.M)
        figures[generation] = dict(zip(methods, map(float, sqnr)))
    assert len(figures["ostrel"]) == 10 and figures["vantorin"].keys() == figures["ostrel"].keys(), figures
    assert all(figures["vantorin"][m] >= db - 3 for m, db in figures["ostrel"].items()), figures


@pytest.mark.parametrize("source, cause", [
    ("1dpe", "cannot load config by npu id.: cannot load config from a file.: 1dpe: No such file or directory (os error 2)"),
    ("{dir}/notes.onnx", "cannot load config by npu id.: cannot load config from a file.: ..."),
])
def test_a_hardware_configuration_that_does_not_load_is_said_with_its_cause_before_any_work(files, tmp_path, source,
                                                                                             cause):
    # It was the first Conv's failure ("the failing node is 'c'"), with the first layer alone, after
    # each method had calibrated; without a Conv, the compiler configuration's ("cannot load compiler
    # config from a file.").
    source = source.format(dir=files["dir"])
    env = dict(os.environ, NPU_GLOBAL_CONFIG_PATH=source)
    text = "'" + source + "' is specified, but failed to load config: " + cause
    remedy = ": NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration: give it a built-in " \
             "name (ostrel, ostrel-2pe, ostrel-b0, ostrel-b0-2pe, vantorin, vantorin-2pe, vantorin-4pe, 1dpes, 4dpes, " \
             "8dpes, 16dpes) or the path of a configuration YAML file, or unset it for ostrel"
    result = run([str(NPU_EVAL), str(files["static"]), "--methods", "ALL"], env=env)
    assert result.returncode == 2 and result.stdout == "", result.stdout  # refused as the arguments are
    assert result.stderr.startswith("error: " + text[:-3] if text.endswith("...") else "error: " + text + remedy + "\n")
    assert result.stderr.endswith(remedy + "\n") and len(result.stderr.splitlines()) == 1, result.stderr
    script = "import quorvia_quantizer_impl as q, sys\ntry:\n    q.quantize(sys.argv[1], {})\nexcept RuntimeError as e:\n" \
             "    print(e)"
    module = run([sys.executable, "-c", script, str(files["static"])], env=env)
    assert module.stdout.endswith(remedy + "\n") and "failing node" not in module.stdout, module.stdout + module.stderr
    assert module.stdout.startswith(text[:-3] if text.endswith("...") else text + remedy), module.stdout


@pytest.mark.parametrize("text, remedy", [
    ("use_subroutine: true\n", ["Program load and subroutine are only supported in ostrel b0.: the compiler "
                                "configuration (NPU_COMPILER_CONFIG_PATH={path}) sets use_subroutine true, and the "
                                "hardware configuration is OstrelA0 (NPU_GLOBAL_CONFIG_PATH, else the built-in 'ostrel'): "
                                "set false what it sets, or choose an OstrelB0 hardware configuration "
                                "(NPU_GLOBAL_CONFIG_PATH=ostrel-b0 or ostrel-b0-2pe)"]),
    ("stack_heigth: 1\n", ["cannot load compiler config from a file. (NPU_COMPILER_CONFIG_PATH={path} Caused by: "
                           "unknown field `stack_heigth`",
                           "unknown field `stack_heigth`",
                           "): NPU_COMPILER_CONFIG_PATH names the compiler configuration file: correct the file, or "
                           "unset NPU_COMPILER_CONFIG_PATH for the built-in defaults"]),
], ids=["refused on this generation", "not read"])
def test_a_compiler_configuration_that_cannot_be_made_is_said_with_what_chooses_it_before_any_work(files, tmp_path,
                                                                                                  text, remedy):
    # npu_eval failed each of the ten methods after the float run with the fixed text alone ("MIN_MAX_ASYM:
    # failed: Program load and subroutine are only supported in ostrel b0."), naming no file and no remedy.
    config = tmp_path / "compiler.yaml"
    config.write_text(text)
    remedy = [part.format(path=config) for part in remedy]
    env = dict(os.environ, NPU_COMPILER_CONFIG_PATH=str(config))
    env.pop("NPU_GLOBAL_CONFIG_PATH", None)
    result = run([str(NPU_EVAL), str(files["static"]), "--methods", "ALL"], env=env)
    assert result.returncode == 2 and result.stdout == "", result.stdout  # refused as the arguments are
    assert result.stderr.startswith("error: " + remedy[0]) and result.stderr.endswith(remedy[-1] + "\n"), result.stderr
    assert all(part in result.stderr for part in remedy), result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr  # the loading failure's report spanned four
    script = "import quorvia_quantizer_impl as q, sys\ntry:\n    q.quantize(sys.argv[1], {})\nexcept RuntimeError as e:\n" \
             "    print(e)"
    module = run([sys.executable, "-c", script, str(files["static"])], env=env)
    assert module.stdout.startswith(remedy[0]) and module.stdout.endswith(remedy[-1] + "\n"), module.stdout + module.stderr


VANTORIN_KEYS = "the hardware configuration's size_sram_slice_address_space 4194304 disagrees with virtual_pages x " \
    "(size_actual_sram_slice / physical_pages) = 64 x (524288 / 16) = 2097152: give size_sram_slice_address_space " \
    "2097152, or virtual_pages, size_actual_sram_slice and physical_pages that give 4194304"
HARDWARE_REMEDY = "NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration: give it a built-in " \
    "name (ostrel, ostrel-2pe, ostrel-b0, ostrel-b0-2pe, vantorin, vantorin-2pe, vantorin-4pe, 1dpes, 4dpes, 8dpes, " \
    "16dpes) or the path of a configuration YAML file, or unset it for ostrel"
PERMUTE_COUNT = "The number of arguments of permute_input, 1, does not match that of inputs of the model, 2.: the " \
    "compiler configuration's permute_input (NPU_COMPILER_CONFIG_PATH={config}) gives 1 permutation for the " \
    "model's 2 inputs (input 'x', input 'z'): give one per input, in the model's input order"
PERMUTE_UNREAD = "input 'z' (f32) is read by no operator, so nothing quantizes it to i8 and the compiler " \
    "configuration's permute_input (NPU_COMPILER_CONFIG_PATH={config}) cannot permute it: remove the input from the " \
    "model, or quantize without permute_input"


@pytest.mark.parametrize("variable, text, expected", [
    # The check's fixed text alone, which names no key; the main job said it once per method. Its three lines are one,
    # as the tools print every refusal.
    ("NPU_GLOBAL_CONFIG_PATH", "vantorin_pages",
     "assertion `left == right` failed left: 4194304 right: 2097152: " + VANTORIN_KEYS + ": " + HARDWARE_REMEDY),
    # Each method failed on it after its float run, in both tools.
    ("NPU_COMPILER_CONFIG_PATH", "permute_input: [[0, 1]]\n", "{model}: " + PERMUTE_COUNT),
    ("NPU_COMPILER_CONFIG_PATH", "permute_input: [[1, 0], [1, 0]]\n", "{model}: " + PERMUTE_UNREAD),
], ids=["hardware keys that disagree", "permutations for another count of inputs", "a permuted input nothing reads"])
def test_settings_every_method_would_fail_on_are_refused_before_any_work_by_both_tools(files, tmp_path, variable, text,
                                                                                     expected):
    config = tmp_path / "settings.yaml"
    if text == "vantorin_pages":  # a second-generation file with half its virtual pages
        text = (SOURCE_DIR / "npu-config" / "tests" / "data" / "vantorin_file.yaml").read_text().replace(
            "virtual_pages: 128", "virtual_pages: 64")
    config.write_text(text)
    env = {k: v for k, v in os.environ.items() if k not in ("NPU_GLOBAL_CONFIG_PATH", "NPU_COMPILER_CONFIG_PATH")}
    env[variable] = str(config)
    model = str(files["unread_input"])
    for tool, at_model in ((lambda: run([str(NPU_EVAL), model, "--methods", "MIN_MAX_ASYM,MSE_SYM"], env=env), model),
                           (lambda: run([sys.executable, str(MAIN_JOB), model, "--methods", "MIN_MAX_ASYM,MSE_SYM",
                                         "--out", str(tmp_path / "out")], env=env), "'" + model + "'")):
        result = tool()
        assert result.returncode != 0 and "failed" not in result.stdout and "ranges" not in result.stdout, \
            result.stdout + result.stderr
        assert result.stderr == "error: " + expected.format(model=at_model, config=config) + "\n", result.stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_placement_lists_the_kinds_left_for_a_lost_shape_after_the_line_that_says_why():
    # Reshape to a computed shape loses every shape after it.
    nodes = [helper.make_node("Shape", ["x"], ["s"], name="shape"), helper.make_node("Reshape", ["x", "s"], ["r"], name="reshape"),
             helper.make_node("Relu", ["r"], ["a"], name="relu"), helper.make_node("Sigmoid", ["a"], ["b"], name="sig"),
             helper.make_node("Add", ["b", "b"], ["c"], name="add"), helper.make_node("Mul", ["c", "b"], ["y"], name="mul")]
    lines = placement_lines_of(nodes, [floats("x", [1, 4])], [floats("y", None)])
    assert lines[:5] == [
        "on ONNX Runtime (the host): 6 of 6 operators, by ONNX kind and the importer's reason:",
        "  Shape 1: 'Shape' cannot be accelerated yet",
        "  the first operator whose output shape is unknown: Reshape 'reshape'; its input 's' is computed by Shape "
        "'shape', whose values shape inference does not know",
        "  Add 1: add has dynamic shape",
        "  and 4 more kinds for the same cause: Mul 1, Relu 1, Reshape 1, Sigmoid 1"]
    assert lines[5].startswith("  folding constant subgraphs") and len(lines) == 7


def test_npu_eval_says_when_nothing_runs_on_the_npu_instead_of_exact_figures(tmp_path):
    # LpNormalization of a batch of 3 stays on ONNX Runtime: the quantized graph is the float model.
    path = tmp_path / "host.onnx"
    onnx.save(model([helper.make_node("LpNormalization", ["x"], ["y"], name="lp")], dims=(3, 4)), str(path))
    result = run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM,MIN_MAX_SYM", "--evaluation", "4"])
    assert result.returncode == 0, result.stderr
    text = "  no operator of the model runs on the NPU (1 of 1 on ONNX Runtime, as listed above): the quantized graph " \
           "computes the float model, so there are no figures to give"
    assert result.stdout.count(text + "\n") == 2, result.stdout
    assert "SQNR" not in result.stdout and "warning" not in result.stdout and "best method" not in result.stdout
    # The search says so too, where it printed 'inf / inf dB' figures and searched on.
    searched = run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--evaluation", "4", "--search-keep-float"])
    assert searched.returncode == 0, searched.stderr
    assert "MIN_MAX_ASYM: no search for what to keep in float: no operator of the model runs on the NPU (1 of 1 on ONNX " \
           "Runtime), so the quantized graph computes the float model and nothing gains by keeping more\n" in \
           searched.stdout and "inf" not in searched.stdout, searched.stdout


@pytest.mark.parametrize("empty_only", [False, True])
def test_npu_eval_gives_an_output_without_values_no_figure_guard_or_search(tmp_path, empty_only):
    # An output with a dimension of 0 printed 'SQNR nan dB', failed --min-sqnr as 'nan dB, below the
    # guard' and steered the search by nan; beside it an output with values keeps its figures.
    nodes = [helper.make_node("Relu", ["z"], ["w"], name="empty")]
    inputs, outputs = [floats("z", [0, 4])], [floats("w", [0, 4])]
    if not empty_only:
        nodes.append(helper.make_node("Relu", ["x"], ["y"], name="r"))
        inputs.append(floats("x", [1, 4]))
        outputs.append(floats("y", [1, 4]))
    path = tmp_path / "empty.onnx"
    onnx.save(onnx.shape_inference.infer_shapes(helper.make_model(
        helper.make_graph(nodes, "g", inputs, outputs), opset_imports=[helper.make_opsetid("", 13)])), str(path))
    result = run([str(NPU_EVAL), str(path), "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation", "6",
                  "--min-sqnr", "20", "--search-keep-float"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "  output 'w' [0, 4]: no values to compare (it holds none)\n" in result.stdout
    assert "nan dB" not in result.stdout and "below the guard" not in result.stdout, result.stdout
    assert ("every output holds no values (a dimension of 0), so there is nothing to measure: no step is tried"
            in result.stdout) == empty_only, result.stdout
    assert ("  output 'y' [1, 4]: SQNR" in result.stdout) != empty_only
    # Beside 'y' the search leaves 'w' out as holding no values, where it said its float output hardly moved.
    assert ("  steering by the lowest output but 'w', left out: it holds no values to compare (a dimension of 0)\n"
            in result.stdout) != empty_only, result.stdout
    assert "hardly moves" not in result.stdout, result.stdout


def softmax_model():
    """p = Softmax(x [1, 25, 64] @ w [64, 6625]): probabilities over 6625 classes, about 0 almost everywhere."""
    w = numpy_helper.from_array((np.random.default_rng(0).standard_normal((64, 6625)) * 0.5).astype(np.float32), "w")
    return helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["s"], name="mm"),
                              helper.make_node("Softmax", ["s"], ["p"], axis=-1, name="sm")], "g",
                             [floats("x", [1, 25, 64])], [floats("p", [1, 25, 6625])], [w])


def curved_model():
    """y = exp(x / 5) - (x / 5 + 1): a small curve, computed from two 8-bit tensors far larger than it (14 dB)."""
    constant = lambda name, v: numpy_helper.from_array(np.array([v], np.float32), name)
    return helper.make_graph([helper.make_node("Mul", ["x", "k"], ["xs"], name="scale"),
                              helper.make_node("Exp", ["xs"], ["e"], name="exp"),
                              helper.make_node("Add", ["xs", "one"], ["l"], name="line"),
                              helper.make_node("Sub", ["e", "l"], ["y"], name="sub")], "g",
                             [floats("x", [1, 64])], [floats("y", [1, 64])], [constant("k", 0.2), constant("one", 1.0)])


def wide_model():
    """y = Relu(x) over [1, 600000]: its output alone, as the evaluation's doubles, passes 4 MiB."""
    return helper.make_graph([helper.make_node("Relu", ["x"], ["y"], name="r")], "g", [floats("x", [1, 600000])],
                             [floats("y", [1, 600000])])


TWO_METHODS = ["--methods", "MIN_MAX_ASYM,MSE_SYM", "--calibration", "4", "--evaluation", "4"]
NPU_EVAL_LINES = [
    # A Softmax's output is judged by its top class, and the best method is named, with the other where 4 samples
    # cannot tell its lead from chance.
    (softmax_model, TWO_METHODS,
     r"best method by SQNR \(probabilities by top-1 agreement\): output 'p' (MIN_MAX_ASYM|MSE_SYM) \(top-1 agreement "
     r"\d+\.\d%, \d+\.\d\d dB(; not told apart from (MIN_MAX_ASYM|MSE_SYM) on these 4 samples)?\)"),
    # The best figure still below 20 dB is warned of, with where to look.
    (curved_model, TWO_METHODS,
     r"warning: the best SQNR of output 'y' is \d+\.\d\d dB \((MIN_MAX_ASYM|MSE_SYM)\), below 20 dB: neither of the 2 "
     r"methods tried quantizes it well; --methods ALL compares ten; --tensors shows where the loss arises, "
     r"--search-keep-float which operators to keep in float"),
    # Outputs too large to keep: why, and what is kept.
    (wide_model, ["--methods", "MIN_MAX_ASYM", "--calibration", "1", "--evaluation", "1"],
     r"float model on ONNX Runtime: run with each sample's host run, as the outputs of 1 sample would hold 4\.58 MiB, "
     r"more than the 4 MiB it keeps of them \(4 MiB or an eighth of a float run's memory\): each sample's are "
     r"compared as they come instead"),
]


@pytest.mark.parametrize("graph,args,line", NPU_EVAL_LINES, ids=[g.__name__ for g, _, _ in NPU_EVAL_LINES])
def test_npu_eval_says_what_its_figures_mean(tmp_path, graph, args, line):
    path = tmp_path / "model.onnx"
    onnx.save(onnx.shape_inference.infer_shapes(helper.make_model(graph(), opset_imports=[helper.make_opsetid("", 13)])),
              str(path))
    result = run([str(NPU_EVAL), str(path), *args])
    assert result.returncode == 0, result.stdout + result.stderr
    assert any(re.fullmatch(line, shown) for shown in result.stdout.splitlines()), result.stdout
    assert "about 0 almost everywhere" not in result.stdout, result.stdout


# A model's names are quoted escaped in the calibration's texts and the divisor check's, as elsewhere: a line break in
# a name broke the tools' one-line failure in two, and a quote in it closed the quotes early. (A NUL in a name is
# refused before any of these, by the model check.)
@pytest.mark.parametrize("name,quoted", [("a\nb", r"'a\nb'"), ("a\tb", r"'a\tb'"), ("a'b", r"'a\'b'")])
def test_names_of_the_model_are_quoted_escaped(name, quoted):
    info = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4])
    divides = hostile_model(into_y([helper.make_node("Div", ["a", name], ["q"], name="d")]), [i64([6], "a"), i64([0], name)])
    with pytest.raises(RuntimeError) as refused:
        q.Calibrator(divides, q.CalibrationMethod.MIN_MAX_ASYM)
    assert str(refused.value) == "node 'd' (Div) divides by zero: its divisor {} is a constant holding 0, and an " \
        "integer division by zero has no result: give the node a divisor without zeros".format(quoted)
    scaled = hostile_model([helper.make_node("DequantizeLinear", ["w_q", name, "w_zero"], ["w"], name="dq"),
                            helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")],
                           [numpy_helper.from_array(np.eye(4, dtype=np.int8), "w_q"),
                            numpy_helper.from_array(np.array(np.nan, np.float32), name),
                            numpy_helper.from_array(np.array(0, np.int8), "w_zero")])
    with pytest.raises(RuntimeError) as refused:
        q.Calibrator(scaled, q.CalibrationMethod.MIN_MAX_ASYM)
    assert str(refused.value) == "tensor {}, a scale tensor of tensor 'w_q', contains an invalid element that is " \
        "infinite, NaN, or nonpositive: [NaN]".format(quoted)

    relu = helper.make_model(helper.make_graph([helper.make_node("Relu", [name], ["y"], name="r")], "g", [info(name)],
                                               [info("y")]), opset_imports=[helper.make_opsetid("", 13)])
    calibrator = q.Calibrator(relu, q.CalibrationMethod.MIN_MAX_ASYM)
    with pytest.raises(ValueError) as refused:
        calibrator.collect_data([[np.zeros((1, 3), np.float32)]])
    assert str(refused.value) == "a tensor of shape [1, 3] (float32) is invalid for input of shape [1, 4] (float32)"
    assert str(refused.value.__cause__) == "input {} takes arrays of shape [1, 4] (float32), and sample 0 (counted from " \
        "0) gives it one of shape [1, 3] (float32): give it an array of that shape and type (numpy.float32)".format(quoted)
    with pytest.raises(NotImplementedError) as refused:
        calibrator.collect_data([["text"]])
    assert str(refused.value).startswith("not implemented: input {} expects float32, got 'str': ".format(quoted))
    with pytest.raises(RuntimeError) as refused:
        calibrator.collect_data([[np.full((1, 4), np.nan, np.float32)]])
    assert str(refused.value) == "tensor {} has no finite value in sample 0 (counted from 0; all its values are NaN " \
        "or infinite); it is a graph input: check the values the sample gives it".format(quoted)
