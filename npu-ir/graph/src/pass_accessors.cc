// Kind tables of the operand accessors and requantization tests of the graph passes.
#include "npu_ir/pass_accessors.h"

#include <algorithm>
#include <initializer_list>

namespace npu_ir {

namespace {

using K = OperatorKind;

bool one_of(OperatorKind kind, std::initializer_list<OperatorKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A list of kinds whose records are read directly: only these records are instantiated, so this
// file needs neither a visit over every kind nor the boxed kinds' records.
template <OperatorKind... Ks>
struct KindList {
  // `get` of the record when the option is of one of the kinds, else none.
  template <class F>
  static std::optional<TensorIndex> read(const OperatorOption& option, F get) {
    std::optional<TensorIndex> out;
    ((option.kind() == Ks ? void(out = get(*option.get_if<kind_record_t<Ks>>())) : void()), ...);
    return out;
  }
};

using FilterKinds = KindList<K::Conv2dTranspose, K::Conv2d, K::DepthwiseConv2d, K::LowLevelConv2d,
                             K::LowLevelDepthwiseConv2d, K::FullyConnected, K::LowLevelMaxPool2d, K::Conv,
                             K::ConvTranspose, K::LowLevelEinsum>;

using BiasKinds = KindList<K::Conv2dTranspose, K::Conv2d, K::DepthwiseConv2d, K::LowLevelConv2d,
                           K::LowLevelDepthwiseConv2d, K::FullyConnected, K::Gemm, K::LayerNormalization,
                           K::InstanceNormalization, K::Conv, K::ConvTranspose, K::BatchNormalization>;

constexpr std::initializer_list<OperatorKind> kTableActivations = {
    K::Dequantize, K::Sigmoid, K::TableLookup, K::Softplus, K::LeakyRelu, K::Pow, K::Gelu, K::Tanh,
    K::Exp, K::Log, K::Erf, K::Elu, K::Sqrt, K::Silu, K::Abs};

constexpr std::initializer_list<OperatorKind> kAbsorbing = {
    K::AveragePool2d, K::Conv2dTranspose, K::Conv2d, K::DepthwiseConv2d, K::Add, K::Mul, K::Quantize,
    K::Requantize, K::Mean, K::MatMul, K::Div, K::ReduceL1, K::ReduceL2, K::LeakyRelu, K::ReduceSum,
    K::LayerNormalization, K::Sub};

}  // namespace

std::optional<TensorIndex> filter_tensor(const OperatorOption& option) {
  return FilterKinds::read(option, [](const auto& k) -> std::optional<TensorIndex> {
    if constexpr (requires { k.filter; }) {
      return k.filter;
    } else {
      return std::nullopt;
    }
  });
}

std::optional<TensorIndex> bias_tensor(const OperatorOption& option) {
  return BiasKinds::read(option, [](const auto& k) -> std::optional<TensorIndex> {
    if constexpr (requires { k.bias; }) {
      return k.bias;
    } else {
      return std::nullopt;
    }
  });
}

bool is_table_activation(const OperatorOption& option) { return one_of(option.kind(), kTableActivations); }

bool absorbs_requantization(const OperatorOption& option) {
  if (one_of(option.kind(), kAbsorbing)) return true;
  if (const auto* resize = option.get_if<op::Resize>()) return resize->mode == ResizeMode::Linear;
  return is_table_activation(option);
}

}  // namespace npu_ir
