// The runtime forms of nodes that sum over an axis known to be of size 0, and of poolings of no
// element: which nodes take one, the Pads they read through, and that a written graph is not
// written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "npu_onnx/ort.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"
#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using namespace npu_onnx::testing;

// Sets dims and type but no data. That is a complete tensor where a dim is 0, such as [0, 3]; for
// the others, such as w [2, 3] or a zero point of dims [], only the dims and type count, since the
// graphs built from them are compared as text and not run.
TensorProto weight(std::string name, DataType type, std::vector<std::int64_t> dims) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = static_cast<std::int32_t>(type);
  t.dims = std::move(dims);
  return t;
}

// An Int64 initializer of those dims holding those values (as many as they are).
TensorProto int64_weight(std::string name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
  // The values are not checked against the dims, and two callers rely on that: one gives dims [2]
  // with a single value, the other dims [1] with no value and external storage.
  TensorProto t = weight(std::move(name), DataType::Int64, std::move(dims));
  t.int64_data = std::move(values);
  return t;
}

// The written graph's nodes as "Op(inputs)" texts, and each Pad's pads ("Pad[...]"): the attribute's
// before opset 11, else its Constant's values (none where they are computed); an Expand of a padding's
// fill, the ends its dims add ("Expand[...]"), and an Unsqueeze its Constant axes, alike.
std::vector<std::string> written(const GraphProto& g) {
  // Int64 values by the name of the output that holds them. It fills while the nodes are walked in
  // order, so a Constant has to come before its reader; placed after it, the reader would print
  // without its bracketed values.
  std::map<std::string, std::vector<std::int64_t>> constants;
  std::vector<std::string> out;
  const auto values_text = [](const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? " " : "") + std::to_string(values[k]);
    return text + "]";
  };
  for (const NodeProto& n : g.node) {
    // An Add whose second input is a known constant passes those values on under its own output's
    // name. With x_pads_end = [0 1], Add(x_shape,x_pads_end) records [0 1] for x_padded_dims, so
    // the Expand reading that name prints [0 1], the elements added and not the final dims. The
    // Add itself is still printed further down, as there is no continue here.
    if (n.op_type == "Add" && n.input.size() == 2 && constants.count(n.input[1])) constants[n.output[0]] = constants[n.input[1]];
    // Only an Expand or Unsqueeze whose second input has known values is handled here. One whose
    // dims are computed, as for an input of unknown rank, falls through to the general text and
    // prints without brackets, which is how the tables tell the two apart.
    if ((n.op_type == "Expand" || n.op_type == "Unsqueeze") && n.input.size() == 2 && constants.count(n.input[1])) {
      out.push_back(n.op_type + "(" + n.input[0] + "," + n.input[1] + ")" + values_text(constants.at(n.input[1])));
      continue;
    }
    if (n.op_type == "Constant") {
      const std::optional<TensorProto>& t = n.attribute.at(0).t;
      // Only a Constant that carries an Int64 tensor is recorded, and its values are taken from
      // int64_data. A fill of another type or a Constant given by value_ints leaves no entry.
      // Either way the Constant is not printed, so the expected lists name it only through the
      // nodes that read it.
      if (t && t->data_type == static_cast<std::int32_t>(DataType::Int64)) constants[n.output[0]] = t->int64_data;
      continue;
    }
    std::string text = n.op_type + "(";
    for (std::size_t k = 0; k < n.input.size(); ++k) text += (k ? "," : "") + n.input[k];
    text += ")";
    // One input means the pads are an attribute, which is taken to be the node's first. Two or
    // more mean the second input names them, and brackets appear only if a Constant gave the
    // values; pads joined by a Concat at run time print as plain "Pad(x,x_pads)".
    if (n.op_type == "Pad" && (n.input.size() < 2 || constants.count(n.input[1]))) {
      const std::vector<std::int64_t>& pads = n.input.size() > 1 ? constants.at(n.input[1]) : n.attribute.at(0).ints;
      text += "[";
      for (std::size_t k = 0; k < pads.size(); ++k) text += (k ? " " : "") + std::to_string(pads[k]);
      text += "]";
    }
    out.push_back(text);
  }
  return out;
}

