"""Ranges files: one calibration saved for every method and reused, by the main job, npu_eval and the module alike."""
import ast
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q
from conftest import NODE_TESTS, SOURCE_DIR

NPU_EVAL = pathlib.Path(q.__file__).resolve().parents[1] / "tools" / "npu_eval"
JOB = SOURCE_DIR / "scripts" / "main_job.py"
METHODS = "MIN_MAX_SYM,ENTROPY_ASYM,PERCENTILE_SYM,MSE_ASYM"  # min-max and histograms of values and of magnitudes


def conv_model():
    """A Conv with signed outputs, a Relu and a Reshape whose target folding computes: the model folds."""
    rng = np.random.default_rng(7)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Shape", ["r"], ["s"], name="shape"),
             helper.make_node("Gather", ["s", "zero"], ["n"], axis=0, name="gather"),
             helper.make_node("Unsqueeze", ["n", "axes"], ["n1"], name="unsqueeze"),
             helper.make_node("Concat", ["n1", "rest"], ["target"], axis=0, name="concat"),
             helper.make_node("Reshape", ["r", "target"], ["y"], name="reshape")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 48])],
                              initializer=[numpy_helper.from_array(rng.normal(0, 0.5, (3, 2, 3, 3)).astype(np.float32), "w"),
                                           numpy_helper.from_array(np.array(0, np.int64), "zero"),
                                           numpy_helper.from_array(np.array([0], np.int64), "axes"),
                                           numpy_helper.from_array(np.array([-1], np.int64), "rest")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def run(command):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, env=dict(os.environ), timeout=300)


