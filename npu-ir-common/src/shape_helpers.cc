// Helpers of the common tensor model: strided offsets, offset factors, descriptor list tools.
#include <algorithm>

#include "npu_ir_common/shape.h"
#include "npu_ir_common/axis_entries.h"
#include "shape_math.h"

namespace npu_ir_common {

using npu::panic;

// Splits each position into mixed-radix digits, outermost first, and adds every digit times its
// multiplier to the start. With start 10, position 7, divisors 4, 1 and multipliers 100, 3, the
// digits are 1 and 3, giving 10 + 100 + 9 = 119.
uint64_t strided_offset(uint64_t start, std::span<const uint64_t> positions, std::span<const OffsetPart> parts) {
  if (positions.size() != parts.size()) panic("assertion failed: positions and offset parts pair up");
  uint64_t off = start;
  for (size_t k = 0; k < parts.size(); ++k) {
    const OffsetPart& p = parts[k];
    if (p.multipliers.size() != p.divisors.size()) panic("assertion failed: multipliers and divisors pair up");
    uint64_t r = positions[k];
    for (size_t i = 0; i < p.divisors.size(); ++i) {
      off = panic_checked::add<uint64_t>(off, panic_checked::mul<uint64_t>(p.multipliers[i], panic_checked::div<uint64_t>(r, p.divisors[i])));
      // The remainder is what the inner divisors still have to split. The checked division comes
      // first, so a zero divisor reaches it before this plain modulo.
      r %= p.divisors[i];
    }
  }
  return off;
}

namespace {
// (projection stride, dense size, dense stride) per axis, in position order.
struct Triple {
  int64_t own_stride;
  uint64_t dense_size;
  int64_t dense_stride;
};
// Pairs the axes by index, so both shapes must list them in the same order; a differing count
// panics.
std::vector<Triple> pair_with_dense(const ProjectionShape& projection, const ProjectionShape& dense) {
  auto own = projection.axes(), d = dense.axes();
  if (own.size() != d.size()) panic("assertion failed: a projection and its dense form have the same axes");
  std::vector<Triple> t;
  for (size_t i = 0; i < own.size(); ++i) t.push_back({own[i].stride, d[i].size, d[i].stride});
  return t;
}
}  // namespace

// Builds the parts that strided_offset consumes, one per descriptor, by spreading its size over
// the dense axes from the innermost outwards. Take dense sizes 4 and 3 with projection strides 8
// and 64, and a descriptor of size 8: the factors are 4 and 2, the multipliers 64, 8 and the
// divisors 4, 1. Position 6 then lands at 1 * 64 + 2 * 8 = 80.
std::vector<OffsetPart> offset_factors(std::span<const AxisTagSize> descs, const ProjectionShape& projection,
                                       const ProjectionShape& dense) {
  auto triples = pair_with_dense(projection, dense);
  // Smallest dense stride first means innermost first; the stable sort keeps axes with equal
  // strides in position order.
  std::stable_sort(triples.begin(), triples.end(),
                   [](const Triple& a, const Triple& b) { return a.dense_stride < b.dense_stride; });
  std::vector<OffsetPart> out;
  for (const auto& e : descs) {
    std::vector<uint64_t> q;
    std::vector<int64_t> p;
    uint64_t b = e.size;
    for (const auto& t : triples) {
      // A descriptor of size 0 or 1 records no factors, so its part is empty and adds nothing to
      // an offset.
      if (b <= 1) break;
      if (t.dense_size == 0) panic("a dense axis of size 0");
      uint64_t f = std::min(b, t.dense_size);
      q.push_back(f);
      p.push_back(t.own_stride);
      // Rounds up so that a partly used outer axis is still counted: size 10 over an axis of 4
      // leaves 3, not 2.
      b = npu_utils::div_ceil(b, f);
    }
    OffsetPart part;
    size_t k = q.size();
    for (size_t i = k; i-- > 0;) part.multipliers.push_back(panic_checked::to_u64(p[i]));
    // Divisor j (outermost first) is the product of the factors recorded before its own.
    for (size_t i = k; i-- > 0;) {
      uint64_t d = 1;
      for (size_t j = 0; j < i; ++j) d = panic_checked::mul<uint64_t>(d, q[j]);
      part.divisors.push_back(d);
    }
    out.push_back(std::move(part));
  }
  return out;
}

// The opposite direction to offset_factors: axes are ordered by the projection's own stride and
// the dense strides are returned. With the same two axes and dense strides 1 and 4, a count of 8
// gives sizes 2, 4 and strides 4, 1. A count of 0 or 1 gives two empty lists.
std::vector<std::pair<std::vector<uint64_t>, std::vector<int64_t>>> ProjectionShape::remap_with_dense_projection(
    std::span<const uint64_t> counts) const {
  ProjectionShape dense = quorops::dense_projection_shape(to_buffer_shape());
  auto triples = pair_with_dense(*this, dense);
  std::stable_sort(triples.begin(), triples.end(),
                   [](const Triple& a, const Triple& b) { return a.own_stride < b.own_stride; });
  std::vector<std::pair<std::vector<uint64_t>, std::vector<int64_t>>> out;
  for (uint64_t x : counts) {
    std::vector<uint64_t> c;
    std::vector<int64_t> s;
    for (const auto& t : triples) {
      if (x <= 1) break;
      if (t.dense_size == 0) panic("a dense axis of size 0");
      uint64_t n = std::min(t.dense_size, x);
      x = npu_utils::div_ceil(x, n);
      c.push_back(n);
      s.push_back(t.dense_stride);
    }
    // Factors were collected innermost first; both lists are reversed together so that sizes and
    // strides still pair up, outermost first.
    std::reverse(c.begin(), c.end());
    std::reverse(s.begin(), s.end());
    out.emplace_back(std::move(c), std::move(s));
  }
  return out;
}

std::pair<std::vector<AxisTagSizeStride>, std::vector<AxisTagSizeStride>> partition_by_stride(
    std::span<const AxisTagSizeStride> descs, int64_t d) {
  return quorops::split_divisible(descs, &AxisTagSizeStride::stride, d);
}

std::vector<AxisTagSizeStride> gather_descriptors(std::span<const AxisTagSizeStride> descs,
                                                  std::span<const uint64_t> positions) {
  return quorops::select_axes(positions, descs);
}

// A vector with a linear search, rather than a map, keeps the groups in the order their base
// labels first appear. A descriptor without a label has no base and panics.
std::vector<std::pair<std::string, std::vector<AxisTagSize>>> group_by_label_base(const BufferShape& b) {
  std::vector<std::pair<std::string, std::vector<AxisTagSize>>> groups;
  b.for_each_descriptor([&](const AxisTagSize& e) {
    if (e.tag.is_none()) panic("a descriptor without a label: " + e.to_string());
    std::string base = AxisTagLabel::base(e.tag.as_str());
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
    if (it == groups.end()) {
      groups.emplace_back(base, std::vector<AxisTagSize>{});
      // Growing the vector can invalidate iterators, so the position of the new group is taken
      // again after the insertion.
      it = groups.end() - 1;
    }
    it->second.push_back(e);
  });
  return groups;
}

// The order argument decides which axes appear and in what sequence; the source supplies just
// their sizes.
AxisSizeMap axis_size_map_from_order(const AxisSet& order, const AxisSizeMap& source) {
  AxisSizeMap m;
  for (Axis a : order) m.insert(a, source.get(a));
  return m;
}

AxisSizeMap axis_size_map_from_order(const AxisSet& order, const TensorShape& source) {
  AxisSizeMap m;
  for (Axis a : order) m.insert(a, source.size_of(a));
  return m;
}

// Newlines become \l, which ends a left-aligned line in a Graphviz label, and braces are escaped
// because they would otherwise open or close nested record fields.
std::string escape_record_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\l";
    else if (c == '{') out += "\\{";
    else if (c == '}') out += "\\}";
    else out += c;
  }
  return out;
}

}  // namespace npu_ir_common
