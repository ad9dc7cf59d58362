"""A large model given as an onnx.ModelProto, which the module decodes by its parts (the model without its graphs'
initializers and its Constants' large values, then each of those in turn): the same ranges, ranges files, IR bytes and float outputs as its path
and its bytes give, the same failures, and the caller's message as it was."""
import threading

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import quorvia_quantizer_impl as q

W = 600  # the main weight alone is over 1 MiB, so that the message is decoded by its parts
MIN_MAX = q.CalibrationMethod.MIN_MAX_ASYM
SHAPES = {"x": [1, 4]}


def info(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value, np.float32), name)


def model():
    """MatMuls on weights of the main graph (the large one a Constant's value), then an If whose branches hold
    initializers of their own, the then branch two Constants of over 64 KiB, the else branch an If of its own (a
    body inside a body) whose branch holds an initializer too."""
    rng = np.random.default_rng(0)
    inner_then = helper.make_graph([helper.make_node("Sub", ["m", "d"], ["it"], name="inner_sub")], "inner_then", [],
                                   [info("it", [1, W])], [const("d", np.full((1, W), 0.25))])
    inner_else = helper.make_graph([helper.make_node("Neg", ["m"], ["ie"], name="inner_neg")], "inner_else", [],
                                   [info("ie", [1, W])])
    then = helper.make_graph([helper.make_node("Constant", [], ["kc"], name="then_kc",
                                               value=const("kc", rng.uniform(0, 1, (W, 30)))),
                              helper.make_node("Constant", [], ["kd"], name="then_kd",
                                               value=const("kd", rng.uniform(0, 1, (30, W)))),
                              helper.make_node("MatMul", ["m", "kc"], ["t0"], name="then_mm0"),
                              helper.make_node("MatMul", ["t0", "kd"], ["t1"], name="then_mm1"),
                              helper.make_node("Add", ["t1", "k"], ["t"], name="then_add")], "then", [],
                             [info("t", [1, W])], [const("k", rng.uniform(0, 1, (1, W)))])
    other = helper.make_graph([helper.make_node("Mul", ["m", "k2"], ["e0"], name="else_mul"),
                               helper.make_node("If", ["c2"], ["e"], then_branch=inner_then, else_branch=inner_else,
                                                name="inner_if")],
                              "else", [], [info("e", [1, W])], [const("k2", np.full((1, W), 2.0))])
    nodes = [helper.make_node("Constant", [], ["big"], name="big", value=const("big", rng.standard_normal((W, W)) / 30)),
             helper.make_node("MatMul", ["x", "w"], ["m0"], name="mm0"),
             helper.make_node("MatMul", ["m0", "big"], ["m"], name="mm"),
             helper.make_node("If", ["c"], ["y"], then_branch=then, else_branch=other, name="if")]
    initializers = [const("w", rng.standard_normal((4, W))),
                    numpy_helper.from_array(np.array(False), "c"), numpy_helper.from_array(np.array(True), "c2")]
    graph = helper.make_graph(nodes, "g", [info("x", [1, 4])], [info("y", [1, W])], initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def samples():
    rng = np.random.default_rng(1)
    return [[rng.uniform(0, 1, (1, 4)).astype(np.float32)] for _ in range(3)]


def results(given, folder, name, **kw):
    """What each entry makes of a model argument: ranges, the ranges file, IR bytes, float outputs."""
    c = q.Calibrator(given, MIN_MAX, **kw)
    c.keep_all_methods()
    c.collect_data(samples())
    ranges = c.compute_range()
    path = folder / f"{name}.ranges"
    c.save_ranges(path, model_name="m")
    graph = bytes(q.quantize(given, ranges, **kw))
    floats = [[a.tobytes() for a in s] for s in q.run_float(given, samples(), **kw)]
    return ranges, path.read_bytes(), graph, floats


def with_unknown_field(m, where):
    """The message parsed again with a field its type does not know (number 1000, a varint), kept by protobuf as
    unknown, in the model itself or in the If attribute that holds a body."""
    unknown = bytes([0xC0, 0x3E, 0x07])  # key of field 1000, varint; the value 7
    m = onnx.ModelProto.FromString(m.SerializeToString())
    if where == "model":
        return onnx.ModelProto.FromString(m.SerializeToString() + unknown)
    attribute = m.graph.node[3].attribute[0]
    attribute.CopyFrom(onnx.AttributeProto.FromString(attribute.SerializeToString() + unknown))
    return m


@pytest.mark.parametrize("form", ["plain", "unknown field in the model", "unknown field in a body's attribute"])
def test_a_large_message_gives_what_its_path_and_bytes_give_and_stays_as_it_was(tmp_path, form):
    m = model()
    if form != "plain":
        m = with_unknown_field(m, "model" if "model" in form else "attribute")
    assert m.ByteSize() > 2**20
    path = tmp_path / "m.onnx"
    path.write_bytes(m.SerializeToString())
    before = m.SerializeToString()
    copy = onnx.ModelProto()
    copy.CopyFrom(m)
    by_message = results(m, tmp_path, "message")
    assert by_message == results(path, tmp_path, "path")
    assert by_message == results(path.read_bytes(), tmp_path, "bytes", input_shapes=SHAPES)
    assert m.SerializeToString() == before and m == copy


def test_threads_given_the_same_message_at_once_get_the_same_graph(tmp_path):
    m = model()
    before = m.SerializeToString()
    ranges = results(m, tmp_path, "first")[0]
    alone = bytes(q.quantize(m, ranges))
    made, failures = [], []

    def work():
        try:
            for _ in range(3):
                made.append(bytes(q.quantize(m, ranges)))
        except Exception as e:  # noqa: BLE001 (said below)
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert made == [alone] * 12
    assert m.SerializeToString() == before


def failure(call):
    with pytest.raises(Exception) as e:
        call()
    cause = e.value.__cause__
    return type(e.value), str(e.value), type(cause), str(cause)


def not_utf8_name(part):
    """The model parsed from bytes where a name is no UTF-8 (which protobuf reads back as bytes): the main graph's,
    that of an initializer inside a body, or that of a Constant's value."""
    m = model()
    if part == "graph":
        m.graph.name = "gg"
    elif part == "constant value":
        m.graph.node[0].attribute[0].t.name = "vv"
    else:
        m.graph.node[3].attribute[1].g.initializer[0].name = "kk"
    old = {"graph": b"\x02gg", "constant value": b"\x02vv"}.get(part, b"\x02kk")
    data = m.SerializeToString()
    assert data.count(old) == 1
    return onnx.ModelProto.FromString(data.replace(old, b"\x02\xff\xfe"))


@pytest.mark.parametrize("part", ["graph", "body initializer", "constant value"])
def test_a_large_message_that_does_not_decode_fails_as_its_bytes_do(part):
    m = not_utf8_name(part)
    before = m.SerializeToString()
    data = bytes(before)
    for call in (lambda given: q.Calibrator(given, MIN_MAX, input_shapes=SHAPES),
                 lambda given: q.quantize(given, {}, input_shapes=SHAPES),
                 lambda given: q.run_float(given, samples(), input_shapes=SHAPES)):
        said = failure(lambda: call(m))
        assert said == failure(lambda: call(data))
        assert said[0] is ValueError and "UTF-8" in said[1]
    assert m.SerializeToString() == before


def test_the_search_of_a_large_message_is_that_of_its_path(tmp_path):
    m = model()
    before = m.SerializeToString()
    path = tmp_path / "m.onnx"
    path.write_bytes(before)
    found = [q.search_keep_float(given, samples(), keep_float=["mm0"], candidates=2) for given in (m, path)]
    for f in found:
        f.pop("estimate")
    assert repr(found[0]) == repr(found[1])  # repr: the figures hold NaNs
    # A name of no node: refused in the same words, read against the model as given.
    said = [failure(lambda: q.search_keep_float(given, samples(), keep_float=["no_such_node"])) for given in (m, path)]
    assert said[0] == said[1] and "no_such_node" in said[0][1]
    assert m.SerializeToString() == before
