// The work both generations' global adder trees share: layout of kept and promoted axes, the
// contraction over groups of slices and the arrangement of the reduced values into the output.
#pragma once

#include <span>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"

namespace npu_ir::tu_ops::detail {

// Where the contracted and promoted axes go: K (kept contraction positions, ascending) and T
// (pairs of output partitioning position and promoted in-slice position).
struct GatPlacement {
  std::vector<std::uint64_t> kept;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
};

// Checks what every computation of the stage needs: at most N contraction axes, promoted
// positions in range and distinct, and (given destinations) as many destinations as promoted axes
// without repeats. npu::Error with our own text otherwise.
void check_gat_record(const npu_ir_common::BufferShape& input, std::uint64_t num_contraction_axes,
                      const std::vector<std::uint64_t>& promoted_axes,
                      const std::vector<std::uint64_t>* destinations);

// The output shape of a checked record and placement.
npu_ir_common::BufferShape gat_output_shape(const npu_ir_common::BufferShape& input, std::uint64_t num_contraction_axes,
                                            const std::vector<std::uint64_t>& promoted_axes,
                                            const GatPlacement& placement);

// The stage's sizes: V elements per slice, C slices per group, G groups.
struct GatSizes {
  std::uint64_t slice_volume = 0;
  std::uint64_t contraction_size = 0;
  std::uint64_t groups = 0;
};
// V, C and G of a checked record; npu::Error for a contracted axis of size 0 or volumes that are
// no multiples of C.
GatSizes gat_sizes(const npu_ir_common::BufferShape& input, std::uint64_t num_contraction_axes);

// The input bytes as little-endian 32-bit elements; npu::Error unless the length divides by 4
// and holds at least `needed` elements.
template <class T>
std::vector<T> read_words(const npu_ir_common::Buffer& input, std::uint64_t needed);

// Folds each group of C slices element by element with op(incoming, running). With a mask, an
// incoming valid value replaces an invalid running one, an invalid incoming value leaves a valid
// running one alone, and positions invalid throughout fold all values.
template <class T, class Op>
std::vector<T> gat_contract(const std::vector<T>& x, const std::vector<std::uint8_t>* mask, const GatSizes& s, Op op) {
  std::vector<T> r;
  r.reserve(s.groups * s.slice_volume);
  const std::uint64_t v = s.slice_volume;
  std::vector<T> acc(v);
  std::vector<std::uint8_t> accv(v, 1);
  for (std::uint64_t g = 0; g < s.groups; ++g) {
    const std::uint64_t b = g * s.contraction_size * v;
    for (std::uint64_t j = 0; j < v; ++j) {
      acc[j] = x[b + j];
      accv[j] = mask ? (*mask)[b + j] : 1;
    }
    for (std::uint64_t i = 1; i < s.contraction_size; ++i) {
      const std::uint64_t base = b + i * v;
      for (std::uint64_t j = 0; j < v; ++j) {
        const bool valid = mask ? (*mask)[base + j] != 0 : true;
        if (valid && !accv[j]) {
          acc[j] = x[base + j];
          accv[j] = 1;
        } else if (valid == (accv[j] != 0)) {
          acc[j] = op(x[base + j], acc[j]);
        }
      }
    }
    r.insert(r.end(), acc.begin(), acc.end());
  }
  return r;
}

// Arranges the reduced values R into the output order: view R as (remaining partitioning,
// in-slice, aligned tail), pad every promoted axis to a power of two with `pad`, broadcast to the
// kept positions and permute so that kept and promoted axes follow the remaining partitioning in
// the order of their output positions. Returns the little-endian bytes.
template <class T>
std::vector<std::uint8_t> gat_arrange(const npu_ir_common::BufferShape& input, std::uint64_t num_contraction_axes,
                                      const std::vector<std::uint64_t>& promoted_axes, const GatPlacement& placement,
                                      const std::vector<T>& r, T pad);

// "unsupported contraction {mode} for element type {type}".
[[noreturn]] void fail_unsupported_contraction(std::string_view mode, const npu_ir_common::ElementType& type);

// One flag per element position of `input`'s buffer (1 valid, 0 padding), from the valid-count
// generator over `original`; its construction errors are passed on.
std::vector<std::uint8_t> valid_mask(const npu_ir_common::BufferShape& input, const npu_ir_common::TaggedShape& original,
                                     const npu_config::Config& config);

// IEEE 754-2019 maximum and minimum with x as the first operand (+0 above -0; NaN gives x + a).
float ieee_maximum(float x, float a);
float ieee_minimum(float x, float a);

// The folds of the adder trees, each usable as a table entry of either tree. The integer sum
// wraps or saturates; the float operands and result are canonicalised by the generation's rule
// (`vantorin`), maximum and minimum as above.
std::int32_t fold_add_wrap_i32(std::int32_t x, std::int32_t a, bool vantorin);
std::int32_t fold_add_sat_i32(std::int32_t x, std::int32_t a, bool vantorin);
std::int32_t fold_max_i32(std::int32_t x, std::int32_t a, bool vantorin);
std::int32_t fold_min_i32(std::int32_t x, std::int32_t a, bool vantorin);
float fold_add_f32(float x, float a, bool vantorin);
float fold_mul_f32(float x, float a, bool vantorin);
float fold_max_f32(float x, float a, bool vantorin);
float fold_min_f32(float x, float a, bool vantorin);

// One group of lanes reduced in place: the fold of `values` from `seed`, then n - 1 copies of the
// seed (n lanes in all). n = 0 is npu::Error "attempt to subtract with overflow".
template <class T>
std::vector<T> reduce_group(T seed, std::uint64_t n, std::span<const T> values, T (*fold)(T, T, bool), bool vantorin) {
  if (n == 0) npu::fail("attempt to subtract with overflow");
  T r = seed;
  for (const T& v : values) r = fold(r, v, vantorin);
  std::vector<T> out(n, seed);
  out[0] = r;
  return out;
}
// The group's sum in 64 bits (npu::Error "attempt to add with overflow" beyond them), clamped to
// the 32-bit range once at the end.
std::int32_t wide_sum_i32(std::span<const std::int32_t> values);
// The group's float sum as the second generation's floating-point unit forms it: the values go
// to the unit's grouped adder with `group_size`, and word 0 of its result is the group's value
// (neither canonicalised here nor after). npu::Error unless the group holds exactly the unit's
// four lanes and 1 <= group_size <= 4.
float fp_unit_group_sum(std::span<const float> values, std::uint64_t group_size);

}  // namespace npu_ir::tu_ops::detail
