// The requantize kernel and the element steps that run on 64-bit reals between reading a tensor's
// values and converting them into the output type.
#include "npu_executor_common/kernels/core_requantize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "npu_alu/fixed_point.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_utils/checked.h"
#include "npu_utils/level_members.h"
#include "npu_utils/text.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_utils::NdArray;
using npu_utils::NdView;

namespace {

// Per tensor as the fast path means it: no axes and exactly one parameter.
const npu_ir_common::QuantizationParameter* single_parameter(const ElementType& t) {
  const npu_ir_common::QuantizationInfo* info = t.quantization_info();
  if (info == nullptr || !info->axes.empty() || info->quantization_parameters.size() != 1) return nullptr;
  return &info->quantization_parameters.front();
}

// The byte flip between Uint8 and Int8 of one range, when every condition holds.
bool flips_sign_byte(const ElementType& in, const ElementType& out, double min, double max) {
  if (!npu_ir_common::Clipping{min, max}.is_unbounded()) return false;
  const bool pair = (in.kind() == ElementKind::Uint8 && out.kind() == ElementKind::Int8) ||
                    (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Uint8);
  if (!pair) return false;
  const auto* p = single_parameter(in);
  const auto* q = single_parameter(out);
  return p != nullptr && q != nullptr && p->min == q->min && p->max == q->max;
}

}  // namespace

NdArray<double> clip_to_range(const NdView<const double>& values, double min, double max) {
  if (values.size() != 0 && !(min <= max)) {
    throw npu::Error("invalid clipping bounds: min " + npu_utils::display_f64(min) + ", max " +
                     npu_utils::display_f64(max));
  }
  return map_elements(values, [&](double x) -> double {
    const double t = x < min ? min : x;
    return t > max ? max : t;
  });
}

namespace {

// What a requantization between two per-tensor types depends on: the two kinds, their ranges and
// the clip bounds, by their bits (equal bits compute alike).
struct TypesKey {
  std::array<uint64_t, 8> words;
  friend bool operator==(const TypesKey&, const TypesKey&) = default;
};
struct TypesKeyHash {
  size_t operator()(const TypesKey& k) const {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (uint64_t w : k.words) h = (h ^ w) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
// The key of two types of one parameter each; nothing for others.
std::optional<TypesKey> types_key(const ElementType& in, const ElementType& out, double min, double max) {
  const npu_ir_common::QuantizationParameter* p = single_parameter(in);
  const npu_ir_common::QuantizationParameter* q = single_parameter(out);
  if (p == nullptr || q == nullptr) return std::nullopt;
  return TypesKey{{static_cast<uint64_t>(in.kind()), std::bit_cast<uint64_t>(p->min), std::bit_cast<uint64_t>(p->max),
                   static_cast<uint64_t>(out.kind()), std::bit_cast<uint64_t>(q->min), std::bit_cast<uint64_t>(q->max),
                   std::bit_cast<uint64_t>(min), std::bit_cast<uint64_t>(max)}};
}
// A graph meets the same steps on every sample, so each thread keeps the tables it made (all of
// them dropped once there are many, so that a long-lived process does not grow without bound).
constexpr size_t kKeptTables = 4096;

struct RequantizeTable {
  uint8_t table[256];
  bool known[256] = {};
  // Every value has its entry.
  bool complete = false;
  // A clip within one type keeps every value inside its bounds: the table is exactly the clamp
  // to [lo, hi].
  bool clamp = false;
  int8_t lo = 0, hi = 0;
};

// Whether the table has every entry, and whether it is a clamp.
void close_table(RequantizeTable& made) {
  made.complete = std::all_of(made.known, made.known + 256, [](bool k) { return k; });
  if (made.complete) {
    made.lo = static_cast<int8_t>(made.table[0]);
    made.hi = static_cast<int8_t>(made.table[255]);
    made.clamp = made.lo <= made.hi;
    for (int v = -128; v < 128 && made.clamp; ++v)
      made.clamp = static_cast<int8_t>(made.table[v + 128]) == (v < made.lo ? made.lo : (v > made.hi ? made.hi : v));
  }
}

}  // namespace

namespace {

// One Int8 -> Int8 step: the unary step's parameters and the clip's output codes, and an element's
// result through them.
struct I8Step {
  npu_alu::UnaryParams p;
  int32_t q_lo, q_hi;