// Pads list the elements added at the start of each axis, then those added at the end. For x [2,
// 0], [0 0 0 1] adds one at the end of axis 1 and gives [2, 1]; for w [0, 3], [0 0 1 0] gives [1,
// 3]. The product is then [2, 3] of zeros, which is what a sum over nothing means. The padding
// must be the operator's neutral value, hence a zero point for quantized inputs and a separate
// fill for a maximum.
TEST(EmptySumForms, NodesOverAKnownEmptySumReadItPaddedToOne) {
  const auto f = DataType::Float;
  // In the grouped Conv row the two operands get different amounts: a weight's axis 1 counts
  // channels per group, so one element there needs 1 x 3 groups = 3 channels in x. Hence 3 at
  // position 5 of x's pads (four starts, then axis 1 of the ends) and 1 at the same place in w's.
  // With 2 output channels and 4 groups no valid Conv results, so that row expects no form.
  const struct Row {
    const char* what;
    // Decides how a form may be spelled: pads are an attribute before opset 11 and an input from
    // there on, and a form that needs Expand has none at opset 7. An opset of 0 stands for one
    // that is not known and gives no form.
    std::int64_t opset;
    // A std::nullopt dim is open, and an input left out of the list has no known rank. An open dim
    // can still count as empty when another operand fixes it: x [2, ?] times w [0, 3] has K = 0.
    std::vector<ValueInfoProto> inputs;
    // A zero point listed here as a scalar lets QLinearMatMul take its form; the same node without
    // that description takes none. The Gemm row lists no w at all and still gets pads of four
    // numbers, because Gemm's operands are matrices.
    std::vector<TensorProto> weights;
    // No output is described in these graphs. A form for an axis known to be empty replaces the
    // node outright and needs no output type, unlike the If guards tested further down.
    NodeProto node;
    std::vector<std::string> want;  // empty: no form
  } rows[] = {
      {"MatMul [2, 0] x [0, 3]", 13, {tensor_info("x", f, {2, 0})}, {weight("w", f, {0, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "MatMul(x_padded,w_padded)"}},
      {"MatMul at opset 9: the pads as an attribute", 9, {tensor_info("x", f, {2, 0})}, {weight("w", f, {0, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}), {"Pad(x)[0 0 0 1]", "Pad(w)[0 0 1 0]", "MatMul(x_padded,w_padded)"}},
      {"MatMul over an open K", 13, {tensor_info("x", f, {2, std::nullopt})}, {weight("w", f, {0, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "MatMul(x_padded,w_padded)"}},
      {"MatMul of an input of no known rank", 13, {}, {weight("w", f, {0, 3})}, make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"MatMul over K = 2", 13, {tensor_info("x", f, {0, 2})}, {weight("w", f, {2, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"no opset known", 0, {tensor_info("x", f, {2, 0})}, {weight("w", f, {0, 3})}, make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"Gemm transposed", 13, {tensor_info("x", f, {0, 2})}, {}, make_node("Gemm", {"x", "w"}, {"y"}, {int_attr("transA", 1)}),
       {"Pad(x,x_pads)[0 0 1 0]", "Pad(w,w_pads)[0 0 1 0]", "Gemm(x_padded,w_padded)"}},
      {"Conv of 0 channels, 3 groups", 13, {tensor_info("x", f, {1, 0, 4, 4})}, {weight("w", f, {3, 0, 1, 1})},
       make_node("Conv", {"x", "w", "b"}, {"y"}, {int_attr("group", 3)}),
       {"Pad(x,x_pads)[0 0 0 0 0 3 0 0]", "Pad(w,w_pads)[0 0 0 0 0 1 0 0]", "Conv(x_padded,w_padded,b)"}},
      {"Conv of groups that do not divide its output channels", 13, {tensor_info("x", f, {1, 0, 4, 4})},
       {weight("w", f, {2, 0, 1, 1})}, make_node("Conv", {"x", "w"}, {"y"}, {int_attr("group", 4)}), {}},
      {"QLinearConv of 0 channels: X padded with its zero point", 13, {tensor_info("x", DataType::Uint8, {1, 0, 4, 4})},
       {weight("w", DataType::Uint8, {2, 0, 3, 3}), weight("xz", DataType::Uint8, {})},
       make_node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"y"}),
       {"Pad(x,x_pads,xz)[0 0 0 0 0 1 0 0]", "Pad(w,w_pads)[0 0 0 0 0 1 0 0]",
        "QLinearConv(x_padded,xs,xz,w_padded,ws,wz,ys,yz)"}},
      {"ConvInteger of 0 channels, no zero points", 13, {tensor_info("x", DataType::Uint8, {1, 0, 4, 4})},
       {weight("w", DataType::Uint8, {2, 0, 3, 3})}, make_node("ConvInteger", {"x", "w"}, {"y"}),
       {"Pad(x,x_pads)[0 0 0 0 0 1 0 0]", "Pad(w,w_pads)[0 0 0 0 0 1 0 0]", "ConvInteger(x_padded,w_padded)"}},
      {"LRN of no channels", 13, {tensor_info("x", f, {1, 0, 2, 2})}, {}, make_node("LRN", {"x"}, {"y"}), {"Identity(x)"}},
      {"LpNormalization of 0 rows", 13, {tensor_info("x", f, {0, 3})}, {}, make_node("LpNormalization", {"x"}, {"y"}),
       {"Identity(x)"}},
      {"QLinearMatMul: A padded with its zero point", 13, {tensor_info("x", DataType::Uint8, {2, 0})},
       {weight("w", DataType::Uint8, {0, 3}), weight("xz", DataType::Uint8, {})},
       make_node("QLinearMatMul", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"y"}),
       {"Pad(x,x_pads,xz)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "QLinearMatMul(x_padded,xs,xz,w_padded,ws,wz,ys,yz)"}},
      {"QLinearMatMul of zero points of no known rank", 13, {tensor_info("x", DataType::Uint8, {2, 0})},
       {weight("w", DataType::Uint8, {0, 3})}, make_node("QLinearMatMul", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"y"}),
       {}},
      {"ReduceMax over the empty axis", 13, {tensor_info("x", f, {2, 0, 3})}, {},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {-2})}),
       {"Pad(x,x_pads,x_fill)[0 0 0 0 1 0]", "ReduceMax(x_padded)"}},
      {"ReduceMax of no axes: all, the empty one padded", 13, {tensor_info("x", f, {2, 0})}, {},
       make_node("ReduceMax", {"x"}, {"y"}), {"Pad(x,x_pads,x_fill)[0 0 0 1]", "ReduceMax(x_padded)"}},
      {"ReduceMax over a full axis", 13, {tensor_info("x", f, {2, 0})}, {},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {0})}), {}},
      {"ReduceSum of axes given as an input", 13, {tensor_info("x", f, {2, 0})}, {},
       make_node("ReduceSum", {"x", "axes"}, {"y"}), {}},
      {"ReduceMax of Float16, which the bundled Pad does not take: padded as Float", 13,
       {tensor_info("x", DataType::Float16, {2, 0})}, {}, make_node("ReduceMax", {"x"}, {"y"}),
       {"Cast(x)", "Pad(x_padded_as_float32,x_padded_as_float32_pads,x_padded_as_float32_fill)[0 0 0 1]",
        "Cast(x_padded_as_float32_padded)", "ReduceMax(x_padded)"}},
      {"ReduceMin of Int32 at opset 10, whose Pad takes floats only: the fill spread over the padded dims", 10,
       {tensor_info("x", DataType::Int32, {2, 0})}, {}, make_node("ReduceMin", {"x"}, {"y"}),
       {"Shape(x)", "Add(x_shape,x_pads_end)", "Expand(x_fill,x_padded_dims)[0 1]", "ReduceMin(x_padded)"}},
      {"ReduceMax of Int8 at opset 7, before Expand: no form", 7, {tensor_info("x", DataType::Int8, {2, 0})}, {},
       make_node("ReduceMax", {"x"}, {"y"}), {}},
      {"GlobalMaxPool of Float16 over an empty extent: padded as Float, the maximum through Float", 13,
       {tensor_info("x", DataType::Float16, {1, 2, 0})}, {}, make_node("GlobalMaxPool", {"x"}, {"y"}),
       {"Cast(x)", "Pad(x_padded_as_float32,x_padded_as_float32_pads,x_padded_as_float32_fill)[0 0 0 0 0 1]",
        "Cast(x_padded_as_float32_padded)", "ReduceMax(x_padded)"}},
      {"MaxPool of Float16 of no channel: padded as Float, sliced back", 13,
       {tensor_info("x", DataType::Float16, {1, 0, 4, 4})}, {}, make_node("MaxPool", {"x"}, {"y"}, {ints_attr("kernel_shape", {2, 2})}),
       {"Cast(x)", "Pad(x_padded_as_float32,x_padded_as_float32_pads)[0 0 0 0 0 1 0 0]",
        "Cast(x_padded_as_float32_padded)", "MaxPool(x_padded)", "Slice(y_of_padded,y_starts,y_ends,y_axes)"}},
      {"ReduceMax of Float16 at opset 5, whose Cast names its type by a string: no form", 5,
       {tensor_info("x", DataType::Float16, {2, 0})}, {}, make_node("ReduceMax", {"x"}, {"y"}), {}},
      {"Einsum: the summed letter's axes", 13, {tensor_info("x", f, {2, 0})}, {weight("w", f, {0, 3})},
       make_node("Einsum", {"x", "w"}, {"y"}, {str_attr("equation", "ij, jk")}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "Einsum(x_padded,w_padded)"}},
      {"ReduceSum of a scalar: no axis to pad", 13, {tensor_info("x", f, {})}, {}, make_node("ReduceSum", {"x"}, {"y"}), {}},
      {"Einsum of a scalar beside an empty sum", 13, {tensor_info("s", f, {}), tensor_info("x", f, {2, 0})},
       {weight("w", f, {0, 3})}, make_node("Einsum", {"s", "x", "w"}, {"y"}, {str_attr("equation", ",ij,jk->ik")}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "Einsum(s,x_padded,w_padded)"}},
      {"Einsum whose empty letter is given out", 13, {tensor_info("x", f, {2, 0})}, {weight("w", f, {0, 3})},
       make_node("Einsum", {"x", "w"}, {"y"}, {str_attr("equation", "ij,jk->ijk")}), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GraphProto g;
    g.input = r.inputs;
    g.initializer = r.weights;
    g.node = {r.node};
    // Asked before the write, while the graph is still as built. Together with the next check it
    // holds the question and the writer to the same answer for the row, so a change to the
    // conditions of one has to reach the other.
    EXPECT_EQ(runtime_forms_to_write(g, r.opset), !r.want.empty());
    EXPECT_EQ(write_runtime_forms(g, r.opset), !r.want.empty());
    // Where no form applies the node must come back equal in all its fields, not just print alike,
    // so a writer that touches a node and then gives up would fail here.
    if (r.want.empty()) EXPECT_EQ(g.node, std::vector<NodeProto>{r.node});
    else EXPECT_EQ(written(g), r.want);
    EXPECT_FALSE(runtime_forms_to_write(g, r.opset));  // written once
  }
}

// A ReduceMean, ReduceLogSum or ReduceLogSumExp of an integer over an axis known to hold no element has
// no value in its type: writing it is refused, naming the node.
TEST(EmptySumForms, IntegerReductionsOfNoValueOverNothingAreRefused) {
  // Integer types hold neither NaN nor an infinity, so these three have no fill that would give
  // the right result. A float input of the same shape does get a form, as the fill table below
  // shows.
  for (const char* op : {"ReduceMean", "ReduceLogSum", "ReduceLogSumExp"}) {
    SCOPED_TRACE(op);
    GraphProto g;
    g.input = {tensor_info("x", DataType::Int32, {2, 0})};
    g.node = {make_node(op, {"x"}, {"y"}, {ints_attr("axes", {1})})};
    // The message quotes this name, so it is set by hand before the write.
    g.node[0].name = "n";
    // The question answers yes although the write then throws. A caller that asks first must still
    // be ready for the error.
    EXPECT_TRUE(runtime_forms_to_write(g, 13));
    // A mean over nothing is 0 / 0, and both log reductions take the log of an empty sum, which is
    // 0. The text therefore has two endings for three operators.
    const std::string value = std::string(op) == "ReduceMean" ? "NaN (a mean over nothing)" : "minus infinity (a log of 0)";
    // The whole message is compared, with the type spelled int32 in two places, so any rewording
    // must be made here too.
    EXPECT_EQ(npu_utils::testing::error_of([&] { write_runtime_forms(g, 13); }),
              "node 'n' (" + std::string(op) + ") reduces its int32 input 'x' over an axis of no element, where its value is " +
                  value + ", which int32 does not hold: give the node a float input (a Cast to float before it), or data "
                  "with elements on the axes it reduces");
    // The same graph is used again after the error, with only x's description changed. Axis 1 now
    // holds 3 elements, so there is neither a form nor a reason to refuse.
    g.input = {tensor_info("x", DataType::Int32, {2, 3})};  // elements on the axis: no form
    EXPECT_FALSE(runtime_forms_to_write(g, 13));
  }
}

// A node whose summed axis has a size only the run tells is an If on whether its input holds no
// element: the padded node where it holds none, the node as it is otherwise. One whose sizes are
// known, or of no known output type, gets no guard; before opset 11 its pads are an attribute, so
// one of an input of no known rank gets none either.
TEST(EmptySumForms, ASumOverAnAxisOnlyTheRunSizesIsGuarded) {
  const auto f = DataType::Float;
  // A tensor whose element type is known and whose shape is not. It is built by hand because
  // tensor_info with an empty list of dims describes a scalar, which has a known rank of 0.
  const ValueInfoProto unranked = [] {
    TypeProto t;
    t.value = Tensor{static_cast<std::int32_t>(DataType::Float), std::nullopt};
    return ValueInfoProto{"x", std::move(t), ""};
  }();
  // A copy of the description above with its element type changed. std::get throws if the type
  // held something other than a Tensor, so the two descriptions have to keep the same kind of
  // type.
  ValueInfoProto int_unranked = unranked;
  std::get<Tensor>(*int_unranked.type->value).elem_type = static_cast<std::int32_t>(DataType::Int32);
  // With an unknown rank the pads cannot be constants, so the expected branch first computes them
  // from the input's shape. MatMul sums over the last axis of A: for an A of rank 3 the pads have
  // to come out as [0 0 0 0 0 1], three starts joined by Concat to three ends. Below opset 11 the
  // pads are an attribute and can't be computed, so those rows build the padded input by Expand
  // from dims that Shape and Add give.
  const struct Row {
    const char* what;
    std::int64_t opset;
    std::vector<ValueInfoProto> values;  // the graph's inputs, then y's description
    NodeProto node;
    // The nodes of the If's then branch as written() prints them, without Constants. They are the
    // same forms as for a known empty axis, except where the rank is unknown or an integer
    // reduction has no value to give.
    std::vector<std::string> empty_branch;  // empty: no guard
  } rows[] = {
      {"MatMul over an open K", 13, {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {std::nullopt, 3}),
                                     tensor_info("y", f, {2, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "MatMul(x_padded,w_padded)"}},
      {"MatMul of an A of no known dims: its pads computed from its shape", 13,
       {unranked, tensor_info("w", f, {std::nullopt}), tensor_info("y", f, {std::nullopt})},
       make_node("MatMul", {"x", "w"}, {"y"}),
       {"Shape(x)", "Size(x_shape)", "Mul(x_shape,x_zero)", "OneHot(x_summed_axis,x_rank,x_one_hot_values)",
        "Reshape(x_pads_at,x_flat)", "Concat(x_pads_begin,x_pads_end)", "Pad(x,x_pads)", "Pad(w,w_pads)[0 1]",
        "MatMul(x_padded,w_padded)"}},
      {"MatMul whose K the weight fixes", 13, {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {4, 3}),
                                               tensor_info("y", f, {2, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"MatMul of no known output type", 13, {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {std::nullopt, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"MatMul at opset 10: the pads as an attribute", 10,
       {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {std::nullopt, 3}), tensor_info("y", f, {2, 3})},
       make_node("MatMul", {"x", "w"}, {"y"}), {"Pad(x)[0 0 0 1]", "Pad(w)[0 0 1 0]", "MatMul(x_padded,w_padded)"}},
      {"MatMul of an A of no known dims at opset 10: the fill spread over dims its shape gives", 10,
       {unranked, tensor_info("w", f, {std::nullopt}), tensor_info("y", f, {std::nullopt})},
       make_node("MatMul", {"x", "w"}, {"y"}),
       {"Shape(x)", "Size(x_shape)", "Mul(x_shape,x_zero)", "Add(x_summed_axis,x_rank)",
        "OneHot(x_summed_axis_1,x_rank,x_one_hot_values)", "Reshape(x_pads_at,x_flat)", "Shape(x)",
        "Add(x_shape_1,x_pads_end)", "Expand(x_fill,x_padded_dims)", "Pad(w)[0 1]", "MatMul(x_padded,w_padded)"}},
      {"MatMul of an A of no known dims at opset 8, before OneHot: no guard", 8,
       {unranked, tensor_info("w", f, {std::nullopt}), tensor_info("y", f, {std::nullopt})},
       make_node("MatMul", {"x", "w"}, {"y"}), {}},
      {"ReduceSum over every axis of an input of no known rank at opset 8: its pads take no OneHot", 8,
       {unranked, tensor_info("y", f, {})}, make_node("ReduceSum", {"x"}, {"y"}, {int_attr("keepdims", 0)}),
       {"Shape(x)", "Size(x_shape)", "Mul(x_shape,x_zero)", "Add(x_pads_begin,x_one)", "Reshape(x_pads_end,x_flat)",
        "Shape(x)", "Add(x_shape_1,x_pads_end_1)", "Expand(x_fill,x_padded_dims)", "ReduceSum(x_padded)"}},
      {"ReduceMax of Int32 over an open axis at opset 10", 10,
       {tensor_info("x", DataType::Int32, {2, std::nullopt}), tensor_info("y", DataType::Int32, {2, 1})},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {1})}),
       {"Shape(x)", "Add(x_shape,x_pads_end)", "Expand(x_fill,x_padded_dims)[0 1]", "ReduceMax(x_padded)"}},
      {"MatMulInteger over an open K at opset 10: A spread from its zero point", 10,
       {tensor_info("x", DataType::Uint8, {2, std::nullopt}), tensor_info("w", DataType::Uint8, {std::nullopt, 3}),
        tensor_info("xz", DataType::Uint8, {}), tensor_info("y", DataType::Int32, {2, 3})},
       make_node("MatMulInteger", {"x", "w", "xz"}, {"y"}),
       {"Shape(x)", "Add(x_shape,x_pads_end)", "Expand(xz,x_padded_dims)[0 1]", "Shape(w)", "Add(w_shape,w_pads_end)",
        "Expand(w_fill,w_padded_dims)[1 0]", "MatMulInteger(x_padded,w_padded,xz)"}},
      {"ReduceMax over an open axis of Float16 at opset 5 (a Cast's type a string there)", 5,
       {tensor_info("x", DataType::Float16, {2, std::nullopt}), tensor_info("y", DataType::Float16, {2})},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)}), {}},
      {"ReduceSum over every axis of an input of no known rank: pads of 1 at each", 13,
       {unranked, tensor_info("y", f, {})}, make_node("ReduceSum", {"x"}, {"y"}, {int_attr("keepdims", 0)}),
       {"Shape(x)", "Size(x_shape)", "Mul(x_shape,x_zero)", "Add(x_pads_begin,x_one)", "Reshape(x_pads_end,x_flat)",
        "Concat(x_pads_begin,x_pads_end_1)", "Pad(x,x_pads)", "ReduceSum(x_padded)"}},
      {"ReduceMax over an open axis", 13, {tensor_info("x", f, {2, std::nullopt}), tensor_info("y", f, {2})},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)}),
       {"Pad(x,x_pads,x_fill)[0 0 0 1]", "ReduceMax(x_padded)"}},
      {"ReduceMax over a known axis of an open input", 13, {tensor_info("x", f, {std::nullopt, 3}), tensor_info("y", f, {})},
       make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)}), {}},
      {"Einsum whose letter one operand sizes", 13, {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {4, 3}),
                                                     tensor_info("y", f, {2, 3})},
       make_node("Einsum", {"x", "w"}, {"y"}, {str_attr("equation", "ij,jk->ik")}), {}},
      {"Einsum of two open summed letters, each in an operand of its own (any may be 0)", 13,
       {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {std::nullopt, std::nullopt}),
        tensor_info("v", f, {std::nullopt, 3}), tensor_info("y", f, {2, 3})},
       make_node("Einsum", {"x", "w", "v"}, {"y"}, {str_attr("equation", "ij,jk,kl->il")}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 1]", "Pad(v,v_pads)[0 0 1 0]", "Einsum(x_padded,w_padded,v_padded)"}},
      {"Einsum in implicit form: its branches carry the explicit equation ONNX Runtime takes", 13,
       {tensor_info("x", f, {2, std::nullopt}), tensor_info("w", f, {std::nullopt, 3}), tensor_info("y", f, {2, 3})},
       make_node("Einsum", {"x", "w"}, {"y"}, {str_attr("equation", "Ab,bc")}),
       {"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "Einsum(x_padded,w_padded)"}},
      {"Conv of open input channels", 13, {tensor_info("x", f, {1, std::nullopt, 4, 4}),
                                            tensor_info("w", f, {2, std::nullopt, 3, 3}), tensor_info("y", f, {1, 2, 2, 2})},
       make_node("Conv", {"x", "w"}, {"y"}),
       {"Pad(x,x_pads)[0 0 0 0 0 1 0 0]", "Pad(w,w_pads)[0 0 0 0 0 1 0 0]", "Conv(x_padded,w_padded)"}},
      {"LRN of open channels", 13, {tensor_info("x", f, {1, std::nullopt, 2, 2}), tensor_info("y", f, {1, std::nullopt, 2, 2})},
       make_node("LRN", {"x"}, {"y"}, {int_attr("size", 3)}), {"Identity(x)"}},
      {"ReduceMean of Int32 over an open axis: where it holds none, of keepdims 0 (refused)", 13,
       {tensor_info("x", DataType::Int32, {2, std::nullopt}), tensor_info("y", DataType::Int32, {2})},
       make_node("ReduceMean", {"x"}, {"y"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)}), {"ReduceMean(x)"}},
      {"ReduceLogSum of Int32 over an open axis, keepdims 1: its axis put back", 13,
       {tensor_info("x", DataType::Int32, {std::nullopt, std::nullopt}), tensor_info("y", DataType::Int32, {std::nullopt, 1})},
       make_node("ReduceLogSum", {"x"}, {"y"}, {ints_attr("axes", {-1})}),
       {"ReduceLogSum(x)", "Unsqueeze(y_reduced,y_kept_axes)[1]"}},
      {"ReduceMean of Int32 of no known rank over every axis", 13, {int_unranked, tensor_info("y", DataType::Int32, {})},
       make_node("ReduceMean", {"x"}, {"y"}), {}},
      {"LRN of open channels at opset 1", 1, {tensor_info("x", f, {1, std::nullopt, 2, 2}),
                                              tensor_info("y", f, {1, std::nullopt, 2, 2})},
       make_node("LRN", {"x"}, {"y"}, {int_attr("size", 3)}), {"Identity(x)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GraphProto g;
    // The value named y becomes the graph's output and the others its inputs. A row without a y
    // therefore has an output of no known type, which is how the row with no guard for that reason
    // is set up.
    for (const ValueInfoProto& v : r.values) (v.name == "y" ? g.output : g.input).push_back(v);
    g.node = {r.node};
    EXPECT_EQ(runtime_forms_to_write(g, r.opset), !r.empty_branch.empty());
    EXPECT_EQ(write_runtime_forms(g, r.opset), !r.empty_branch.empty());
    // An unguarded row ends here after checking that its node is untouched. The checks below index
    // into the If and its branches, so they must not run for it.
    if (r.empty_branch.empty()) {
      EXPECT_EQ(g.node, std::vector<NodeProto>{r.node});
      continue;
    }
    // The expected test nodes are picked by how the row's description begins. Rewording an "Einsum
    // of two" or "Einsum in implicit" description would send the row to the last case, which
    // expects one Size.
    const std::string what(r.what);
    if (what.starts_with("Einsum of two")) {
      // One Size is not enough here. With j = 4 and k = 0, x is [2, 4] and holds 8 elements while
      // w is [4, 0] and holds none, so testing x alone would take the wrong branch. The three
      // answers are joined by two Ors, and the If reads the last. ASSERT is used because what
      // follows relies on that If being the last node.
      ASSERT_EQ(written(g), (std::vector<std::string>{"Size(x)", "Equal(y_tested_size,y_no_element)", "Size(w)",
                                                      "Equal(y_tested_size_1,y_no_element_1)", "Or(y_holds_none,y_holds_none_1)",
                                                      "Size(v)", "Equal(y_tested_size_2,y_no_element_2)",
                                                      "Or(y_some_holds_none,y_holds_none_2)", "If(y_some_holds_none_1)"}));
    } else if (what.starts_with("Einsum in implicit")) {  // an Einsum tests each operand it pads
      ASSERT_EQ(written(g), (std::vector<std::string>{"Size(x)", "Equal(y_tested_size,y_no_element)", "Size(w)",
                                                      "Equal(y_tested_size_1,y_no_element_1)",
                                                      "Or(y_holds_none,y_holds_none_1)", "If(y_some_holds_none)"}));
    } else {
      // One operand answers for both here. In the open K row x is [2, ?], so it holds no element
      // exactly when K is 0, and w shares that K.
      ASSERT_EQ(written(g), (std::vector<std::string>{"Size(x)", "Equal(y_tested_size,y_no_element)", "If(y_holds_none)"}));
    }
    // The If comes after the nodes that compute its condition, which makes it the last node of
    // these graphs.
    const NodeProto& test = g.node.back();
    // The If takes over the node's output name, so later readers and the graph's own output list
    // stay as they are.
    EXPECT_EQ(test.output, r.node.output);
    // The If's name must be one that guard_of ties to the name of the node it replaced; it is
    // printed if the check fails.
    EXPECT_TRUE(guard_of(test.name, r.node.name)) << test.name;
    ASSERT_EQ(test.attribute.size(), 2u);
    // Both branches are copied out by position, the padded form first. ONNX tells them apart by
    // attribute name, which the next check confirms for the first of them.
    GraphProto then = *test.attribute[0].g, otherwise = *test.attribute[1].g;
    EXPECT_EQ(test.attribute[0].name, "then_branch");
    EXPECT_EQ(written(then), r.empty_branch);
    // A branch's output must be what its last node gives. Where an integer reduction puts its axis
    // back, that is the Unsqueeze and not the reduction.
    EXPECT_EQ(then.output.at(0).name, then.node.back().output.at(0));
    // The node as it is, its output under the branch's own name.
    NodeProto as_is = r.node;
    // The name y belongs to the If in the enclosing graph, so the node moved into the branch gives
    // its result under another one. Apart from this the node is expected unchanged, including its
    // own name.
    as_is.output = {"y_if_held"};
    // In "Ab,bc" the letter b occurs twice and is summed, while A and c occur once. The implicit
    // output lists the single letters in order with capitals first, so the explicit equation is
    // "Ab,bc->Ac". This replaces the attribute in the node kept for the non-empty case too, not
    // only in the padded one.
    if (what.starts_with("Einsum in implicit")) as_is.attribute = {str_attr("equation", "Ab,bc->Ac")};
    // The padded Einsum has to carry the same equation as the kept one; padding changes the sizes
    // of its operands, not the meaning of its letters.
    for (const NodeProto& n : then.node) {
      if (n.op_type == "Einsum") {
        EXPECT_EQ(n.attribute, as_is.attribute);
      }
    }
    EXPECT_EQ(otherwise.node, std::vector<NodeProto>{as_is});
    EXPECT_EQ(otherwise.output.at(0).name, "y_if_held");
    // The question looks inside branches as well, and the else branch still holds the node that
    // earned the guard, with the same open axis. The answer is no only if a node already under its
    // guard is left alone, so writing twice does not nest one If in another.
    EXPECT_FALSE(runtime_forms_to_write(g, r.opset));  // written once
  }
}

// A refused integer mean of keepdims 1 over an open axis given by its axes input (opset 18) puts back
// those axes, not every axis of its input.
TEST(EmptySumForms, ARefusedMeanPutsBackTheAxesOfItsAxesInput) {
  // Unlike a reduction over an axis known to be empty, this one does not make the write throw,
  // because the axis may turn out to hold elements. The reduction stays in the branch for the
  // empty case.
  GraphProto g;
  g.input = {tensor_info("x", DataType::Int32, {2, std::nullopt, 3})};
  g.output = {tensor_info("y", DataType::Int32, {2, 1, 3})};
  // The axes are an initializer that no input declares, so their value is fixed and can be read.
  // If they could not be read, there would be no telling which axis to put back.
  g.initializer = {int64_weight("axes", {1}, {1})};
  g.node = {make_node("ReduceMean", {"x", "axes"}, {"y"})};
  ASSERT_TRUE(write_runtime_forms(g, 18));
  const NodeProto& test = g.node.back();
  ASSERT_EQ(test.op_type, "If");
  // The reduced value drops axis 1 and the Unsqueeze restores it, so [2, 3] becomes the [2, 1, 3]
  // the output declares. Putting back every axis would print [0 1 2] here.
  EXPECT_EQ(written(*test.attribute.at(0).g),
            (std::vector<std::string>{"ReduceMean(x,axes)", "Unsqueeze(y_reduced,y_kept_axes)[1]"}));
}

// Nodes of one graph guarded on the same input share its test; another input gets its own.
TEST(EmptySumForms, GuardsOfOneInputShareItsTest) {
  const auto f = DataType::Float;
  GraphProto g;
  g.input = {tensor_info("x", f, {2, std::nullopt}), tensor_info("v", f, {2, std::nullopt})};
  g.output = {tensor_info("y", f, {2, 2}), tensor_info("z", f, {2}), tensor_info("u", f, {2})};
  // t is neither an input nor an output of the graph, so its open first dim can only be described
  // here. It is the K that the MatMul sums over together with x's second dim.
  g.value_info = {tensor_info("t", f, {std::nullopt, 2})};
  g.node = {make_node("Transpose", {"x"}, {"t"}), make_node("MatMul", {"x", "t"}, {"y"}),
            make_node("ReduceSum", {"x"}, {"z"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)}),
            make_node("ReduceSum", {"v"}, {"u"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)})};
  ASSERT_TRUE(write_runtime_forms(g, 13));
  // Test nodes are named after the first output guarded by them, so z's If reads y_holds_none.
  // They stand right before the first If that needs them, after the Transpose, which keeps each
  // value computed before it is read. The ReduceSum of v shares nothing with x and gets names of
  // its own, starting with u.
  EXPECT_EQ(written(g), (std::vector<std::string>{"Transpose(x)", "Size(x)", "Equal(y_tested_size,y_no_element)",
                                                  "If(y_holds_none)", "If(y_holds_none)", "Size(v)",
                                                  "Equal(u_tested_size,u_no_element)", "If(u_holds_none)"}));
}