def without_times(text):
    """The printed lines with the times, which differ from run to run, taken out."""
    return [re.sub(r"[0-9.]+ s\b", "T s", line) for line in text.splitlines()]


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_main_job_reuses_its_saved_calibration_byte_for_byte(tmp_path):
    model = tmp_path / "conv.onnx"
    onnx.save(conv_model(), str(model))
    ranges = tmp_path / "conv.ranges"
    common = [sys.executable, JOB, model, "--methods", METHODS, "--eval", "--eval-samples", "4"]
    saved = run(common + ["--out", tmp_path / "saved", "--samples", "3", "--save-ranges", ranges])
    assert saved.returncode == 0, saved.stdout + saved.stderr
    # The count npu_eval's line gives for the same file.
    assert "ranges of every method saved to '{}' (3 calibration samples)".format(ranges) in saved.stdout.splitlines()
    mask = os.umask(0)  # the umask can only be read by setting it
    os.umask(mask)
    assert oct(ranges.stat().st_mode & 0o777) == oct(0o666 & ~mask)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["conv.onnx", "conv.ranges", "saved"]  # no temporary left
    reused = run(common + ["--out", tmp_path / "reused", "--ranges", ranges])
    assert reused.returncode == 0, reused.stdout + reused.stderr
    plain = run(common[:-3] + ["--out", tmp_path / "plain", "--samples", "3"])
    assert plain.returncode == 0, plain.stdout + plain.stderr
    for method in METHODS.lower().split(","):
        name = "conv.{}.dfg".format(method)
        assert (tmp_path / "saved" / name).read_bytes() == (tmp_path / "reused" / name).read_bytes() == \
            (tmp_path / "plain" / name).read_bytes(), method
    # npu_eval measured the same ranges: the job hands it the file.
    figures = [[line for line in r.stdout.splitlines() if line.startswith("  output ")] for r in (saved, reused)]
    assert len(figures[0]) == 4 and figures[0] == figures[1], saved.stdout + reused.stdout
    assert "3 calibration and 4 evaluation samples (generated)" in reused.stdout  # as the job's were

    # Refused in one line naming the file: the model unfolded, another model, a damaged file, samples beside it.
    other = NODE_TESTS / "test_sigmoid" / "model.onnx"
    damaged = tmp_path / "damaged.ranges"
    damaged.write_bytes(ranges.read_bytes()[:-100])
    for args, text in [([model, "--no-fold", "--ranges", ranges], "'{}' holds the ranges of this model as the main job "
                        "and npu_eval calibrate it, its constant subgraphs folded: this file is of the folded model: "
                        "leave out --no-fold\n".format(ranges)),
                       ([other, "--ranges", ranges], "'{}' holds the ranges of another model ('conv.onnx'".format(ranges)),
                       ([model, "--ranges", damaged], "'{}' is a damaged ranges file".format(damaged)),
                       ([model, "--ranges", ranges, "--samples", "2"], "--ranges takes the calibration from its file"),
                       ([model, "--ranges", ranges, "--save-ranges", damaged], "--ranges reads a calibration and")]:
        refused = run([sys.executable, JOB] + args + ["--out", tmp_path / "refused"])
        assert refused.returncode != 0 and refused.stderr.startswith("error: " + text), refused.stderr
        assert len(refused.stderr.splitlines()) == 1, refused.stderr


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_npu_eval_reproduces_its_saved_run_and_refuses_other_files(tmp_path):
    model = tmp_path / "conv.onnx"
    onnx.save(conv_model(), str(model))
    ranges = tmp_path / "r.ranges"
    common = [NPU_EVAL, model, "--methods", METHODS, "--evaluation", "5", "--tensors"]
    saved = run(common + ["--calibration", "4", "--save-ranges", ranges])
    reused = run(common + ["--ranges", ranges])
    assert saved.returncode == reused.returncode == 0, saved.stderr + reused.stderr
    # The same figures line for line; only the line of the file says it was read, or, at the end, saved.
    a, b = without_times(saved.stdout), without_times(reused.stdout)
    assert a[-1] == "ranges of every method saved to '{}' (4 calibration samples)".format(ranges)
    assert "ranges of every method read from '{}' (4 calibration samples)".format(ranges) in b
    assert [line for line in a if "ranges of every method" not in line] == \
        [line for line in b if "ranges of every method" not in line]
    assert sum(" dB" in line for line in a) > 4, saved.stdout

    changed = bytearray(ranges.read_bytes())
    changed[len(changed) // 2] ^= 1
    (tmp_path / "changed.ranges").write_bytes(bytes(changed))
    (tmp_path / "empty.ranges").write_bytes(b"")
    for args, text in [([NODE_TESTS / "test_sigmoid" / "model.onnx", "--ranges", ranges],
                        "'{}' holds the ranges of another model ('conv.onnx'".format(ranges)),
                       ([model, "--ranges", tmp_path / "changed.ranges"], "'{}' is a damaged ranges file (cut short or "
                        "changed since it was written): calibrate again with --save-ranges".format(tmp_path / "changed.ranges")),
                       ([model, "--ranges", tmp_path / "empty.ranges"], "'{}' is not a ranges file".format(tmp_path / "empty.ranges")),
                       ([model, "--ranges", tmp_path / "none"], "the ranges file '{}' does not exist".format(tmp_path / "none")),
                       ([model, "--ranges", ranges, "--calibration", "2"], "--ranges takes the calibration from its file"),
                       ([model, "--save-ranges", tmp_path / "no" / "r"], "--save-ranges: the folder")]:
        refused = run([NPU_EVAL] + args)
        assert refused.returncode == 2 and refused.stdout == "" and refused.stderr.startswith("error: " + text), \
            refused.stderr
        assert len(refused.stderr.splitlines()) == 1, refused.stderr


def open_model(inputs):
    """y_k = Sigmoid(Relu(x_k)) for each input (name, dims), its dims open where they are symbols or None."""
    nodes, values, outputs = [], [], []
    for name, dims in inputs:
        nodes += [helper.make_node("Relu", [name], [name + "_r"]), helper.make_node("Sigmoid", [name + "_r"], [name + "_y"])]
        values.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, dims))
        outputs.append(helper.make_tensor_value_info(name + "_y", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", values, outputs)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_the_fix_for_open_inputs_read_with_a_ranges_file_is_the_dims_it_was_calibrated_at(tmp_path):
    # A model with open dims and a file calibrated at other dims than the placeholders: npu_eval and the main job
    # advised --input-shape x=1x4, with which the file is another model's. The advice is followed as given.
    for inputs, calibrated_at, advised in [
        ([("x", ["N", 4])], {"x": [3, 4]}, "input 'x' has an unknown dimension [N, 4]: fix it with --input-shape x=3x4"),
        ([("x", [1, None])], {"x": [1, 6]}, "input 'x' has an unknown dimension [1, ?]: fix it with --input-shape x=1x6"),
        # The symbol that one input tells fixes it in the other, whose own open dimension is then told.
        ([("a", ["N", 4]), ("b", ["N", None])], {"a": [2, 4], "b": [2, 5]},
         "inputs 'a' [N, 4] and 'b' [N, ?] have unknown dimensions: fix them with --input-shape a=2x4 --input-shape b=2x5"),
    ]:
        model, ranges = tmp_path / "open.onnx", tmp_path / "open.ranges"
        onnx.save(open_model(inputs), str(model))
        shapes = [a for name, dims in calibrated_at.items() for a in ("--input-shape", "{}={}".format(
            name, "x".join(map(str, dims))))]
        saved = run([NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--calibration", "2", "--evaluation", "1",
                     "--save-ranges", ranges] + shapes)
        assert saved.returncode == 0, saved.stdout + saved.stderr
        fix = advised + ", the dims the ranges in '{}' were calibrated at".format(ranges)
        for tool in ([NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--evaluation", "1"],
                     [sys.executable, JOB, model, "--methods", "MIN_MAX_ASYM", "--out", tmp_path / "out"]):
            refused = run(tool + ["--ranges", ranges])
            assert refused.returncode == 2 and fix in refused.stderr.splitlines()[-1], refused.stderr
            followed = run(tool + ["--ranges", ranges] + fix.split(": fix them with ")[-1].split(": fix it with ")[-1]
                           .split(", the dims")[0].split())
            assert followed.returncode == 0, followed.stdout + followed.stderr
    # A row of NaN in the calibration leaves its values uncounted: the counts tell [2, 4], which the model's digest
    # refutes. Placeholders (x=1x4) would be refused as another model's file: the advice says the file does not tell.
    onnx.save(open_model([("x", ["N", 4])]), str(model))
    data = np.random.default_rng(1).random((1, 3, 4), dtype=np.float32)
    data[0, 0] = np.nan
    np.save(tmp_path / "nan.npy", data)
    assert run([NPU_EVAL, model, "--calibration-data", tmp_path / "nan.npy", "--evaluation", "1", "--save-ranges",
                ranges, "--input-shape", "x=3x4"]).returncode == 0
    untold = f", where <dims> are the dims the ranges in '{ranges}' were calibrated at, which the file does not tell"
    # npu_eval and the main job alike; the dims it was calibrated at are then taken.
    tools = [[NPU_EVAL, model, "--evaluation", "1"], [sys.executable, JOB, model, "--out", tmp_path / "out"]]
    for tool in tools:
        refused = run(tool + ["--ranges", ranges])
        assert refused.returncode == 2 and refused.stderr.splitlines()[-1].endswith(
            "input 'x' has an unknown dimension [N, 4]: fix it with --input-shape x=<dims>" + untold), \
            refused.stderr
    followed = run(tools[0] + ["--ranges", ranges, "--input-shape", "x=3x4"])
    assert followed.returncode == 0, followed.stdout + followed.stderr
    # Dims the file's counts cannot tell apart (two open in one input): the same.
    onnx.save(open_model([("x", ["N", "S"])]), str(model))
    assert run([NPU_EVAL, model, "--calibration", "1", "--evaluation", "1", "--save-ranges", ranges, "--input-shape",
                "x=2x3"]).returncode == 0
    for tool in tools:
        refused = run(tool + ["--ranges", ranges])
        assert refused.returncode == 2 and refused.stderr.splitlines()[-1].endswith(
            "input 'x' has an unknown dimension [N, S]: fix it with --input-shape x=<dims>" + untold), \
            refused.stderr


def test_the_fix_for_open_inputs_given_data_is_the_dims_of_the_data(tmp_path):
    # Without a ranges file, npu_eval, the main job, run_float and search_keep_float advised the placeholders
    # (--input-shape x=1x4) for data of [3, 4], which then failed on the data. Each advice is followed as given.
    rng = np.random.default_rng(2)
    sample = lambda *dims: rng.random(dims, dtype=np.float32)
    for inputs, files, advised in [
        # A batch [N, dims...], and one sample of the input's rank.
        ([("x", ["N", 4])], {"x": [(2, 3, 4)]}, "input 'x' has an unknown dimension [N, 4]: fix it with "
                                                 "--input-shape x=3x4"),
        ([("x", ["N", 4])], {"x": [(3, 4)]}, "input 'x' has an unknown dimension [N, 4]: fix it with "
                                              "--input-shape x=3x4"),
        # A folder of a batch and of one sample with its leading 1 left out.
        ([("x", [1, None])], {"x": [(2, 1, 6), (6,)]}, "input 'x' has an unknown dimension [1, ?]: fix it with "
                                                        "--input-shape x=1x6"),
        ([("a", ["N", 4]), ("b", ["N", None])], {"a": [(2, 3, 4)], "b": [(2, 3, 5)]},
         "inputs 'a' [N, 4] and 'b' [N, ?] have unknown dimensions: fix them with --input-shape a=3x4 "
         "--input-shape b=3x5"),
    ]:
        model = tmp_path / "open.onnx"
        onnx.save(open_model(inputs), str(model))
        paths = []
        for name, shapes in files.items():
            folder = tmp_path / "data" / name
            folder.mkdir(parents=True, exist_ok=True)
            for old in folder.iterdir():
                old.unlink()
            for k, dims in enumerate(shapes):
                np.save(folder / "{}.npy".format(k), sample(*dims))
            paths.append(str(folder / "0.npy") if len(shapes) == 1 else str(folder))
        data = ",".join(paths)
        for tool, words in [([NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--evaluation", "1"], "calibration"),
                            ([NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--evaluation-data", data], "evaluation"),
                            ([sys.executable, JOB, model, "--methods", "MIN_MAX_ASYM", "--out", tmp_path / "out"],
                             "calibration")]:
            given = tool if words == "evaluation" else tool + ["--calibration-data", data]
            refused = run(given)
            fix = advised + ", the dims of your {} data".format(words)
            assert refused.returncode == 2 and refused.stderr.splitlines()[-1].endswith(fix), refused.stderr
            followed = run(given + fix.split(" with ", 1)[1].split(", the dims")[0].split())
            assert followed.returncode == 0, followed.stdout + followed.stderr
        # The module's calls take samples of one sample's dims, in input order or by name.
        names = [name for name, _ in inputs]
        one = {name: sample(*files[name][0][1:]) if len(files[name][0]) > len(inputs[k][1]) else
               sample(*files[name][0]) for k, name in enumerate(names)}
        for call in [lambda shapes: q.run_float(str(model), [[one[n] for n in names]], input_shapes=shapes),
                     lambda shapes: q.search_keep_float(str(model), [one, one], evaluation=[one], target_db=1000,
                                                        input_shapes=shapes)]:
            with pytest.raises(ValueError) as refused:
                call(None)
            text = str(refused.value)
            assert text.endswith(", the dims of your samples") and "input_shapes=" in text, text
            call(ast.literal_eval(text.split("input_shapes=")[1].split(", the dims")[0]))
    # Data that disagree keep the placeholders and say which differ: two files of one input, a symbol of two inputs.
    onnx.save(open_model([("x", ["N", 4])]), str(model))
    for k, dims in enumerate([(3, 4), (2, 5, 4)]):
        np.save(tmp_path / "data" / "x" / "{}.npy".format(k), sample(*dims))
    refused = run([NPU_EVAL, model, "--calibration-data", tmp_path / "data" / "x", "--evaluation", "1"])
    assert refused.stderr.endswith(
        "input 'x' has an unknown dimension [N, 4]: fix it with --input-shape x=1x4, where 1 stands for the size of "
        "'N' in your data; the data given fixes no dims: '{0}/0.npy' gives 'x' [3, 4] but '{0}/1.npy' gives "
        "[5, 4]\n".format(tmp_path / "data" / "x")), refused.stderr
    onnx.save(open_model([("a", ["N", 4]), ("b", ["N", 5])]), str(model))
    np.save(tmp_path / "a.npy", sample(3, 4))
    np.save(tmp_path / "b.npy", sample(1, 2, 5))
    refused = run([sys.executable, JOB, model, "--calibration-data", "{0}/a.npy,{0}/b.npy".format(tmp_path),
                   "--out", tmp_path / "out"])
    assert refused.stderr.endswith(
        "; the data given fixes no dims: '{0}/a.npy' gives 'N' as 3 in 'a' but '{0}/b.npy' gives it as 2 in 'b'\n"
        .format(tmp_path)), refused.stderr
    with pytest.raises(ValueError, match=r"fixes no dims: sample 0 of samples gives 'N' as 3 in 'a' but sample 0 of "
                                         r"samples gives it as 2 in 'b'$"):
        q.run_float(str(model), [{"a": sample(3, 4), "b": sample(2, 5)}])
    # A file whose header claims more bytes than it holds tells no dims: the placeholders stay, its reader refuses it.
    (tmp_path / "cut.npy").write_bytes(b"\x93NUMPY\x02\x00\xff\xff\xff\xff{")
    refused = run([NPU_EVAL, model, "--calibration-data", "{0}/cut.npy,{0}/b.npy".format(tmp_path), "--evaluation", "1"])
    assert refused.stderr.endswith("fix them with --input-shape a=1x4, where 1 stands for the size of 'N' (the flag "
                                   "of 'a' fixes it in 'b' too) in your data\n"), refused.stderr


def method_block(lines, method):
    """A method's line and the indented lines under it."""
    start = next((k for k, line in enumerate(lines) if line.startswith(method + ": ")), None)
    if start is None:
        return []
    end = next((k for k in range(start + 1, len(lines)) if not lines[k].startswith("  ")), len(lines))
    return lines[start:end]


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_npu_eval_gives_methods_evaluated_together_their_own_calibrations_figures(tmp_path):
    # Methods evaluated together share one calibration (one session and one pass over the samples, as --save-ranges
    # makes it): each method's figures, tensor by tensor, are those its own calibration gives, alone.
    model = tmp_path / "conv.onnx"
    onnx.save(conv_model(), str(model))
    common = [NPU_EVAL, model, "--calibration", "4", "--evaluation", "5", "--tensors", "--no-placement"]
    together = run(common + ["--methods", METHODS])
    assert together.returncode == 0, together.stderr
    lines = without_times(together.stdout)
    for method in METHODS.split(","):
        alone = run(common + ["--methods", method])
        assert alone.returncode == 0, alone.stderr
        block = method_block(lines, method)
        assert len(block) > 2 and block == method_block(without_times(alone.stdout), method), together.stdout


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_the_module_and_npu_eval_read_each_others_files(tmp_path):
    given = conv_model()
    model = tmp_path / "conv.onnx"
    onnx.save(given, str(model))
    # The model as the tools calibrate it: folded, its shapes inferred.
    model_bytes = q._infer_shapes(q.fold_onnx_constants(given.SerializeToString()))
    samples = np.random.default_rng(3).normal(0.2, 1.0, (5, 1, 2, 4, 4)).astype(np.float32)
    np.save(tmp_path / "x.npy", samples.reshape(5, 2, 4, 4))
    from_eval = tmp_path / "eval.ranges"
    saved = run([NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--evaluation", "2", "--calibration-data",
                 tmp_path / "x.npy", "--save-ranges", from_eval])
    assert saved.returncode == 0, saved.stderr
    for name in (n for n in dir(q.CalibrationMethod) if n.isupper()):
        method = getattr(q.CalibrationMethod, name)
        calibrated = q.Calibrator(model_bytes, method)
        calibrated.collect_data([[s] for s in samples])
        loaded = q.Calibrator(model_bytes, method)
        loaded.load_ranges(from_eval)
        assert loaded.compute_range() == calibrated.compute_range(), name

    # The module's file, read by npu_eval, gives the figures of npu_eval's own.
    writer = q.Calibrator(model_bytes, q.CalibrationMethod.ENTROPY_SYM)
    writer.keep_all_methods()
    writer.collect_data([[s] for s in samples])
    from_module = tmp_path / "module.ranges"
    writer.save_ranges(from_module, model_name="conv.onnx")
    runs = [run([NPU_EVAL, model, "--methods", "ENTROPY_SYM,PERCENTILE_ASYM", "--evaluation", "3", "--ranges", path])
            for path in (from_eval, from_module)]
    assert runs[0].returncode == runs[1].returncode == 0, runs[0].stderr + runs[1].stderr
    figures = [[line for line in r.stdout.splitlines() if line.startswith("  output ")] for r in runs]
    assert len(figures[0]) == 2 and figures[0] == figures[1]

    # Given by path or as a message the Calibrator keeps the digest of the model, not its bytes: its
    # files serve the bytes' Calibrator and back.
    folded = tmp_path / "folded.onnx"
    folded.write_bytes(model_bytes)
    for form in (folded, onnx.load_model_from_string(model_bytes)):
        kept = q.Calibrator(form, q.CalibrationMethod.MIN_MAX_ASYM)
        kept.keep_all_methods()
        kept.collect_data([[s] for s in samples])
        kept.save_ranges(tmp_path / "kept.ranges")
        back = q.Calibrator(model_bytes, q.CalibrationMethod.MIN_MAX_ASYM)
        back.load_ranges(tmp_path / "kept.ranges")
        assert back.compute_range() == kept.compute_range()
        again, from_bytes = (q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM) for m in (form, model_bytes))
        again.load_ranges(from_module)
        from_bytes.load_ranges(from_module)
        assert again.compute_range() == from_bytes.compute_range()

    # Misuse and other files.
    with pytest.raises(ValueError, match=r"^save_ranges writes what every calibration method reads: call "
                                         r"keep_all_methods\(\) before collect_data$"):
        calibrated.save_ranges(tmp_path / "x.ranges")
    with pytest.raises(ValueError, match="^keep_all_methods comes before any data is collected$"):
        calibrated.keep_all_methods()
    # No sample collected (none given, or an empty list): no file, which --ranges would read as no range at all.
    for given_samples in (None, []):
        empty = q.Calibrator(model_bytes, q.CalibrationMethod.MIN_MAX_ASYM)
        empty.keep_all_methods()
        if given_samples is not None:
            empty.collect_data(given_samples)
        with pytest.raises(ValueError, match="^save_ranges has no calibration sample to write: call collect_data with "
                                             "at least one sample first$"):
            empty.save_ranges(tmp_path / "empty.ranges")
        assert not (tmp_path / "empty.ranges").exists()
    # The model not folded, by path or as bytes: the file is its folded form's, and what to give is said.
    for unfolded, argument in [(model, "path"), (given, "model")]:
        with pytest.raises(ValueError, match=r"^'{}' holds the ranges of this model as the main job and npu_eval "
                                             r"calibrate it, its constant subgraphs folded: this file is of the folded "
                                             r"model: give fold_onnx_constants\({}\) to the Calibrator$".format(
                                                 re.escape(str(from_module)), argument)):
            q.Calibrator(unfolded, q.CalibrationMethod.MIN_MAX_ASYM).load_ranges(from_module)
    # Another model's file stays another model's.
    relu = helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                                               [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                                               [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])]),
                             opset_imports=[helper.make_opsetid("", 13)])
    with pytest.raises(ValueError, match=r"holds the ranges of another model \('conv.onnx', or of this one shaped "
                                         r"otherwise by input_shapes or folding\): calibrate this model again with "
                                         r"save_ranges, or give its own file$"):
        q.Calibrator(relu, q.CalibrationMethod.MIN_MAX_ASYM).load_ranges(from_module)
    with pytest.raises(OSError, match="does not exist: give a ranges file that save_ranges wrote"):
        loaded.load_ranges(tmp_path / "none.ranges")
    with pytest.raises(TypeError, match="^argument 'path': 'int' object cannot be converted to 'PathLike'$"):
        loaded.load_ranges(3)


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_a_nan_in_calibration_data_gives_the_calibrators_ranges_in_both_tools(tmp_path):
    # Both tools refused any NaN in a calibration file where the Calibrator counts a tensor's finite values: the
    # files' ranges are those of the Calibrator fed the same samples, and a graph input without a finite value is
    # the Calibrator's own refusal.
    model = tmp_path / "conv.onnx"
    onnx.save(conv_model(), str(model))
    model_bytes = q._infer_shapes(q.fold_onnx_constants(conv_model().SerializeToString()))
    samples = np.random.default_rng(4).normal(0.2, 1.0, (4, 1, 2, 4, 4)).astype(np.float32)
    samples[1, 0, 1, 2, 3] = np.nan
    samples[2, 0, 0, 0, 0] = np.nan
    np.save(tmp_path / "x.npy", samples.reshape(4, 2, 4, 4))
    tools = {"npu_eval": [NPU_EVAL, model, "--methods", "MIN_MAX_ASYM", "--evaluation", "1", "--calibration-data"],
             "job": [sys.executable, JOB, model, "--methods", "MIN_MAX_ASYM", "--out", tmp_path / "out",
                     "--calibration-data"]}
    for tool, command in tools.items():
        saved = run(command + [tmp_path / "x.npy", "--save-ranges", tmp_path / (tool + ".ranges")])
        assert saved.returncode == 0, tool + ": " + saved.stdout + saved.stderr
    for name in ("MIN_MAX_ASYM", "MIN_MAX_SYM", "ENTROPY_ASYM", "PERCENTILE_SYM", "SQNR_ASYM"):
        method = getattr(q.CalibrationMethod, name)
        fed = q.Calibrator(model_bytes, method)
        fed.collect_data([[s] for s in samples])
        expected = fed.compute_range()
        assert all(np.isfinite(lo) and np.isfinite(hi) for lo, hi in expected.values()), expected
        for tool in tools:
            loaded = q.Calibrator(model_bytes, method)
            loaded.load_ranges(tmp_path / (tool + ".ranges"))
            assert loaded.compute_range() == expected, (tool, name)

    samples[3] = np.nan
    np.save(tmp_path / "x.npy", samples.reshape(4, 2, 4, 4))
    with pytest.raises(RuntimeError) as fed:
        q.Calibrator(model_bytes, q.CalibrationMethod.MIN_MAX_ASYM).collect_data([[s] for s in samples])
    assert "tensor 'x' has no finite value in sample 3" in str(fed.value)
    for tool, command in tools.items():
        refused = run(command + [tmp_path / "x.npy"])
        assert refused.returncode == 1, tool + ": " + refused.stdout + refused.stderr
        assert "MIN_MAX_ASYM: failed: " + str(fed.value) + "\n" in refused.stdout, tool + ": " + refused.stdout


def reshape_by_shape_model(last="Relu"):
    """A Reshape to a Shape's values: unfolded, only shape inference with data propagation knows its output's dims."""
    nodes = [helper.make_node("Shape", ["x"], ["s"], name="shape"), helper.make_node("Reshape", ["y", "s"], ["z"]),
             helper.make_node(last, ["z"], ["r"], name="last"), helper.make_node("Add", ["r", "x"], ["out"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3]),
                                           helper.make_tensor_value_info("y", TensorProto.FLOAT, [6])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


# Run in the job's process: a line for each model file the job reads (and checks).
MODEL_READS_PROBE = """
import runpy, sys
import quorvia_quantizer_impl as q
check = q._check_model
def reading(*args, **kwargs):
    print("model read", flush=True)
    return check(*args, **kwargs)
q._check_model = reading
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.skipif(not NPU_EVAL.exists(), reason="needs npu_eval")
def test_a_file_saved_before_shapes_were_inferred_with_data_propagation_is_taken(tmp_path):
    # Older builds digested the model inferred without data propagation, as onnx.shape_inference infers it: a
    # Calibrator of those bytes writes the file they wrote.
    model = tmp_path / "reshape.onnx"
    onnx.save(reshape_by_shape_model(), str(model))
    older_form = onnx.shape_inference.infer_shapes(reshape_by_shape_model()).SerializeToString()
    rng = np.random.default_rng(5)
    samples = [[rng.random((2, 3), dtype=np.float32), rng.random(6, dtype=np.float32)] for _ in range(3)]
    for name, form in (("older", older_form), ("fresh", model)):
        writer = q.Calibrator(form, q.CalibrationMethod.MIN_MAX_SYM)
        writer.keep_all_methods()
        writer.collect_data(samples)
        writer.save_ranges(tmp_path / (name + ".ranges"), model_name="reshape.onnx")
    assert (tmp_path / "older.ranges").read_bytes() != (tmp_path / "fresh.ranges").read_bytes()  # their digests

    for method in (q.CalibrationMethod.MIN_MAX_SYM, q.CalibrationMethod.ENTROPY_ASYM):
        ranges = []
        for source in (model, reshape_by_shape_model()):  # by path and as a message, shapes inferred here
            for name in ("older", "fresh"):
                loaded = q.Calibrator(source, method)
                loaded.load_ranges(tmp_path / (name + ".ranges"))
                ranges.append(loaded.compute_range())
        assert all(r == ranges[0] for r in ranges), (method, ranges)

    figures = []
    for name in ("older", "fresh"):
        ran = run([NPU_EVAL, model, "--no-fold", "--methods", "MIN_MAX_SYM,ENTROPY_ASYM", "--evaluation", "4",
                   "--ranges", tmp_path / (name + ".ranges")])
        assert ran.returncode == 0, name + ": " + ran.stdout + ran.stderr
        figures.append([line for line in ran.stdout.splitlines() if line.startswith("  output ")])
    assert len(figures[0]) == 2 and figures[0] == figures[1], figures
    for name in ("older", "fresh"):  # the job infers the model's bytes itself
        ran = run([sys.executable, JOB, model, "--no-fold", "--methods", "MIN_MAX_SYM,ENTROPY_ASYM", "--out",
                   tmp_path / ("job-" + name), "--ranges", tmp_path / (name + ".ranges")])
        assert ran.returncode == 0, name + ": " + ran.stdout + ran.stderr
    for method in ("min_max_sym", "entropy_asym"):
        written = "reshape.{}.dfg".format(method)
        assert (tmp_path / "job-older" / written).read_bytes() == (tmp_path / "job-fresh" / written).read_bytes()
    # The job reads the model once, and once more for the older digest: not again for each method's calibration.
    ran = run([sys.executable, "-c", MODEL_READS_PROBE, JOB, model, "--no-fold", "--methods",
               "MIN_MAX_SYM,ENTROPY_ASYM,PERCENTILE_ASYM", "--out", tmp_path / "job-reads", "--ranges",
               tmp_path / "older.ranges"])
    assert ran.returncode == 0 and ran.stdout.count("model read\n") == 2, ran.stdout + ran.stderr

    # Another model's file is refused as ever, its form without data propagation tried in vain.
    other = tmp_path / "other.onnx"
    onnx.save(reshape_by_shape_model("Sigmoid"), str(other))
    writer = q.Calibrator(other, q.CalibrationMethod.MIN_MAX_SYM)
    writer.keep_all_methods()
    writer.collect_data(samples)
    writer.save_ranges(tmp_path / "other.ranges")
    with pytest.raises(ValueError) as refused:
        q.Calibrator(model, q.CalibrationMethod.MIN_MAX_SYM).load_ranges(tmp_path / "other.ranges")
    assert str(refused.value) == ("'{}' holds the ranges of another model ('other.onnx', or of this one shaped "
                                  "otherwise by input_shapes or folding): calibrate this model again with save_ranges, "
                                  "or give its own file".format(tmp_path / "other.ranges"))
    for command in ([NPU_EVAL, model], [sys.executable, JOB, model, "--out", tmp_path / "job-other"]):
        ran = run(command + ["--no-fold", "--methods", "MIN_MAX_SYM", "--ranges", tmp_path / "other.ranges"])
        assert ran.returncode != 0 and "'{}' holds the ranges of another model ('other.onnx', or of this one shaped " \
            "otherwise by --input-shape".format(tmp_path / "other.ranges") in ran.stderr, ran.stdout + ran.stderr

    # The model made again for the older digest: a Ctrl-C or a lack of memory there ends the load as itself; a
    # model that cannot be made again leaves the refusal standing.
    def raising(error):
        def before_inference():
            raise error
        return before_inference
    given = older_form  # bytes as given, described
    for error, seen in ((KeyboardInterrupt, KeyboardInterrupt), (MemoryError, MemoryError), (OSError, ValueError)):
        with pytest.raises(seen):
            q.Calibrator(given, q.CalibrationMethod.MIN_MAX_SYM).load_ranges(
                tmp_path / "other.ranges", _before_inference=raising(error))
