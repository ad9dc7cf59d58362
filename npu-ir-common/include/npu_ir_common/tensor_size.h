// A tensor's size checks for callers that bound or word them their own way (the runtime's load
// and its one-line refusals), kept apart from tensor.h, which nearly every unit includes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "npu_ir_common/tensor.h"

namespace npu_ir_common {

// Tensor::verify's refusal of a buffer whose length is not the tensor's byte size, with the two
// lengths: a caller words it its own way without repeating the checks that come before it.
class BufferLengthError : public npu::Error {
 public:
  BufferLengthError(std::string message, uint64_t actual, uint64_t expected)
      : npu::Error(std::move(message)), actual(actual), expected(expected) {}
  uint64_t actual;
  uint64_t expected;
};

// Whether the tensor's byte_size() would pass 64 bits (and Panic); its shape is static.
bool byte_size_overflows(const Tensor& tensor);
// The same of `volume` elements of `type`.
bool byte_size_overflows(uint64_t volume, const ElementType& type);

// The DRAM alignment that Tensor::aligned_byte_size_with rounds to: the bulk, times the slices for
// a shape that needs the tensor alignment (0 where the configuration gives no bulk or no slices).
uint64_t dram_alignment(const Tensor& tensor, const npu_config::Config& config);

}  // namespace npu_ir_common