  uint8_t operator()(int8_t x) const {
    using c = npu_utils::fail_checked;
    const int32_t d = c::sub<int32_t>(int32_t{x}, p.input_zero_point);
    const int32_t y = c::add<int32_t>(multiplied(d), p.output_zero_point);
    const int32_t clamped = y < q_lo ? q_lo : (y > q_hi ? q_hi : y);
    return static_cast<uint8_t>(static_cast<int8_t>(clamped));
  }
  // The scales are the tensors', from outside: a ratio of 2^31 or more makes a left shift whose
  // overflow ends the operation with its text (npu::Error), as the other overflows do, rather
  // than breaking an invariant.
  int32_t multiplied(int32_t d) const {
    if (p.shift <= 30) return npu_alu::multiply_by_quantized_multiplier(d, p.multiplier, p.shift);
    try {
      return npu_alu::multiply_by_quantized_multiplier(d, p.multiplier, p.shift);
    } catch (const npu::Panic& e) {
      throw npu::Error(e.what());
    }
  }
};

I8Step i8_step(const ElementType& in, const ElementType& out, double min, double max) {
  const auto [s_in, z_in] = in.scale_and_zero_point();
  const auto [s_out, z_out] = out.scale_and_zero_point();
  const npu_alu::UnaryParams p = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
  return {p, npu_alu::quantize_i8(min, z_out, s_out), npu_alu::quantize_i8(max, z_out, s_out)};
}

// An element's result depends on its value alone, so it is read from a table of the 256 values,
// kept per thread with the step by the types and the clip. A value whose step fails keeps no
// entry and is computed in place when met, so the failure is still the first element's that
// fails; making the step fails (the scales, the clip codes) as it would each time.
struct I8Entry {
  I8Step step;
  RequantizeTable table;
};
I8Entry make_i8_entry(const ElementType& in, const ElementType& out, double min, double max) {
  I8Entry made{i8_step(in, out, min, max), {}};
  for (int v = -128; v < 128; ++v) {
    try {
      made.table.table[v + 128] = made.step(static_cast<int8_t>(v));
      made.table.known[v + 128] = true;
    } catch (const npu::Error&) {
    } catch (const npu::Panic&) {
    }
  }
  close_table(made.table);
  return made;
}
const I8Entry& i8_entry(const ElementType& in, const ElementType& out, double min, double max) {
  thread_local std::unordered_map<TypesKey, I8Entry, TypesKeyHash> kept;
  const std::optional<TypesKey> key = types_key(in, out, min, max);
  if (!key) {
    thread_local std::optional<I8Entry> unkept;
    unkept = make_i8_entry(in, out, min, max);
    return *unkept;
  }
  if (auto it = kept.find(*key); it != kept.end()) return it->second;
  I8Entry made = make_i8_entry(in, out, min, max);
  if (kept.size() >= kKeptTables) kept.clear();
  return kept.emplace(*key, made).first->second;
}

// The clamp of n contiguous values to [lo, hi] in place, at the vector level the switch allows
// (the baseline's SSE2 has no signed byte minimum). One pointer, so that no overlap test keeps the
// loop scalar.
__attribute__((always_inline)) inline void clamp_codes_loop(int8_t* p, size_t n, int8_t lo, int8_t hi) {
  for (size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], lo), hi);
}
NPU_LEVEL_MEMBERS(void, clamp_codes, (int8_t* p, size_t n, int8_t lo, int8_t hi), (p, n, lo, hi), clamp_codes_loop)

// The pass of a complete table over n contiguous values; dst may be src. Where the table is a
// clamp, the pass clamps (vectorised) instead of reading the table byte by byte.
void apply_complete(const RequantizeTable& entries, const int8_t* src, uint8_t* dst, size_t n) {
  if (entries.clamp) {
    if (n != 0 && dst != reinterpret_cast<const uint8_t*>(src)) std::memcpy(dst, src, n);
    clamp_codes(reinterpret_cast<int8_t*>(dst), n, entries.lo, entries.hi);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = entries.table[static_cast<uint8_t>(src[i]) ^ 0x80u];
  }
}

}  // namespace

