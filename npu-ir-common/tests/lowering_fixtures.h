// Small builders shared by the tensor-data and lowering tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "npu_ir_common/tensor.h"

namespace npu_ir_common {
// Failed comparisons print the tensor's listing rather than its bytes.
inline void PrintTo(const Tensor& t, std::ostream* os) { *os << t.debug(); }
}  // namespace npu_ir_common

namespace lowering_test {

using namespace npu_ir_common;

// A valid element type of every kind: quantized kinds carry one parameter over [-1, 1].
inline ElementType any_type(ElementKind k) {
  if (!kind_is_quantized(k)) return ElementType(k);
  return ElementType(k, QuantizationInfo{{QuantizationParameter{-1.0, 1.0}}, {}});
}

// Every kind a data-moving operation serves (all but Bool).
inline std::vector<ElementKind> data_kinds() {
  std::vector<ElementKind> out;
  for (uint32_t i = 0; i < kElementKindCount; ++i)
    if (static_cast<ElementKind>(i) != ElementKind::Bool) out.push_back(static_cast<ElementKind>(i));
  return out;
}

// A tensor of the shape whose buffer holds the bytes.
inline Tensor with_bytes(TensorShape shape, ElementType et, std::vector<uint8_t> bytes) {
  return Tensor::create(std::move(shape), std::move(et), Storage::from_vec(std::move(bytes)));
}

// A tensor of the shape filled with random bytes (fixed seed per call site).
inline Tensor random_tensor(TensorShape shape, ElementType et, uint32_t seed) {
  Tensor probe = Tensor::create(shape, et, Buffer());
  std::vector<uint8_t> bytes(probe.byte_size());
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  // An odd count of packed 4-bit values leaves the high half of the last byte unused: zero.
  if (et.kind() == ElementKind::Int4 && probe.shape().buffer_volume() % 2 == 1) bytes.back() &= 0x0F;
  return with_bytes(std::move(shape), std::move(et), std::move(bytes));
}

// A tensor of int16 values (two bytes each) in a labeled shape.
inline Tensor i16_tensor(TensorShape shape, std::vector<int16_t> values) {
  return Tensor::create(std::move(shape), ElementType(ElementKind::Int16, QuantizationInfo{{QuantizationParameter{-1, 1}}, {}}),
                        Storage::from_vec(std::move(values)));
}

template <class T>
std::vector<T> elements(const Tensor& t) {
  auto s = t.buffer().as_slice<T>();
  return {s.begin(), s.end()};
}

inline std::vector<uint8_t> bytes_of(const Tensor& t) { return elements<uint8_t>(t); }

inline TensorShape labeled(std::initializer_list<AxisSizeMap::Entry> entries) {
  return TensorShape(LabeledShape(AxisSizeMap(entries)));
}

// The standard lowered activation [N, Ho, Co, H, C, W] with an alignment.
inline LoweredActivationShape lowered(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w,
                                      uint64_t align) {
  return LoweredActivationShape{AxisSizeMap{{Axis::Batch, n},
                                            {Axis::HeightOuter, ho},
                                            {Axis::ChannelOuter, co},
                                            {Axis::Height, h},
                                            {Axis::Channel, c},
                                            {Axis::Width, w}},
                                3, align};
}

}  // namespace lowering_test
