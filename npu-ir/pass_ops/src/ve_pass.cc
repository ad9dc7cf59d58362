// Vector-engine pass stage: ALU classes, the node rules for element type and layout, and the
// stage's derived output values.
#include "npu_ir/pass_ops/ve_pass.h"

#include <algorithm>
#include <string>

#include "npu_config/config.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"

namespace npu_ir::tu_ops::vantorin {

namespace {

namespace nc = npu_ir_common;
namespace po = npu_ir::pass_ops;
using nc::AxisTag;
using nc::AxisTagSize;
using nc::BufferShape;
using nc::TaggedShape;
using npu_utils::Overloaded;

// Label of the axis that acc_row_shape inserts; its size is the number of reduction operations.
constexpr std::string_view kAccRow = "acc_row";

using npu::fail;

std::string not_alu_id(std::uint64_t n) { return std::to_string(n) + " is not alu id"; }

// Nodes store the ALU as a plain number. It has to pass through here before it is compared with
// AluId ranges, so a number outside the enumeration ends in a failure.
AluId require_alu(std::uint64_t n) {
  auto alu = alu_id_from_u64(n);
  if (!alu) fail(not_alu_id(n));
  return *alu;
}

// Replaces the tail by one axis of the tail volume carrying `tag` (size 1 for an empty tail).
void merge_tail(BufferShape& s, AxisTag tag) {
  // The volume has to be read before assign replaces the axes it is computed from.
  const std::uint64_t v = s.tail_shape.volume();
  s.tail_shape.inner.assign(1, AxisTagSize(std::move(tag), v));
}

AxisTagSize& first_tail_axis(BufferShape& s) {
  if (s.tail_shape.inner.empty()) fail("the tail shape has no axis");
  return s.tail_shape.inner.front();
}

// Narrows the first tail axis to at most h lanes.
void clamp_first_tail(BufferShape& s, std::uint64_t h) {
  AxisTagSize& t0 = first_tail_axis(s);
  t0.size = std::min(t0.size, h);
}

// Splits tail axis 0 by n exactly and moves the outer part to the end of the in-slice shape.
void move_outer_tail_to_in_slice(BufferShape& s, std::uint64_t n) {
  if (s.tail_shape.inner.empty()) fail("the tail shape has no axis");
  if (n == 0) fail("the vector engine access width is 0");
  s.tail_shape.split(0, n);
  // After the split, axis 0 is the outer part and the n lanes follow it. For a tail of 32 and n =
  // 8, a 4 goes to the in-slice shape and 8 stays. The axis is copied before the erase, which
  // would invalidate it.
  s.in_slice_shape.inner.push_back(s.tail_shape.inner.front());
  s.tail_shape.inner.erase(s.tail_shape.inner.begin());
}

// Drops trailing size-1 in-slice axes (keeping one "trivial" axis) and splits the last by 2,
// rounding up; returns the inner part after removing it from the in-slice shape.
AxisTagSize take_in_slice_pair(BufferShape& s) {
  auto& in = s.in_slice_shape.inner;
  while (!in.empty() && in.back().size == 1) in.pop_back();
  // If all in-slice axes had size 1, the loop has removed them all, and the split below still
  // needs an axis to work on.
  if (in.empty()) in.emplace_back(AxisTag::from_label("trivial"), 1);
  s.in_slice_shape.split_ceil(in.size() - 1, 2);
  AxisTagSize inner = in.back();
  in.pop_back();
  return inner;
}

// The accumulator-row rule with the half width h.
BufferShape acc_row_shape(std::uint64_t h, const BufferShape& input, std::uint64_t num_ops,
                                      std::uint64_t outer, std::uint64_t inner) {
  BufferShape s = input;
  clamp_first_tail(s, h);
  if (inner == 0) fail("reduction_inner_stride must not be 0");
  // The walk below first passes over inner lanes and then collapses outer / inner positions, so
  // the quotient must be exact.
  if (outer % inner != 0) {
    fail("reduction_outer_stride(" + std::to_string(outer) + ") is not a multiple of reduction_inner_stride(" +
         std::to_string(inner) + ")");
  }
  // Two counters drive the walk. stride is how many lanes are still to be skipped unchanged, and q
  // is how many positions are still to be collapsed to 1. With a tail of 8, inner = 2 and outer =
  // 8, stride = 2 splits the tail into 4 and 2, then q = 4 collapses the 4, leaving a tail of 1
  // and 2.
  std::uint64_t stride = inner, q = outer / inner;
  // A zero outer stride would split an axis into parts of size 0.
  if (q == 0) fail("reduction_outer_stride must not be 0");
  // The walk goes from the innermost axis outward: the tail, then the in-slice shape.
  TaggedShape* parts[2] = {&s.tail_shape, &s.in_slice_shape};
  std::size_t part = 0;
  std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s.tail_shape.inner.size()) - 1;
  while (stride != 1 || q != 1) {
    // Moves on to the in-slice shape once, when the tail axes are used up. If those run out too,
    // the check below fails.
    while (i < 0 && part == 0) {
      part = 1;
      i = static_cast<std::ptrdiff_t>(s.in_slice_shape.inner.size()) - 1;
    }
    if (i < 0) fail("the reduction strides need more axes than the shape holds");
    TaggedShape& ts = *parts[part];
    const auto k = static_cast<std::size_t>(i);
    const std::uint64_t size = ts.inner[k].size;
    // The size is used as a divisor further down.
    if (size == 0) fail("an axis of size 0 cannot be reduced");
    if (stride > 1) {
      if (stride < size) {
        ts.split(k, stride);  // k now names the outer part, where the walk continues
        stride = 1;
      } else {
        stride /= size;
        --i;
      }
    } else if (q < size) {
      // The collapsed part is smaller than the axis: an axis of 4 with q = 2 becomes an outer 2
      // and an inner part set to 1. The index i still names the outer part, which the insertion
      // point below relies on.
      ts.split(k, q);
      ts.inner[k + 1].size = 1;
      q = 1;
    } else {
      ts.inner[k].size = 1;
      q /= size;
      --i;
    }
  }
  auto& in = s.in_slice_shape.inner;
  // If the walk reached the in-slice shape, the accumulator row goes right after the last axis
  // left untouched, in front of the collapsed ones; with no such axis it goes to the front. If the
  // walk ended in the tail, the row is appended as the innermost in-slice axis.
  const std::size_t at = part == 1 ? static_cast<std::size_t>(i + 1) : in.size();
  in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), AxisTagSize(AxisTag::from_label(kAccRow), num_ops));
  s.tail_shape_alignment = h;
  return s;
}

