// Small builders of tensor maps and element types for the verification tests.
#pragma once

#include <string>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/verify.h"
#include "npu_ir_common/axis_projection.h"
#include "npu_ir_common/tensor.h"

namespace npu_ir::testing {

using npu_ir_common::Axis;
using npu_ir_common::AxisSet;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

inline ElementType f32() { return ElementType(); }
inline ElementType bf16() { return ElementType(ElementKind::Bfloat16); }
inline ElementType boolean() { return ElementType(ElementKind::Bool); }
inline ElementType i64() { return ElementType(ElementKind::Int64); }
inline ElementType u8(int32_t zp = 0, double scale = 1.0 / 255) { return ElementType::new_uint8(zp, scale); }
inline ElementType i8(int32_t zp = 0, double scale = 1.0 / 128) { return ElementType::new_int8(zp, scale); }
inline ElementType i32(double scale = 1.0) { return ElementType::new_int32(scale); }
// A quantized type of `kind` with parameters (min, max) and optional axes.
inline ElementType quantized(ElementKind kind, std::vector<std::pair<double, double>> ranges,
                             std::vector<uint8_t> axes = {}) {
  QuantizationInfo q;
  for (auto [lo, hi] : ranges) q.quantization_parameters.push_back({lo, hi});
  for (uint8_t a : axes) q.axes.emplace_back(a);
  return ElementType(kind, q);
}
inline ElementType i16() { return quantized(ElementKind::Int16, {{-1.0, 1.0}}); }

// Axis labels from letters: N H W C G and the outer forms written as lower case (h c g).
inline AxisSet axes_of(std::string_view letters) {
  AxisSet s;
  for (char c : letters) {
    switch (c) {
      case 'N': s.insert(Axis::Batch); break;
      case 'H': s.insert(Axis::Height); break;
      case 'W': s.insert(Axis::Width); break;
      case 'C': s.insert(Axis::Channel); break;
      case 'G': s.insert(Axis::Group); break;
      case 'h': s.insert(Axis::HeightOuter); break;
      case 'c': s.insert(Axis::ChannelOuter); break;
      default: s.insert(Axis::GroupOuter); break;
    }
  }
  return s;
}
inline LabeledShape labeled(std::string_view letters, std::vector<uint64_t> sizes) {
  return LabeledShape::from_order(axes_of(letters), sizes);
}

// A tensor map under construction; every add returns the new tensor's index.
struct Tensors {
  TensorMap map;
  uint64_t next = 0;

  TensorIndex add(TensorShape shape, ElementType e = f32()) {
    Tensor t;
    t.set_shape(std::move(shape));
    t.set_element_type(std::move(e));
    const TensorIndex i(next++);
    map.insert(i, std::move(t));
    return i;
  }
  TensorIndex un(std::vector<uint64_t> sizes, ElementType e = f32()) {
    return add(TensorShape::unlabeled_from_sizes(sizes), std::move(e));
  }
  TensorIndex lab(std::string_view letters, std::vector<uint64_t> sizes, ElementType e = f32()) {
    return add(labeled(letters, std::move(sizes)), std::move(e));
  }
  // Another shape or element type for tensor i: the one change a table row makes to a record.
  void reshape(TensorIndex i, TensorShape shape) { map.index_mut(i).set_shape(std::move(shape)); }
  void resize(TensorIndex i, std::vector<uint64_t> sizes) { reshape(i, TensorShape::unlabeled_from_sizes(sizes)); }
  void retype(TensorIndex i, ElementType e) { map.index_mut(i).set_element_type(std::move(e)); }
  // A lowered activation [N 1, Ho 8, Co 8, H h, C c, W w] (the 64 default slices).
  TensorIndex low(uint64_t h, uint64_t c, uint64_t w, ElementType e = f32()) {
    return add(npu_ir_common::LoweredActivationShape::from_sizes_hcw(1, 8, 8, h, c, w), std::move(e));
  }
  // A projection shape: 64 partitions of label P, then in-slice and tail descriptors (label, size).
  TensorIndex proj(std::vector<std::pair<std::string, uint64_t>> in_slice,
                   std::vector<std::pair<std::string, uint64_t>> tail, ElementType e = f32(),
                   std::vector<std::pair<std::string, uint64_t>> partitions = {{"P", 64}}) {
    auto descs = [](const std::vector<std::pair<std::string, uint64_t>>& l) {
      std::vector<npu_ir_common::AxisDesc> v;
      for (const auto& [label, size] : l) v.emplace_back(size, 1, npu_ir_common::AxisTag::label(label));
      return npu_ir_common::Projection(v);
    };
    npu_ir_common::ProjectionShape p;
    p.partitioning_shape = descs(partitions);
    p.in_slice_shape = descs(in_slice);
    p.tail_shape = descs(tail);
    p.tail_shape_alignment = 32;
    return add(p, std::move(e));
  }
};

}  // namespace npu_ir::testing
