// Every operator kind's rule, reached through Operator::verify: one accepted and at least one
// refused operator per kind, with the exact report text of each refusal.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <set>

#include "npu_ir/tu_units/testing.h"
#include "npu_isa/instruction.h"
#include "npu_utils/compact.h"
#include "verify_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using T = TensorIndex;

struct Row {
  OperatorKind kind;
  std::string error;  // empty: accepted; a trailing "..." compares the start only
  std::function<OperatorOption(Tensors&)> make;
};

#define ROW(Kind, error, ...) Row{OperatorKind::Kind, error, [](Tensors& t) -> OperatorOption { __VA_ARGS__ }}

// Unary kinds of one input and one output.
// Braced tensor lists keep the tensors' creation order (function arguments would not).
template <class K>
OperatorOption unary(std::array<T, 2> io) {
  K k;
  k.input = io[0];
  k.output = io[1];
  return k;
}
template <class K>
OperatorOption binary(std::array<T, 3> io) {
  K k;
  k.lhs = io[0];
  k.rhs = io[1];
  k.output = io[2];
  return k;
}

// The compact bytes of an instruction list, as IsaInstruction carries them.
inline npu_ir_common::Buffer instruction_bytes(const std::vector<npu_isa::Instruction>& list) {
  const std::vector<uint8_t> bytes = npu_utils::compact::to_bytes(list);
  return npu_ir_common::Buffer::from_slice<uint8_t>(bytes);
}

// A valid lowered 1x1 convolution (or max pooling) over the default 64-slice layout: input and
// output [N 1, Ho 8, Co 8, H 4, C 8, W 32] standing for NHWC [1, 32, 32, 64].
template <class K>
K lowered_conv(Tensors& t) {
  using npu_ir_common::AxisSizeMap;
  K k;
  k.input = t.low(4, 8, 32);
  npu_ir_common::LoweredFilterShape f;
  f.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 8}, {Axis::ChannelOuter, 8}, {Axis::BatchOuter, 1}};
  k.filter = t.add(f);
  k.output = t.low(4, 8, 32);
  k.stride = {1, 1};
  k.dilation = {1, 1};
  k.horizontal_padding = {0, 0};
  k.original_input_shape = labeled("NHWC", {1, 32, 32, 64});
  k.original_filter_shape = labeled("NHWC", {64, 1, 1, 64});
  k.original_output_shape = labeled("NHWC", {1, 32, 32, 64});
  if constexpr (requires { k.bias; }) {
    npu_ir_common::LoweredBiasShape b;
    b.axis_size_map = AxisSizeMap{{Axis::HeightOuter, 8}, {Axis::WidthOuter, 8}, {Axis::Width, 8}};
    k.bias = t.add(b);
    k.original_bias_shape = labeled("C", {64});
  }
  return k;
}

// Tensor-unit records valid under the process configuration, and one refusal of each check.
namespace tu = npu_ir::tu_ops::testing;
const npu_config::Config& config() { return npu_config::global_config(); }
TensorUnit broken_unit() {
  TensorUnit u = tu::vantorin_records::tensor_unit(config());
  u.output_shape = tu::slice_shape(16, 16);
  return u;
}
tu_ops::ostrel::CommandTuExec broken_ostrel_command() {
  tu_ops::ostrel::CommandTuExec c = tu::ostrel_records::command(config());
  c.commit_unit.input_shape = tu::slice_shape(16, 16);
  return c;
}
// One slice of 65535 elements: one too many for a 16-bit fetch size.
tu_ops::ostrel::CommandStoTrf oversized_ostrel_store() {
  tu_ops::ostrel::CommandStoTrf c = tu::ostrel_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.fetch_network.input_shape = tu::slice_shape(65535, 1);
  return c;
}
tu_ops::vantorin::CommandTuExec dual_channel_command() {
  tu_ops::vantorin::CommandTuExec c = tu::vantorin_records::command(config());
  c.context = tu_ops::vantorin::context::Main{true};
  return c;
}
tu_ops::vantorin::CommandStoTrf misplaced_vantorin_store() {
  tu_ops::vantorin::CommandStoTrf c = tu::vantorin_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.write_to_rf.rf_offset = 4;
  return c;
}
tu_ops::vantorin::CommandStoVrf misplaced_vector_store() {
  tu_ops::vantorin::CommandStoVrf c = tu::vantorin_records::vector_register_file_store(config());
  c.write_to_rf.rf_offset = 4;
  return c;
}
// Command operators over one lowered tensor that they read and write.
template <class Command>
OperatorOption ostrel_command(Tensors& t, Command command) {
  op::OstrelCommand k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner.command = std::move(command);
  return k;
}
template <class Command>
OperatorOption vantorin_command(Tensors& t, Command command) {
  op::VantorinCommand k;
  k.outputs = {t.low(4, 8, 32)};
  k.sram_inputs = k.outputs;
  k.inner.command = std::move(command);
  return k;
}
// 64 slices of the filter and MAC rows of 32 element-wise Int8 lanes.
TuContraction contraction() {
  auto axis = [](const char* tag, uint64_t size, bool input_tile, bool filter_tile) {
    return tu_ops::TuContractionAxis{npu_ir_common::AxisTag::label(tag), size, input_tile, filter_tile, false};
  };
  TuContraction c;
  c.input_element_type = ElementType::new_int8(0, 1.0);
  c.filter_element_type = ElementType::new_int8(0, 1.0);
  c.slice = {axis("C", 64, false, true)};
  c.mac_rows = {axis("K", npu_config::is_vantorin(config().architecture_kind()) ? 8 : 4, true, false)};
  c.dpe_elementwise = {axis("W", 32, false, false)};
  return c;
}

// The same-dimension kinds: any element types, equal sizes.
template <class... K>
void same_dimension_rows(std::vector<Row>& table) {
  (table.push_back(Row{K::kind, "", [](Tensors& t) -> OperatorOption {
     return unary<K>({t.un({2, 3}, u8()), t.un({2, 3}, i64())});
   }}), ...);
  (table.push_back(Row{K::kind, "tensor0([2, 3]) should have a same dimension with that of tensor1([6])",
                       [](Tensors& t) -> OperatorOption { return unary<K>({t.un({2, 3}), t.un({6})}); }}),
   ...);
}

std::vector<Row> make_rows();

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> r = make_rows();
    same_dimension_rows<op::Quantize, op::Dequantize, op::Sigmoid, op::Softplus, op::Gelu, op::Cast, op::Sin,
                        op::Cos, op::Tanh, op::Exp, op::Log, op::Erf, op::Elu, op::Sqrt, op::Silu>(r);
    return r;
  }();
  return table;
}