Buffer requantize_i8(const NdView<const int8_t>& values, const ElementType& in, const ElementType& out, double min,
                     double max) {
  const I8Entry& entry = i8_entry(in, out, min, max);
  const RequantizeTable& entries = entry.table;
  // Usually every value has its entry: then a contiguous tensor is one pass of table reads.
  if (values.is_standard_layout() && entries.complete) {
    std::vector<uint8_t> bytes(values.size());
    apply_complete(entries, values.data(), bytes.data(), bytes.size());
    return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(values.size());
  auto element = [&](int8_t x) {
    const int k = int{x} + 128;
    bytes.push_back(entries.known[k] ? entries.table[k] : entry.step(x));
  };
  if (values.is_standard_layout()) {
    for (const int8_t* q = values.data(), *e = q + values.size(); q != e; ++q) element(*q);
  } else {
    values.for_each(element);
  }
  return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
}

bool requantize_i8_in_place(Buffer& values, const ElementType& in, const ElementType& out, double min, double max) {
  if (values.share_count() != 1 || !values.storage().owns_memory()) return false;
  const RequantizeTable& entries = i8_entry(in, out, min, max).table;
  if (!entries.complete) return false;
  const std::span<uint8_t> bytes = values.as_bytes_mut();
  apply_complete(entries, reinterpret_cast<const int8_t*>(bytes.data()), bytes.data(), bytes.size());
  return true;
}

namespace {

// The route through 64-bit reals: the values read, clipped and converted into the output's type.
Buffer through_reals(const Tensor& input, const Tensor& output, double min, double max) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Tensor result = Tensor::empty_like(output);
  NdArray<double> values = input.to_f64_array();
  if (min == -kInf && max == kInf) {
    result.set_f64_array(values);
  } else {
    result.set_f64_array(clip_to_range(values.view(), min, max));
  }
  return result.buffer();
}

// An 8-bit type with one parameter for all its elements: the reals' route then maps each code
// alone, the same way wherever it lies.
bool per_tensor_byte(const ElementType& t) {
  return (t.kind() == ElementKind::Uint8 || t.kind() == ElementKind::Int8) && single_parameter(t) != nullptr;
}

// Tensors past this many elements take the reals' table.
constexpr size_t kRealsTabledAbove = 16;

// The code each of the 256 input codes (by byte) takes, and whether the table is the clamp of
// Uint8 codes to [lo, hi].
struct RealsTable {
  uint8_t table[256];
  bool clamp = false;
  uint8_t lo = 0, hi = 0;
};

// The table of the reals' route between two per-tensor 8-bit types, made by running that route
// over the 256 codes; null where it fails for any of them (the caller's tensor then takes the
// route itself, so that a failure stays the failure of its own first element). Kept per thread as
// the fixed-point tables are.
const RealsTable* reals_table(const ElementType& in, const ElementType& out, double min, double max) {
  const TypesKey key = *types_key(in, out, min, max);
  thread_local std::unordered_map<TypesKey, std::optional<RealsTable>, TypesKeyHash> kept;
  if (auto it = kept.find(key); it != kept.end()) return it->second ? &*it->second : nullptr;
  std::optional<RealsTable> made;
  try {
    const npu_ir_common::TensorShape shape(npu_ir_common::UnlabeledShape{{256}});
    std::vector<uint8_t> codes(256);
    for (size_t v = 0; v < 256; ++v) codes[v] = static_cast<uint8_t>(v);
    const Tensor all = Tensor::create(shape, in, npu_ir_common::Storage::from_vec_u8(std::move(codes)));
    const Buffer mapped = through_reals(all, Tensor::from_shape(shape, out), min, max);
    made.emplace();
    std::memcpy(made->table, mapped.as_bytes().data(), 256);
  } catch (const npu::Error&) {
  } catch (const npu::Panic&) {
  }
  if (made && out.kind() == ElementKind::Uint8 && in.kind() == ElementKind::Uint8) {
    made->lo = made->table[0], made->hi = made->table[255];
    made->clamp = made->lo <= made->hi;
    for (int v = 0; v < 256 && made->clamp; ++v)
      made->clamp = made->table[v] == std::clamp<uint8_t>(static_cast<uint8_t>(v), made->lo, made->hi);
  }
  if (kept.size() >= kKeptTables) kept.clear();
  const auto& entry = kept.emplace(key, made).first->second;
  return entry ? &*entry : nullptr;
}

// The clamp of n Uint8 codes to [lo, hi], dst may be src (a plain loop the compiler vectorises
// at every level: unsigned byte minimum and maximum are in the baseline).
void clamp_u8(const uint8_t* src, uint8_t* dst, size_t n, uint8_t lo, uint8_t hi) {
  for (size_t i = 0; i < n; ++i) dst[i] = std::min(std::max(src[i], lo), hi);
}
void apply_reals(const RealsTable& t, const uint8_t* src, uint8_t* dst, size_t n) {
  if (t.clamp) return clamp_u8(src, dst, n, t.lo, t.hi);
  for (size_t i = 0; i < n; ++i) dst[i] = t.table[src[i]];
}

// The shapes whose buffer is exactly their elements in one order: an input and an output of one
// such shape hold element i at byte i alike.
bool dense_bytes(const npu_ir_common::TensorShape& shape, const Buffer& b) {
  return (shape.is_labeled() || shape.is_unlabeled()) && b.len() == shape.volume();
}

}  // namespace

