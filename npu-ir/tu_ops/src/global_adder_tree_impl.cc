// Shared machinery of the two global adder trees: record limits, output layout and arrangement.
#include "global_adder_tree_impl.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "checked.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/vantorin_fp_group.h"
#include "npu_ir/tu_ops/valid_count_generator.h"
#include "npu_ir_common/element_type.h"

namespace npu_ir::tu_ops::detail {

namespace nc = npu_ir_common;

namespace {

// Smallest power of two that is at least x: 5 gives 8 and 8 stays 8. Both 0 and 1 give 1, so a
// promoted axis of size 0 still occupies one output position, which gat_arrange fills with the pad
// value.
std::uint64_t next_pow2(std::uint64_t x) {
  if (x <= 1) return 1;
  // 2^63 is the largest power of two that 64 bits hold. std::bit_ceil is undefined when its result
  // does not fit, so the limit has to be tested first.
  if (x > (std::uint64_t{1} << 63)) fail("next power of two of " + num(x) + " overflows");
  return std::bit_ceil(x);
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Run this before gat_output_shape, gat_sizes and gat_arrange: they subtract n from the
// partitioning rank and index the in-slice axes without testing either again.
void check_gat_record(const nc::BufferShape& input, std::uint64_t n, const std::vector<std::uint64_t>& promoted,
                      const std::vector<std::uint64_t>* destinations) {
  const std::uint64_t parts = input.partitioning_shape.ndim();
  // An n above the rank would make the unsigned part.size() - n of the later steps wrap to a huge
  // count. Equality is allowed and contracts all partitioning axes.
  if (n > parts) fail("num_contraction_axes " + num(n) + " exceeds the " + num(parts) + " partitioning axes");
  const std::uint64_t in_slice = input.in_slice_shape.ndim();
  std::set<std::uint64_t> seen;
  for (std::uint64_t p : promoted) {
    if (p >= in_slice) fail("promoted axis " + num(p) + " is not below the " + num(in_slice) + " in-slice axes");
    if (!seen.insert(p).second) fail("promoted axis " + num(p) + " is repeated");
  }
  // A null pointer skips the destination checks. With destinations given, distinct values provide
  // each promoted axis with its own sort key when the output axes are ordered.
  if (destinations) {
    if (destinations->size() != promoted.size())
      fail("partial broadcast has " + num(destinations->size()) + " destinations for " + num(promoted.size()) +
           " promoted axes");
    std::set<std::uint64_t> targets;
    for (std::uint64_t t : *destinations)
      if (!targets.insert(t).second) fail("partial broadcast destination " + num(t) + " is repeated");
  }
}

// The last n partitioning axes drop out and come back only through the placement. With
// partitioning [A, B, C], n = 2, in-slice [X, Y], promoted {0}, kept {1} and target (2, 0), the
// output is partitioned [A, B, X] with in-slice [Y]. The order must stay the same as the
// permutation built in gat_arrange, or shape and bytes disagree.
nc::BufferShape gat_output_shape(const nc::BufferShape& input, std::uint64_t n, const std::vector<std::uint64_t>& promoted,
                                 const GatPlacement& placement) {
  const auto& part = input.partitioning_shape.inner;
  const auto& in_slice = input.in_slice_shape.inner;
  const std::uint64_t remaining = part.size() - n;
  // Starting from a copy carries over the fields that are not rewritten below, such as the tail
  // shape and its alignment.
  nc::BufferShape out = input;
  std::vector<nc::AxisTagSize> parts(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(remaining));
  std::vector<std::pair<std::uint64_t, nc::AxisTagSize>> keyed;
  for (std::uint64_t k : placement.kept) keyed.emplace_back(k, part[k]);
  // The axis is taken with its original size; the rounding up to a power of two happens only in
  // the data that gat_arrange writes.
  for (const auto& [t, p] : placement.targets) keyed.emplace_back(t, in_slice[p]);
  // The kept axes were added first, so the stable sort leaves a kept axis ahead of a promoted one
  // with the same position. gat_arrange resolves such a tie the same way.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, axis] : keyed) parts.push_back(std::move(axis));
  out.partitioning_shape.inner = std::move(parts);
  std::vector<nc::AxisTagSize> rest;
  for (std::uint64_t i = 0; i < in_slice.size(); ++i)
    if (!contains(promoted, i)) rest.push_back(in_slice[i]);
  out.in_slice_shape.inner = std::move(rest);
  return out;
}

// C is the product of the innermost n partitioning sizes and G is what remains of the partitioning
// volume. Sizes [4, 2, 8] with n = 2 give C = 16 and G = 64 / 16 = 4. With n = 0, C is 1 and
// gat_contract copies each slice without folding.
GatSizes gat_sizes(const nc::BufferShape& input, std::uint64_t n) {
  const auto& part = input.partitioning_shape.inner;
  GatSizes s;
  s.contraction_size = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t size = part[part.size() - 1 - i].size;
    // A zero here would make C zero, and the remainders and the division below would divide by it.
    // An outer axis of size 0 is not refused and leads to zero groups.
    if (size == 0) fail("contracted axis " + num(part.size() - 1 - i) + " has size 0");
    s.contraction_size = panic_checked::mul<std::uint64_t>(s.contraction_size, size);
  }
  std::uint64_t part_volume = 1;
  for (const auto& a : part) part_volume = panic_checked::mul<std::uint64_t>(part_volume, a.size);
  const std::uint64_t c = s.contraction_size;
  s.slice_volume = input.slice_volume();
  const std::uint64_t buffer_volume = input.buffer_volume();
  if (buffer_volume % c != 0) fail("buffer volume " + num(buffer_volume) + " is not a multiple of the contraction size " + num(c));
  if (part_volume % c != 0)
    fail("partitioning volume " + num(part_volume) + " is not a multiple of the contraction size " + num(c));
  s.groups = part_volume / c;
  return s;
}

// Elements are assembled byte by byte, so neither the host's byte order nor the alignment of the
// buffer matters.
template <class T>
std::vector<T> read_words(const nc::Buffer& input, std::uint64_t needed) {
  auto bytes = input.as_bytes();
  if (bytes.size() % 4 != 0) fail("input length " + num(bytes.size()) + " is not a multiple of 4");
  const std::uint64_t count = bytes.size() / 4;
  // `needed` is only a lower bound. Surplus elements are decoded too, so the result can be longer
  // than `needed`.
  if (count < needed) fail("input holds " + num(count) + " elements, " + num(needed) + " needed");
  std::vector<T> out(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t w = 0;
    // The lowest address holds the lowest bits: bytes 01 02 00 00 give 0x201, which is 513.
    for (int b = 0; b < 4; ++b) w |= static_cast<std::uint32_t>(bytes[i * 4 + static_cast<std::uint64_t>(b)]) << (8 * b);
    out[i] = std::bit_cast<T>(w);
  }
  return out;
}
template std::vector<std::int32_t> read_words<std::int32_t>(const nc::Buffer&, std::uint64_t);
template std::vector<float> read_words<float>(const nc::Buffer&, std::uint64_t);

// Works backwards from the output: each output position is mapped through the permutation to a
// source index in R, or to the pad value when it lies in the padding of a promoted axis.
template <class T>
std::vector<std::uint8_t> gat_arrange(const nc::BufferShape& input, std::uint64_t n, const std::vector<std::uint64_t>& promoted,
                                      const GatPlacement& placement, const std::vector<T>& r, T pad) {
  const auto& part = input.partitioning_shape.inner;
  const std::uint64_t remaining = part.size() - n;
  // The array view D of R: remaining partitioning, in-slice, then one aligned tail axis.
  std::vector<std::uint64_t> dims;
  for (std::uint64_t i = 0; i < remaining; ++i) dims.push_back(part[i].size);
  for (const auto& a : input.in_slice_shape.inner) dims.push_back(a.size);
  dims.push_back(input.aligned_tail_volume());
  std::uint64_t volume = 1;
  for (std::uint64_t d : dims) volume = panic_checked::mul<std::uint64_t>(volume, d);
  // Matching volumes are what keep r[src] in bounds later: an index inside every extent of D
  // yields an offset below r.size().
  if (volume != r.size()) fail("ShapeError/IncompatibleShape: incompatible shapes");
  // Row-major strides of R and the padded extents.
  std::vector<std::uint64_t> strides(dims.size(), 1);
  // Extents [2, 3, 4] give strides [12, 4, 1]. They come from the unpadded extents because R
  // itself holds no padding.
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  std::vector<std::uint64_t> padded = dims;
  // A promoted axis of size 3 grows to 4, and its index 3 then falls outside `dims` and receives
  // the pad value.
  for (std::uint64_t p : promoted) padded[remaining + p] = next_pow2(dims[remaining + p]);
  // Axes of the broadcast array: kept positions first (no source stride), then the padded view.
  const std::uint64_t k = placement.kept.size();
  std::vector<std::uint64_t> ext;
  for (std::uint64_t pos : placement.kept) ext.push_back(part[pos].size);
  ext.insert(ext.end(), padded.begin(), padded.end());
  // The permutation of the output.
  std::vector<std::uint64_t> perm;
  // perm[i] names the array axis found at output position i. The first k array axes are the kept
  // ones, so axes of the padded view are shifted by k.
  for (std::uint64_t i = 0; i < remaining; ++i) perm.push_back(k + i);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ordered;
  for (std::uint64_t i = 0; i < k; ++i) ordered.emplace_back(placement.kept[i], i);
  for (const auto& [t, p] : placement.targets) ordered.emplace_back(t, k + remaining + p);
  // Pairs compare by output position first, then by array axis. Kept axes have array indexes below
  // k, so they win a tie against a promoted axis.
  std::sort(ordered.begin(), ordered.end());
  for (const auto& o : ordered) perm.push_back(o.second);
  // The loop also takes in the tail, which sits just past the last in-slice axis. Its relative
  // position equals the in-slice rank, and checked promoted positions stay below that, so the tail
  // is never skipped.
  for (std::uint64_t s = k + remaining; s < ext.size(); ++s)
    if (!contains(promoted, s - (k + remaining))) perm.push_back(s);
  // The counts differ when, for instance, a promoted axis has no target in the placement and would
  // be missing from the output.
  if (perm.size() != ext.size()) fail("promoted axes do not form a permutation of the output axes");
  std::uint64_t total = 1;
  for (std::uint64_t e : ext) total = panic_checked::mul<std::uint64_t>(total, e);
  std::vector<std::uint8_t> out(panic_checked::mul<std::uint64_t>(total, 4), 0);
  if (total == 0) return out;
  // Walk the output row-major; idx[i] is the index along output axis i (array axis perm[i]).
  std::vector<std::uint64_t> idx(perm.size(), 0);
  for (std::uint64_t o = 0; o < total; ++o) {
    T v = pad;
    bool inside = true;
    std::uint64_t src = 0;
    for (std::size_t i = 0; i < perm.size(); ++i) {
      const std::uint64_t a = perm[i];
      // A kept axis adds nothing to the source offset, so the same reduced values repeat at each
      // index along it.
      if (a < k) continue;  // broadcast axis
      const std::uint64_t d = a - k;
      // Only promoted axes can get here, since the others have equal padded and original extents.
      if (idx[i] >= dims[d]) {
        inside = false;
        break;
      }
      src += idx[i] * strides[d];
    }
    if (inside) v = r[src];
    const auto w = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out[o * 4 + static_cast<std::uint64_t>(b)] = static_cast<std::uint8_t>(w >> (8 * b));
    // Advances like an odometer: the last output axis moves fastest, and an axis that reaches its
    // extent returns to 0 and carries into the one before it.
    for (std::size_t i = perm.size(); i-- > 0;) {
      if (++idx[i] < ext[perm[i]]) break;
      idx[i] = 0;
    }
  }
  return out;
}
template std::vector<std::uint8_t> gat_arrange<std::int32_t>(const nc::BufferShape&, std::uint64_t,
                                                             const std::vector<std::uint64_t>&, const GatPlacement&,
                                                             const std::vector<std::int32_t>&, std::int32_t);
template std::vector<std::uint8_t> gat_arrange<float>(const nc::BufferShape&, std::uint64_t,
                                                      const std::vector<std::uint64_t>&, const GatPlacement&,
                                                      const std::vector<float>&, float);

void fail_unsupported_contraction(std::string_view mode, const nc::ElementType& type) {
  fail("unsupported contraction " + std::string(mode) + " for element type " + type.fmt_display());
}

std::vector<std::uint8_t> valid_mask(const nc::BufferShape& input, const nc::TaggedShape& original,
                                     const npu_config::Config& config) {
  return vantorin::ValidCountGenerator::create(input, original, config).valid_map();
}

float ieee_maximum(float x, float a) {
  // Comparisons with NaN are false, so without this branch a NaN would reach the sign test below
  // and could be lost. The addition propagates it.
  if (std::isnan(x) || std::isnan(a)) return x + a;
  if (x > a) return x;
  if (a > x) return a;
  // Only equal operands arrive here, so the sign matters just for zeros: x = +0 and a = -0 return
  // x.
  return (!std::signbit(x) && std::signbit(a)) ? x : a;
}

float ieee_minimum(float x, float a) {
  if (std::isnan(x) || std::isnan(a)) return x + a;
  if (x < a) return x;
  if (a < x) return a;
  // The mirror of the maximum: among equal zeros the negative one is returned.
  return (std::signbit(x) && !std::signbit(a)) ? x : a;
}

// The sum is formed unsigned because signed overflow is undefined; the largest int32 plus 1
// becomes the smallest. The unnamed flag only keeps the signature in line with the float folds.
std::int32_t fold_add_wrap_i32(std::int32_t x, std::int32_t a, bool) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(a));
}
// Clamps at every step, so the order of operands matters: from the int32 maximum, adding 1 and
// then -1 ends at the maximum minus 1, while wide_sum_i32 over the same three values returns the
// maximum.
std::int32_t fold_add_sat_i32(std::int32_t x, std::int32_t a, bool) {
  return npu_utils::saturating_cast<std::int32_t>(std::int64_t{x} + a);
}
std::int32_t fold_max_i32(std::int32_t x, std::int32_t a, bool) { return std::max(x, a); }
std::int32_t fold_min_i32(std::int32_t x, std::int32_t a, bool) { return std::min(x, a); }

