"""Names and paths as users have them, not tidy, through every road: node, tensor, graph and input names with quotes,
backslashes, DOT and HTML marks, line breaks, slashes, scripts beyond ASCII and 10,000 characters go through the
calibration, quantize, the IR bytes, both Graphviz texts (which Graphviz reads as a graph and draws as written),
keep_float and a ranges file; models whose names clash or are empty are taken or refused by name; and model, data and
output paths with spaces, a leading '-', '..', links and files or folders where the other is expected reach the main
job and npu_eval, whose files stay where the user asked, or are refused in one line before any work."""
import html
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import SOURCE_DIR, error_of, npu_eval_program

F = TensorProto.FLOAT
MAIN_JOB = SOURCE_DIR / "scripts" / "main_job.py"
GRAPHVIZ = shutil.which("dot")
# Graphviz is no part of this build: a sanitizer build's runtime, preloaded into the interpreter, would report on it.
DOT_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def two_node_model(x, mid, y, node, graph_name="g"):
    """x -> Relu (node) -> mid -> Sigmoid (node + "2") -> y, shapes inferred."""
    nodes = [helper.make_node("Relu", [x], [mid], name=node), helper.make_node("Sigmoid", [mid], [y], name=node + "2")]
    graph = helper.make_graph(nodes, graph_name, [helper.make_tensor_value_info(x, F, [1, 4])],
                              [helper.make_tensor_value_info(y, F, [1, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    return onnx.shape_inference.infer_shapes(model).SerializeToString()


def calibrated(model, calibrator_of=None):
    calibrator = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    if calibrator_of is not None:
        calibrator_of(calibrator)
    calibrator.collect_data([[np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]])
    return calibrator


def drawn(text):
    """What Graphviz draws of a DOT text as SVG: its text lines and its tooltips, entities read; the SVG and dot's
    stderr, which must be empty (a name that breaks the graph makes dot fail or warn)."""
    run = subprocess.run([GRAPHVIZ, "-Tsvg"], input=text, capture_output=True, text=True, env=DOT_ENV, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr[-2000:]
    lines = [html.unescape(t).replace("\xa0", " ") for t in re.findall(r"<text[^>]*>(.*?)</text>", run.stdout, re.S)]
    tooltips = [html.unescape(t) for t in re.findall(r'xlink:title="([^"]*)"', run.stdout)]
    return lines, tooltips


def shown_lines(text):
    """A text as Graphviz lays it out: a line feed and a carriage return each break the line."""
    return re.split(r"[\n\r]", text)


def holds_lines(lines, wanted):
    """`wanted` as consecutive drawn lines."""
    return any(lines[k:k + len(wanted)] == wanted for k in range(len(lines) - len(wanted) + 1))


# Names that close a DOT string or an HTML label, that Graphviz reads as an escape or an entity, that break a line,
# that hold a path, beyond ASCII, very long: each names the input, the tensor between, the output (with a suffix),
# both nodes and the graph.
UNTIDY_NAMES = {
    "quote": 'a"b',
    "backslash": "a\\b",
    "DOT and HTML marks": "x<>{}|y",
    "entities": "a&b;&lt;&amp;",
    "Graphviz escapes written out": "\\N\\G\\l\\n\\\\\\\"",
    "line feed": "a\nb",
    "carriage return": "a\rb",
    "tab": "a\tb",
    "slash and ..": "../../up/x",
    "CJK": "\u5f20\u91cf",
    "emoji": "x\U0001F600",
    "combining mark": "e\u0301",
    "spaces": " sp ",
    "10,000 characters": "L" * 10000,
}


@pytest.mark.parametrize("case", list(UNTIDY_NAMES))
def test_an_untidy_name_goes_through_every_writer_as_written(case, tmp_path):
    name = UNTIDY_NAMES[case]
    x, mid, y = name, name + "_mid", name + "_out"
    model = two_node_model(x, mid, y, node=name, graph_name=name)
    calibrator = calibrated(model, lambda c: c.keep_all_methods())
    ranges = calibrator.compute_range()
    assert sorted(ranges) == sorted([x, mid, y])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph = q.quantize(model, ranges)
    ir = bytes(graph)
    assert ir[:3] == b"dfg" and x.encode() in ir and y.encode() in ir

    # The ranges file keeps the names: loaded into a new calibrator, the same ranges.
    saved = tmp_path / "ranges.bin"
    calibrator.save_ranges(str(saved))
    again = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    again.load_ranges(str(saved))
    assert again.compute_range() == ranges

    # keep_float finds the node by its name.
    kept = q.quantize_keeping_float(model, ranges, [name])
    assert list(q._placement(kept)["on_host"]) == ["Relu"]

    dot, drawing = graph._to_dot(), graph._drawing({}, "model " + name)
    if GRAPHVIZ is None:
        pytest.skip("Graphviz's dot is not installed (scripts/setup.sh installs it): the texts were made, not read")
    # The tensor box lists the name as its description has it (a line per '/' part), the drawing the input and
    # output ovals and the title, each drawn as written.
    lines, _ = drawn(dot)
    for tensor in (x, y):
        parts = tensor.split("/")
        wanted = ["name: " + parts[0]] + ["  /" + p for p in parts[1:]]
        wanted = [piece for line in wanted for piece in shown_lines(line)]
        assert holds_lines(lines, wanted), (wanted, lines)
    lines, tooltips = drawn(drawing)
    for wanted in (shown_lines("input " + x) + ["1x4"], shown_lines("output " + y) + ["1x4"],
                   shown_lines("model " + name)):
        assert holds_lines(lines, wanted), (wanted, lines)
    # An operator's tooltip is its name, which the importer takes from the model's.
    if not re.search(r"[\n\r]", name):
        assert tooltips and set(tooltips) <= {x, mid, y, name, name + "2"}, tooltips


def if_model_with_a_shadowing_branch():
    """Relu writes 't'; the If's branches read it and name their own node 'inner' and tensors as the outer ones."""
    then_graph = helper.make_graph([helper.make_node("Relu", ["t"], ["y_then"], name="inner")], "then", [],
                                   [helper.make_tensor_value_info("y_then", F, [1, 4])])
    else_graph = helper.make_graph([helper.make_node("Sigmoid", ["t"], ["y_else"], name="inner")], "else", [],
                                   [helper.make_tensor_value_info("y_else", F, [1, 4])])
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="outer"),
             helper.make_node("ReduceMax", ["x"], ["r"], keepdims=0, name="max"),
             helper.make_node("Greater", ["r", "zero"], ["c"], name="greater"),
             helper.make_node("If", ["c"], ["y"], then_branch=then_graph, else_branch=else_graph, name="if")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", F, [1, 4])],
                              [helper.make_tensor_value_info("y", F, [1, 4])],
                              [numpy_helper.from_array(np.zeros((), np.float32), "zero")])
    return onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])).SerializeToString()


