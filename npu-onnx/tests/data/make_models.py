# Builds the small ONNX models the npu-onnx tests load (run with /usr/bin/python3).
import onnx
from onnx import TensorProto, helper


def one_node(op, elem, path):
    node = helper.make_node(op, ["x", "y"], ["z"], name=op.lower())
    graph = helper.make_graph(
        [node], op.lower(),
        [helper.make_tensor_value_info("x", elem, ["N", 3]),
         helper.make_tensor_value_info("y", elem, ["N", 3])],
        [helper.make_tensor_value_info("z", elem, ["N", 3])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


one_node("Add", TensorProto.FLOAT, "add_f32.onnx")
one_node("Mul", TensorProto.INT64, "mul_i64.onnx")