namespace {
float canonical(float x, bool vantorin) { return npu_alu::canonicalize_f32(x, vantorin); }
}  // namespace

// Operands are canonicalised as well as the result, because a fold may receive raw input elements
// that no earlier fold has treated.
float fold_add_f32(float x, float a, bool v) { return canonical(canonical(x, v) + canonical(a, v), v); }
float fold_mul_f32(float x, float a, bool v) { return canonical(canonical(x, v) * canonical(a, v), v); }
float fold_max_f32(float x, float a, bool v) { return canonical(ieee_maximum(canonical(x, v), canonical(a, v)), v); }
float fold_min_f32(float x, float a, bool v) { return canonical(ieee_minimum(canonical(x, v), canonical(a, v)), v); }

// Intermediate sums may leave the 32-bit range and come back without loss, as clamping happens
// once. An empty span gives 0.
std::int32_t wide_sum_i32(std::span<const std::int32_t> values) {
  std::int64_t sum = 0;
  for (std::int32_t v : values) sum = npu_utils::fail_checked::add<std::int64_t>(sum, v);
  return npu_utils::saturating_cast<std::int32_t>(sum);
}

float fp_unit_group_sum(std::span<const float> values, std::uint64_t group_size) {
  // The unit takes one access of four lanes; larger or empty groups come from stored records.
  if (group_size == 0 || group_size > 4)
    npu::fail("group size " + std::to_string(group_size) + " of the float group sum is not within 1..4");
  if (values.size() != 4)
    npu::fail("a float group sum needs four values, the group holds " + std::to_string(values.size()));
  // The unit returns several words, of which only the first is the sum. group_size may be below 4,
  // yet all four values are still handed over.
  return npu_alu::vantorin_fp_group(values, static_cast<std::uint32_t>(group_size))[0];
}

}  // namespace npu_ir::tu_ops::detail