def chain(nodes):
    """x -> nodes... -> y, each node given as (op type, name, input names, output name)."""
    made = [helper.make_node(op, inputs, [output], name=name) for op, name, inputs, output in nodes]
    graph = helper.make_graph(made, "g", [helper.make_tensor_value_info("x", F, [1, 4])],
                              [helper.make_tensor_value_info("y", F, [1, 4])])
    return onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])).SerializeToString()


NOT_IN_MODEL = "keep_float names '{}', which is neither a node name, an op type nor a tensor of the model"

# Each: the model, then per keep_float name what is kept on ONNX Runtime (op types) or the start of the refusal.
CLASHING_NAMES = {
    "names differing only in case": (
        chain([("Relu", "a", ["x"], "t"), ("Sigmoid", "A", ["t"], "T"), ("Add", "add", ["t", "T"], "y")]),
        {"a": ["Relu"], "A": ["Sigmoid"], "T": ["Add", "Sigmoid"]}),
    "empty node names": (chain([("Relu", "", ["x"], "t"), ("Sigmoid", "", ["t"], "y")]),
                         {"": NOT_IN_MODEL.format(""), "Relu": ["Relu"]}),
    "a node named as another's op type": (chain([("Relu", "Sigmoid", ["x"], "t"), ("Sigmoid", "s", ["t"], "y")]),
                                          {"Sigmoid": ["Relu", "Sigmoid"], "s": ["Sigmoid"]}),
    "a branch's names shadowing the outer graph's": (
        if_model_with_a_shadowing_branch(),
        {"inner": "keep_float names 'inner', which is inside the graphs of node 'if' (If)", "outer": ["If", "Relu"]}),
}


@pytest.mark.parametrize("case", list(CLASHING_NAMES))
def test_names_that_clash_or_are_empty_are_told_apart_or_refused_by_name(case):
    model, kept = CLASHING_NAMES[case]
    x = np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)
    ranges = calibrated(model).compute_range()
    graph = q.quantize(model, ranges)
    [got] = q.run_on_host(graph, [x])
    [[want]] = q.run_float(model, [[x]])
    np.testing.assert_allclose(got, want, atol=0.02)
    for name, expected in kept.items():
        if isinstance(expected, str):
            kind, text = error_of(lambda: q.quantize_keeping_float(model, ranges, [name]))
            assert kind == "RuntimeError" and text.startswith(expected), text
        else:
            on_host = q._placement(q.quantize_keeping_float(model, ranges, [name]))["on_host"]
            assert sorted(on_host) == sorted(set(expected) | ({"Greater", "If", "ReduceMax"} & set(
                q._placement(graph)["on_host"]))), (name, on_host)


def test_a_name_holding_a_nul_is_refused_naming_it_whole(tmp_path):
    # ONNX Runtime ends a name at its NUL: refused before, with the name as the model has it (escaped).
    model = two_node_model("x\0y", "m", "y", node="relu")
    refusal = "the model names a graph input 'x\\0y' with a NUL character, which ONNX Runtime takes as the end of " \
              "the name: rename it"
    assert error_of(lambda: q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)) == ("RuntimeError", refusal)
    assert error_of(lambda: q.run_float(model, [[np.zeros((1, 4), np.float32)]])) == ("RuntimeError", refusal)
    (tmp_path / "m.onnx").write_bytes(model)
    run = run_in(tmp_path, [npu_eval_program(), "m.onnx"])
    assert run.returncode != 0 and run.stderr == "error: m.onnx: {}\n".format(refusal), run.stderr