// The fill of each reduction is the value its padded element changes nothing with, in the input's type.
TEST(EmptySumForms, ReductionsFillWithTheirIdentity) {
  // The fill depends on the operator and on the element type. A maximum must start from the lowest
  // value the type has, which is minus infinity for Float but a finite number for Int8, so a
  // single fill per operator would not do.
  const struct {
    const char* op;
    DataType type;
    // The bytes of one element as ONNX stores them in raw_data, low byte first, so the length
    // follows the type: 4 for Float, 1 for Int8 and Uint8, 8 for Int64.
    std::vector<std::uint8_t> fill;  // none: the Pad's default 0
  } rows[] = {
      {"ReduceSum", DataType::Float, {}},
      {"ReduceLogSum", DataType::Float, {}},
      {"ReduceProd", DataType::Float, {0, 0, 0x80, 0x3f}},
      {"ReduceMax", DataType::Float, {0, 0, 0x80, 0xff}},
      {"ReduceLogSumExp", DataType::Float, {0, 0, 0x80, 0xff}},
      {"ReduceMin", DataType::Float, {0, 0, 0x80, 0x7f}},
      {"ReduceMean", DataType::Float, {0, 0, 0xc0, 0x7f}},
      {"ReduceMax", DataType::Int8, {0x80}},
      {"ReduceMin", DataType::Uint8, {0xff}},
      {"ReduceProd", DataType::Int64, {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.op) + " " + enum_text(r.type));
    GraphProto g;
    // A single axis of size 0 and no axes given, so the whole input is reduced. Padded, it holds
    // just the fill, and the reduction of that one element is the result.
    g.input = {tensor_info("x", r.type, {0})};
    g.node = {make_node(r.op, {"x"}, {"y"}, {int_attr("keepdims", 0)})};
    ASSERT_TRUE(write_runtime_forms(g, 13));
    // At opset 13 the form of these types ends in the Pad and then the reduction, so the Pad is
    // second from the end. Constants come earlier, and a reordering would be caught by the type
    // check that follows.
    const NodeProto& pad = g.node.at(g.node.size() - 2);
    ASSERT_EQ(pad.op_type, "Pad");
    // No third input means that Pad uses its default of 0. That is right for a sum, and for the
    // log of a sum too, whose log is taken only after the padded 0 has been added.
    if (r.fill.empty()) {
      EXPECT_EQ(pad.input.size(), 2u);
      continue;
    }
    ASSERT_EQ(pad.input.size(), 3u);
    // The fill is found by the name the Pad reads and not by its place, so other Constants may
    // come before or after it.
    const auto fill = std::find_if(g.node.begin(), g.node.end(), [&](const NodeProto& n) { return n.output[0] == pad.input[2]; });
    ASSERT_NE(fill, g.node.end());
    const TensorProto& t = *fill->attribute.at(0).t;
    EXPECT_EQ(t.data_type, static_cast<std::int32_t>(r.type));
    // No dims means a scalar, the shape Pad wants for its constant value. A one-element list of
    // dims [1] would hold the same bytes but fail here.
    EXPECT_TRUE(t.dims.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(t.raw_data.begin(), t.raw_data.end()), r.fill);
  }
}

