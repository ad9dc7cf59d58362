"""What users read of broken input, through the Python flow, npu_eval and the main job alike: each text names the thing
at fault and what to do, and quotes nothing of the code behind it (C++ names, source places, protobuf field paths)."""
import os
import re
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, npu_eval_program

F = TensorProto.FLOAT
MAIN_JOB = SOURCE_DIR / "scripts" / "main_job.py"
# What a user's text never shows: a C++ scope or type, a source place, a protobuf message's field path.
INTERNAL = re.compile(r"std::|npu_[a-z_]+::|\w+\.(cc|h):\d+|\b[A-Z]\w*Proto\.\w+")
# The decoder's own words, outermost in Python, where its cause says the rest.
DECODER = re.compile(r"^failed to decode Protobuf message: [^\n]*")


def model(nodes=None, inputs=None, opsets=(("", 13),), ir=8, infer=True):
    nodes = nodes or [helper.make_node("Relu", ["x"], ["h"], name="r"), helper.make_node("Sigmoid", ["h"], ["y"], name="s")]
    graph = helper.make_graph(nodes, "g", inputs or [helper.make_tensor_value_info("x", F, [1, 4])],
                              [helper.make_tensor_value_info("y", F, [1, 4])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    m.ir_version = ir
    if infer:
        m = onnx.shape_inference.infer_shapes(m)
    return m.SerializeToString()


def cut_short():
    whole = model()
    return whole[:len(whole) // 2]


# name: (the file's bytes, what the text names, what it says to do).
CASES = {
    "a cut-short file": (cut_short, "is not an ONNX model: its bytes are no ONNX protobuf message",
                         "give the .onnx file that an exporter"),
    "a file that is not protobuf": (lambda: b"not a model, a text\n" * 4, "it holds text",
                                    "give the .onnx file that an exporter"),
    "no opset import": (lambda: model(opsets=(), infer=False),
                        "the model imports no opset of domain 'ai.onnx', which node 'r' (Relu) is of",
                        "onnx.helper.make_opsetid('', <version>)"),
    "a domain ONNX Runtime does not know": (
        lambda: model([helper.make_node("Relu", ["x"], ["h"], name="r"),
                       helper.make_node("Frob", ["h"], ["y"], name="f", domain="com.example")],
                      opsets=(("", 13), ("com.example", 1))),
        "node 'f' (Frob) is an operator Frob of domain 'com.example'", "replace the node by standard ONNX operators"),
    "IR version 10": (lambda: model(ir=10), "the model has IR version 10", "set `model.ir_version = 8`"),
    "a graph input without a type": (lambda: model(inputs=[onnx.ValueInfoProto(name="x")]),
                                     "the model's input 'x' is a value of an empty type",
                                     "give the input its tensor type"),
    "a node output without a name": (
        lambda: model([helper.make_node("Relu", ["x"], [""], name="r"), helper.make_node("Sigmoid", ["x"], ["y"], name="s")]),
        "node 'r' (Relu) is not a valid node of opset 13", "make it as the opset defines it"),
    "two nodes giving one name": (
        lambda: model([helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Sigmoid", ["x"], ["y"], name="s")],
                      infer=False),
        "the model defines value 'y' twice, as the output of node 'r' (Relu) and as the output of node 's' (Sigmoid)",
        "give each value one definition"),
    "a cycle": (
        lambda: model([helper.make_node("Add", ["x", "b"], ["a"], name="p"), helper.make_node("Relu", ["a"], ["b"], name="c"),
                       helper.make_node("Sigmoid", ["a"], ["y"], name="s")], infer=False),
        "the model's nodes form a cycle: node 'p' (Add) reads 'b', written by node 'c' (Relu), which reads 'a', "
        "written by node 'p' (Add)", "mend the model so that no node reads, through others, a value it writes itself"),
}


def python_text(path):
    try:
        calibrator = q.Calibrator(str(path), q.CalibrationMethod.MIN_MAX_ASYM)
        calibrator.collect_data([[np.zeros((1, 4), np.float32)]])
        q.quantize(str(path), calibrator.compute_range())
    except (RuntimeError, ValueError) as error:
        cause = "" if error.__cause__ is None else ": " + str(error.__cause__)
        return DECODER.sub("", str(error)) + cause
    raise AssertionError("no error")


def tool_text(command, folder):
    run = subprocess.run(command, cwd=str(folder), capture_output=True, text=True, timeout=300)
    assert run.returncode != 0, run.stdout
    return run.stderr


@pytest.mark.parametrize("case", list(CASES))
def test_a_broken_model_is_named_with_what_to_do_on_every_road(case, tmp_path):
    made, named, to_do = CASES[case]
    path = tmp_path / "m.onnx"
    path.write_bytes(made())
    texts = {"python": python_text(path),
             "npu_eval": tool_text([npu_eval_program(), "m.onnx", "--calibration", "1", "--evaluation", "1"], tmp_path),
             "main job": tool_text([sys.executable, str(MAIN_JOB), "m.onnx", "--methods", "MIN_MAX_ASYM", "--out", "o"],
                                   tmp_path)}
    for road, text in texts.items():
        assert named in text and to_do in text, (road, text)
        assert not INTERNAL.search(text), (road, text)


def test_a_ranges_file_of_another_version_says_to_calibrate_again(tmp_path, monkeypatch):
    path = tmp_path / "m.onnx"
    path.write_bytes(model())
    calibrator = q.Calibrator(str(path), q.CalibrationMethod.MIN_MAX_ASYM)
    calibrator.keep_all_methods()
    calibrator.collect_data([[np.zeros((1, 4), np.float32)]])
    calibrator.save_ranges(str(tmp_path / "r.bin"))
    data = bytearray((tmp_path / "r.bin").read_bytes())
    data[len(b"npu-ranges\n"):len(b"npu-ranges\n") + 4] = (99).to_bytes(4, "little")
    (tmp_path / "r.bin").write_bytes(bytes(data))
    said = "'r.bin' is a ranges file of version 99, which this build does not read (it reads versions 1 to 3): calibrate " \
           "again with {}"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as error:
        q.Calibrator(str(path), q.CalibrationMethod.MIN_MAX_ASYM).load_ranges("r.bin")
    assert str(error.value) == said.format("save_ranges")
    for command in ([npu_eval_program(), "m.onnx", "--evaluation", "1", "--ranges", "r.bin"],
                    [sys.executable, str(MAIN_JOB), "m.onnx", "--methods", "MIN_MAX_ASYM", "--out", "o", "--ranges", "r.bin"]):
        assert tool_text(command, tmp_path).endswith("error: " + said.format("--save-ranges") + "\n")