def test_a_nul_in_a_node_name_ends_no_text(tmp_path):
    # Nodes may be named with a NUL (values are refused one, above, once their shapes are known): our texts show it
    # escaped and go on past it, and ONNX Runtime's, which end at it, are said to, naming the node or the nodes they
    # may be about.
    def model(nodes, outputs):
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", F, [1, 4])],
                                  [helper.make_tensor_value_info(o, F, [1, 4]) for o in outputs])
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
    undescribed = model([helper.make_node("Relu", ["x"], ["m\0a"], name="n\0one"),
                         helper.make_node("Sigmoid", ["m\0a"], ["y"], name="n\0two")], ["y"])
    try:
        q.Calibrator(undescribed, q.CalibrationMethod.MIN_MAX_ASYM)
        raise AssertionError("no error")
    except RuntimeError as error:
        assert str(error).startswith("failed to find information on value 'm\\0a' in the `output` and `value_info` "
                                     "fields of the graph: "), str(error)
        assert str(error.__cause__).startswith("value 'm\\0a', an output of node 'n\\0one' (Relu), has no type and "
                                               "shape: run ONNX shape inference"), str(error.__cause__)
    words = "which it reads as the end of the name: rename {} without a NUL to read the rest of its words"
    for names, named, rename, cut in ((["bad\0tail"], "node 'bad\\0tail' (NoSuchOp)", "the node", "bad"),
                                      (["n\0a", "n\0b"], "one of the nodes 'n\\0a', 'n\\0b'", "them", "n")):
        unknown = model([helper.make_node("NoSuchOp", ["x"], ["y%d" % i], name=n) for i, n in enumerate(names)],
                        ["y%d" % i for i in range(len(names))])
        said = "ONNX Runtime's words (they follow) stop at the NUL byte in the name of {}, {}".format(
            named, words.format(rename))
        try:
            q.Calibrator(unknown, q.CalibrationMethod.MIN_MAX_ASYM)
            raise AssertionError("no error")
        except RuntimeError as error:
            assert (str(error), str(error.__cause__)) == (said, 'In Node, ("' + cut), (str(error), error.__cause__)
        (tmp_path / "m.onnx").write_bytes(unknown)
        run = run_in(tmp_path, [npu_eval_program(), "m.onnx"])
        assert run.returncode != 0 and run.stderr.endswith("error: {}: In Node, (\"{}\n".format(said, cut)), run.stderr


def test_duplicate_node_names_are_refused_naming_the_node():
    model = chain([("Relu", "d", ["x"], "t"), ("Sigmoid", "d", ["t"], "y")])
    kind, text = error_of(lambda: calibrated(model))
    assert kind == "RuntimeError" and "refuses the model at node 'd' (Relu)" in text, text


def tiny_model_file(path):
    path.write_bytes(two_node_model("x", "m", "y", node="relu"))
    return path


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir() or p.is_symlink())


def as_root():
    return os.geteuid() == 0


def read_only_folder(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR)
    return folder