// A branch's MatMul reads the enclosing graph's input; the caller of in_runtime_form describes the
// values around the node; new names avoid the model's.
TEST(EmptySumForms, ShapesComeFromEnclosingGraphsAndTheCaller) {
  // The branch defines w but not x, so the form can be found only if the lookup goes on to the
  // enclosing graph, where x is [2, 0].
  GraphProto branch;
  branch.initializer = {weight("w", DataType::Float, {0, 3})};
  branch.node = {make_node("MatMul", {"x", "w"}, {"y"})};
  branch.output = {tensor_info("y", DataType::Float, {2, 3})};
  GraphProto g;
  // The second input exists only to occupy the name x_padded. Reusing it inside the branch would
  // clash with the outer value, so the padded x must become x_padded_1, while w_padded is still
  // free and gets no suffix.
  g.input = {tensor_info("x", DataType::Float, {2, 0}), tensor_info("x_padded", DataType::Float, {1})};
  g.node = {make_node("If", {"c"}, {"z"}, {graph_attr("then_branch", branch)})};
  ASSERT_TRUE(write_runtime_forms(g, 13));
  EXPECT_EQ(written(*g.node[0].attribute[0].g),
            (std::vector<std::string>{"Pad(x,x_pads)[0 0 0 1]", "Pad(w,w_pads)[0 0 1 0]", "MatMul(x_padded_1,w_padded)"}));
  const NodeProto node = make_node("Gemm", {"a", "b"}, {"y"});
  // The lookups below return pointers to these two locals, so a and b have to live as long as the
  // surroundings are used.
  const ValueInfoProto a = tensor_info("a", DataType::Float, {4, 0});
  const TensorProto b = weight("b", DataType::Float, {0, 5});
  // The opset, a lookup of value descriptions and a lookup of initializers, in that order. A null
  // pointer says that nothing is known of a name, and here each lookup knows one name only.
  const FormSurroundings around{
      13, [&](const std::string& name) { return name == "a" ? &a : nullptr; },
      [&](const std::string& name) { return name == "b" ? &b : nullptr; }};
  // The form comes back as a list of nodes and no graph is changed. It is put into an empty graph
  // below just so that written() can print it.
  const std::optional<std::vector<NodeProto>> form = in_runtime_form(node, around);
  ASSERT_TRUE(form.has_value());
  GraphProto as_graph;
  as_graph.node = *form;
  EXPECT_EQ(written(as_graph), (std::vector<std::string>{"Pad(a,a_pads)[0 0 0 1]", "Pad(b,b_pads)[0 0 1 0]",
                                                          "Gemm(a_padded,b_padded)"}));
  EXPECT_FALSE(in_runtime_form(node).has_value());  // nothing known around it
}