po::ArithContext context_of(const npu_config::Config& config) { return po::ArithContext::from_config(config); }

BufferShape node_output_shape(const po::ArithContext& ctx, const VePassNode& node, const BufferShape& input) {
  const std::uint64_t w = ctx.access_width, h = ctx.half_width;
  BufferShape s = input;
  auto half_width_rule = [&] {
    // Nodes without an ALU, or with a full-width one, leave the shape and its alignment alone.
    if (!node.alu_id) return;
    if (!is_half_width_alu(require_alu(*node.alu_id))) return;
    clamp_first_tail(s, h);
    s.tail_shape_alignment = h;
  };
  std::visit(
      Overloaded{
          [&](const po::pass_op::Split& sp) {
            // Merging first makes the whole tail a single axis 0, the one the next call splits.
            // With w = 8, h = 4 and a tail of 32, the in-slice shape gains a 4 and the tail
            // becomes 8; Buffering then moves out a further 2 and leaves 4.
            merge_tail(s, AxisTag());
            move_outer_tail_to_in_slice(s, w);
            if (sp.mode == po::SplitConcatMode::Buffering) move_outer_tail_to_in_slice(s, h);
            s.tail_shape_alignment = w;
          },
          [&](const po::pass_op::Concat& c) {
            if (c.mode == po::SplitConcatMode::Bypass) {
              s.tail_shape_alignment = w;
              return;
            }
            // With a single in-slice position there is no second half to join, so the tail is cut
            // to at most h lanes and just the alignment becomes w.
            if (s.in_slice_shape.volume() == 1) {
              clamp_first_tail(s, h);
              s.tail_shape_alignment = w;
              return;
            }
            const std::uint64_t tail = s.tail_shape.volume();
            if (tail == h) {
              // Two half-width rows become one: the pair taken from the in-slice shape goes in
              // front of the tail. A last in-slice axis of 6 drops to 3 and a tail of 4 becomes 2
              // by 4.
              AxisTagSize pair = take_in_slice_pair(s);
              s.tail_shape.inner.insert(s.tail_shape.inner.begin(), std::move(pair));
              s.tail_shape_alignment = w;
            } else if (tail == w) {
              // The tail is already full width, so the pair is discarded: the in-slice shape
              // shrinks and the tail stays as it is.
              take_in_slice_pair(s);
            } else {
              fail("buffering concat on an input with reduced tail shape is not allowed");
            }
          },
          [&](const po::pass_op::LocalReduce& lr) {
            // Decided by the store mode alone; the node's store flag matters later, in
            // output_buffer_type.
            if (lr.store_mode == po::StoreMode::Blocking) {
              s = acc_row_shape(h, s, lr.ops.size(), lr.reduction_outer_stride,
                                            lr.reduction_inner_stride);
            } else {
              half_width_rule();
            }
          },
          [&](const po::pass_op::GlobalReduce& gr) {
            if (gr.broadcast) {
              half_width_rule();
              return;
            }
            if (gr.reduction_ratio < 2) return;
            auto& part = s.partitioning_shape.inner;
            auto& in = s.in_slice_shape.inner;
            // The first loop removes partitioning axes from the inner end until the ratio is used
            // up, and the second refills them from the front of the in-slice shape. With ratio 4,
            // partitioning 16, 4 and in-slice 4, 3, the result is partitioning 16, 4 and in-slice
            // 3. Size 0 is refused because it would be a divisor.
            for (std::uint64_t r = gr.reduction_ratio; r > 1;) {
              if (part.empty() || part.back().size == 0) fail("global reduction needs more partitioning axes");
              r /= part.back().size;
              part.pop_back();
            }
            for (std::uint64_t r = gr.reduction_ratio; r > 1;) {
              if (in.empty() || in.front().size == 0) fail("global reduction needs more in-slice axes");
              r /= in.front().size;
              part.push_back(in.front());
              in.erase(in.begin());
            }
          },
          [&](const auto&) { half_width_rule(); },
      },
      node.pass_op);
  auto& in = s.in_slice_shape.inner;
  // The returns in the handlers above leave just their lambda, so this cleanup runs for every node
  // kind, including a bypassing concat.
  std::erase_if(in, [](const AxisTagSize& a) { return !nc::is_kept_unit_axis(a); });
  // The merged tail keeps the tag of its innermost axis. merge_tail takes the tag by value, so it
  // is copied before the axes are overwritten.
  if (!s.tail_shape.inner.empty()) merge_tail(s, s.tail_shape.inner.back().tag);
  return s;
}

}  // namespace

