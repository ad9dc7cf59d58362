// Joining tensors along one dimension: the byte-copy path, the typed path and the dequantizing
// path, one body per storage width; and the row copies that serve both, and slices, on tensors
// laid out row-major over their sizes.
#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "layout_members.h"
#include "npu_executor_common/array/glue.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_utils/checked.h"
#include "npu_utils/few_on_stack.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

namespace {
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::SliceRange;
using ck = npu_utils::fail_checked;
using npu_ir_common::visit_storage_width;

// The arrays joined along `axis`; every other extent must agree.
template <class V>
NdArray<V> join(const std::vector<NdView<const V>>& parts, size_t axis) {
  const NdShape& first = parts.front().shape();
  if (axis >= first.size()) throw npu::Error("ShapeError/OutOfBounds: out of bounds indexing");
  NdShape out_shape = first;
  out_shape[axis] = 0;
  for (const auto& p : parts) {
    if (p.ndim() != first.size()) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
    for (size_t k = 0; k < first.size(); ++k)
      if (k != axis && p.shape()[k] != first[k]) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
    out_shape[axis] = ck::add(out_shape[axis], p.shape()[axis]);
  }
  NdArray<V> out(out_shape, V{});
  int64_t at = 0;
  for (const auto& p : parts) {
    const int64_t n = ck::to_i64(p.shape()[axis]);
    out.view().slice_axis(axis, SliceRange{at, at + n, 1}).assign(p);
    at += n;
  }
  return out;
}

// Stores a row-major array into a tensor of `shape`'s kind with the array's sizes, verified.
template <class W>
Tensor store(const TensorShape& shape, const ElementType& et, const NdArray<W>& a) {
  TensorShape s = shape;
  s.set_sizes(a.shape());
  auto [layout, offset] = s.stride_shape();
  npu_ir_common::Buffer b = npu_ir_common::Buffer::allocate(npu_ir_common::buffer_byte_size(s, et));
  b.view_mut<W>(layout, offset).assign(a.view());
  return Tensor::create(std::move(s), et, std::move(b));
}

// Labeled and unlabeled shapes lay their sizes out row-major; whole bytes per element, the
// buffer holding exactly them.
std::optional<uint64_t> row_major_width(const Tensor& t) {
  const TensorShape& shape = t.shape();
  if (!(shape.is_labeled() || shape.is_unlabeled())) return std::nullopt;
  const ElementKind kind = t.element_type().kind();
  if (kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4) return std::nullopt;
  const uint64_t width = npu_ir_common::storage_width(kind), volume = shape.volume();
  if (t.element_type().bytes_for_elements(volume) != volume * width || t.buffer().len() != volume * width)
    return std::nullopt;
  return width;
}

// What the dequantizing path makes of each 8-bit code of `from` in a result of `to`: the same
// conversions on a tensor of the 256 codes (each code's value depends on its code alone, the
// parameters being per tensor). None where a conversion fails: the general path then meets the
// failure itself. Kept per thread, as a graph meets the same pairs on every sample.
std::optional<std::array<uint8_t, 256>> code_map(const ElementType& from, const ElementType& to) {
  using Kept = std::tuple<ElementType, ElementType, std::optional<std::array<uint8_t, 256>>>;
  thread_local std::vector<Kept> kept;
  for (const Kept& k : kept)
    if (std::get<0>(k) == from && std::get<1>(k) == to) return std::get<2>(k);
  std::optional<std::array<uint8_t, 256>> map;
  try {
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
    const std::vector<uint64_t> sizes = {256};
    const TensorShape shape = TensorShape::unlabeled_from_sizes(sizes);
    const Tensor probe = Tensor::create(shape, from, npu_ir_common::Storage::from_vec_u8(std::move(codes)));
    Tensor result = Tensor::create(shape, to, npu_ir_common::Buffer());
    result.set_f64_array(probe.to_f64_array());
    const auto bytes = result.buffer().as_bytes();
    if (bytes.size() == 256) {
      map.emplace();
      std::memcpy(map->data(), bytes.data(), 256);
    }
  } catch (const std::exception&) {
    map.reset();
  }
  if (kept.size() >= 64) kept.clear();
  kept.emplace_back(from, to, map);
  return map;
}

bool is_8_bit(ElementKind kind) { return kind == ElementKind::Uint8 || kind == ElementKind::Int8; }

bool single_parameter(const ElementType& et) {
  const npu_ir_common::QuantizationInfo* info = et.quantization_info();
  return info != nullptr && info->axes.empty() && info->quantization_parameters.size() == 1;
}

// The general path's result as row copies where every tensor is row-major (see row_major_width)
// and the inputs join exactly into the result's sizes: runs of whole rows copied, each 8-bit input's
// codes through its code map (a plain copy where the map keeps every code). None elsewhere.
std::optional<npu_ir_common::Buffer> concatenate_rows(std::span<const Tensor* const> inputs, const TensorShape& shape,
                                                      const ElementType& et, size_t axis) {
  if (inputs.empty() || !(shape.is_labeled() || shape.is_unlabeled())) return std::nullopt;
  const std::optional<PlainSizes> plain = plain_sizes(shape);
  if (!plain) return std::nullopt;
  const std::span<const uint64_t> sizes = plain->span();
  if (axis >= sizes.size()) return std::nullopt;
  const ElementKind kind = inputs.front()->element_type().kind();
  const bool quantized = is_8_bit(kind);
  if (quantized ? !(is_8_bit(et.kind()) && single_parameter(et)) : et.kind() != kind) return std::nullopt;
  if (!quantized && (kind == ElementKind::Uint8 || kind == ElementKind::Int8 || kind == ElementKind::Int4Decoded ||
                     kind == ElementKind::Int16))
    return std::nullopt;
  uint64_t outer = 1, inner = 1, joined = 0;
  for (size_t k = 0; k < axis; ++k) outer *= sizes[k];
  for (size_t k = axis + 1; k < sizes.size(); ++k) inner *= sizes[k];
  const uint64_t width = npu_ir_common::storage_width(kind);
  // Each input's code map, run and whether the map keeps every code: on the stack for a few inputs.
  struct Part {
    std::optional<std::array<uint8_t, 256>> map;
    uint64_t run = 0;
    bool identity = true;
  };
  const npu_utils::FewOnStack<Part, 8> parts(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& t = *inputs[i];
    const ElementKind k = t.element_type().kind();
    if (quantized ? !(is_8_bit(k) && single_parameter(t.element_type())) : k != kind) return std::nullopt;
    const std::optional<uint64_t> w = row_major_width(t);
    const std::optional<PlainSizes> s = plain_sizes(t.shape());
    if (w != width || !s || s->rank != sizes.size()) return std::nullopt;
    for (size_t d = 0; d < s->rank; ++d)
      if (d != axis && s->size[d] != sizes[d]) return std::nullopt;
    joined += s->size[axis];
    parts[i].run = s->size[axis] * inner * width;
    if (quantized) {
      parts[i].map = code_map(t.element_type(), et);
      if (!parts[i].map) return std::nullopt;
      for (int c = 0; c < 256; ++c) parts[i].identity = parts[i].identity && (*parts[i].map)[c] == c;
    }
  }
  if (joined != sizes[axis]) return std::nullopt;
  const uint64_t total = outer * joined * inner * width;
  if (et.bytes_for_elements(outer * joined * inner) != total) return std::nullopt;
  // Every byte is written below: the runs join exactly into the result.
  npu_ir_common::Buffer out = npu_ir_common::Buffer::allocate_unfilled(total);
  uint8_t* dst = out.as_bytes_mut().data();
  for (uint64_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const uint64_t run = parts[i].run;
      const uint8_t* src = inputs[i]->buffer().as_bytes().data() + o * run;
      if (parts[i].identity) {
        if (run != 0) std::memcpy(dst, src, run);
      } else {
        const std::array<uint8_t, 256>& map = *parts[i].map;
        for (uint64_t j = 0; j < run; ++j) dst[j] = map[src[j]];
      }
      dst += run;
    }
  }
  return out;
}

