"""Models given by path with their weights inside the file: read into pages that the decoding gives back as it
copies each weight out, the same model, ranges, graphs and failures as the file's bytes give."""
import os
import pathlib
import signal
import threading

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

WIDTH = 64  # a 64 x 64 float weight: 16 KiB at no page's start, three whole pages inside it to give back


def weights_model():
    rng = np.random.default_rng(3)
    w = numpy_helper.from_array(rng.uniform(-1, 1, (WIDTH, WIDTH)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.uniform(-1, 1, (1, WIDTH)).astype(np.float32), "b")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["xw"], name="mm"),
                               helper.make_node("Add", ["xw", "b"], ["y"], name="add")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, WIDTH])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, WIDTH])], [w, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


SAMPLES = [[np.random.default_rng(k).uniform(-1, 1, (1, WIDTH)).astype(np.float32)] for k in range(3)]
SHAPES = {"x": [1, WIDTH]}  # bytes with shapes take the road a path takes: inferred, then calibrated


def ranges(model, **shapes):
    c = q.Calibrator(model, q.CalibrationMethod.MIN_MAX_ASYM, **shapes)
    c.collect_data(SAMPLES)
    return c.compute_range()


def test_a_path_gives_what_its_bytes_give(tmp_path):
    path = tmp_path / "m.onnx"
    onnx.save(weights_model(), str(path))
    data = path.read_bytes()
    got = ranges(path)
    assert got == ranges(data, input_shapes=SHAPES) and set(got) == {"x", "xw", "y"}
    assert bytes(q.quantize(path, got)) == bytes(q.quantize(data, got, input_shapes=SHAPES))
    assert bytes(q.quantize(str(path), got)) == bytes(q.quantize(data, got))


def failure(call):
    with pytest.raises(Exception) as error:
        call()
    cause = error.value.__cause__
    return type(error.value), str(error.value), type(cause), str(cause)


def test_a_path_that_is_no_model_fails_as_its_bytes_and_the_interpreter_do(tmp_path):
    # A file cut short: the decoder's text, what the bytes are beneath it, as the bytes say it.
    path = tmp_path / "cut.onnx"
    data = weights_model().SerializeToString()[:-5]
    path.write_bytes(data)
    for call in (lambda m, **s: q.Calibrator(m, q.CalibrationMethod.MIN_MAX_ASYM, **s),
                 lambda m, **s: q.quantize(m, {}, **s)):
        said = failure(lambda: call(path))
        assert said == failure(lambda: call(data, input_shapes=SHAPES))
        assert said[0] is ValueError and said[3].startswith("the model given is not an ONNX model: ")
    # A folder or a missing file: what reading it with pathlib says.
    for given in (tmp_path, tmp_path / "missing.onnx"):
        read = failure(lambda: pathlib.Path(given).read_bytes())
        assert failure(lambda: q.Calibrator(given, q.CalibrationMethod.MIN_MAX_ASYM)) == read
        assert failure(lambda: q.quantize(given, {})) == read


def test_ctrl_c_ends_the_read_of_a_path_whose_writer_holds_it_open(tmp_path):
    # A FIFO whose writer wrote a few bytes and then waits: its read waits with it, and only a
    # signal reaches it there.
    path = tmp_path / "fifo.onnx"
    os.mkfifo(path)
    wrote, ended = threading.Event(), threading.Event()
    gave_up = []

    def writer():
        with open(path, "wb", buffering=0) as f:
            f.write(b"\x08\x08")
            wrote.set()
            gave_up.append(not ended.wait(30))  # let go at last, should the read not end

    armed, raised = threading.Event(), []

    def handler(signum, frame):
        # One KeyboardInterrupt, and only once the read waits; later signals change nothing.
        if armed.is_set() and not raised:
            raised.append(True)
            raise KeyboardInterrupt

    def sender():
        wrote.wait()
        ended.wait(0.2)
        armed.set()
        # Again until the call ends: a signal that comes between two reads interrupts none.
        while not ended.wait(0.02):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    before = signal.signal(signal.SIGINT, handler)
    threads = [threading.Thread(target=writer), threading.Thread(target=sender)]
    try:
        for t in threads:
            t.start()
        with pytest.raises(KeyboardInterrupt):
            q.Calibrator(path, q.CalibrationMethod.MIN_MAX_ASYM)
    finally:
        ended.set()
        for t in threads:
            t.join()
        signal.signal(signal.SIGINT, before)
    assert raised and gave_up == [False]