LONG = "m" * 236  # a model's stem whose files' names take 253 bytes
NOT_UTF8 = os.fsdecode(b"m\xff")
# Main job rows: (what the folder holds before: {path: "model" | "folder" | "file" | ("link", target)}, arguments,
# exit code (2 for a path refused, as npu_eval and the options refuse one), the one line on stderr for a refusal or
# the files written, relative to the run's folder).
M = "MIN_MAX_ASYM"
JOB_PATHS = {
    "spaces and unicode": ({"my model \u00e9.onnx": "model"}, ["my model \u00e9.onnx", "--out", "out dir \u00fc"], 0,
                           ["out dir \u00fc/my model \u00e9.min_max_asym.dfg", "out dir \u00fc/my model \u00e9.min_max_asym.dot"]),
    "a leading '-'": ({"-m.onnx": "model"}, ["-m.onnx", "--out", "o"], 2,
                      "error: unrecognized arguments: -m.onnx (--help lists the options); a model whose name begins "
                      "with '-' is given as ./-m.onnx or after --"),
    "a leading '-' as ./": ({"-m.onnx": "model"}, ["./-m.onnx", "--out", "o"], 0,
                            ["o/-m.min_max_asym.dfg", "o/-m.min_max_asym.dot"]),
    "a leading '-' after --": ({"-m.onnx": "model"}, ["--out", "o", "--", "-m.onnx"], 0,
                               ["o/-m.min_max_asym.dfg", "o/-m.min_max_asym.dot"]),
    "'..' components": ({"m.onnx": "model", "sub": "folder"}, ["sub/../m.onnx", "--out", "a/../o"], 0,
                        ["o/m.min_max_asym.dfg", "o/m.min_max_asym.dot"]),
    "a model named '..onnx'": ({"..onnx": "model"}, ["..onnx", "--out", "o"], 0,
                               ["o/..min_max_asym.dfg", "o/..min_max_asym.dot"]),
    "a link to the model": ({"m.onnx": "model", "link.onnx": ("link", "m.onnx")}, ["link.onnx", "--out", "o"], 0,
                            ["o/link.min_max_asym.dfg", "o/link.min_max_asym.dot"]),
    "--out a link to a folder": ({"m.onnx": "model", "real": "folder", "o": ("link", "real")},
                                 ["m.onnx", "--out", "o"], 0, ["real/m.min_max_asym.dfg", "real/m.min_max_asym.dot"]),
    "a folder as the model": ({"d": "folder"}, ["d", "--out", "o"], 2,
                              "error: 'd' is a folder, not an ONNX model file: give the path of an ONNX model file"),
    "--out a file": ({"m.onnx": "model", "f": "file"}, ["m.onnx", "--out", "f"], 2,
                     "error: --out: 'f' is a file, not a folder: give a folder for the .dfg, .dot and .svg files"),
    "--out under a file": ({"m.onnx": "model", "f": "file"}, ["m.onnx", "--out", "f/o"], 2,
                           "error: --out: 'f' is a file, not a folder: give a folder for the .dfg, .dot and .svg files"),
    "--out a link to nothing": ({"m.onnx": "model", "o": ("link", "gone")}, ["m.onnx", "--out", "o"], 2,
                                "error: --out: 'o' is a link to 'gone', which does not exist: create that folder or "
                                "give another"),
    "--save-ranges a folder": ({"m.onnx": "model", "d": "folder"}, ["m.onnx", "--out", "o", "--save-ranges", "d"], 2,
                               "error: --save-ranges: 'd' is a folder: give the path of a file to write"),
    "--save-ranges under a file": ({"m.onnx": "model", "f": "file"},
                                   ["m.onnx", "--out", "o", "--save-ranges", "f/r.bin"], 2,
                                   "error: --save-ranges: 'f' is a file, not a folder: give another path"),
    "--save-ranges in a missing folder": ({"m.onnx": "model"}, ["m.onnx", "--out", "o", "--save-ranges", "no/r.bin"],
                                          2, "error: --save-ranges: the folder 'no' does not exist: create it or give "
                                          "another"),
    "--ranges a folder": ({"m.onnx": "model", "d": "folder"}, ["m.onnx", "--out", "o", "--ranges", "d"], 2,
                          "error: the ranges file 'd' is a folder: give a ranges file that --save-ranges wrote"),
    "--save-ranges with spaces and unicode": ({"m.onnx": "model"},
                                              ["m.onnx", "--out", "o", "--save-ranges", "r \u00e9.bin"], 0,
                                              ["o/m.min_max_asym.dfg", "o/m.min_max_asym.dot", "r \u00e9.bin"]),
    # Names that are not UTF-8: the files take the model's bytes, texts show them escaped.
    "a model named in bytes that are not UTF-8": ({NOT_UTF8 + ".onnx": "model"},
                                                  [NOT_UTF8 + ".onnx", "--out", "o", "--save-ranges", NOT_UTF8], 0,
                                                  ["o/{}.min_max_asym.dfg".format(NOT_UTF8),
                                                   "o/{}.min_max_asym.dot".format(NOT_UTF8), NOT_UTF8]),
    "--out a file named in bytes that are not UTF-8": ({"m.onnx": "model", NOT_UTF8: "file"},
                                                       ["m.onnx", "--out", NOT_UTF8], 2,
                                                       "error: --out: 'm\\xff' is a file, not a folder: give a folder "
                                                       "for the .dfg, .dot and .svg files"),
    # Names near the file system's bound of 255 bytes: "<model>.min_max_asym.dfg" of 253 bytes is written (its
    # temporary name beside it is shorter); one of 259 is refused before any work, as is a ranges file's name of 256.
    "file names of 253 bytes": ({LONG + ".onnx": "model"}, [LONG + ".onnx", "--out", "o"], 0,
                                ["o/{}.min_max_asym.dfg".format(LONG), "o/{}.min_max_asym.dot".format(LONG)]),
    "file names past the bound": ({"m" * 242 + ".onnx": "model"}, ["m" * 242 + ".onnx", "--out", "o"], 2,
                                  "error: the model's files would be named after it, such as '{}.min_max_asym.dfg' "
                                  "(259 bytes), longer than the file system of '.' takes (255 bytes): give the model a "
                                  "shorter name".format("m" * 242)),
    "a ranges file's name past the bound": ({"m.onnx": "model"}, ["m.onnx", "--out", "o", "--save-ranges", "r" * 256],
                                            2, "error: --save-ranges: the name '{}' (256 bytes) is longer than the file "
                                            "system of '.' takes (255 bytes): give a shorter one".format("r" * 256)),
    "--out named past the bound": ({"m.onnx": "model"}, ["m.onnx", "--out", "d/" + "o" * 256], 2,
                                   "error: --out: the name '{}' (256 bytes) is longer than the file system of '.' takes "
                                   "(255 bytes): give a shorter one".format("o" * 256)),
}