npu_ir_common::Buffer byte_copy(std::span<const Tensor* const> inputs, const TensorShape& shape, const ElementType& et) {
  // Left unfilled: the inputs' bytes and then zeros cover it (a zero fill first would write it
  // twice).
  npu_ir_common::Buffer out = npu_ir_common::Buffer::allocate_unfilled(npu_ir_common::buffer_byte_size(shape, et));
  auto dst = out.as_bytes_mut();
  size_t at = 0;
  for (const Tensor* t : inputs) {
    auto src = t->buffer().as_bytes();
    if (src.empty()) continue;
    if (src.size() > dst.size() - at) throw npu::Error("failed to write whole buffer");
    std::memcpy(dst.data() + at, src.data(), src.size());
    at += src.size();
  }
  if (at < dst.size()) std::memset(dst.data() + at, 0, dst.size() - at);
  return out;
}

// Whether concatenate lays the inputs byte after byte: of the result's type, every size before the
// axis 1.
bool byte_after_byte(std::span<const Tensor* const> inputs, const TensorShape& shape, const ElementType& element_type,
                     npu_ir_common::AxisIndex axis) {
  bool same_types = true;
  for (const Tensor* t : inputs) same_types = same_types && t->element_type() == element_type;
  bool leading_ones = true;
  if (const std::optional<PlainSizes> plain = plain_sizes(shape)) {
    for (size_t k = 0; k < axis.value && k < plain->rank; ++k) leading_ones = leading_ones && plain->size[k] == 1;
  } else {
    const auto sizes = shape.sizes();
    for (size_t k = 0; k < axis.value && k < sizes.size(); ++k) leading_ones = leading_ones && sizes[k] == 1;
  }
  return same_types && leading_ones;
}
}  // namespace