BufferShape local_reduce_output_shape(const npu_config::Config& config, const BufferShape& input,
                                      std::uint64_t num_ops, std::uint64_t reduction_outer_stride,
                                      std::uint64_t reduction_inner_stride) {
  // Returns the bare accumulator-row shape: unit axes and a split tail stay visible here, while
  // output_shape of a node cleans them up.
  return acc_row_shape(config.ve_max_access_width_half(), input, num_ops, reduction_outer_stride,
                                   reduction_inner_stride);
}

// ---- ALUs ----

std::optional<AluId> alu_id_from_u64(std::uint64_t n) {
  if (n >= npu_utils::enum_count<AluId>()) return std::nullopt;
  return static_cast<AluId>(n);
}

// The range test depends on the order of the enumerators: an ALU added between FpFma and
// ReduceFpDiv becomes half width, and alu_output_type treats it as producing floats.
bool is_half_width_alu(AluId alu) {
  const auto n = static_cast<unsigned>(alu);
  return (n >= static_cast<unsigned>(AluId::FpFma) && n <= static_cast<unsigned>(AluId::ReduceFpDiv)) ||
         alu == AluId::ReduceAccTree || alu == AluId::ConcatLayer;
}

nc::ElementType fixed_point_element_type() {
  return nc::ElementType(nc::ElementKind::Int32, nc::QuantizationInfo::boundless());
}

namespace {

// The element type an arithmetic node's ALU produces from `input`.
nc::ElementType alu_output_type(AluId alu, const nc::ElementType& input) {
  const auto n = static_cast<unsigned>(alu);
  const bool integer = (n >= static_cast<unsigned>(AluId::LogicAnd) && n <= static_cast<unsigned>(AluId::FxpRshift)) ||
                       alu == AluId::FpToFxp;
  const bool floating =
      (n >= static_cast<unsigned>(AluId::FpFma) && n <= static_cast<unsigned>(AluId::ReduceFpDiv)) ||
      alu == AluId::FxpToFp;
  if (integer) return fixed_point_element_type();
  if (floating) return nc::ElementType::float32();
  // ALUs outside both groups pass the input type through unchanged.
  return input;
}

}  // namespace

// ---- operands ----