std::vector<Row> make_rows() {
  return {
      // ---- no rules of their own, the pooling output rule
      ROW(AveragePool2d, "", {
        op::AveragePool2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3});
        k.output = t.lab("NHWC", {1, 4, 4, 3});
        k.kernel = {2, 2}; k.stride = {2, 2}; k.dilation = {1, 1};
        return k;
      }),
      ROW(AveragePool2d, "output shape([1x8x8x3] NxHxWxC) should be [1x4x4x3] NxHxWxC", {
        op::AveragePool2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3});
        k.output = t.lab("NHWC", {1, 8, 8, 3});
        k.kernel = {2, 2}; k.stride = {2, 2}; k.dilation = {1, 1};
        return k;
      }),
      ROW(MaxPool2d, "", {
        op::MaxPool2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3});
        k.output = t.lab("NHWC", {1, 7, 7, 3});
        k.kernel = {2, 2}; k.stride = {1, 1}; k.dilation = {1, 1};
        return k;
      }),
      ROW(MaxPool2d, "tensor shape([1, 7, 7, 3]) should be a labeled shape.", {
        op::MaxPool2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3});
        k.output = t.un({1, 7, 7, 3});
        k.kernel = {2, 2}; k.stride = {1, 1}; k.dilation = {1, 1};
        return k;
      }),
      // ---- convolutions
      ROW(Conv2d, "", {
        op::Conv2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3}, u8(0, 0.5));
        k.filter = t.lab("NHWC", {16, 3, 3, 3}, u8(0, 0.25));
        k.bias = t.un({16}, i32(0.125));
        k.output = t.lab("NHWC", {1, 6, 6, 16}, u8());
        k.stride = {1, 1}; k.dilation = {1, 1}; k.groups = 1;
        return k;
      }),
      ROW(Conv2d, "bias scale(0.2) should be input scale(0.5) * filter scale(0.25)", {
        op::Conv2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 3}, u8(0, 0.5));
        k.filter = t.lab("NHWC", {16, 3, 3, 3}, u8(0, 0.25));
        k.bias = t.un({16}, i32(0.2));
        k.output = t.lab("NHWC", {1, 6, 6, 16}, u8());
        k.stride = {1, 1}; k.dilation = {1, 1};
        return k;
      }),
      ROW(Conv2dTranspose, "the numbers of quantization parameters of filter and bias should match", {
        op::Conv2dTranspose k;
        k.input = t.lab("NHWC", {1, 4, 4, 3});
        k.filter = t.lab("NHWC", {8, 2, 2, 3});
        k.bias = t.un({8}, quantized(ElementKind::Int32, {{-1, 1}, {-2, 2}}, {0}));
        k.output = t.lab("NHWC", {1, 8, 8, 8});
        k.stride = {2, 2}; k.dilation = {1, 1};
        return k;
      }),
      ROW(Conv2dTranspose, "", {
        op::Conv2dTranspose k;
        k.input = t.lab("NHWC", {1, 4, 4, 3});
        k.filter = t.lab("NHWC", {8, 2, 2, 3});
        k.bias = t.un({8});
        k.output = t.lab("NHWC", {1, 8, 8, 8});
        k.stride = {2, 2}; k.dilation = {1, 1};
        return k;
      }),
      ROW(DepthwiseConv2d, "", {
        op::DepthwiseConv2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 16});
        k.filter = t.lab("NHWC", {16, 3, 3, 1});
        k.bias = t.un({16});
        k.output = t.lab("NHWC", {1, 6, 6, 16});
        k.stride = {1, 1}; k.dilation = {1, 1};
        return k;
      }),
      ROW(DepthwiseConv2d, "output depth(32) should be input depth(16)", {
        op::DepthwiseConv2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 16});
        k.filter = t.lab("NHWC", {32, 3, 3, 1});
        k.bias = t.un({32});
        k.output = t.lab("NHWC", {1, 6, 6, 32});
        return k;
      }),
      ROW(DepthwiseConv2d, "filter channel(3) should be one", {
        op::DepthwiseConv2d k;
        k.input = t.lab("NHWC", {1, 8, 8, 16});
        k.filter = t.lab("NHWC", {16, 3, 3, 3});
        k.bias = t.un({16});
        k.output = t.lab("NHWC", {1, 6, 6, 16});
        return k;
      }),
      ROW(Conv, "", {
        op::Conv k;
        k.input = t.un({1, 3, 8, 8, 8});
        k.filter = t.un({4, 3, 3, 3, 3});
        k.bias = t.un({4});
        k.output = t.un({1, 4, 6, 6, 6});
        k.general_padding = {{0, 0}, {0, 0}, {0, 0}};
        k.general_stride = {1, 1, 1};
        k.general_dilation = {1, 1, 1};
        k.groups = 1;
        return k;
      }),
      ROW(Conv, "Labeled Conv is currently supported by Conv2d.", {
        op::Conv k;
        k.input = t.un({1, 3, 8, 8});
        k.filter = t.un({4, 3, 3, 3});
        k.bias = t.un({4});
        k.output = t.un({1, 4, 6, 6});
        return k;
      }),
      ROW(ConvTranspose, "length of stride: 1, dilation: 1, and padding 1 should be same as kernel ndim 3", {
        op::ConvTranspose k;
        k.input = t.un({1, 3, 8, 8, 8});
        k.filter = t.un({3, 4, 3, 3, 3});
        k.bias = t.un({4});
        k.output = t.un({1, 4, 10, 10, 10});
        k.general_padding = {{0, 0}};
        k.general_stride = {1};
        k.general_dilation = {1};
        return k;
      }),
      ROW(ConvTranspose, "", {
        op::ConvTranspose k;
        k.input = t.un({1, 3, 8});
        k.filter = t.un({3, 4, 3});
        k.bias = t.un({4});
        k.output = t.un({1, 4, 10});
        k.general_padding = {{0, 0}};
        k.general_stride = {1};
        k.general_dilation = {1};
        k.groups = 1;
        return k;
      }),
      // ---- softmax, reshape, element-wise, concatenation
      ROW(Softmax, "", {
        op::Softmax k; k.input = t.un({1, 10}); k.output = t.un({1, 10}, u8(0, 1.0 / 255)); k.axis = 1; return k;
      }),
      ROW(Softmax, "cannot compute softmax over batch axis", {
        op::Softmax k; k.input = t.un({1, 10}); k.output = t.un({1, 10}); k.axis = 0; return k;
      }),
      ROW(Softmax, "output element type(i32...", {
        op::Softmax k; k.input = t.un({1, 10}); k.output = t.un({1, 10}, i32()); k.axis = 1; return k;
      }),
      ROW(Reshape, "", { return unary<op::Reshape>({t.un({2, 3}), t.un({6})}); }),
      ROW(Reshape, "invalid shape: UnlabeledShape...", { return unary<op::Reshape>({t.un({2, 3}), t.un({7})}); }),
      ROW(Add, "", { return binary<op::Add>({t.un({2, 1, 4}), t.un({3, 1}), t.un({2, 3, 4})}); }),
      ROW(Add, "incompatible shapes: [2, 3], [4]", { return binary<op::Add>({t.un({2, 3}), t.un({4}), t.un({2, 3})}); }),
      ROW(Mul, "output shape [2, 3, 4, 1] does not match broadcast shape [2, 3, 4]",
          { return binary<op::Mul>({t.un({2, 3, 4}), t.un({4}), t.un({2, 3, 4, 1})}); }),
      ROW(Mul, "", { return binary<op::Mul>({t.un({2, 3, 4}), t.un({4}), t.un({2, 3, 4})}); }),
      ROW(Div, "tensors 0 and 1 must have the same element type except for quantization parameters: Int16...",
          { return binary<op::Div>({t.un({2}, i16()), t.un({2}, i16()), t.un({2}, i16())}); }),
      ROW(Div, "", { return binary<op::Div>({t.un({5, 0}), t.un({1}), t.un({5, 0})}); }),
      ROW(Sub, "", { return binary<op::Sub>({t.un({2}, u8()), t.un({2}, u8(3, 0.5)), t.un({2}, u8())}); }),
      ROW(Sub, "tensors 1 and 2 must have the same element type except for quantization parameters: Float32 and Int64",
          { return binary<op::Sub>({t.un({2}), t.un({2}), t.un({2}, i64())}); }),
      ROW(LowLevelAdd, "", {
        op::LowLevelAdd k;
        k.lhs = t.low(8, 16, 32); k.rhs = t.low(1, 16, 32); k.output = t.low(8, 16, 32);
        k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16});
        k.original_rhs_shape = labeled("NHWC", {1, 1, 8, 16});
        k.original_output_shape = labeled("NHWC", {1, 8, 8, 16});
        return k;
      }),
      ROW(LowLevelAdd, "low level operators should use lowered tensors", {
        op::LowLevelAdd k; k.lhs = t.lab("NHWC", {1, 8, 8, 16}); k.rhs = t.low(8, 16, 32); k.output = t.low(8, 16, 32);
        return k;
      }),
      ROW(LowLevelMul, "invalid broadcast axis", {
        op::LowLevelMul k;
        k.lhs = t.low(8, 16, 32); k.rhs = t.low(8, 16, 32); k.output = t.low(8, 16, 32);
        k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16});
        k.original_rhs_shape = labeled("NHWC", {1, 1, 8, 16});
        k.original_output_shape = labeled("NHWC", {1, 8, 8, 16});
        return k;
      }),
      ROW(LowLevelMul, "", {
        op::LowLevelMul k; k.lhs = t.proj({{"H", 4}}, {{"W", 32}}); k.rhs = t.proj({{"H", 4}}, {{"W", 32}});
        k.output = t.proj({{"H", 4}}, {{"W", 32}});
        return k;
      }),
      ROW(LowLevelSub, "incompatible original shape lhs: LabeledShape...", {
        op::LowLevelSub k;
        k.lhs = t.low(8, 16, 32); k.rhs = t.low(8, 16, 32); k.output = t.low(8, 16, 32);
        k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16});
        k.original_rhs_shape = labeled("NHWC", {1, 4, 8, 16});
        k.original_output_shape = labeled("NHWC", {1, 8, 8, 16});
        return k;
      }),
      ROW(LowLevelSub, "", {
        op::LowLevelSub k; k.lhs = t.low(8, 16, 32); k.rhs = t.low(8, 16, 32); k.output = t.low(8, 16, 32);
        return k;
      }),
      ROW(Concatenation, "", {
        op::Concatenation k; k.inputs = {t.un({1, 2, 4}), t.un({1, 3, 4})}; k.output = t.lab("NHW", {1, 5, 4});
        k.axis = AxisIndex(1); return k;
      }),
      ROW(Concatenation, "output shape([1, 4, 4]) of Concatenation should be [1, 5, 4]", {
        op::Concatenation k; k.inputs = {t.un({1, 2, 4}), t.un({1, 3, 4})}; k.output = t.un({1, 4, 4});
        k.axis = AxisIndex(1); return k;
      }),
      ROW(Concatenation, "input dimensions except concatenation axis should have same length", {
        op::Concatenation k; k.inputs = {t.un({1, 2, 4}), t.un({1, 3, 5})}; k.output = t.un({1, 5, 4});
        k.axis = AxisIndex(1); return k;
      }),
      // ---- same-dimension kinds
      ROW(Quantize, "", { return unary<op::Quantize>({t.un({2, 3}), t.un({2, 3}, u8())}); }),
      ROW(Quantize, "tensor0([2, 3]) should have a same dimension with that of tensor1([3, 2])",
          { return unary<op::Quantize>({t.un({2, 3}), t.un({3, 2}, u8())}); }),
      ROW(Dequantize, "", { return unary<op::Dequantize>({t.un({4}, u8()), t.un({4})}); }),
      ROW(Dequantize, "tensor0([4]) should have a same dimension with that of tensor1([5])",
          { return unary<op::Dequantize>({t.un({4}, u8()), t.un({5})}); }),
      ROW(Sigmoid, "", { return unary<op::Sigmoid>({t.add(TensorShape::undetermined(2)), t.add(TensorShape::undetermined(3))}); }),
      ROW(Sigmoid, "no tensor exists for 9", { return unary<op::Sigmoid>({T(9), t.un({1})}); }),
      // ---- requantize and slice
      ROW(Requantize, "", {
        op::Requantize k; k.input = t.un({4}, u8()); k.output = t.un({4}, i8()); k.clipping = {0, 0}; return k;
      }),
      ROW(Requantize, "clipping: (Min: 6, Max: 0)", {
        op::Requantize k; k.input = t.un({4}, u8()); k.output = t.un({4}, i8()); k.clipping = {6, 0}; return k;
      }),
      ROW(Requantize, "tensors 0 and 1 must have compatible element types: Uint8...", {
        op::Requantize k; k.input = t.un({4}, u8()); k.output = t.un({4}, i32()); return k;
      }),
      ROW(LowLevelRequantize, "", {
        op::LowLevelRequantize k; k.input = t.low(4, 8, 32, u8()); k.output = t.low(4, 8, 32, u8(3, 0.1)); return k;
      }),
      ROW(LowLevelRequantize, "clipping: (Min: 1, Max: NaN)", {
        op::LowLevelRequantize k; k.input = t.low(4, 8, 32); k.output = t.low(4, 8, 32);
        k.clipping = {1, std::nan("")}; return k;
      }),
      ROW(Slice, "", {
        op::Slice k; k.input = t.un({10}); k.output = t.un({5}); k.offset = {4}; k.steps = {-1}; return k;
      }),
      ROW(Slice, "sliced output should be included in the input", {
        op::Slice k; k.input = t.un({10}); k.output = t.un({3}); k.offset = {8}; k.steps = {1}; return k;
      }),
      ROW(Slice, "invalid dimensions", {
        op::Slice k; k.input = t.un({10}); k.output = t.un({3}); k.offset = {0}; k.steps = {}; return k;
      }),
      ROW(Slice, "not implemented: input_element_type: Bool, output_element_type: Bool", {
        op::Slice k; k.input = t.un({10}, boolean()); k.output = t.un({3}, boolean()); k.offset = {0};
        k.steps = {1}; return k;
      }),
      // ---- transpose and pad
      ROW(Transpose, "", { return unary<op::Transpose>({t.lab("NHWC", {1, 4, 5, 3}), t.lab("NCHW", {1, 3, 4, 5})}); }),
      ROW(Transpose, "LabeledShape...", { return unary<op::Transpose>({t.lab("NHWC", {1, 4, 5, 3}), t.lab("NHWC", {1, 3, 4, 5})}); }),
      ROW(Pad, "", {
        op::Pad k; k.input = t.lab("NHWC", {1, 4, 4, 3}); k.output = t.lab("NHWC", {1, 6, 6, 3});
        k.pad = {{0, 0}, {1, 1}, {2, 0}, {0, 0}}; return k;
      }),
      ROW(Pad, "the length of pad(3) should be 4", {
        op::Pad k; k.input = t.lab("NHWC", {1, 4, 4, 3}); k.output = t.lab("NHWC", {1, 6, 6, 3});
        k.pad = {{0, 0}, {1, 1}, {2, 0}}; return k;
      }),
      ROW(LowLevelTranspose, "", {
        op::LowLevelTranspose k; k.input = t.low(4, 8, 32); k.output = t.low(8, 4, 32); return k;
      }),
      ROW(LowLevelTranspose, "LowLevelTranspose cannot be done using BroadcastType::Custom", {
        op::LowLevelTranspose k; k.input = t.low(4, 8, 32); k.output = t.low(8, 4, 32);
        k.broadcast_type = BroadcastType::custom(T(0)); return k;
      }),
      ROW(LowLevelIntraPad, "", {
        op::LowLevelIntraPad k; k.input = t.low(6, 8, 32); k.output = t.low(6, 8, 32);
        k.output_pad = {{Axis::Height, {2, 3}}}; return k;
      }),
      ROW(LowLevelIntraPad, "output_pad([(Height, (3, 3))]) should be valid with input...", {
        op::LowLevelIntraPad k; k.input = t.low(6, 8, 32); k.output = t.low(6, 8, 32);
        k.output_pad = {{Axis::Height, {3, 3}}}; return k;
      }),
      // ---- lowered convolutions: the shapes convert, then the lowering check runs
      ROW(LowLevelConv2d, "", { return lowered_conv<op::LowLevelConv2d>(t); }),
      ROW(LowLevelDepthwiseConv2d, "", { return lowered_conv<op::LowLevelDepthwiseConv2d>(t); }),
      ROW(LowLevelMaxPool2d, "", { return lowered_conv<op::LowLevelMaxPool2d>(t); }),
      ROW(LowLevelConv2d, "tensor shape(...", {
        op::LowLevelConv2d k = lowered_conv<op::LowLevelConv2d>(t); k.bias = t.low(4, 8, 32); return k;
      }),
      ROW(LowLevelDepthwiseConv2d, "[AbstractConvolution]\ninput: ...", {
        op::LowLevelDepthwiseConv2d k = lowered_conv<op::LowLevelDepthwiseConv2d>(t);
        k.original_input_shape = labeled("NHWC", {1, 32, 33, 64}); return k;
      }),
      ROW(LowLevelMaxPool2d, "tensor shape(...", {
        op::LowLevelMaxPool2d k = lowered_conv<op::LowLevelMaxPool2d>(t); k.filter = t.un({3}); return k;
      }),
      // ---- lowering, mask, low-level pad
      ROW(LowLevelPad, "", {
        op::LowLevelPad k; k.input = t.low(8, 16, 32); k.output = t.low(11, 16, 32);
        k.padding_top = 1; k.padding_bottom = 2; return k;
      }),
      ROW(LowLevelPad, "invalid low-level padding: input shape(...", {
        op::LowLevelPad k; k.input = t.low(8, 16, 32); k.output = t.low(10, 16, 32);
        k.padding_top = 1; k.padding_bottom = 2; return k;
      }),
      ROW(LowLevelMask, "", {
        op::LowLevelMask k; k.input = t.low(8, 16, 32); k.output = t.low(8, 16, 32); k.offset = 62; k.size = 2;
        return k;
      }),
      ROW(LowLevelMask, "invalid offset(63) and size(2)", {
        op::LowLevelMask k; k.input = t.low(8, 16, 32); k.output = t.low(8, 16, 32); k.offset = 63; k.size = 2;
        return k;
      }),
      ROW(Lower, "", { return unary<op::Lower>({t.lab("NHCW", {1, 30, 3, 30}), t.low(4, 3, 30)}); }),
      ROW(Lower, "invalid axis size", { return unary<op::Lower>({t.lab("NHCW", {1, 30, 3, 30}), t.low(3, 3, 30)}); }),
      ROW(Lower, "invalid output shape: [1x4x4x3] NxHxWxC", {
        return unary<op::Lower>({t.lab("NHWC", {1, 4, 4, 3}), t.lab("NHWC", {1, 4, 4, 3})});
      }),
      ROW(Unlower, "", { return unary<op::Unlower>({t.proj({{"H", 4}}, {{"W", 32}}), t.lab("NHWC", {1, 4, 4, 3})}); }),
      ROW(Unlower, "invalid axis size: unlowered input shape size (30) should be larger or equal to output shape size (31) for W axis",
          { return unary<op::Unlower>({t.low(4, 3, 30), t.lab("NHCW", {1, 30, 3, 31})}); }),
      ROW(LowerFilter, "", { return unary<op::LowerFilter>({t.un({3}), t.un({4})}); }),
      ROW(LowerFilter, "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)",
          { return unary<op::LowerFilter>({t.un({3}), t.un({4}, bf16())}); }),
      ROW(LowLevelReshape, "", { return unary<op::LowLevelReshape>({t.low(4, 8, 32), t.low(8, 4, 32)}); }),
      ROW(LowLevelReshape, "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)",
          { return unary<op::LowLevelReshape>({t.low(4, 8, 32), t.low(8, 4, 32, bf16())}); }),
      ROW(LowerBias, "output shape(LoweredActivationShape...", { return unary<op::LowerBias>({t.un({8}), t.low(4, 8, 32)}); }),
      ROW(LowerBias, "", {
        npu_ir_common::LoweredBiasShape b; b.axis_size_map.insert(Axis::Width, 8);
        return unary<op::LowerBias>({t.un({8}), t.add(b)});
      }),
      // ---- repartition, broadcast, slice, expand, retype, permute
      ROW(Repartition, "", { return unary<op::Repartition>({t.low(4, 8, 32), t.low(2, 16, 32)}); }),
      ROW(Repartition, "unsupported shape", {
        npu_ir_common::BufferShape b;
        return unary<op::Repartition>({t.add(b), t.add(b)});
      }),
      ROW(TensorDmaRepartition, "invalid input/output shapes: ...", {
        return unary<op::TensorDmaRepartition>({t.low(4, 8, 32), t.low(4, 8, 64)});
      }),
      ROW(TensorDmaRepartition, "", {
        return unary<op::TensorDmaRepartition>({t.proj({{"H", 4}, {"C", 8}}, {{"W", 32}}, u8(), {{"N", 8}, {"H", 8}}),
                                                t.low(4, 8, 32, u8())});
      }),
      ROW(Broadcast, "", { return unary<op::Broadcast>({t.un({3, 1}), t.un({2, 3, 5})}); }),
      ROW(Broadcast, "incompatible shape input : [1, 1, 2, 3], output : [1, 1, 3, 3]",
          { return unary<op::Broadcast>({t.un({2, 3}), t.un({3, 3})}); }),
      ROW(LowLevelBroadcast, "", {
        op::LowLevelBroadcast k; k.input = t.low(1, 16, 32); k.output = t.low(8, 16, 32);
        k.original_input_shape = labeled("NHWC", {1, 1, 32, 16});
        k.original_output_shape = labeled("NHWC", {1, 8, 32, 16}); return k;
      }),
      ROW(LowLevelBroadcast, "dimension of original shape should be 4", {
        op::LowLevelBroadcast k; k.input = t.low(1, 16, 32); k.output = t.low(8, 16, 32);
        k.original_input_shape = labeled("HWC", {1, 32, 16});
        k.original_output_shape = labeled("NHWC", {1, 8, 32, 16});
        return k;
      }),
      ROW(DepthToSpace, "", { return unary<op::DepthToSpace>({t.lab("NCHW", {1, 8, 2, 2}), t.lab("NCHW", {1, 2, 4, 4})}); }),
      ROW(DepthToSpace, "output_shape.channel(2)? * h_block_size(2) * w_block_size(3) == input_shape.channel(8)?",
          { return unary<op::DepthToSpace>({t.lab("NCHW", {1, 8, 2, 2}), t.lab("NCHW", {1, 2, 4, 6})}); }),
      ROW(LowLevelSlice, "", {
        op::LowLevelSlice k; k.input = t.low(8, 16, 64); k.output = t.low(8, 16, 32); k.offset = 32;
        k.axis = AxisIndex(5); return k;
      }),
      ROW(LowLevelSlice, "invalid offset of the last axis(16)", {
        op::LowLevelSlice k; k.input = t.low(8, 16, 64); k.output = t.low(8, 16, 32); k.offset = 16;
        k.axis = AxisIndex(5); return k;
      }),
      ROW(LowLevelSlice, "sliced output should be included in the input", {
        op::LowLevelSlice k; k.input = t.low(8, 16, 64); k.output = t.low(8, 16, 32); k.offset = 5;
        k.axis = AxisIndex(3); return k;
      }),
      ROW(LowLevelExpand, "", { return unary<op::LowLevelExpand>({t.low(1, 16, 32), t.low(8, 16, 32)}); }),
      ROW(LowLevelExpand, "invalid expand", { return unary<op::LowLevelExpand>({t.low(8, 16, 32), t.low(1, 16, 32)}); }),
      ROW(Retype, "", { return unary<op::Retype>({t.un({2}), t.un({2}, i64())}); }),
      ROW(Retype, "shape mismatch", { return unary<op::Retype>({t.un({2}), t.lab("W", {2})}); }),
      ROW(LowLevelRetype, "", { return unary<op::LowLevelRetype>({t.low(8, 16, 32), t.low(8, 16, 32, u8())}); }),
      ROW(LowLevelRetype, "shape mismatch", { return unary<op::LowLevelRetype>({t.low(8, 16, 32), t.low(8, 8, 32)}); }),
      ROW(Permute, "", {
        op::Permute k; k.input = t.un({1, 3, 8, 8}); k.output = t.un({1, 8, 8, 3}); k.perm = {0, 2, 3, 1}; return k;
      }),
      ROW(Permute, "[1, 3, 8, 8] cannot be transposed into [1, 3, 8, 8]", {
        op::Permute k; k.input = t.un({1, 3, 8, 8}); k.output = t.un({1, 3, 8, 8}); k.perm = {0, 2, 3, 1}; return k;
      }),
      // A perm that names matching sizes but repeats an axis is no permutation.
      ROW(Permute, "[2, 2] cannot be transposed into [2, 2]", {
        op::Permute k; k.input = t.un({2, 2}); k.output = t.un({2, 2}); k.perm = {0, 0}; return k;
      }),
      // ---- reductions and matrix products
      ROW(Mean, "", { op::Mean k; k.input = t.un({2, 3, 4}); k.output = t.un({2, 4}); k.axes = {AxisIndex(1)}; return k; }),
      ROW(Mean, "output shape sizes ([2, 3]) should be [2, 1, 4] or [2, 4]",
          { op::Mean k; k.input = t.un({2, 3, 4}); k.output = t.un({2, 3}); k.axes = {AxisIndex(1)}; return k; }),
      ROW(ReduceL1, "", { op::ReduceL1 k; k.input = t.un({2, 3, 4}); k.output = t.un({2, 1, 4}); k.axes = {AxisIndex(1)}; return k; }),
      ROW(ReduceL1, "axis(3) should be less than the number of dimensions",
          { op::ReduceL1 k; k.input = t.un({2, 3, 4}); k.output = t.un({2, 3}); k.axes = {AxisIndex(3)}; return k; }),
      ROW(ReduceL2, "", { op::ReduceL2 k; k.input = t.un({2, 3}); k.output = t.un({2, 3}); return k; }),
      ROW(ReduceL2, "output shape sizes ([3]) should be [2, 3] or [2, 3]",
          { op::ReduceL2 k; k.input = t.un({2, 3}); k.output = t.un({3}); return k; }),
      ROW(ReduceSum, "", { op::ReduceSum k; k.input = t.un({2, 3}); k.output = t.un({1, 1}); k.axes = {AxisIndex(0), AxisIndex(1), AxisIndex(1)}; return k; }),
      ROW(ReduceSum, "output shape sizes ([2]) should be [1, 1] or []",
          { op::ReduceSum k; k.input = t.un({2, 3}); k.output = t.un({2}); k.axes = {AxisIndex(0), AxisIndex(1)}; return k; }),
      ROW(FullyConnected, "", {
        op::FullyConnected k; k.input = t.un({1, 2, 3, 4}); k.filter = t.un({10, 4}); k.bias = t.un({10});
        k.output = t.un({6, 10}); return k;
      }),
      ROW(FullyConnected, "filter shape([2x10x4] CxHxW) should be HW", {
        op::FullyConnected k; k.input = t.un({1, 2, 3, 4}); k.filter = t.un({2, 10, 4}); k.bias = t.un({10});
        k.output = t.un({6, 10}); return k;
      }),
      ROW(MatMul, "", { return binary<op::MatMul>({t.un({1, 2, 3}), t.un({3, 5}), t.un({1, 2, 5})}); }),
      ROW(MatMul, "output shape [1, 2] does not match matmul output shape [1, 2, 5]",
          { return binary<op::MatMul>({t.un({1, 2, 3}), t.un({3, 5}), t.un({1, 2})}); }),
      ROW(MatMul, "Currently OstrelA0 only supports MatMul that can be converted to Conv2d",
          { return binary<op::MatMul>({t.un({1, 2, 3}), t.un({2, 3, 4}), t.un({1, 2, 4})}); }),
      ROW(Gemm, "", {
        op::Gemm k; k.lhs = t.un({3, 2}); k.rhs = t.un({3, 5}); k.bias = t.un({1, 5}); k.output = t.un({2, 5});
        k.trans_a = true; return k;
      }),
      ROW(Gemm, "bias([2, 1, 5]) should be broadcastable to expected output([2, 5])", {
        op::Gemm k; k.lhs = t.un({2, 3}); k.rhs = t.un({3, 5}); k.bias = t.un({2, 1, 5}); k.output = t.un({2, 5});
        return k;
      }),
      ROW(AnnotateBias, "", { return unary<op::AnnotateBias>({t.un({1, 8, 8, 16}), t.un({1, 8, 8, 32})}); }),
      ROW(AnnotateBias, "invalid shape: input([1, 8, 8]), output shape([1, 8]).",
          { return unary<op::AnnotateBias>({t.un({1, 8, 8}), t.un({1, 8})}); }),
      // ---- table lookups and softmax
      ROW(TableLookup, "", {
        op::TableLookup k; k.input = t.un({4}, i8()); k.table = t.un({256}, u8()); k.output = t.un({4}, u8()); return k;
      }),
      ROW(TableLookup, "table shape([1, 256]) should be [256]", {
        op::TableLookup k; k.input = t.un({4}, i8()); k.table = t.un({1, 256}, u8()); k.output = t.un({4}, u8());
        return k;
      }),
      ROW(LowLevelTableLookup, "", {
        op::LowLevelTableLookup k; k.input = t.low(4, 8, 32, u8());
        k.table = t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256), i8()); k.output = t.low(4, 8, 32);
        return k;
      }),
      ROW(LowLevelTableLookup, "input element type(f32) should be u8 or i8", {
        op::LowLevelTableLookup k; k.input = t.low(4, 8, 32); k.table = t.un({256}); k.output = t.low(4, 8, 32);
        return k;
      }),
      ROW(QuantizedSoftmax, "", {
        op::QuantizedSoftmax k; k.input = t.un({4}, u8()); k.table = t.un({256}); k.output = t.un({4}, i8(-128, 1.0 / 256));
        return k;
      }),
      ROW(QuantizedSoftmax, "output element type(f32) should range from 0 to 1", {
        op::QuantizedSoftmax k; k.input = t.un({4}, u8()); k.table = t.un({256}); k.output = t.un({4}); return k;
      }),
      ROW(LowLevelSoftmax, "", {
        op::LowLevelSoftmax k; k.input = t.low(4, 8, 32, u8()); k.output = t.low(4, 8, 32, u8(0, 1.0 / 256));
        k.table = t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256));
        return k;
      }),
      ROW(LowLevelSoftmax, "table shape(UnlabeledShape...", {
        op::LowLevelSoftmax k; k.input = t.low(4, 8, 32, u8()); k.output = t.low(4, 8, 32, u8(0, 1.0 / 256));
        k.table = t.un({256}); return k;
      }),
      ROW(LowerTable, "", {
        return unary<op::LowerTable>({t.lab("W", {256}), t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256), i8())});
      }),
      ROW(LowerTable, "output element type(u8...", {
        return unary<op::LowerTable>({t.lab("W", {256}), t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256), u8())});
      }),
      // ---- normalizations
      ROW(L1Normalization, "", { op::L1Normalization k; k.input = t.un({1, 4}); k.output = t.un({1, 4}); k.axis = 1; return k; }),
      ROW(L1Normalization, "tensors 0 and 1 must have the same element type except for quantization parameters: Float32 and Bfloat16",
          { op::L1Normalization k; k.input = t.un({1, 4}); k.output = t.un({1, 4}, bf16()); k.axis = 1; return k; }),
      ROW(L2Normalization, "", {
        op::L2Normalization k; k.input = t.un({1, 4}, u8()); k.output = t.un({1, 4}, quantized(ElementKind::Uint8, {{-1.0, 0.9921875}}));
        k.axis = 1; return k;
      }),
      ROW(L2Normalization, "cannot compute l2normalization over batch axis",
          { op::L2Normalization k; k.input = t.un({1, 4}); k.output = t.un({1, 4}); return k; }),
      ROW(LowLevelL2Normalization, "", {
        op::LowLevelL2Normalization k; k.input = t.low(4, 8, 32); k.output = t.low(4, 8, 32); return k;
      }),
      ROW(LowLevelL2Normalization, "output element type(i32...", {
        op::LowLevelL2Normalization k; k.input = t.low(4, 8, 32); k.output = t.low(4, 8, 32, i32()); return k;
      }),
      ROW(LayerNormalization, "", {
        op::LayerNormalization k; k.input = t.un({2, 3, 4}); k.scale = t.un({1, 4}); k.bias = t.un({4});
        k.output = t.un({2, 3, 4}); k.axis = 1; return k;
      }),
      ROW(LayerNormalization, "Unable to broadcast tensor shape([3]) into normalized shape([3, 4])", {
        op::LayerNormalization k; k.input = t.un({2, 3, 4}); k.scale = t.un({3}); k.bias = t.un({4});
        k.output = t.un({2, 3, 4}); k.axis = 1; return k;
      }),
      ROW(InstanceNormalization, "", {
        op::InstanceNormalization k; k.input = t.un({1, 64, 8, 8}); k.scale = t.un({64}); k.bias = t.un({64});
        k.output = t.un({1, 64, 8, 8}); return k;
      }),
      ROW(InstanceNormalization, "the shape of `scale` tensor([1, 64]) must be [64]", {
        op::InstanceNormalization k; k.input = t.un({1, 64, 8, 8}); k.scale = t.un({1, 64}); k.bias = t.un({64});
        k.output = t.un({1, 64, 8, 8}); return k;
      }),
      // ---- layout and data movement
      ROW(Alias, "", {
        op::Alias k; k.inputs = {t.lab("NHCW", {1, 5, 16, 32})}; k.output = t.low(1, 16, 32); k.heights = {5};
        return k;
      }),
      ROW(Alias, "inputs.len()(1) == heights.len()(2)", {
        op::Alias k; k.inputs = {t.lab("NHCW", {1, 5, 16, 32})}; k.output = t.low(1, 16, 32); k.heights = {5, 1};
        return k;
      }),
      ROW(Alias, "unlowered_height(5) < 6", {
        op::Alias k; k.inputs = {t.lab("NHCW", {1, 5, 16, 32})}; k.output = t.low(1, 16, 32); k.heights = {4};
        k.offset = 2; return k;
      }),
      ROW(Reheight, "", { return unary<op::Reheight>({t.low(4, 8, 32), t.low(2, 8, 32)}); }),
      ROW(Reheight, "invalid input/output shapes of Reheight: ...", { return unary<op::Reheight>({t.low(4, 8, 32), t.low(4, 16, 32)}); }),
      ROW(LowLevelConcatenation, "", {
        op::LowLevelConcatenation k; k.inputs = {t.low(4, 8, 32), t.low(2, 8, 32)}; k.output = t.low(6, 8, 32);
        k.axis = AxisIndex(3); return k;
      }),
      ROW(LowLevelConcatenation, "low-level-concat cannot be performed on the last axis", {
        op::LowLevelConcatenation k; k.inputs = {t.low(4, 8, 32)}; k.output = t.low(4, 8, 32); k.axis = AxisIndex(5);
        return k;
      }),
      ROW(Move, "", { return unary<op::Move>({t.low(4, 8, 32), t.low(4, 8, 32, u8())}); }),
      ROW(Move, "input shape(...", { return unary<op::Move>({t.low(4, 8, 32), t.low(4, 8, 64)}); }),
      ROW(ImageToColumn, "", {
        op::ImageToColumn k; k.input = t.lab("NCHW", {1, 3, 8, 8}); k.output = t.lab("NCHW", {1, 27, 6, 6});
        k.filter_shape = labeled("NHWC", {4, 3, 3, 3}); k.stride = {1, 1}; k.dilation = {1, 1}; return k;
      }),
      ROW(ImageToColumn, "output_shape([1x27x6x7] NxCxHxW) should be the same as expected output shape([1, 27, 6, 6])", {
        op::ImageToColumn k; k.input = t.lab("NCHW", {1, 3, 8, 8}); k.output = t.lab("NCHW", {1, 27, 6, 7});
        k.filter_shape = labeled("NHWC", {4, 3, 3, 3}); k.stride = {1, 1}; k.dilation = {1, 1}; return k;
      }),
      ROW(Bridge, "", { return unary<op::Bridge>({t.un({2}), t.un({2})}); }),
      ROW(Bridge, "input shape([2]) should be the same as output shape([3])", { return unary<op::Bridge>({t.un({2}), t.un({3})}); }),
      ROW(Noop, "", { return unary<op::Noop>({t.un({2}), t.un({2})}); }),
      ROW(Noop, "tensor0(Float32) should have the same type with that of tensor1(Int64)", { return unary<op::Noop>({t.un({2}), t.un({2}, i64())}); }),
      ROW(ParallelogramCopy, "", {
        op::ParallelogramCopy k; k.input = t.low(4, 8, 32); k.output = t.low(36, 8, 32); k.valid_slice_height = 8;
        return k;
      }),
      ROW(ParallelogramCopy, "TODO: handle corner case; ...", {
        op::ParallelogramCopy k; k.input = t.low(4, 8, 32); k.output = t.low(12, 8, 32); k.valid_slice_height = 9;
        return k;
      }),
      ROW(ParallelogramSlice, "", {
        op::ParallelogramSlice k; k.input = t.low(8, 8, 32); k.output = t.low(4, 8, 32); k.is_upward = true; return k;
      }),
      ROW(ParallelogramSlice, "invalid input/output shapes of ParallelogramSlice: ...", {
        op::ParallelogramSlice k; k.input = t.low(8, 8, 32); k.output = t.low(4, 16, 32); k.is_upward = true; return k;
      }),
      ROW(TestDynamicCode, "", {
        op::TestDynamicCode k; k.input = t.low(4, 8, 32); k.code = t.un({4}); k.output = t.low(4, 8, 32); return k;
      }),
      ROW(TestDynamicCode, "tensor0(...", {
        op::TestDynamicCode k; k.input = t.low(4, 8, 32); k.code = t.un({4}); k.output = t.low(4, 8, 64); return k;
      }),
      ROW(Mlir, "not implemented: Mlir", { op::Mlir k; return k; }),
      // ---- element-wise, reduction to index, indexing
      ROW(ArgMax, "", { op::ArgMax k; k.input = t.un({2, 5, 7}); k.output = t.un({2, 7}, i64()); k.axis = 1; return k; }),
      ROW(ArgMax, "the sizes of the output shape ([2, 5, 7]) must be [2, 1, 7]",
          { op::ArgMax k; k.input = t.un({2, 5, 7}); k.output = t.un({2, 5, 7}, i64()); k.axis = 1; return k; }),
      ROW(ArgMax, "`axis` (3) must be less than the rank (3) of the input tensor",
          { op::ArgMax k; k.input = t.un({2, 5, 7}); k.output = t.un({2, 5, 7}); k.axis = 3; return k; }),
      ROW(Sum, "", { op::Sum k; k.inputs = {t.un({3, 1}), t.un({4})}; k.output = t.un({2, 3, 4}); return k; }),
      ROW(Sum, "input shape([2, 4]) should be broadcastable to output shape([2, 3, 4])",
          { op::Sum k; k.inputs = {t.un({3, 1}), t.un({2, 4})}; k.output = t.un({2, 3, 4}); return k; }),
      ROW(TopOne, "", {
        op::TopOne k; k.input = t.low(4, 8, 32); k.output = t.un({1}); k.original_shape = labeled("NHWC", {1, 4, 32, 8});
        k.axis = 3; return k;
      }),
      ROW(TopOne, "`axis` (4) must be less than the rank (4) of the input tensor", {
        op::TopOne k; k.input = t.low(4, 8, 32); k.output = t.un({1}); k.original_shape = labeled("NHWC", {1, 4, 32, 8});
        k.axis = 4; return k;
      }),
      ROW(Gather, "", { op::Gather k; k.input = t.un({5, 4}); k.indices = t.un({2, 3}, i64()); k.output = t.un({5, 2, 3}); k.axis = 1; return k; }),
      ROW(Gather, "output_shape([5, 2, 3]) != expected_output_shape([2, 3, 4])",
          { op::Gather k; k.input = t.un({5, 4}); k.indices = t.un({2, 3}, i64()); k.output = t.un({5, 2, 3}); return k; }),
      ROW(Pow, "", { op::Pow k; k.base = t.un({2, 3}); k.power = t.un({3}); k.output = t.un({2, 3}); return k; }),
      ROW(Pow, "incompatible shapes: [2, 3], [4]", { op::Pow k; k.base = t.un({2, 3}); k.power = t.un({4}); k.output = t.un({2, 3}); return k; }),
      ROW(Not, "", { return unary<op::Not>({t.un({2}, boolean()), t.un({2}, boolean())}); }),
      ROW(Not, "tensor1(Float32) should have bool type", { return unary<op::Not>({t.un({2}, boolean()), t.un({2})}); }),
      ROW(Equal, "", { return binary<op::Equal>({t.un({2}), t.un({2}), t.un({2}, boolean())}); }),
      ROW(Equal, "tensor2(Float32) should have bool type", { return binary<op::Equal>({t.un({2}), t.un({2}), t.un({2})}); }),
      ROW(Less, "", { return binary<op::Less>({t.un({2, 3}, i8()), t.un({3}, i8(5, 0.5)), t.un({2, 3}, boolean())}); }),
      ROW(Less, "tensors 0 and 1 must have the same element type except for quantization parameters: Float32 and Int8...",
          { return binary<op::Less>({t.un({2}), t.un({2}, i8()), t.un({2}, boolean())}); }),
      ROW(GreaterOrEqual, "", { return binary<op::GreaterOrEqual>({t.un({1}), t.un({2}), t.un({2}, boolean())}); }),
      ROW(GreaterOrEqual, "output shape [1] does not match broadcast shape [2]",
          { return binary<op::GreaterOrEqual>({t.un({1}), t.un({2}), t.un({1}, boolean())}); }),
      ROW(And, "", { return binary<op::And>({t.un({2}, boolean()), t.un({2}, boolean()), t.un({2}, boolean())}); }),
      ROW(And, "tensor1(Int64) should have bool type", { return binary<op::And>({t.un({2}, boolean()), t.un({2}, i64()), t.un({2}, boolean())}); }),
      ROW(Where, "", {
        op::Where k; k.condition = t.un({2, 1}, boolean()); k.lhs = t.un({3}); k.rhs = t.un({1}); k.output = t.un({2, 3});
        return k;
      }),
      // The output's rank is held to the broadcast's.
      ROW(Where, "output shape [2, 3, 5] does not match broadcast shape [2, 3]", {
        op::Where k; k.condition = t.un({2, 1}, boolean()); k.lhs = t.un({3}); k.rhs = t.un({1});
        k.output = t.un({2, 3, 5}); return k;
      }),
      ROW(Where, "incompatible shapes: [3], [1]", {
        op::Where k; k.condition = t.un({2}, boolean()); k.lhs = t.un({3}); k.rhs = t.un({1}); k.output = t.un({3});
        return k;
      }),
      ROW(ScatterElements, "", {
        op::ScatterElements k; k.input = t.un({3, 3}); k.indices = t.un({2, 3}, i64()); k.updates = t.un({2, 3});
        k.output = t.un({3, 3}); k.axis = 1; return k;
      }),
      ROW(ScatterElements, "the rank of `input` and `indices` should be the same; 3 != 2", {
        op::ScatterElements k; k.input = t.un({3, 3, 3}); k.indices = t.un({2, 3}, i64()); k.updates = t.un({2, 3});
        k.output = t.un({3, 3, 3}); return k;
      }),
      // ---- equations, resize, space-to-depth, channel permutation
      ROW(Einsum, "", {
        op::Einsum k; k.inputs = {t.un({2, 3}), t.un({3, 4})}; k.output = t.un({2, 4});
        k.input_equations = {"ij", "jk"}; k.output_equation = "ik"; return k;
      }),
      ROW(Einsum, "invalid input ndims([2, 3]) for input equations([\"ij\", \"jk\"])", {
        op::Einsum k; k.inputs = {t.un({2, 3}), t.un({3, 4, 5})}; k.output = t.un({2, 4});
        k.input_equations = {"ij", "jk"}; k.output_equation = "ik"; return k;
      }),
      ROW(Resize, "", {
        op::Resize k; k.input = t.un({1, 3, 4, 4}); k.output = t.un({1, 3, 8, 8}); k.scales = {1, 1, 2, 2}; return k;
      }),
      ROW(Resize, "every scale([1.0, 1.0, 1.5, 1.5]) should be integer greater than or equal to one", {
        op::Resize k; k.input = t.un({1, 3, 4, 4}); k.output = t.un({1, 3, 6, 6}); k.scales = {1, 1, 1.5, 1.5};
        return k;
      }),
      ROW(SpaceToDepth, "", { return unary<op::SpaceToDepth>({t.lab("NCHW", {1, 3, 8, 8}), t.lab("NCHW", {1, 12, 4, 4})}); }),
      ROW(SpaceToDepth, "invalid block_size = 2", { return unary<op::SpaceToDepth>({t.lab("NCHW", {1, 3, 8, 8}), t.lab("NCHW", {1, 12, 4, 2})}); }),
      // A height the block does not divide is refused like a width.
      ROW(SpaceToDepth, "invalid block_size = 2", { return unary<op::SpaceToDepth>({t.lab("NCHW", {1, 3, 9, 8}), t.lab("NCHW", {1, 12, 4, 4})}); }),
      ROW(PermuteChannel, "", {
        op::PermuteChannel k; k.input = t.lab("NC", {1, 6}); k.output = t.lab("NC", {1, 6}); k.shape = {2, 3};
        k.permutation = {1, 0}; return k;
      }),
      ROW(PermuteChannel, "product of shape(8) sholud be eqaul to input and output's channel(6)", {
        op::PermuteChannel k; k.input = t.lab("NC", {1, 6}); k.output = t.lab("NC", {1, 6}); k.shape = {2, 4};
        k.permutation = {1, 0}; return k;
      }),
      // ---- projection layouts and the softmax decomposition
      ROW(LowLevelEinsum, "", {
        op::LowLevelEinsum k;
        auto parts = std::vector<std::pair<std::string, uint64_t>>{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}};
        k.input = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
        k.filter = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
        k.output = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
        const std::vector<std::string> eq = {"a", "b", "c", "d", "e", "f", "x", "y"};
        k.input_equation = eq; k.filter_equation = eq; k.output_equation = eq;
        const std::vector<CastType> casts(6, CastType::Directcast);
        k.input_broadcast = casts; k.filter_broadcast = casts; k.output_broadcast = casts;
        return k;
      }),
      ROW(LowLevelEinsum, "invalid broadcast length", {
        op::LowLevelEinsum k; k.input = t.proj({{"x", 4}}, {{"y", 32}}); k.filter = T(99);
        k.output = t.proj({{"x", 4}}, {{"y", 32}}); return k;
      }),
      ROW(LowLevelTrim, "", {
        op::LowLevelTrim k; k.input = t.proj({{"C", 4}, {"C", 8}}, {{"W", 32}}); k.output = T(0);
        k.axis = npu_ir_common::AxisTag::label("C"); k.valid_size = 32; return k;
      }),
      ROW(LowLevelTrim, "invalid trim size(33 > 32)", {
        op::LowLevelTrim k; k.input = t.proj({{"C", 4}, {"C", 8}}, {{"W", 32}}); k.output = T(0);
        k.axis = npu_ir_common::AxisTag::label("C"); k.valid_size = 33; return k;
      }),
      ROW(GetSumOfExps, "", {
        op::GetSumOfExps k; k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16()); k.output = t.proj({{"H", 4}}, {{"W", 1}});
        k.input_max = k.output; k.target_axis_indices = {2}; return k;
      }),
      ROW(GetSumOfExps, "unsupported input element type(Float32)", {
        op::GetSumOfExps k; k.input = t.proj({{"H", 4}}, {{"W", 32}}); k.output = t.proj({{"H", 4}}, {{"W", 1}});
        k.input_max = k.output; k.target_axis_indices = {2}; return k;
      }),
      ROW(NormalizeExps, "", {
        op::NormalizeExps k; k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16()); k.input_max = t.un({4});
        k.sum_of_exps = t.proj({{"H", 4}}, {{"W", 1}}); k.output = t.proj({{"H", 4}}, {{"W", 32}}, bf16());
        t.map.insert(k.input_max, Tensor(t.map.index(k.sum_of_exps))); return k;
      }),
      ROW(NormalizeExps, "target_axis_indices([1, 0]) should be sorted", {
        op::NormalizeExps k; k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16()); k.sum_of_exps = t.proj({{"H", 4}}, {{"W", 1}});
        k.input_max = k.sum_of_exps; k.output = k.input; k.target_axis_indices = {1, 0}; return k;
      }),
      ROW(LowLevelMax, "", {
        op::LowLevelMax k; k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16(), {{"N", 8}, {"H", 8}});
        k.output = t.proj({{"H", 4}}, {{"W", 1}}, f32(), {{"N", 8}, {"H", 8}}); k.target_axis_indices = {1, 2};
        return k;
      }),
      ROW(LowLevelMax, "partitioning target axes should be the innermost ones of the partitioning axes", {
        op::LowLevelMax k; k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16(), {{"N", 8}, {"H", 8}});
        k.output = t.proj({{"H", 4}}, {{"W", 1}}, f32(), {{"N", 8}, {"H", 8}}); k.target_axis_indices = {0};
        return k;
      }),
      ROW(Unpack, "", { return unary<op::Unpack>({t.proj({{"A", 2}}, {{"B", 4}, {"C", 32}}), t.proj({{"A", 2}, {"B", 4}}, {{"C", 32}})}); }),
      ROW(Unpack, "output shape is not unpacked than input: ...", {
        return unary<op::Unpack>({t.proj({{"A", 2}, {"B", 4}}, {{"C", 32}}), t.proj({{"A", 2}}, {{"B", 4}, {"C", 32}})});
      }),
      // ---- lowering DMA, coalesce, repartition, batch normalization, abs
      ROW(LowLevelLower, "", { return unary<op::LowLevelLower>({t.lab("NHCW", {1, 32, 64, 32}), t.low(4, 8, 32)}); }),
      ROW(LowLevelLower, "ProjectionShape is only supported at vantorin architecture.",
          { return unary<op::LowLevelLower>({t.lab("NHWC", {1, 4, 4, 3}), t.proj({{"H", 4}}, {{"W", 32}})}); }),
      ROW(LowLevelUnlower, "", { return unary<op::LowLevelUnlower>({t.low(4, 8, 32), t.lab("NHCW", {1, 32, 64, 32})}); }),
      ROW(LowLevelUnlower, "LowLevelUnlower's output shape should be LabeledShape or StridedShape",
          { return unary<op::LowLevelUnlower>({t.low(4, 8, 32), t.un({1, 32, 64, 32})}); }),
      ROW(TensorDmaGather, "index tensor should have i32 type.", {
        op::TensorDmaGather k; k.input = t.lab("W", {4}); k.indices = t.un({4}, i64()); k.output = t.lab("W", {4});
        return k;
      }),
      ROW(TensorDmaGather, "", {
        op::TensorDmaGather k;
        npu_ir_common::TaggedShape in({{npu_ir_common::AxisTag::label("W"), 64}});
        npu_ir_common::ProjectionShape out;
        out.tail_shape = npu_ir_common::Projection({npu_ir_common::AxisDesc(64, 1, npu_ir_common::AxisTag::label_stride("W", 1))});
        k.input = t.add(in); k.output = t.add(out);
        k.indices = t.add(npu_ir_common::TaggedShape({{npu_ir_common::AxisTag::label("I"), 4}}), i32());
        return k;
      }),
      ROW(TensorDmaIdentityUsingSramAndScratchPad, "", {
        return unary<op::TensorDmaIdentityUsingSramAndScratchPad>({t.proj({{"H", 4}}, {{"W", 512}}, i8()), T(0)});
      }),
      ROW(TensorDmaIdentityUsingSramAndScratchPad, "input volume must be smaller than 128 KB but 256 KB", {
        return unary<op::TensorDmaIdentityUsingSramAndScratchPad>({t.proj({{"H", 8}}, {{"W", 128}}), T(0)});
      }),
      ROW(Coalesce, "", {
        op::Coalesce k; k.inputs = {t.un({2, 32}), t.un({2, 32})}; k.output = t.un({4, 32}); k.offset = {0, 64};
        k.axis = AxisIndex(0); return k;
      }),
      ROW(Coalesce, "Given offset should align dram bulk size.", {
        op::Coalesce k; k.inputs = {t.un({2, 32}), t.un({2, 32})}; k.output = t.un({4, 32}); k.offset = {0, 48};
        return k;
      }),
      ROW(Coalesce, "input must be within the range of output", {
        op::Coalesce k; k.inputs = {t.un({2, 32}), t.un({2, 32})}; k.output = t.un({4, 32}); k.offset = {0, 96};
        return k;
      }),
      ROW(AlignedRepartition, "", {
        return unary<op::AlignedRepartition>({t.proj({{"C", 2}, {"X", 1}}, {{"C", 8}}), t.proj({{"C", 16}}, {})});
      }),
      ROW(AlignedRepartition, "unable to perform aligned repartition: axis may not be aligned(input: ...", {
        return unary<op::AlignedRepartition>({t.proj({{"C", 2}}, {{"C", 8}}), t.proj({{"C", 8}}, {})});
      }),
      ROW(BatchNormalization, "", {
        op::BatchNormalization k; k.input = t.un({1, 32, 8, 8}); k.output = t.un({1, 32, 8, 8});
        k.scale = k.bias = k.mean = k.var = t.un({32}); return k;
      }),
      ROW(BatchNormalization, "length of scale([1, 32]), bias([32]), mean([32]), var([32]) vectors should match channel size(32) or broadcast shape", {
        op::BatchNormalization k; k.input = t.un({1, 32, 8, 8}); k.output = t.un({1, 32, 8, 8});
        k.scale = t.un({1, 32}); k.bias = k.mean = k.var = t.un({32}); return k;
      }),
      ROW(Abs, "", { return unary<op::Abs>({t.un({2}, u8()), t.un({2}, quantized(ElementKind::Uint8, {{0.0, 1.0}}))}); }),
      ROW(Abs, "output0's min(-1) should be greater or equal to zero",
          { return unary<op::Abs>({t.un({2}, u8()), t.un({2}, quantized(ElementKind::Uint8, {{-1.0, 1.0}}))}); }),
      // ---- tensor-unit command kinds and sub-graphs
      ROW(LowLevelPassOps, "", {
        op::LowLevelPassOps k; k.inputs = {t.proj({{"H", 4}}, {{"W", 32}}, i8())}; k.output = t.proj({{"H", 4}}, {{"W", 32}});
        return k;
      }),
      ROW(LowLevelPassOps, "unsupported element type(Int16...", {
        op::LowLevelPassOps k; k.inputs = {t.proj({{"H", 4}}, {{"W", 32}}, i16())}; k.output = t.proj({{"H", 4}}, {{"W", 32}});
        return k;
      }),
      ROW(LowLevelTuOps, "", {
        op::LowLevelTuOps k; k.output = t.low(4, 8, 32); k.inputs = {k.output};
        k.inner = {tu::vantorin_records::tensor_unit(config())}; return k;
      }),
      ROW(LowLevelTuOps, "low level operators should use lowered tensors",
          { op::LowLevelTuOps k; k.output = t.low(4, 8, 32); k.inputs = {t.un({2})}; return k; }),
      ROW(LowLevelTuOps, "[\n    TensorUnit {\n        fetch_sequencer: FetchSequencer {...", {
        op::LowLevelTuOps k; k.output = t.low(4, 8, 32); k.inputs = {k.output};
        k.inner = {tu::vantorin_records::tensor_unit(config()), broken_unit()}; return k;
      }),
      ROW(LowLevelTuContraction, "", {
        op::LowLevelTuContraction k; k.output = t.low(4, 8, 32); k.inputs = {k.output}; k.inner = contraction(); return k;
      }),
      ROW(LowLevelTuContraction, "no tensor exists for 7",
          { op::LowLevelTuContraction k; k.output = t.low(4, 8, 32); k.inputs = {T(7)}; return k; }),
      ROW(LowLevelTuContraction, "i8...", {
        op::LowLevelTuContraction k; k.output = t.low(4, 8, 32); k.inputs = {k.output}; k.inner = contraction();
        k.inner.slice[0].is_contraction = true; return k;
      }),
      ROW(OstrelCommand, "", {
        return ostrel_command(t, OstrelCommandRecord::TuExec{tu::ostrel_records::command(config())});
      }),
      ROW(OstrelCommand, "CommandTuExec {\n    fetch_unit: FetchUnit {...", {
        return ostrel_command(t, OstrelCommandRecord::TuExec{broken_ostrel_command()});
      }),
      ROW(OstrelCommand, "", {
        return ostrel_command(t, OstrelCommandRecord::StoTrf{tu::ostrel_records::tensor_register_file_store(config())});
      }),
      ROW(OstrelCommand, "CommandStoTrf {\n    load_tensor_register_file: LoadTensorRegisterFile {...", {
        return ostrel_command(t, OstrelCommandRecord::StoTrf{oversized_ostrel_store()});
      }),
      ROW(OstrelCommand, "not yet implemented", { return ostrel_command(t, OstrelCommandRecord::StoVrf{}); }),
      ROW(VantorinCommand, "", {
        return vantorin_command(t, VantorinCommandRecord::TuExec{tu::vantorin_records::command(config())});
      }),
      ROW(VantorinCommand, "invalid output index#0", { op::VantorinCommand k; k.sram_inputs = {t.low(4, 8, 32)}; return k; }),
      ROW(VantorinCommand, "CommandTuExec {\n    fetch_unit: FetchUnit {...", {
        return vantorin_command(t, VantorinCommandRecord::TuExec{dual_channel_command()});
      }),
      ROW(VantorinCommand, "", {
        return vantorin_command(t, VantorinCommandRecord::StoTrf{tu::vantorin_records::tensor_register_file_store(config())});
      }),
      ROW(VantorinCommand, "CommandStoTrf {\n    load_tensor_register_file: LoadTensorRegisterFile {...", {
        return vantorin_command(t, VantorinCommandRecord::StoTrf{misplaced_vantorin_store()});
      }),
      ROW(VantorinCommand, "", {
        return vantorin_command(t, VantorinCommandRecord::StoVrf{tu::vantorin_records::vector_register_file_store(config())});
      }),
      ROW(VantorinCommand, "CommandStoVrf {\n    fetch_network: FetchNetwork {...", {
        return vantorin_command(t, VantorinCommandRecord::StoVrf{misplaced_vector_store()});
      }),
      ROW(SubGraph, "inputs.len() (2) != inner.inputs.len() (3)", {
        op::SubGraph k; k.inputs = {t.un({2}), t.un({2})}; k.inner.inputs = {T(0), T(1), T(2)}; return k;
      }),
      ROW(SubGraph, "tensor shape of subgraph should be same: &tensors.try_get(tensor_index)?.shape (UnlabeledShape...", {
        op::SubGraph k; k.inputs = {t.un({2})}; k.inner.inputs = {T(0)};
        k.inner.tensors.insert(T(0), Tensor()); return k;
      }),
      ROW(SubGraph, "", {
        op::SubGraph k; k.inputs = {t.un({2})}; k.inner.inputs = {T(0)};
        k.inner.tensors.insert(T(0), Tensor(t.map.index(k.inputs[0]))); return k;
      }),
      ROW(IsaInstruction, "", {
        op::IsaInstruction k; k.output = t.low(4, 8, 32); k.inputs = {k.output};
        k.instructions = npu_ir_common::Buffer::allocate(8);  // a count of 0
        return k;
      }),
      ROW(IsaInstruction, "too many inputs", {
        op::IsaInstruction k; k.output = t.low(4, 8, 32); k.inputs.assign(32, k.output); return k;
      }),
      ROW(IsaInstruction, "", {
        op::IsaInstruction k; k.output = t.low(4, 8, 32); k.inputs.assign(31, k.output);
        k.instructions = instruction_bytes({npu_isa::Instruction{}});
        return k;  // one register spare
      }),
      ROW(IsaInstruction, "macro instruction should have a tensor config", {
        op::IsaInstruction k; k.output = t.low(4, 8, 32); k.inputs = {k.output};
        npu_isa::Instruction macro;
        macro.base_instruction = npu_isa::base::TensorMacro{};
        k.instructions = instruction_bytes({npu_isa::Instruction{}, macro});
        return k;  // the second instruction fails its configuration check
      }),
      ROW(IsaInstruction, "io error: unexpected end of file", {
        op::IsaInstruction k; k.output = t.low(4, 8, 32); k.inputs = {k.output};
        return k;  // the decoder refuses a missing count
      }),
      // ---- kinds without rules of their own: only the common rules apply
      ROW(OnnxRuntime, "", { op::OnnxRuntime k; k.outputs = {t.un({2})}; return k; }),
      ROW(OnnxRuntime, "output tensor(...", {
        op::OnnxRuntime k;
        k.outputs = {t.un({2})};
        t.map.index_mut(k.outputs[0]).set_buffer_unchecked(npu_ir_common::Buffer::allocate(8));
        return k;
      }),
      ROW(LeakyRelu, "", { return unary<op::LeakyRelu>({t.un({2}), t.un({7})}); }),
      ROW(LeakyRelu, "output tensor(...", {
        const T out = t.un({2});
        t.map.index_mut(out).set_buffer_unchecked(npu_ir_common::Buffer::allocate(8));
        return unary<op::LeakyRelu>({t.un({2}), out});
      }),
      ROW(Primitive, "", { op::Primitive k; k.output = t.un({2}); return k; }),
      ROW(Primitive, "no tensor exists for 3", { op::Primitive k; k.output = T(3); return k; }),
      ROW(Aten, "", { op::Aten k; k.output = t.un({2}); return k; }),
      ROW(Aten, "no tensor exists for 0", { op::Aten k; return k; }),
      ROW(Softplus, "", { return unary<op::Softplus>({t.un({2}), t.un({2})}); }),
      ROW(Softplus, "tensor0([2]) should have a same dimension with that of tensor1([])",
          { return unary<op::Softplus>({t.un({2}), t.un({})}); }),
  };
}

