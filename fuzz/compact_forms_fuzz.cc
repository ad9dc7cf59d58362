// Compact binary forms of shapes, element types, tensors and tensor maps.
#include "harness.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor_proto.h"

namespace cp = npu_utils::compact;
using namespace npu_ir_common;

// The first byte modulo 4 picks the reader and the remaining bytes are its input, so a first byte
// of 6 reads a Tensor. Decoded values are dropped; only an escaping exception or crash matters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = npu_fuzz::select(data, size, 4);
  npu_fuzz::refuse_or_read([&] {
    switch (in.choice) {
      case 0: cp::from_bytes<TensorShape>(in.rest); break;
      case 1: cp::from_bytes<ElementType>(in.rest); break;
      case 2: cp::from_bytes<Tensor>(in.rest); break;
      default: cp::from_bytes<TensorMap>(in.rest); break;
    }
  });
  return 0;
}
