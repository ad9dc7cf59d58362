// The ranges a Graph was quantized with, kept beside it for evaluate's input range warnings.
#pragma once

#include "npu_quantizer/graph_quantization.h"

namespace quorvia_quantizer::py_module {

struct QuantizedRanges {
  npu_quantizer::GivenRanges ranges;
};

}  // namespace quorvia_quantizer::py_module
