"""The drawing for people: the main job's .svg of a 1,000-operator model, rendered by Graphviz's dot and read
back as a picture, and the tensors' SQNR colours after --eval --tensors."""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import DEMO_MODEL, SOURCE_DIR

SVG = "{http://www.w3.org/2000/svg}"
NPU_FILL, HOST_FILL = "#cfe3f7", "#fbd9b0"
needs_dot = pytest.mark.skipif(shutil.which("dot") is None,
                               reason="Graphviz's dot is not installed (scripts/setup.sh installs it)")


def blocks_model(nodes=1000):
    """Conv, Sigmoid and residual Add blocks with a Max (left to ONNX Runtime) after every tenth: `nodes` nodes."""
    rng = np.random.default_rng(0)
    out, weights, x, k = [], [], "x", 0
    while len(out) < nodes:
        weights.append(numpy_helper.from_array((rng.standard_normal((4, 4, 3, 3)) * 0.05).astype(np.float32),
                                               "w{}".format(k)))
        out += [helper.make_node("Conv", [x, "w{}".format(k)], ["c{}".format(k)], pads=[1, 1, 1, 1], name="conv{}".format(k)),
                helper.make_node("Sigmoid", ["c{}".format(k)], ["s{}".format(k)], name="sigmoid{}".format(k)),
                helper.make_node("Add", ["s{}".format(k), x], ["a{}".format(k)], name="add{}".format(k))]
        x = "a{}".format(k)
        if k % 10 == 9:
            out.append(helper.make_node("Max", [x], ["m{}".format(k)], name="max{}".format(k)))
            x = "m{}".format(k)
        k += 1
    out = out[:nodes]
    graph = helper.make_graph(out, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [helper.make_tensor_value_info(out[-1].output[0], TensorProto.FLOAT, [1, 4, 8, 8])],
                              weights)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def branching_model(nodes=1000):
    """`nodes` nodes that read any of the last few tensors, so that branches part and join: Conv, Add, Sigmoid, Relu
    and Max (left to ONNX Runtime); two more inputs read far down the graph, and an output per tensor none reads."""
    rng = np.random.default_rng(0)
    out, weights, live, late = [], [], ["x0"], ["x1", "x2"]
    while len(out) < nodes:
        a, b, k = live[rng.integers(len(live))], live[rng.integers(len(live))], len(out)
        kind = rng.choice(["Conv", "Add", "Sigmoid", "Relu", "Max"], p=[0.3, 0.2, 0.2, 0.2, 0.1])
        if late and k >= nodes * (3 - len(late)) // 3:
            kind, b = "Add", late.pop(0)
        if kind == "Conv":
            weights.append(numpy_helper.from_array((rng.standard_normal((4, 4, 3, 3)) * 0.1).astype(np.float32),
                                                   "w{}".format(k)))
            out.append(helper.make_node("Conv", [a, "w{}".format(k)], ["t{}".format(k)], pads=[1, 1, 1, 1]))
        else:
            out.append(helper.make_node(kind, [a, b] if kind == "Add" else [a], ["t{}".format(k)]))
        live = (live + ["t{}".format(k)])[-5:]
    read = {name for node in out for name in node.input}
    value = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 4, 8, 8])
    graph = helper.make_graph(out, "g", [value(x) for x in ("x0", "x1", "x2")],
                              [value(n.output[0]) for n in out if n.output[0] not in read], weights)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def main_job(*args):
    return subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "main_job.py"), *[str(a) for a in args]],
                          capture_output=True, text=True, env=dict(os.environ), timeout=600)


def column_heads(svg_root):
    """The first operator number of each column ("operators 21-40"), left to right."""
    found = [(float(t.get("x")), re.fullmatch(r"operators (\d+)-\d+", t.text or "")) for t in svg_root.iter(SVG + "text")]
    return [int(m.group(1)) for _, m in sorted((x, m) for x, m in found if m)]