def laid_out(folder, layout):
    for path, what in layout.items():
        target = folder / path
        if what == "model":
            tiny_model_file(target)
        elif what == "folder":
            target.mkdir()
        elif what == "file":
            target.write_text("not a folder\n")
        else:
            target.symlink_to(what[1])


def run_in(folder, command, timeout=300):
    # A path that is not UTF-8 is printed as its bytes.
    return subprocess.run(command, cwd=str(folder), capture_output=True, text=True, errors="surrogateescape",
                          timeout=timeout)


@pytest.mark.parametrize("case", list(JOB_PATHS))
def test_the_main_job_writes_where_the_user_asked_or_refuses_the_path_in_one_line(case, tmp_path):
    layout, arguments, code, expected = JOB_PATHS[case]
    laid_out(tmp_path, layout)
    before = files_under(tmp_path)
    # Options after "--" would be the model's: the job's own go first.
    options = ["--methods", M]
    split = arguments.index("--") if "--" in arguments else len(arguments)
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB)] + arguments[:split] + options + arguments[split:])
    assert run.returncode == code, run.stdout + run.stderr
    if code == 0:
        drawings = [p[:-4] + ".svg" for p in expected if p.endswith(".dfg")] if GRAPHVIZ else []
        assert files_under(tmp_path) == sorted(before + expected + drawings), run.stdout
        # The drawing's file is beside the others: a .dfg of the model's stem, whatever its name.
        assert (tmp_path / expected[0]).read_bytes()[:3] == b"dfg"
    else:
        assert run.stderr == expected + "\n", run.stderr
        assert files_under(tmp_path) == before  # refused before any work: no folder made, nothing written


def test_the_main_jobs_temporaries_fit_a_folder_of_shorter_names(tmp_path, monkeypatch):
    # A file system of 143-byte names (eCryptfs; this machine's take 255): each temporary the job makes beside a file
    # whose name fits, the one written whole and the calibration's (as save_calibration makes it, the folder holding
    # it), fits too, and keeps the start of the name.
    sys.path.insert(0, str(SOURCE_DIR / "scripts"))
    import main_job_core
    monkeypatch.setattr(main_job_core, "name_max", lambda folder: 143)
    monkeypatch.setattr(main_job_core, "q", q, raising=False)  # as load_module sets it
    model = two_node_model("x", "mid", "y", "n")
    data = [[np.linspace(-1, 1, 4, dtype=np.float32).reshape(1, 4)]]
    for size in (1, 129, 130, 143):
        path = tmp_path / ("e" * size)
        fd, part = main_job_core.temporary_beside(path)
        os.close(fd)
        os.unlink(part)
        calibrating = main_job_core.save_calibration(model, "MIN_MAX_ASYM", data, path, tmp_path / "m.onnx", False,
                                                     False)
        assert os.listdir(tmp_path) == [os.path.basename(calibrating)], size
        os.unlink(calibrating)
        for made, suffix in ((os.path.basename(part), ".part"), (os.path.basename(calibrating), ".calibrating")):
            assert len(made) <= 143 and made.startswith("e" * min(size, 122)) and made.endswith(suffix), (size, made)
    sys.path.remove(str(SOURCE_DIR / "scripts"))


def test_the_main_job_refuses_a_folder_it_cannot_write_before_any_work(tmp_path):
    if as_root():
        pytest.skip("root writes into a read-only folder: the refusal cannot be shown")
    tiny_model_file(tmp_path / "m.onnx")
    folder = read_only_folder(tmp_path)
    for arguments, expected in ((["--out", "read-only"], "--out: the folder 'read-only' cannot be written"),
                                (["--out", "read-only/o"], "--out: the folder 'read-only' cannot be written"),
                                (["--out", "o", "--save-ranges", "read-only/r.bin"],
                                 "--save-ranges: the folder 'read-only' cannot be written")):
        run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), "m.onnx", "--methods", M] + arguments)
        assert run.returncode == 2 and run.stderr == "error: {}: give another\n".format(expected), run.stderr
    assert not (tmp_path / "o").exists() and list(folder.iterdir()) == []


def test_the_main_job_counts_the_operators_by_kind_whatever_the_names_hold(tmp_path):
    # Names that read as an operator's label ("O7] Evil"), one after a line break and the label's indent.
    x = "O7] Evil\n        <TD colspan='1'>O9] Evil"
    (tmp_path / "m.onnx").write_bytes(two_node_model(x, "m", "O8] Worse", node="O6] Bad"))
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), "m.onnx", "--out", "o", "--methods", M])
    assert run.returncode == 0, run.stdout + run.stderr
    assert "; 3 operators (Dequantize 1, Quantize 1, Sigmoid 1); " in run.stdout, run.stdout