std::optional<npu_ir_common::Buffer> concatenated_bytes(std::span<const Tensor* const> inputs, const TensorShape& shape,
                                                        const ElementType& element_type, npu_ir_common::AxisIndex axis) {
  if (byte_after_byte(inputs, shape, element_type, axis)) return byte_copy(inputs, shape, element_type);
  return concatenate_rows(inputs, shape, element_type, axis.value);
}

Tensor concatenate(const std::vector<Tensor>& inputs, TensorShape shape, ElementType element_type,
                   npu_ir_common::AxisIndex axis) {
  {
    const npu_utils::FewOnStack<const Tensor*, 8> pointers(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) pointers[i] = &inputs[i];
    if (std::optional<npu_ir_common::Buffer> bytes = concatenated_bytes(pointers.span(), shape, element_type, axis))
      return Tensor::create(std::move(shape), std::move(element_type), *std::move(bytes));
  }

  if (inputs.empty()) throw npu::Error("nothing to concatenate: no inputs");
  const ElementKind kind = inputs.front().element_type().kind();
  switch (kind) {
    case ElementKind::Int4:
      throw npu::Error("not implemented: concatenate for i4");
    case ElementKind::DoubleInt4:
      throw npu::Error("not implemented: concatenate for double i4");
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded:
    case ElementKind::Int16: {
      const std::vector<NdArray<double>> values = array::collect_f64_arrays(inputs);
      std::vector<NdView<const double>> views;
      for (const auto& v : values) views.push_back(v.view());
      NdArray<double> joined = join(views, axis.value);
      Tensor result = Tensor::create(std::move(shape), std::move(element_type), npu_ir_common::Buffer());
      result.set_f64_array(joined);
      return result;
    }
    case ElementKind::Float32:
    case ElementKind::Int32:
    case ElementKind::Int64:
    case ElementKind::Bfloat16:
    case ElementKind::Bool:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float16:
      break;
  }
  // Values as stored: every input must be of the first input's kind, as its typed view demands.
  for (const Tensor& t : inputs)
    if (t.element_type().kind() != kind)
      throw npu::Error(npu_ir_common::invalid_type_reference(npu_ir_common::value_type_name(kind), t.element_type()));
  const uint64_t width = npu_ir_common::storage_width(kind);
  return visit_storage_width(width, [&](auto w) {
    using W = decltype(w);
    std::vector<NdView<const W>> views;
    views.reserve(inputs.size());
    for (const Tensor& t : inputs) {
      auto [layout, offset] = t.shape().stride_shape();
      views.push_back(t.buffer().view<W>(layout, offset));
    }
    return store<W>(shape, element_type, join(views, axis.value));
  });
}