bool matches(const std::string& actual, const std::string& expected) {
  constexpr std::string_view dots = "...";
  if (expected.size() >= 3 && std::string_view(expected).substr(expected.size() - 3) == dots) {
    return actual.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  }
  return actual == expected;
}

TEST(VerifyKinds, EveryRowGivesItsResult) {
  // The nested-graph check is the graph's; here an accepting one stands in for it.
  set_subgraph_checker([](const SubGraph&) {});
  for (const Row& row : rows()) {
    Tensors t;
    const Operator op("op", row.make(t));
    ASSERT_EQ(op.option.kind(), row.kind) << kind_name(row.kind);
    std::string actual;
    try {
      verify_operator(op, t.map);
    } catch (const npu::Error& e) {
      actual = e.what();
    }
    if (row.error.empty()) {
      EXPECT_EQ(actual, "") << kind_name(row.kind);
    } else {
      EXPECT_TRUE(matches(actual, row.error)) << kind_name(row.kind) << "\n  actual:   " << actual
                                              << "\n  expected: " << row.error;
    }
  }
}

// The table reaches every kind: an accepted and a refused operator of each.
TEST(VerifyKinds, TableCoversEveryKind) {
  std::set<OperatorKind> accepted, refused;
  for (const Row& row : rows()) (row.error.empty() ? accepted : refused).insert(row.kind);
  for (size_t i = 0; i < kOperatorKindCount; ++i) {
    const auto kind = static_cast<OperatorKind>(i);
    if (kind == OperatorKind::Tflite) continue;  // model files: see verify_tflite_test.cc
    EXPECT_TRUE(accepted.contains(kind) || kind == OperatorKind::Mlir) << "no accepted row for " << kind_name(kind);
    EXPECT_TRUE(refused.contains(kind)) << "no refused row for " << kind_name(kind);
  }
}

}  // namespace
}  // namespace npu_ir

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