def test_a_ranges_file_path_that_cannot_be_written_is_refused_saying_why(tmp_path):
    calibrator = calibrated(two_node_model("x", "m", "y", node="relu"), lambda c: c.keep_all_methods())
    laid_out(tmp_path, {"d": "folder", "f": "file"})
    for path, why in ((tmp_path / "d", "'{}' is a folder: give the path of a file to write".format(tmp_path / "d")),
                      (tmp_path / "f" / "r.bin", "'{}' is a file, not a folder: give another path".format(tmp_path / "f")),
                      (tmp_path / "no" / "r.bin", "the folder '{}' does not exist: create it or give another".format(
                          tmp_path / "no"))):
        kind, text = error_of(lambda: calibrator.save_ranges(str(path)))
        assert (kind, text) == ("OSError", "cannot write the ranges file '{}': {}".format(path, why))
    assert files_under(tmp_path) == ["f"]
    calibrator.save_ranges(str(tmp_path / "d" / "r \u00e9.bin"))
    assert files_under(tmp_path) == ["d/r \u00e9.bin", "f"]


# npu_eval rows: as the main job's, with its own words; what it writes is the ranges or figures file named.
EVAL_PATHS = {
    "spaces and unicode": ({"my model \u00e9.onnx": "model"}, ["my model \u00e9.onnx"], 0, []),
    "a leading '-'": ({"-m.onnx": "model"}, ["-m.onnx"], 2,
                      "error: unknown option -m.onnx (--help lists the options); a model whose name begins with '-' "
                      "is given as ./-m.onnx or after --"),
    "a leading '-' after --": ({"-m.onnx": "model"}, ["--", "-m.onnx"], 0, []),
    "two models after --": ({"m.onnx": "model"}, ["m.onnx", "--", "m.onnx"], 2, "error: more than one model given"),
    "--save-ranges a folder": ({"m.onnx": "model", "d": "folder"}, ["m.onnx", "--save-ranges", "d"], 2,
                               "error: --save-ranges: 'd' is a folder: give the path of a file to write"),
    "--save-ranges under a file": ({"m.onnx": "model", "f": "file"}, ["m.onnx", "--save-ranges", "f/r.bin"], 2,
                                   "error: --save-ranges: 'f' is a file, not a folder: give another path"),
    "--tensor-figures a folder": ({"m.onnx": "model", "d": "folder"}, ["m.onnx", "--tensors", "--tensor-figures", "d"],
                                  2, "error: --tensor-figures: 'd' is a folder: give the path of a file to write"),
    "--tensor-figures in a missing folder": ({"m.onnx": "model"},
                                             ["m.onnx", "--tensors", "--tensor-figures", "no/f.json"], 2,
                                             "error: --tensor-figures: the folder 'no' does not exist: create it or "
                                             "give another"),
    "a ranges file's name of 255 bytes": ({"m.onnx": "model"}, ["m.onnx", "--save-ranges", "r" * 255], 0, ["r" * 255]),
    "a ranges file's name past the bound": ({"m.onnx": "model"}, ["m.onnx", "--save-ranges", "r" * 256], 2,
                                            "error: --save-ranges: the name '{}' (256 bytes) is longer than the file "
                                            "system of '.' takes (255 bytes): give a shorter one".format("r" * 256)),
    "a data path holding a comma": ({"m.onnx": "model", "d,e": "folder"}, ["m.onnx", "--calibration-data", "d,e"], 2,
                                    "error: expected one .npy file or folder per input (1: 'x', in this order) but got "
                                    "2; 'd,e' is one path: a comma inside a path is written \\,"),
    # The ranges file names the model: its bytes escaped, as the main job's, else the file could not be written.
    "a model named in bytes that are not UTF-8": ({NOT_UTF8 + ".onnx": "model"},
                                                  [NOT_UTF8 + ".onnx", "--save-ranges", "r.bin"], 0, ["r.bin"]),
    "--save-ranges and --tensor-figures with spaces": (
        {"m.onnx": "model"}, ["m.onnx", "--save-ranges", "r \u00e9.bin", "--tensors", "--tensor-figures", "f \u00fc.json"],
        0, ["f \u00fc.json", "r \u00e9.bin"]),
}



@pytest.mark.parametrize("case", list(EVAL_PATHS))
def test_npu_eval_writes_where_the_user_asked_or_refuses_the_path_when_the_arguments_are_read(case, tmp_path):
    layout, arguments, code, expected = EVAL_PATHS[case]
    laid_out(tmp_path, layout)
    before = files_under(tmp_path)
    options = ["--methods", M, "--calibration", "2", "--evaluation", "2"]
    run = run_in(tmp_path, [npu_eval_program()] + options + arguments)
    assert run.returncode == code, run.stdout + run.stderr
    if code == 0:
        assert "  output 'y' [1, 4]: SQNR " in run.stdout, run.stdout
        assert files_under(tmp_path) == sorted(before + expected)
        if "--save-ranges" in arguments:  # and it loads
            model = (tmp_path / arguments[0]).read_bytes()
            q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM).load_ranges(
                str(tmp_path / arguments[arguments.index("--save-ranges") + 1]))
    else:
        assert run.stderr == expected + "\n", run.stderr
        assert files_under(tmp_path) == before