def boxes(svg_path):
    """The drawing's nodes as {name: (fill, outline, texts)}; the SVG parsed as XML."""
    found = {}
    for group in ET.parse(str(svg_path)).getroot().iter(SVG + "g"):
        if group.get("class") != "node":
            continue
        # A box with a tooltip sits inside a link.
        shape = next(e for e in group.iter() if e.tag in (SVG + "path", SVG + "polygon", SVG + "ellipse"))
        found[group.find(SVG + "title").text] = (shape.get("fill"), shape.get("stroke"),
                                                 [t.text for t in group.iter(SVG + "text")])
    return found


@needs_dot
def test_the_main_job_draws_a_thousand_operator_model_that_opens_as_a_picture(tmp_path):
    model = tmp_path / "blocks.onnx"
    onnx.save(blocks_model(), str(model))
    run = main_job(model, "--out", tmp_path / "out", "--samples", "1", "--methods", "MIN_MAX_ASYM")
    assert run.returncode == 0, run.stdout + run.stderr
    svg = tmp_path / "out" / "blocks.min_max_asym.svg"
    assert "drawings of where each operator runs: {}".format(svg) in run.stdout
    root = ET.parse(str(svg)).getroot()
    assert root.tag == SVG + "svg"
    # About as wide as tall: the operators stand in columns, not in one strip 1,000 boxes long.
    width, height = (float(root.get(side).rstrip("pt")) for side in ("width", "height"))
    assert 0.3 < width / height < 3, (width, height)
    found = boxes(svg)
    operators = {name: box for name, box in found.items() if name.startswith("op")}
    kinds = [texts[0] for _, _, texts in operators.values()]
    # One box per operator of the quantized graph, each with its kind and its output's shape.
    graph_kinds = sum(int(n) for n in re.findall(r"quantized in [\d.]+ s; (\d+) operators \(", run.stdout))
    assert len(operators) == graph_kinds > 1000
    assert kinds.count("Max") == 32 and kinds.count("Conv2d") == 323
    assert all(texts[1] == "1x4x8x8" for _, _, texts in operators.values())
    # Placement colours: the Max operators on ONNX Runtime, the rest on the NPU.
    assert sorted({fill for fill, _, _ in operators.values()}) == [NPU_FILL, HOST_FILL]
    assert all((fill == HOST_FILL) == (texts[0] == "Max") for fill, _, texts in operators.values())
    legend = [" ".join(texts) for name, (_, _, texts) in found.items() if name.startswith("legend")]
    assert sorted(legend) == ["runs on ONNX Runtime (the host)", "runs on the NPU"]
    # The title says what runs where; each crossing is a dashed arrow (to and from each Max).
    text = svg.read_text()
    assert "blocks.onnx (MIN_MAX_ASYM): {} operators, {} on the NPU, 32 on ONNX Runtime; data crosses 64 " \
           "times".format(graph_kinds, graph_kinds - 32) in text
    # Each column is headed by the operators it holds, in the calculation order.
    columns = [re.fullmatch(r"operators (\d+)-(\d+)", t.text or "") for t in root.iter(SVG + "text")]
    columns = [m.groups() for m in columns if m]
    assert len(columns) > 10 and sorted((int(a), int(b)) for a, b in columns)[-1][1] == graph_kinds
    heads = column_heads(root)
    assert heads == sorted(heads), heads
    dashed = [e for e in root.iter(SVG + "g") if e.get("class") == "edge" and
              any(p.get("stroke-dasharray") for p in e.iter(SVG + "path"))]
    assert len(dashed) == 64 + 1  # and the legend's