npu_utils::ErrorReport report_of(const OperatorOption& option, const TensorMap& map) {
  try {
    verify_operator(Operator("op", option), map);
  } catch (const npu_utils::ErrorReport& r) {
    return r;
  }
  return npu_utils::ErrorReport("passed");
}

// The lowered kinds are judged by the lowering check, whose errors carry both descriptions.
TEST(VerifyLoweredConvolution, MaxPoolingAloneKeepsChannelsAndPartitions) {
  Tensors t;
  op::LowLevelMaxPool2d pool = lowered_conv<op::LowLevelMaxPool2d>(t);
  pool.output = t.low(4, 4, 32);  // 32 channels for 64
  const npu_utils::ErrorReport r = report_of(pool, t.map);
  ASSERT_EQ(r.chain().size(), 2u) << r.what();
  EXPECT_EQ(r.root_message(), "input unlowered channel(64) should be equal to output unlowered channel(32).");
  EXPECT_EQ(r.chain()[0].rfind("[AbstractConvolution]\ninput: ", 0), 0u);
  EXPECT_NE(r.chain()[0].find("\nkind: MaxPool\n"), std::string::npos);
  EXPECT_NE(r.chain()[0].find("\n[LoweredConvolution]\ninput: "), std::string::npos);

  // A depth-wise convolution is described as a general one: the same channels pass.
  op::LowLevelDepthwiseConv2d dw = lowered_conv<op::LowLevelDepthwiseConv2d>(t);
  dw.output = pool.output;
  EXPECT_EQ(report_of(dw, t.map).root_message(), "passed");
}