def test_run_sh_hands_the_model_to_the_job_after_its_options(tmp_path):
    # run.sh with its set-up, build and job stubbed: what the job is given.
    (tmp_path / "scripts").mkdir()
    shutil.copy(SOURCE_DIR / "scripts" / "run.sh", tmp_path / "scripts" / "run.sh")
    (tmp_path / "scripts" / "setup.sh").write_text("exit 0\n")
    (tmp_path / "scripts" / "main_job.py").write_text("import json, sys\nprint(json.dumps(sys.argv[1:]))\n")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "cmake").write_text("#!/bin/sh\nexit 0\n")
    (tmp_path / "bin" / "cmake").chmod(0o755)
    env = dict(os.environ, PATH="{}:{}".format(tmp_path / "bin", os.environ["PATH"]), NPU_BUILD_DIR=str(tmp_path / "b"))
    out = [str(tmp_path / "b" / "main_job")]
    demo = str(tmp_path / ".deps" / "models" / "ocr_cls.onnx")
    for arguments, given in ((["--", "-m.onnx", "--methods", "ALL"], ["--methods", "ALL", "--", "-m.onnx"]),
                             (["m.onnx", "--samples", "2"], ["--samples", "2", "--", "m.onnx"]),
                             (["--methods", "ALL"], ["--methods", "ALL", "--", demo]),
                             ([], ["--", demo])):
        run = subprocess.run(["bash", str(tmp_path / "scripts" / "run.sh")] + arguments, capture_output=True,
                             text=True, env=env, timeout=60)
        assert run.returncode == 0, run.stderr
        assert json.loads(run.stdout.splitlines()[-1]) == ["--out"] + out + given, run.stdout


@pytest.mark.parametrize("tool", ["main job", "npu_eval"])
def test_the_tools_take_untidy_names_in_their_options_as_written(tool, tmp_path):
    # An input name holding '=', ',' and a backslash, and a node name holding ',' and a quote: --input-shape splits
    # at the last '=', --keep-float's comma and backslash are written \, and \\.
    x, node = 'a=b,c\\x', 'n,o\\de"'
    nodes = [helper.make_node("Relu", [x], ["m"], name=node), helper.make_node("Sigmoid", ["m"], ["y"], name="s")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(x, F, ["N", 4])],
                              [helper.make_tensor_value_info("y", F, ["N", 4])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "m.onnx"))
    np.save(tmp_path / "x.npy", np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 1, 4))
    options = ["--methods", M, "--input-shape", x + "=1x4", "--keep-float", 'n\\,o\\\\de"',
               "--calibration-data", str(tmp_path / "x.npy")]
    if tool == "main job":
        command = [sys.executable, str(MAIN_JOB), "m.onnx", "--out", "o"] + options
    else:
        command = [npu_eval_program(), "m.onnx", "--evaluation-data", str(tmp_path / "x.npy")] + options
    run = run_in(tmp_path, command)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Relu 1: kept in float as asked" in [line.strip() for line in run.stdout.splitlines()], run.stdout
    # Without --input-shape the open dimension is refused naming the input as written, with the option to give.
    run = run_in(tmp_path, command[:command.index("--input-shape")] + command[command.index("--input-shape") + 2:])
    assert run.returncode != 0 and "input '{}' has an unknown dimension [N, 4]".format(x) in run.stderr, run.stderr


def test_a_warning_names_a_tensor_holding_a_nul_whole():
    # Warnings went to Python as C strings, cut at the first NUL: "...ignored: 'no".
    model = two_node_model("x", "m", "y", node="relu")
    ranges = calibrated(model).compute_range()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.quantize(model, {**ranges, "no\0where": (0.0, 1.0)})
    assert [str(w.message) for w in caught] == [
        "tensor_name_to_range names 1 tensor the model does not have, which is ignored: 'no\0where'"]
    # Still the caller's line, as before.
    assert caught[0].category is UserWarning and caught[0].filename == __file__


# Ranges files saved through a symbolic link: (links to make, name -> target; the path saved to; the files then, a link
# shown as "name -> target"). The link stays and the file it leads to is written, made where it did not exist.
LINKED_SAVES = {
    "a link to a file": ({"link": "real.bin"}, "link", {"link": "-> real.bin", "real.bin": "ranges"}),
    "a link to a link": ({"a": "b", "b": "real.bin"}, "a", {"a": "-> b", "b": "-> real.bin", "real.bin": "ranges"}),
    "a link into a folder, read from the link's own": ({"sub/link": "../d/real.bin"}, "sub/link",
                                                       {"sub/link": "-> ../d/real.bin", "d/real.bin": "ranges"}),
    "a link to a file not there yet": ({"link": "new.bin"}, "link", {"link": "-> new.bin", "new.bin": "ranges"}),
}


def linked_files(folder):
    shown = {}
    for p in folder.rglob("*"):
        name = str(p.relative_to(folder))
        if p.is_symlink():
            shown[name] = "-> " + os.readlink(p)
        elif p.is_file():
            shown[name] = "ranges" if p.read_bytes()[:1] != b"o" else "old"
    return shown


