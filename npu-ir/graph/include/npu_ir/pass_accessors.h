// Operand accessors and kind tests that graph passes ask of any operator option.
#pragma once

#include <optional>

#include "npu_ir/operator_core.h"

namespace npu_ir {

// The `filter` field of the convolution-like and fully connected kinds; none for others.
std::optional<TensorIndex> filter_tensor(const OperatorOption& option);

// The `bias` field of the kinds that carry one; none for others.
std::optional<TensorIndex> bias_tensor(const OperatorOption& option);

// True for the unary activations the hardware evaluates by table lookup.
bool is_table_activation(const OperatorOption& option);

// True when the operator computes new values with a quantization of its own, so a neighbouring
// requantization can be folded into it (a linear Resize included, a nearest or cubic one not).
bool absorbs_requantization(const OperatorOption& option);

}  // namespace npu_ir