// What a node reads is what the graph that defines the name says of it: an initializer an input
// declares is a default a feed replaces, and axes are read only from data that fits their dims.
TEST(EmptySumForms, DeclarationsAndConstantsAreReadAsTheyStand) {
  const auto f = DataType::Float;
  // The dims promise one value and the data is said to be stored elsewhere, so there is nothing to
  // read in int64_data. Taking the empty list at face value could pass for "no axes", which means
  // all of them for a ReduceSum.
  TensorProto external = int64_weight("axes", {1}, {});
  external.data_location = DataLocation::External;
  // The rows differ in who has the last word on a value. An initializer alone is fixed, so its
  // dims [0, 3] count. Once an input declares the same name open, a run may feed [5, 3] instead,
  // so the 0 proves nothing. For the same reason axes that are also an input have no value to rely
  // on.
  const struct Row {
    const char* what;
    std::vector<ValueInfoProto> inputs;
    std::vector<TensorProto> weights;
    // A list, because the Constant that gives the axes has to stand before the ReduceSum that
    // reads them.
    std::vector<NodeProto> nodes;
    std::vector<std::string> want;  // empty: no form
  } rows[] = {
      {"an initializer of no input: its dims", {}, {weight("x", f, {0, 3})},
       {make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {0})})}, {"Pad(x,x_pads,x_fill)[0 0 1 0]", "ReduceMax(x_padded)"}},
      {"an initializer an input declares open: the input's dims", {tensor_info("x", f, {std::nullopt, 3})},
       {weight("x", f, {0, 3})}, {make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {0})})}, {}},
      {"axes an input declares: no values", {tensor_info("x", f, {2, 0}), tensor_info("axes", DataType::Int64, {1})},
       {int64_weight("axes", {1}, {0})}, {make_node("ReduceSum", {"x", "axes"}, {"y"})}, {}},
      {"axes stored apart: no values", {tensor_info("x", f, {2, 0})}, {external},
       {make_node("ReduceSum", {"x", "axes"}, {"y"})}, {}},
      {"axes of more dims than data: no values", {tensor_info("x", f, {2, 0})}, {int64_weight("axes", {2}, {1})},
       {make_node("ReduceSum", {"x", "axes"}, {"y"})}, {}},
      {"axes of a Constant's value_ints", {tensor_info("x", f, {2, 0})}, {},
       {make_node("Constant", {}, {"axes"}, {ints_attr("value_ints", {1})}), make_node("ReduceSum", {"x", "axes"}, {"y"})},
       {"Pad(x,x_pads)[0 0 0 1]", "ReduceSum(x_padded,axes)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GraphProto g;
    g.input = r.inputs;
    g.initializer = r.weights;
    g.node = r.nodes;
    // All rows use opset 13, where ReduceSum takes its axes as an input and ReduceMax still has
    // them as an attribute.
    EXPECT_EQ(write_runtime_forms(g, 13), !r.want.empty());
    if (r.want.empty()) EXPECT_EQ(g.node, r.nodes);
    else EXPECT_EQ(written(g), r.want);
  }
}