TEST(VerifyLoweredConvolution, InputConvertsBeforeLaterTensorsAreLookedUp) {
  Tensors t;
  op::LowLevelConv2d k = lowered_conv<op::LowLevelConv2d>(t);
  k.input = t.proj({{"H", 4}, {"C", 8}}, {{"W", 32}});
  k.filter = TensorIndex(99);
  const std::string message = report_of(k, t.map).what();
  EXPECT_EQ(message.rfind("tensor shape(", 0), 0u) << message;
  EXPECT_NE(message.find("should be a lowered activation."), std::string::npos) << message;
}

// The tensor-unit kinds hand their records to the records' own checks: the check's text is the
// root of the report and the record's multi-line debug form its one added layer.
TEST(VerifyTensorUnitKinds, RefusalsKeepTheCheckTextUnderTheRecord) {
  Tensors t;
  const TensorIndex low = t.low(4, 8, 32);
  // A 2048-byte producer against a 1024-byte consumer.
  auto incompatible = [](const char* producer, const npu_ir_common::BufferShape& shape, const char* consumer) {
    return std::string("incompatible shape\n") + producer + ": " + shape.to_string() + ", type i8\n" + consumer +
           ": " + tu::slice_shape(16, 16).to_string() + ", type i8\n 2048 vs. 1024";
  };
  struct Case {
    OperatorOption option;
    std::string root;
    std::string context;
  };
  op::LowLevelTuOps units{{low}, low, {tu::vantorin_records::tensor_unit(config()), broken_unit()}};
  op::OstrelCommand ostrel_exec{{low}, {}, low, OstrelCommandRecord::TuExec{broken_ostrel_command()}};
  op::OstrelCommand ostrel_store{{low}, {}, low, OstrelCommandRecord::StoTrf{oversized_ostrel_store()}};
  op::VantorinCommand exec, store, vector_store;
  for (op::VantorinCommand* k : {&exec, &store, &vector_store}) {
    k->outputs = {low};
    k->sram_inputs = {low};
  }
  exec.inner = VantorinCommandRecord::TuExec{dual_channel_command()};
  store.inner = VantorinCommandRecord::StoTrf{misplaced_vantorin_store()};
  vector_store.inner = VantorinCommandRecord::StoVrf{misplaced_vector_store()};
  const Case cases[] = {
      {units, incompatible("self.commit_unit.output_shape()?", tu::slice_shape(), "self.output_shape().clone()"),
       npu_utils::pretty_string(units.inner)},
      {ostrel_exec,
       incompatible("self.fetch_unit.fetch_network.output_shape()",
                    tu::ostrel_records::fetch_network(config()).output_shape(), "self.commit_unit.input_shape().clone()"),
       npu_utils::pretty_string(broken_ostrel_command())},
      {ostrel_store, "fetch_size(65535) >= u16::MAX(65535)", npu_utils::pretty_string(oversized_ostrel_store())},
      {exec, "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 2, fetch_network: 1)",
       npu_utils::pretty_string(dual_channel_command())},
      {store, "rf_offset 4 % mac_width " + std::to_string(config().mac_width) + " == 0",
       npu_utils::pretty_string(misplaced_vantorin_store())},
      {vector_store, "rf_offset 4 % ve_processing_width " + std::to_string(config().ve_max_access_width * 4) + " == 0",
       npu_utils::pretty_string(misplaced_vector_store())},
  };
  for (const Case& c : cases) {
    const npu_utils::ErrorReport r = report_of(c.option, t.map);
    ASSERT_EQ(r.chain().size(), 2u) << r.debug_text();
    EXPECT_EQ(r.root_message(), c.root) << c.option.variant_name();
    EXPECT_EQ(r.chain()[0], c.context) << c.option.variant_name();
  }
  // The contraction's check reports with its own layers and gets none from the rule.
  op::LowLevelTuContraction k{{low}, low, contraction()};
  k.inner.slice[0].is_contraction = true;
  const npu_utils::ErrorReport r = report_of(k, t.map);
  EXPECT_EQ(r.root_message(), "invalid hadamard axes");
  EXPECT_EQ(r.chain()[0], npu_utils::display_string(k.inner));
}

}  // namespace
}  // namespace npu_ir