bool operator==(const VeRhs& a, const VeRhs& b) {
  // The std::get calls below rely on both operands holding the same alternative.
  if (a.inner.index() != b.inner.index()) return false;
  return std::visit(
      Overloaded{
          [&](const VeRhs::Const& x) {
            const auto& y = std::get<VeRhs::Const>(b.inner);
            if (x.v.kind() != y.v.kind()) return false;
            if (x.v.is_i32()) return x.v.to_i32() == y.v.to_i32();
            const float fx = x.v.to_f32(), fy = y.v.to_f32();
            // Two NaN constants compare equal, so an operand holding a NaN equals its own copy; +0
            // and -0 are equal as well.
            return fx == fy || (fx != fx && fy != fy);
          },
          [&](const VeRhs::Cached&) { return true; },
          [&](const VeRhs::Load& x) { return x.id == std::get<VeRhs::Load>(b.inner).id; },
      },
      a.inner);
}

void VeRhs::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_debug(f, inner); }
void VeRhs::serialize(npu_utils::compact::Writer& w) const { npu_utils::compact::write(w, inner); }
void VeRhs::serialized_size(npu_utils::compact::SizeCounter& s) const { npu_utils::compact::add_size(s, inner); }
VeRhs VeRhs::deserialize(npu_utils::compact::Reader& r) { return {npu_utils::compact::read<decltype(inner)>(r)}; }

// ---- nodes ----

bool VePassNode::uses_half_width() const {
  // A concat counts as half width whatever ALU it carries, and even without one.
  if (std::holds_alternative<po::pass_op::Concat>(pass_op)) return true;
  if (!alu_id) return false;
  return is_half_width_alu(require_alu(*alu_id));
}

nc::ElementType VePassNode::output_element_type(const nc::ElementType& input) const {
  return std::visit(
      Overloaded{
          [&](const po::pass_op::FxpToFp&) { return nc::ElementType::float32(); },
          [&](const po::pass_op::FpToFxp&) { return fixed_point_element_type(); },
          [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            // Only these three kinds take their type from the ALU and so require an alu_id. The
            // two conversions above have a fixed result type, and the remaining nodes keep the
            // input type.
            if constexpr (std::is_same_v<Op, po::pass_op::Ternary> || std::is_same_v<Op, po::pass_op::Binary> ||
                          std::is_same_v<Op, po::pass_op::Unary>) {
              if (!alu_id) fail("an arithmetic node needs an alu_id");
              return alu_output_type(require_alu(*alu_id), input);
            } else {
              return input;
            }
          },
      },
      pass_op);
}

BufferShape VePassNode::output_shape(const npu_config::Config& config, const BufferShape& input) const {
  return node_output_shape(context_of(config), *this, input);
}

BufferShape VePassNode::output_shape(const BufferShape& input) const {
  return output_shape(npu_config::global_config(), input);
}

// ---- stage record ----

const BufferShape& VePass::sram_input_shape() const {
  // The explicit reference return type matters: without it the lambda would return a copy, and
  // this method would hand out a reference to a destroyed temporary.
  return std::visit([](const auto& in) -> const BufferShape& { return in.shape; }, input_shape);
}

nc::ElementType VePass::get_output_element_type() const {
  // A stored type takes precedence and is not compared with what the nodes give. Otherwise the
  // type is passed through the nodes in order, and a stage without nodes returns its input type.
  if (output_element_type) return *output_element_type;
  nc::ElementType t = input_element_type;
  for (const auto& node : nodes) t = node.output_element_type(t);
  return t;
}

BufferShape VePass::get_output_shape(const npu_config::Config& config) const {
  if (output_shape) return *output_shape;
  BufferShape s = sram_input_shape();
  // Each node sees the shape left by the one before it, so the order of nodes matters. A stored
  // output shape skips this walk and the failures it can raise.
  for (const auto& node : nodes) s = node.output_shape(config, s);
  return s;
}

BufferShape VePass::get_output_shape() const { return get_output_shape(npu_config::global_config()); }

nc::BufferType VePass::output_buffer_type() const {
  if (nodes.empty()) return nc::BufferType::Sram;
  const po::PassOp& last = nodes.back().pass_op;
  if (std::holds_alternative<po::pass_op::WriteVrf>(last)) return nc::BufferType::Vrf;
  if (const auto* lr = std::get_if<po::pass_op::LocalReduce>(&last)) {
    // Only the last node decides the buffer. Both the store flag and Blocking mode are needed for
    // the accumulator; a local reduction with just one of them ends in Sram.
    if (lr->store && lr->store_mode == po::StoreMode::Blocking) return nc::BufferType::VAcc;
  }
  return nc::BufferType::Sram;
}

// ---- special members ----

VePass::VePass(const VePass&) = default;
VePass::VePass(VePass&&) noexcept = default;
VePass& VePass::operator=(const VePass&) = default;
VePass& VePass::operator=(VePass&&) noexcept = default;
VePass::~VePass() = default;

}  // namespace npu_ir::tu_ops::vantorin