// A Loop body's own value hides the enclosing graph's of the same name, even where nothing is known
// of it: an LRN of an x [1, 0, 2, 2] outside is no LRN of the body's x, nor are the enclosing axes
// the body's.
TEST(EmptySumForms, ABodysOwnValueHidesTheEnclosingOne) {
  const auto f = DataType::Float;
  // Names x and says nothing else, neither type nor shape. It still defines the name in the body,
  // so the lookup must stop at it with "unknown" rather than go on to the enclosing graph.
  const ValueInfoProto unshaped{"x", std::nullopt, ""};
  // Builds a body with the inputs Loop prescribes, the iteration number and the condition,
  // followed by the carried values. The condition comes first among the outputs.
  const auto body_of = [](std::vector<ValueInfoProto> carried, std::vector<NodeProto> nodes) {
    GraphProto b;
    b.input = {tensor_info("i", DataType::Int64, {}), tensor_info("cond", DataType::Bool, {})};
    b.input.insert(b.input.end(), carried.begin(), carried.end());
    b.node = std::move(nodes);
    b.output = {tensor_info("cond", DataType::Bool, {}), tensor_info("y", f, {std::nullopt})};
    return b;
  };
  const struct Row {
    const char* what;
    GraphProto body;
    std::vector<std::string> want;  // the body's written nodes; empty: no form
  } rows[] = {
      {"LRN of the enclosing x", body_of({}, {make_node("LRN", {"x"}, {"y"}, {int_attr("size", 1)})}), {"Identity(x)"}},
      {"LRN of a body input x of no shape", body_of({unshaped}, {make_node("LRN", {"x"}, {"y"}, {int_attr("size", 1)})}), {}},
      {"LRN of an x a body node computes",
       body_of({tensor_info("v", f, {std::nullopt})},
               {make_node("Relu", {"v"}, {"x"}), make_node("LRN", {"x"}, {"y"}, {int_attr("size", 1)})}),
       {}},
      {"LRN of the body's sparse initializer x", [&] {
         // A sparse initializer takes its name from its values tensor, and that tensor's dims
         // count stored elements. Here they are [0] while x itself is [1, 2, 2, 2], so reading the
         // wrong dims, or missing the definition and finding the outer x, would both wrongly see
         // something empty.
         GraphProto b = body_of({}, {make_node("LRN", {"x"}, {"y"}, {int_attr("size", 1)})});
         SparseTensorProto sparse;
         sparse.values = weight("x", f, {0});
         sparse.dims = {1, 2, 2, 2};
         b.sparse_initializer = {sparse};
         return b;
       }(), {}},
      {"ReduceSum over the enclosing axes", body_of({}, {make_node("ReduceSum", {"x", "axes"}, {"y"})}),
       {"Pad(x,x_pads)[0 0 0 0 0 1 0 0]", "ReduceSum(x_padded,axes)"}},
      {"ReduceSum over the enclosing axes the body describes", [&] {
         // A value_info entry describes a value without defining it. The axes are still the
         // enclosing graph's, so their value 1 remains readable and the form is the same as in the
         // row before.
         GraphProto b = body_of({}, {make_node("ReduceSum", {"x", "axes"}, {"y"})});
         b.value_info = {tensor_info("axes", DataType::Int64, {1})};
         return b;
       }(), {"Pad(x,x_pads)[0 0 0 0 0 1 0 0]", "ReduceSum(x_padded,axes)"}},
      {"ReduceSum over axes a body input shadows",
       body_of({ValueInfoProto{"axes", std::nullopt, ""}}, {make_node("ReduceSum", {"x", "axes"}, {"y"})}), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    GraphProto g;
    // The outer x has no channels, so an LRN or a ReduceSum over axis 1 that reads it takes a
    // form. That makes each expected "no form" below a proof that the body's own definition was
    // used.
    g.input = {tensor_info("x", f, {1, 0, 2, 2}), tensor_info("m", DataType::Int64, {}), tensor_info("c", DataType::Bool, {})};
    g.initializer = {int64_weight("axes", {1}, {1})};
    std::vector<std::string> loop_in = {"m", "c"};
    // A Loop needs one input for each carried value of its body, counted from the third body input
    // on. The same x is passed for them all, so the outer value is empty even where the body must
    // not conclude so.
    for (std::size_t k = 2; k < r.body.input.size(); ++k) loop_in.push_back("x");
    g.node = {make_node("Loop", loop_in, {"c_out", "y_out"}, {graph_attr("body", r.body)})};
    EXPECT_EQ(runtime_forms_to_write(g, 13), !r.want.empty());
    EXPECT_EQ(write_runtime_forms(g, 13), !r.want.empty());
    // The body is compared in either case. With no form expected, its text must equal that of the
    // body the row started with.
    EXPECT_EQ(written(*g.node[0].attribute.at(0).g), r.want.empty() ? written(r.body) : r.want);
  }
}

// Where a form is written, ONNX Runtime runs it and gives what the node means (the lowest value for
// a maximum over nothing, 0 for a sum), the Pad of the opsets before 11 in double as in float.
TEST(EmptySumForms, WrittenFormsRunInOnnxRuntime) {
  // Opset 10 and 13 lie on either side of the change from pads as an attribute to pads as an
  // input, so both spellings are run and not just compared as text.
  const struct Row {
    const char* op;
    std::int64_t opset;
    DataType type;
  } rows[] = {
      {"ReduceMax", 10, DataType::Float}, {"ReduceMax", 13, DataType::Float}, {"ReduceMax", 10, DataType::Double},
      {"ReduceMax", 13, DataType::Double}, {"MatMul", 10, DataType::Float}, {"MatMul", 10, DataType::Double},
      {"MatMul", 13, DataType::Double},
  };
  // One environment serves all the rows. It is declared outside the loop so that it outlives the
  // sessions made from it.
  ort::Env env;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.op) + " at opset " + std::to_string(r.opset) + " of " + enum_text(r.type));
    const bool matmul = std::string_view(r.op) == "MatMul";
    ModelProto m;
    m.ir_version = 7;
    m.opset_import = {OperatorSetIdProto{"", r.opset}};
    GraphProto& g = m.graph.emplace();
    g.name = "m";
    g.input = {tensor_info("x", r.type, {2, 0})};
    if (matmul) {
      g.input.push_back(tensor_info("w", r.type, {0, 3}));
      g.node = {make_node("MatMul", {"x", "w"}, {"y"})};
      g.output = {tensor_info("y", r.type, {2, 3})};
    } else {
      g.node = {make_node("ReduceMax", {"x"}, {"y"}, {ints_attr("axes", {1}), int_attr("keepdims", 0)})};
      g.output = {tensor_info("y", r.type, {2})};
    }
    // The graph goes to session_bytes just as it is built here, without a call to
    // write_runtime_forms in the test. This check makes sure the row really is one that needs a
    // form; otherwise a passing run would show nothing about them.
    ASSERT_TRUE(runtime_forms_to_write(*m.graph, r.opset));
    // With K = 0 the product is 2 x 3 = 6 sums over nothing, each 0. The maximum leaves one value
    // for each of the 2 rows, each minus infinity, which stays the same when narrowed to float.
    const double want = matmul ? 0.0 : -std::numeric_limits<double>::infinity();
    const std::size_t count = matmul ? 6 : 2;
    ort::Session session(env, session_bytes(m));
    std::vector<ort::NamedTensor> feeds;
    // A feed with a 0 among its dims has no elements, so its data is empty, but its element type
    // must still match the one the model declares.
    const auto add = [&](const char* name, std::vector<std::int64_t> dims) {
      if (r.type == DataType::Float) feeds.push_back(ort::NamedTensor::of<float>(name, std::move(dims), {}));
      else feeds.push_back(ort::NamedTensor::of<double>(name, std::move(dims), {}));
    };
    add("x", {2, 0});
    if (matmul) add("w", {0, 3});
    const std::vector<ort::NamedTensor> out = session.run(feeds);
    ASSERT_EQ(out.size(), 1u);
    // Whole vectors are compared, so the number of elements is checked along with the values.
    // Exact equality works for 0 and for infinities.
    if (r.type == DataType::Float) EXPECT_EQ(out[0].values<float>(), std::vector<float>(count, static_cast<float>(want)));
    else EXPECT_EQ(out[0].values<double>(), std::vector<double>(count, want));
  }
}

}  // namespace
}  // namespace npu_onnx

