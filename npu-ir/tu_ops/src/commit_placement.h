// The axis tree and placement copy shared by the commit units of both generations: padded node
// sizes, stride assignment over the tree, and the per-slice byte copy along two offset walks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "checked.h"
#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir_common/axis_projection.h"
#include "npu_utils/error.h"

namespace npu_ir::tu_ops::detail {

// The placement's sizes come from stored records: an overflow is an npu::Error.
using npu_utils::fail_checked;

// The axis tree of a commit unit. `Tree` provides: `paddings()` (list of ostrel::PaddingInfo),
// `nodes()` (list of node records), `merged(node)` (pointer to {outer, inner} or null for a
// leaf), `leaf_size(index)` (the unpadded size of a leaf node; it checks its own bounds) and
// `leaf_axes()` (how many axes of the walked shape a leaf may name).
// Node indices come from outside data: every one is checked, and one walk visits at most as
// many nodes as there are, so that a cycle or a shared subtree of Merged nodes is refused
// instead of recursing without end (or exponentially).
template <class Tree>
class AxisTreeWalk {
 public:
  explicit AxisTreeWalk(const Tree& tree) : tree_(tree) {}

  std::uint64_t padded_size(std::uint64_t node) const {
    std::size_t visits = 0;
    return padded_size(node, visits, 0);
  }

  void assign_strides(std::uint64_t node, std::int64_t& stride, npu_ir_common::Projection& s) const {
    std::size_t visits = 0;
    assign_strides(node, stride, s, visits, 0);
  }

 private:
  // Deeper trees than this are refused so that a hostile record cannot exhaust the stack.
  static constexpr std::size_t kMaxDepth = 256;

  void check(std::uint64_t node, std::size_t& visits, std::size_t depth) const {
    const std::size_t np = tree_.paddings().size(), na = tree_.nodes().size();
    if (node >= np || node >= na)
      fail("axis node " + std::to_string(node) + " is beyond the axis maps (" + std::to_string(np) +
                  " paddings, " + std::to_string(na) + " axes)");
    if (++visits > na)
      fail("axis node " + std::to_string(node) + " is reached more than once through merged axes");
    if (depth > kMaxDepth) fail("merged axes nest deeper than " + std::to_string(kMaxDepth));
  }

  std::uint64_t padded_size(std::uint64_t node, std::size_t& visits, std::size_t depth) const {
    check(node, visits, depth);
    const ostrel::PaddingInfo& pad = tree_.paddings()[node];
    std::uint64_t body;
    if (const auto* m = tree_.merged(node))
      body = fail_checked::mul(padded_size(m->outer, visits, depth + 1), padded_size(m->inner, visits, depth + 1));
    else
      body = tree_.leaf_size(node);
    return fail_checked::add(fail_checked::add(pad.left, pad.right), body);
  }

  void assign_strides(std::uint64_t node, std::int64_t& stride, npu_ir_common::Projection& s,
                      std::size_t& visits, std::size_t depth) const {
    check(node, visits, depth);
    const ostrel::PaddingInfo& pad = tree_.paddings()[node];
    const std::int64_t entry = stride;
    const std::int64_t left = fail_checked::to_i64(pad.left), right = fail_checked::to_i64(pad.right);
    if (left != 0) s.set_base(fail_checked::add(s.base(), fail_checked::mul(left, entry)));
    if (const auto* m = tree_.merged(node)) {
      assign_strides(m->inner, stride, s, visits, depth + 1);
      assign_strides(m->outer, stride, s, visits, depth + 1);
      stride = fail_checked::add(stride, fail_checked::mul(entry, fail_checked::add(left, right)));
      return;
    }
    auto& axes = s.axes_mut();
    const std::size_t limit = std::min<std::size_t>(axes.size(), tree_.leaf_axes());
    if (node >= limit)
      fail("leaf axis node " + std::to_string(node) + " is beyond the " + std::to_string(limit) +
                  " axes it may name");
    axes[node].stride = entry;
    const std::int64_t extent = fail_checked::add(fail_checked::add(left, fail_checked::to_i64(axes[node].size)), right);
    stride = fail_checked::mul(extent, stride);
  }

  const Tree& tree_;
};

// Copies, slice by slice, byte src-walk[j] of each staged slice to byte dst-walk[j] of the
// matching output slice. Both walks are element walks scaled to bytes by `element_size`.
// npu::Error for lengths that do not cut into num_slices non-empty slices, walks of different
// lengths, a negative offset (integer conversion) or an offset outside its slice.
void commit_place(std::span<const std::uint8_t> staged, std::span<std::uint8_t> output,
                  const npu_ir_common::Projection& src, const npu_ir_common::Projection& dst,
                  std::uint64_t element_size, std::uint64_t num_slices);

// Length of one of num_slices equal, non-empty slices of `len` bytes; npu::Error otherwise.
std::uint64_t commit_slice_length(std::uint64_t len, std::uint64_t num_slices, const char* what);

}  // namespace npu_ir::tu_ops::detail