@pytest.mark.parametrize("case", list(LINKED_SAVES))
def test_a_ranges_file_saved_through_a_link_is_written_where_the_link_leads(case, tmp_path):
    links, path, expected = LINKED_SAVES[case]
    model = tiny_model_file(tmp_path / "m.onnx").read_bytes()
    (tmp_path / "m.onnx").unlink()
    for folder in ("sub", "d"):
        (tmp_path / folder).mkdir()
    (tmp_path / "real.bin").write_bytes(b"old")
    (tmp_path / "d" / "real.bin").write_bytes(b"old")
    for name, target in links.items():
        (tmp_path / name).symlink_to(target)
    expected = {"real.bin": "old", "d/real.bin": "old", **expected}
    calibrator = calibrated(model, lambda c: c.keep_all_methods())
    calibrator.save_ranges(str(tmp_path / path))
    assert linked_files(tmp_path) == expected
    loaded = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM)
    loaded.load_ranges(str(tmp_path / path))
    assert loaded.compute_range() == calibrator.compute_range()

    # The main job's --save-ranges as well, its calibration file made beside the file the link leads to.
    for name in [n for n, shown in expected.items() if shown == "ranges"]:
        (tmp_path / name).write_bytes(b"old")
    tiny_model_file(tmp_path / "m.onnx")
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), "m.onnx", "--out", "o", "--methods", M, "--save-ranges",
                            path])
    assert run.returncode == 0, run.stdout + run.stderr
    assert {k: v for k, v in linked_files(tmp_path).items() if k != "m.onnx" and not k.startswith("o/")} == expected


def test_a_link_that_leads_back_to_itself_is_refused_naming_it(tmp_path):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    calibrator = calibrated(two_node_model("x", "m", "y", node="relu"), lambda c: c.keep_all_methods())
    why = "is a symbolic link that leads back to itself: give the path of a file to write"
    assert error_of(lambda: calibrator.save_ranges(str(tmp_path / "a"))) == (
        "OSError", "cannot write the ranges file '{}': '{}' {}".format(tmp_path / "a", tmp_path / "a", why))
    tiny_model_file(tmp_path / "m.onnx")
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), "m.onnx", "--out", "o", "--methods", M, "--save-ranges",
                            "a"])
    assert (run.returncode, run.stderr) == (2, "error: --save-ranges: 'a' {}\n".format(why))
    assert os.readlink(tmp_path / "a") == "b" and os.readlink(tmp_path / "b") == "a"


# The main job's messages that name a path, given one with a line break and a tab: each a line of its own, the path
# escaped as the library quotes one. (what is laid out, the model's path, the line on stderr)
LINE_BREAK = "a\nb\tc"
ONE_LINE_REFUSALS = {
    "no model": ({}, LINE_BREAK + ".onnx",
                 "error: model file 'a\\nb\\tc.onnx' does not exist: give the path of an ONNX model file"),
    "a folder": ({LINE_BREAK + ".onnx": "folder"}, LINE_BREAK + ".onnx",
                 "error: 'a\\nb\\tc.onnx' is a folder, not an ONNX model file"),
    "not a model": ({LINE_BREAK + ".onnx": "file"}, LINE_BREAK + ".onnx",
                    "error: 'a\\nb\\tc.onnx' is not an ONNX model: "),
}


@pytest.mark.parametrize("case", list(ONE_LINE_REFUSALS))
def test_the_main_job_names_a_path_with_a_line_break_on_one_line(case, tmp_path):
    layout, model, expected = ONE_LINE_REFUSALS[case]
    laid_out(tmp_path, layout)
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), model, "--out", "o", "--methods", M])
    assert run.returncode == 2 and run.stderr.startswith(expected) and run.stderr.count("\n") == 1, run.stderr
    # npu_eval says the same of a model it cannot take (of a folder it said "is a folder, not a file"), with its code.
    run = run_in(tmp_path, [npu_eval_program(), model])
    assert run.returncode == 2 and run.stderr.startswith(expected) and run.stderr.count("\n") == 1, run.stderr


def test_the_main_job_reports_a_model_path_with_a_line_break_on_one_line(tmp_path):
    tiny_model_file(tmp_path / (LINE_BREAK + ".onnx"))
    run = run_in(tmp_path, [sys.executable, str(MAIN_JOB), LINE_BREAK + ".onnx", "--out", "o", "--methods", M,
                            "--save-ranges", LINE_BREAK + ".bin"])
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("model a\\nb\\tc.onnx ("), lines
    assert any(line.startswith(M + ": ") and "o/a\\nb\\tc.min_max_asym.dfg (" in line for line in lines), lines
    assert "ranges of every method saved to 'a\\nb\\tc.bin' (8 calibration samples)" in lines, lines
    assert (tmp_path / "o" / (LINE_BREAK + ".min_max_asym.dfg")).exists() and (tmp_path / (LINE_BREAK + ".bin")).exists()
    # npu_eval's lines too.
    run = run_in(tmp_path, [npu_eval_program(), "--methods", M, "--calibration", "2", "--evaluation", "2",
                            "--save-ranges", LINE_BREAK + ".bin", LINE_BREAK + ".onnx"])
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("model a\\nb\\tc.onnx, inputs "), lines
    assert any(line.startswith("ranges of every method saved to 'a\\nb\\tc.bin' (") for line in lines), lines