namespace npu_onnx {
namespace {

using namespace npu_onnx::testing;

// ONNX Runtime refused every pooling of an input of no element. A global one over an empty extent
// gives what a pool over nothing is (a mean NaN, as ReduceMean's form; a maximum minus infinity, not
// the -3.40282e+38 its pool starts from; an L2 norm 0); one of no channel gives its empty output,
// MaxPool's indices too, with an empty batch beside or not. At opset 13 (Pad's and Slice's inputs) and 9 (their attributes).
TEST(EmptyPoolForms, PoolsOfNoElementRunInOnnxRuntime) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
  // The output dims follow the usual pooling sizes. A window of 2 over 4 gives 4 - 2 + 1 = 3, with
  // a stride of 2 it gives (4 - 2) / 2 + 1 = 2, and a window of 3 over 5 padded by 1 on both sides
  // gives 5 + 2 - 3 + 1 = 5. Global pools leave 1 on each spatial axis, so over an empty extent
  // they have outputs to fill although the input has none.
  const struct Row {
    const char* op;
    std::vector<std::int64_t> x, y;  // dims
    std::vector<AttributeProto> attributes;
    // Has no effect in rows whose output has a 0 among its dims, since there is then no element to
    // compare; they leave it at its default.
    float value = 0;  // of each output element
    bool indices = false;  // MaxPool's second output asked for
  } rows[] = {
      {"GlobalAveragePool", {1, 2, 0, 0}, {1, 2, 1, 1}, {}, kNaN},
      {"GlobalAveragePool", {1, 2, 0, 3}, {1, 2, 1, 1}, {}, kNaN},
      {"GlobalMaxPool", {1, 2, 0, 0}, {1, 2, 1, 1}, {}, kMinusInf},
      {"GlobalLpPool", {2, 1, 0}, {2, 1, 1}, {}, 0.0f},
      {"GlobalAveragePool", {1, 0, 3, 3}, {1, 0, 1, 1}, {}},
      {"GlobalMaxPool", {0, 2, 0, 0}, {0, 2, 1, 1}, {}},
      {"GlobalMaxPool", {1, 1, 0}, {1, 1, 1}, {}, kMinusInf},
      {"MaxPool", {1, 0, 4, 4}, {1, 0, 3, 3}, {ints_attr("kernel_shape", {2, 2})}, 0, true},
      {"MaxPool", {0, 0, 4, 4}, {0, 0, 2, 2}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2})}},
      {"AveragePool", {1, 0, 4, 4}, {1, 0, 3, 3}, {ints_attr("kernel_shape", {2, 2})}},
      {"AveragePool", {1, 0, 5}, {1, 0, 5}, {ints_attr("kernel_shape", {3}), ints_attr("pads", {1, 1})}},
      {"LpPool", {1, 0, 4, 4}, {1, 0, 3, 3}, {ints_attr("kernel_shape", {2, 2})}},
  };
  ort::Env env;
  for (const std::int64_t opset : {13, 9}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.op) + " of [" + npu_utils::join_display(r.x, ", ") + "] at opset " +
                   std::to_string(opset));
      ModelProto m;
      m.ir_version = 7;
      m.opset_import = {OperatorSetIdProto{"", opset}};
      GraphProto& g = m.graph.emplace();
      g.name = "m";
      // The iterator pair turns the plain sizes into the optional dims tensor_info takes, where
      // one without a value would mean an open size.
      g.input = {tensor_info("x", DataType::Float, {r.x.begin(), r.x.end()})};
      // The second output is named only where a row asks for it. A form that pads the channel and
      // slices it off again has to do so for the indices as well, or they would keep one channel
      // too many.
      std::vector<std::string> outputs = {"y"};
      if (r.indices) outputs.push_back("i");
      g.node = {make_node(r.op, {"x"}, outputs, r.attributes)};
      g.output = {tensor_info("y", DataType::Float, {r.y.begin(), r.y.end()})};
      if (r.indices) g.output.push_back(tensor_info("i", DataType::Int64, {r.y.begin(), r.y.end()}));
      ASSERT_TRUE(runtime_forms_to_write(*m.graph, opset));
      ort::Session session(env, session_bytes(m));
      const std::vector<ort::NamedTensor> out = session.run({ort::NamedTensor::of<float>("x", r.x, {})});
      ASSERT_EQ(out.size(), outputs.size());
      EXPECT_EQ(out[0].shape, r.y);
      const std::vector<float> y = out[0].values<float>();
      // For an empty output the loop below has no rounds, so the shape and this count are what the
      // row really checks.
      EXPECT_EQ(y.size(), out[0].element_count());
      for (float v : y) {
        // NaN is not equal to itself, so a row expecting it has to test for it rather than
        // compare.
        EXPECT_TRUE(std::isnan(r.value) ? std::isnan(v) : v == r.value) << v;
      }
      if (r.indices) {
        EXPECT_EQ(out[1].shape, r.y);
      }
    }
  }
}