std::optional<npu_ir_common::Buffer> slice_rows(const Tensor& input, std::span<const npu_ir_common::SliceSpec> specs) {
  const std::optional<uint64_t> width = row_major_width(input);
  if (!width) return std::nullopt;
  // The sizes and the walk's positions on the stack (lists of them would be most of a small
  // slice's cost).
  const std::optional<PlainSizes> plain = plain_sizes(input.shape());
  if (!plain) return std::nullopt;
  const uint64_t* const sizes = plain->size;
  const size_t n = plain->rank;
  if (n == 0 || input.shape().volume() == 0) return std::nullopt;
  uint64_t start[PlainSizes::kMost] = {}, size[PlainSizes::kMost] = {}, stride[PlainSizes::kMost] = {},
           at[PlainSizes::kMost] = {};
  std::copy(sizes, sizes + n, size);
  for (const npu_ir_common::SliceSpec& s : specs) {
    if (s.axis >= n || s.step != 1 || s.size == 0 || s.size > sizes[s.axis]) return std::nullopt;
    const uint64_t first = std::min(s.start, sizes[s.axis] - 1);
    if (first + s.size > sizes[s.axis]) return std::nullopt;
    start[s.axis] = first;
    size[s.axis] = s.size;
  }
  // The axes after `cut` are whole: each position of the axes up to it starts one run of bytes.
  size_t cut = n - 1;
  uint64_t run = *width;
  while (cut > 0 && start[cut] == 0 && size[cut] == sizes[cut]) run *= sizes[cut--];
  for (size_t k = n, s = *width; k-- > 0;) stride[k] = s, s *= sizes[k];
  run *= size[cut];
  uint64_t total = run;
  for (size_t k = 0; k < cut; ++k) total *= size[k];
  // Left unfilled: the runs below write every byte, from the thread's cache of released blocks.
  npu_ir_common::Buffer out = npu_ir_common::Buffer::allocate_unfilled(total);
  const uint8_t* src = input.buffer().as_bytes().data();
  uint8_t* dst = out.as_bytes_mut().data();
  while (true) {
    uint64_t offset = start[cut] * stride[cut];
    for (size_t k = 0; k < cut; ++k) offset += (start[k] + at[k]) * stride[k];
    std::memcpy(dst, src + offset, run);
    dst += run;
    size_t k = cut;
    while (k > 0 && ++at[k - 1] == size[k - 1]) at[--k] = 0;
    if (k == 0) break;
  }
  return out;
}

void write_strided(npu_ir_common::Buffer& out, const npu_ir_common::StridedShape& placed, const Tensor& input,
                   uint64_t width) {
  if (input.element_type().kind() == ElementKind::Int4) throw npu::Error("not implemented: write_strided for i4");
  visit_storage_width(width, [&](auto w) {
    using W = decltype(w);
    auto [src_layout, src_offset] = input.shape().stride_shape();
    auto [dst_layout, dst_offset] = placed.stride_layout();
    out.view_mut<W>(dst_layout, dst_offset).assign(input.buffer().view<W>(src_layout, src_offset));
    return 0;
  });
}

}  // namespace npu_executor_common::kernels