bool clip_in_place(Buffer& computed, const Tensor& like, double min, double max) {
  const ElementType& et = like.element_type();
  const npu_ir_common::TensorShape& shape = like.shape();
  if (!per_tensor_byte(et) || !dense_bytes(shape, computed)) return false;
  if (et.kind() == ElementKind::Int8) return requantize_i8_in_place(computed, et, et, min, max);
  // Uint8 through the reals' table, which the smallest tensors do without (one run of the reals'
  // route over the 256 codes costs what a few such tensors do).
  if (computed.len() <= kRealsTabledAbove || computed.share_count() != 1 || !computed.storage().owns_memory()) return false;
  const RealsTable* table = reals_table(et, et, min, max);
  if (table == nullptr) return false;
  const std::span<uint8_t> bytes = computed.as_bytes_mut();
  apply_reals(*table, bytes.data(), bytes.data(), bytes.size());
  return true;
}

Buffer calculate_requantize(const Tensor& input, const Tensor& output, double min, double max) {
  const ElementType& in = input.element_type();
  const ElementType& out = output.element_type();
  if (flips_sign_byte(in, out, min, max)) {
    std::span<const uint8_t> src = input.buffer().as_bytes();
    std::vector<uint8_t> bytes(src.size());
    for (size_t i = 0; i < src.size(); ++i) bytes[i] = static_cast<uint8_t>(src[i] ^ 0x80u);
    return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
  }
  if (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Int8) {
    return requantize_i8(input.aligned_view<int8_t>(), in, out, min, max);
  }
  // A clip to (-inf, inf), a Quantize's or a Dequantize's, keeps every value as it is, NaN too.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const bool unclipped = min == -kInf && max == kInf;
  if (unclipped && in.kind() == ElementKind::Float32) {
    // Floats convert as their widened doubles would, without the double array; the usual 8-bit
    // case without the result tensor either.
    const auto values = input.view<float>();
    if (auto direct = npu_ir_common::quantized_f32_buffer(values, output.shape(), out)) return std::move(*direct);
    Tensor result = Tensor::empty_like(output);
    result.set_f32_values(values);
    return result.buffer();
  }
  if (unclipped && out.kind() == ElementKind::Float32) {
    // Dequantized values narrow to float as they are formed.
    Tensor result = Tensor::empty_like(output);
    result.set_dequantized_values(input);
    return result.buffer();
  }
  // Between per-tensor 8-bit types each code maps alone: a table of the 256 codes' results.
  if (per_tensor_byte(in) && per_tensor_byte(out) && input.shape() == output.shape() &&
      dense_bytes(input.shape(), input.buffer()) && input.buffer().len() > kRealsTabledAbove) {
    if (const RealsTable* table = reals_table(in, out, min, max)) {
      const std::span<const uint8_t> src = input.buffer().as_bytes();
      std::vector<uint8_t> bytes(src.size());
      apply_reals(*table, src.data(), bytes.data(), bytes.size());
      return npu_ir_common::Storage::from_vec_u8(std::move(bytes));
    }
  }
  return through_reals(input, output, min, max);
}

}  // namespace npu_executor_common::kernels