// A pooling whose input is only partly known, or a window over an empty spatial axis, takes no
// form, nor one of an empty batch alone, which ONNX Runtime takes; nor does a Float16 input before
// opset 6, whose Cast to the Float its padding is computed in names its type by a string.
TEST(EmptyPoolForms, OnlyKnownEmptyPoolingsTakeOne) {
  // Each row is one step away from a case that takes a form. GlobalMaxPool of [0, 3, 4, 4] has an
  // empty batch only and takes none, while [0, 2, 0, 0] in the table above also has an empty
  // extent and does. MaxPool of [1, 2, 0, 4] has channels but an empty spatial axis, and a window
  // has nothing to slide over there.
  const struct Row {
    const char* op;
    Dims x;
    DataType type = DataType::Float;
    std::int64_t opset = 13;
  } rows[] = {
      {"GlobalAveragePool", {1, 2, std::nullopt, 3}},
      {"GlobalAveragePool", {1, 2, 3, 3}},
      {"MaxPool", {1, 2, 0, 4}},
      {"AveragePool", {0, 3, 4, 4}},
      {"GlobalMaxPool", {0, 3, 4, 4}},
      {"GlobalMaxPool", {1, 2, 0, 0}, DataType::Float16, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    GraphProto g;
    g.input = {tensor_info("x", r.type, r.x)};
    // The kernel is given to the global pools too, which have no such attribute. That does no harm
    // because the graph is only asked about and not run.
    g.node = {make_node(r.op, {"x"}, {"y"}, {ints_attr("kernel_shape", {1, 1})})};
    EXPECT_FALSE(runtime_forms_to_write(g, r.opset));
  }
}

}  // namespace
}  // namespace npu_onnx