@needs_dot
@pytest.mark.parametrize("given", ["demo", "branching"])
def test_the_columns_stand_left_to_right_in_calculation_order(tmp_path, given):
    if given == "demo":
        run = main_job(DEMO_MODEL, "--out", tmp_path, "--samples", "1", "--methods", "MIN_MAX_ASYM")
        assert run.returncode == 0, run.stdout + run.stderr
        svg = (tmp_path / "ocr_cls.min_max_asym.svg").read_text()
    else:
        # Parting and joining branches, inputs read late, outputs on the way and host operators throughout: what
        # pulls a layout's columns out of order.
        m = onnx.shape_inference.infer_shapes(branching_model())
        ranges = {v.name: (-2.0, 2.0) for v in list(m.graph.input) + list(m.graph.value_info) + list(m.graph.output)}
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime in Graphviz
        svg = subprocess.run(["dot", "-Tsvg"], input=q.quantize(m.SerializeToString(), ranges)._drawing(),
                             capture_output=True, text=True, env=env, check=True).stdout
    heads = column_heads(ET.fromstring(svg))
    assert len(heads) > (8 if given == "demo" else 20) and heads == sorted(heads), heads


@needs_dot
def test_with_eval_tensors_each_tensor_is_coloured_by_its_sqnr(tmp_path):
    model = tmp_path / "blocks.onnx"
    onnx.save(blocks_model(31), str(model))
    run = main_job(model, "--out", tmp_path, "--samples", "2", "--methods", "MIN_MAX_ASYM", "--eval", "--tensors",
                   "--eval-samples", "2")
    assert run.returncode == 0, run.stdout + run.stderr
    svg = tmp_path / "blocks.min_max_asym.svg"
    assert "drawings with each tensor's SQNR: {}".format(svg) in run.stdout
    figures = {line.split("'")[1]: line.split("SQNR ")[1].split(" dB")[0]
               for line in run.stdout.splitlines() if line.startswith("    tensor '") and " SQNR " in line}
    found = boxes(svg)
    bands = {"SQNR 40 dB or more": "#1a9641", "SQNR 30 to 40 dB": "#a6d96a", "SQNR 20 to 30 dB": "#e6c700",
             "SQNR 10 to 20 dB": "#fdae61", "SQNR below 10 dB": "#d7191c"}
    assert {texts[0]: outline for name, (_, outline, texts) in found.items() if name.startswith("legend_sqnr")} == bands
    # Every Conv's box shows its output's figure, rounded to a tenth, in its band's colour.
    convs = [(outline, texts) for name, (_, outline, texts) in found.items() if texts[0] == "Conv2d"]
    assert len(convs) == 10
    for outline, texts in convs:
        db = float(texts[2].split()[1])
        assert texts[2] == "SQNR {:.1f} dB".format(db)
        assert outline == next(colour for low, colour in zip((40, 30, 20, 10, -np.inf), bands.values()) if db >= low)
    assert sorted(round(float(figures["c{}".format(k)]), 1) for k in range(10)) == \
        sorted(float(texts[2].split()[1]) for _, texts in convs)


def test_the_drawing_escapes_names_and_keeps_the_graphviz_text():
    # A name that would close a DOT string: escaped, the structure unchanged.
    evil = 'x"] evil [label="x'
    nodes = [helper.make_node("Relu", [evil], ["r"]), helper.make_node("Max", ["r"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(evil, TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))
    g = q.quantize(m.SerializeToString(), {evil: (-1, 1), "r": (0, 1), "y": (0, 1)})
    drawing = g._drawing({"r": 31.25}, 'model "m"')
    assert drawing.startswith("digraph model {\n") and drawing.endswith("}\n")
    escaped = 'x\\"] evil [label=\\"x'
    assert 'label="input {}\\n1x4"'.format(escaped) in drawing
    assert 'label="model \\"m\\""' in drawing
    assert 'label="Max\\n1x4", fillcolor="{}"'.format(HOST_FILL) in drawing
    # Rounded to a tenth.
    assert "SQNR 31.2 dB" in drawing
    # The Parts' Graphviz text is another, untouched by the drawing.
    assert g._to_dot().startswith("digraph DAG {\n")
    if shutil.which("dot"):
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime in Graphviz
        assert subprocess.run(["dot", "-Tsvg"], input=drawing, capture_output=True, text=True, env=env).returncode == 0
