// The pass loop and the node evaluation of pass programs over value streams.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "npu_alu/float_operations.h"
#include "npu_ir/pass_ops/evaluate.h"
#include "npu_utils/overloaded.h"

#include "npu_config/config.h"
#include "npu_ir/tu_ops/valid_count_generator.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::pass_ops {

// A failing pass program ends with one report carrying the system's text.
using npu_utils::fail_report;

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagSize;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedShape;

using npu_utils::Overloaded;

// Label of the axis that plan_acc_row_shape inserts and plan_node_buffer_shape later drops when it
// is trivial. Both go through this one constant, so the planner and the clean-up cannot drift
// apart.
constexpr std::string_view kAccRow = "acc_row";
constexpr std::string_view kReducedConcat = "buffering concat on an input with reduced tail shape is not allowed";

// One element of the stream: its branch id and its value.
struct Slot {
  // The id is what Selector matches against. set_stream resets it to 0, while fillers get 0 or the
  // id of a neighbouring slot, depending on the node that adds them.
  std::uint32_t id = 0;
  PoEval value;
};

// A vector kept for later operands: the values and their layout.
struct Stored {
  std::vector<PoEval> values;
  BufferShape shape;
};

// Stream sizes come from the program being evaluated: an overflow ends it with a report.
using npu_utils::report_checked;

// Refuses instead of truncating, because a cut id would alias another branch: 0x100000001 would
// turn into 1 and be selected along with the real branch 1.
std::uint32_t narrow_id(std::uint64_t id) {
  if (id > 0xFFFFFFFFu) fail_report("branch id " + std::to_string(id) + " does not fit in 32 bits");
  return static_cast<std::uint32_t>(id);
}

// The most elements a node may make of a stream: a hostile program gets an error, not a huge
// allocation.
constexpr std::uint64_t kMaxStream = std::uint64_t{1} << 28;

// Called before the output is built, by the nodes that pad the stream or reduce it for several
// operations. The counts passed in are upper bounds, so a program can be refused although its
// final length would just fit.
void check_stream_size(std::uint64_t n) {
  if (n > kMaxStream) {
    fail_report("a stream of " + std::to_string(n) + " elements exceeds the evaluation limit of " +
         std::to_string(kMaxStream));
  }
}

// An axis without a tag never matches, and its tag text is not read.
bool has_label(const AxisTagSize& a, std::string_view label) { return !a.tag.is_none() && a.tag.as_str() == label; }

// Which stream elements a branch applies to.
struct Selector {
  // A default Selector is of kind Ids with an empty list and therefore selects nothing.
  enum class Kind : std::uint8_t { Ids, Group, Bitmap } kind = Kind::Ids;
  std::vector<BranchId> ids;
  std::uint64_t group = 0;
  std::uint8_t bitmap = 0;

  // Flattens the variant into a kind plus plain fields, so that selects can be called for each
  // slot without visiting the variant again.
  static Selector of(const ValidBranchIds& v) {
    Selector s;
    std::visit(Overloaded{
                   [&](const ValidBranchIds::ValidBranch& b) { s.ids = b.ids; },
                   [&](const ValidBranchIds::ValidGroup& g) {
                     s.kind = Kind::Group;
                     s.group = g.id;
                   },
                   [&](const ValidBranchIds::ValidBitmap& b) {
                     s.kind = Kind::Bitmap;
                     s.bitmap = b.bitmap;
                   },
               },
               v.inner);
    return s;
  }
  static Selector of(const Branch& b) { return of(b.resolved_valid_branch_ids()); }
  // Selection by branch id; a bitmap selects nothing here (only Filter reads it by position).
  bool selects(std::uint32_t id) const {
    // Ids is a linear search of the branch's list, and Group matches exactly one id. False for
    // Bitmap also means that a node other than Filter given a bitmap changes no element.
    switch (kind) {
      case Kind::Ids: return std::find(ids.begin(), ids.end(), BranchId{id}) != ids.end();
      case Kind::Group: return group == id;
      case Kind::Bitmap: return false;
    }
    return false;
  }
};

// An explicit valid_ids list takes precedence: only a branch without one, whose selection is a
// ValidGroup, yields an id. eval_global_reduce uses this to tell a reduction limited to one group
// from a plain one.
std::optional<std::uint64_t> single_valid_id(const Branch& b) {
  if (!b.valid_ids.empty()) return std::nullopt;
  if (const auto* g = std::get_if<ValidBranchIds::ValidGroup>(&b.valid_branch_ids.inner)) return g->id;
  return std::nullopt;
}

// Interleaves two lists in chunks (a chunk of a, a chunk of b, ...); the longer side's remaining
// chunks follow.
std::vector<PoEval> interleave(const std::vector<PoEval>& a, const std::vector<PoEval>& b, std::uint64_t chunk) {
  // With a = 1 2 3 4, b = 5 6 and chunk 1 the result is 1 5 2 6 3 4. The chunk must not be 0, or
  // the loop would never advance; both callers refuse 0 before they call.
  std::vector<PoEval> out;
  out.reserve(a.size() + b.size());
  for (std::size_t i = 0; i < a.size() || i < b.size(); i += chunk) {
    for (std::size_t k = i; k < std::min<std::size_t>(i + chunk, a.size()); ++k) out.push_back(a[k]);
    for (std::size_t k = i; k < std::min<std::size_t>(i + chunk, b.size()); ++k) out.push_back(b[k]);
  }
  return out;
}

BufferShape with_pair_axis(BufferShape shape) {
  // The new untagged axis of size 2 goes outermost in the in-slice shape. It doubles the volume,
  // which is the length that interleaving two lists of equal length gives.
  shape.in_slice_shape.inner.insert(shape.in_slice_shape.inner.begin(), AxisTagSize(AxisTag(), 2));
  return shape;
}

// ---- buffer shape planning helpers ----

AxisTagSize& first_tail_axis(BufferShape& s) {
  // The planners shrink or split the first tail axis in place, so an empty tail has to be refused
  // before front() is taken.
  if (s.tail_shape.inner.empty()) fail_report("the tail shape has no axis");
  return s.tail_shape.inner.front();
}

// Layout counterpart of compact_half_width: with a half width of 4, a tail axis of 7 aligned to 8
// becomes 4 aligned to 4. Applying it again changes nothing, so consecutive half-width nodes are
// fine.
void plan_half_width(const ArithContext& ctx, const PassNode& node, BufferShape& s) {
  if (!node.alu_id) return;
  const std::uint64_t id = *node.alu_id;
  if (id >= 31) fail_report("unknown alu(" + std::to_string(id) + ")");
  // In the order of NPU_VE_ALUS these are FpFma to ReduceFpDiv (10 to 15), ReduceAccTree (24) and
  // ConcatLayer (30). needs_half_width repeats the same test for the values; if the two differ,
  // stream length and planned layout no longer agree.
  if (!((id >= 10 && id <= 15) || id == 24 || id == 30)) return;
  AxisTagSize& t0 = first_tail_axis(s);
  t0.size = std::min(t0.size, ctx.half_width);
  s.tail_shape_alignment = ctx.half_width;
}

class PassCalculator {
 public:
  PassCalculator(const ArithContext& ctx, const PassOps& ops) : ctx_(ctx), ops_(ops) {
    // Collects the branch declaration ids in order. eval_local_reduce stamps its results with the
    // first one, so the order of the declarations matters.
    for (const BranchDecl& d : ops.branches) acc_rows_.push_back(d.id);
    // Gathers the passes whose results are read later, by custom inputs or by loaded operands.
    // calculate_pass skips storing the result of a pass that is not in this set.
    auto note = [&](const RhsId& id) {
      if (const auto* p = std::get_if<RhsId::Pass>(&id.inner)) referred_.insert(p->inner.value);
      if (const auto* v = std::get_if<RhsId::VAcc>(&id.inner)) referred_.insert(v->inner.value);
    };
    for (const Pass& pass : ops.passes) {
      if (pass.custom_input) note(*pass.custom_input);
      for (const PassNode& node : pass.nodes) {
        for (const Branch& b : node.branches) {
          if (!b.operand) continue;
          if (const auto* l = std::get_if<RhsValue::Load>(&b.operand->inner)) note(l->id);
        }
      }
    }
  }

  std::vector<PoValue> run(const std::vector<std::vector<PoValue>>& inputs, const std::vector<BufferShape>& shapes) {
    if (inputs.empty()) fail_report("at least one input required");
    if (inputs.size() != shapes.size()) {
      fail_report("inputs(" + std::to_string(inputs.size()) + ") and input shapes(" + std::to_string(shapes.size()) +
           ") differ in count");
    }
    // A value that no branch accepts is left out of the stream. The stream is then shorter than
    // the layout's volume, and calculate_passes refuses it unless the first pass loads a stream of
    // its own.
    for (const PoValue& v : inputs[0]) {
      if (auto id = ops_.branch_of(ctx_, v)) env_.push_back({narrow_id(*id), v});
    }
    shape_ = shapes[0];
    if (ops_.input_alloc_types.empty()) fail_report("at least one input_alloc_type required");
    if (ops_.input_alloc_types.size() != inputs.size()) {
      fail_report("inputs(" + std::to_string(inputs.size()) + ") and input_alloc_types(" +
           std::to_string(ops_.input_alloc_types.size()) + ") differ in count");
    }
    // Inputs are stored whole, with the values that the branch test above left out. The first
    // input is stored too, so a later pass can read it again as a custom input or an operand.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      store(RhsId::input(k, ops_.input_alloc_types[k]),
            Stored{std::vector<PoEval>(inputs[k].begin(), inputs[k].end()), shapes[k]});
    }
    // A constant vector is repeated cyclically to the length of the initial stream: 1 2 3 over
    // seven elements gives 1 2 3 1 2 3 1. An empty vector stays empty. This must follow the
    // filling of env_, whose size it uses.
    for (std::size_t k = 0; k < ops_.const_vectors.size(); ++k) {
      const auto& c = ops_.const_vectors[k];
      std::vector<PoEval> values;
      if (!c.empty()) {
        for (std::size_t i = 0; i < env_.size(); ++i) values.emplace_back(c[i % c.size()]);
      }
      store(RhsId::const_vector(k), Stored{std::move(values), shape_});
    }
    calculate_passes();
    std::vector<PoValue> out;
    out.reserve(env_.size());
    // Each pass has ended with every slot calculated, or calculate_passes has already failed, so
    // no placeholder reaches this point.
    for (const Slot& s : env_) out.push_back(s.value.value());
    return out;
  }

 private:
  // ---- stored vectors ----

  const Stored* find(const RhsId& id) const {
    // Returns a pointer into stored_, null when the key is absent. A later store can move the
    // entries, so use the pointer before anything is stored.
    for (const auto& [k, v] : stored_) {
      if (k == id) return &v;
    }
    return nullptr;
  }
  // Replaces an entry with an equal key where it stands; appends a new key.
  void store(RhsId id, Stored value) {
    // Replacement matters because a pass can run twice: the second run overwrites the rows or
    // results that the first run stored with uncalculated values.
    for (auto& [k, v] : stored_) {
      if (k == id) {
        v = std::move(value);
        return;
      }
    }
    stored_.emplace_back(std::move(id), std::move(value));
  }

  std::vector<PoEval> env_values() const {
    std::vector<PoEval> v;
    v.reserve(env_.size());
    for (const Slot& s : env_) v.push_back(s.value);
    return v;
  }
  void set_stream(const std::vector<PoEval>& values, BufferShape shape) {
    // All ids become 0, so a pass that loads its stream has only branch 0 until
    // assign_branches_by_position sets the ids.
    env_.clear();
    for (const PoEval& v : values) env_.push_back({0, v});
    shape_ = std::move(shape);
  }

  // ---- the pass loop ----

  void calculate_passes() {
    // The stream, its ids and its layout carry over from pass to pass: a pass without accumulator
    // rows or a custom input continues with what the previous one left.
    for (std::size_t p = 0; p < ops_.passes.size(); ++p) {
      const Pass& pass = ops_.passes[p];
      // Accumulator rows win over a custom input when a pass names both. The flag also makes
      // calculate_pass skip the pass's first node.
      const bool reads_acc = pass.vacc_input_info.has_value();
      if (reads_acc) {
        read_acc_rows(*pass.vacc_input_info);
      } else if (pass.custom_input) {
        read_custom_input(*pass.custom_input);
      }
      assign_branches_by_position(pass, reads_acc);
      const std::uint64_t volume = shape_.buffer_volume();
      // Checked after the stream is loaded and before any node runs, because the nodes cut the
      // stream into chunks whose sizes come from the layout.
      if (env_.size() != volume) {
        fail_report("invalid input length(" + std::to_string(env_.size()) + " != " + std::to_string(volume) + ")");
      }
      // Nodes change the stream and the layout in place, so a second run needs both as they were,
      // including the branch ids assigned just above.
      const auto env_copy = env_;
      const auto shape_copy = shape_;
      // Each pass starts without a cache. A cached operand read before the pass's own WriteCache
      // then yields placeholders instead of values of an earlier pass.
      cache_.reset();
      current_pass_ = p;
      calculate_pass(pass, reads_acc);
      if (all_calculated()) continue;
      // Nodes that read the cache before the pass's WriteCache see it on a second run.
      env_ = env_copy;
      shape_ = shape_copy;
      // The cache is deliberately not reset here: early reads now find what the first run wrote.
      // If the cached values themselves depended on such an early read, they are still
      // uncalculated and the pass fails below.
      calculate_pass(pass, reads_acc);
      if (!all_calculated()) fail_report("calculation failed to complete with calculated cache");
    }
  }

  bool all_calculated() const {
    return std::all_of(env_.begin(), env_.end(), [](const Slot& s) { return s.value.is_calculated(); });
  }

  void read_acc_rows(const VAccInputInfo& info) {
    // Rows are stored under a pass index and a row id. The highest pass index is the most recent
    // pass that wrote rows, and only its rows are read.
    std::optional<std::uint64_t> newest;
    for (const auto& [k, v] : stored_) {
      if (const auto* a = std::get_if<RhsId::VAcc>(&k.inner)) {
        if (!newest || a->inner.value > *newest) newest = a->inner.value;
      }
    }
    if (!newest) fail_report("a pass reads accumulator rows but no earlier pass wrote any");
    std::vector<std::pair<std::uint64_t, Stored>> rows;
    for (const auto& [k, v] : stored_) {
      if (const auto* a = std::get_if<RhsId::VAcc>(&k.inner); a && a->inner.value == *newest) {
        rows.emplace_back(a->row_id.value, v);
      }
    }
    // stored_ keeps insertion order, so the rows are sorted by row id to make row 0 the first
    // partner of the interleaving.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (info.broadcast_read) {
      if (info.inner_limit == 0) fail_report("inner_limit of a broadcast read must not be 0");
      for (auto& [id, row] : rows) {
        auto& v = row.values;
        // Every whole group of inner_limit values is filled with its first one: with a limit of 4,
        // a b c d e f g h becomes a a a a e e e e. A shorter group at the end stays as it is.
        for (std::size_t g = 0; g + info.inner_limit <= v.size(); g += info.inner_limit) {
          std::fill(v.begin() + static_cast<std::ptrdiff_t>(g), v.begin() + static_cast<std::ptrdiff_t>(g + info.inner_limit),
                    v[g]);
        }
      }
    }
    if (rows.size() == 1) {
      set_stream(rows[0].second.values, rows[0].second.shape);
      return;
    }
    // Row 0 and row 1 alternate slice by slice. That order fits with_pair_axis, whose axis of 2
    // lies directly outside the rest of the slice.
    const std::uint64_t chunk = rows[0].second.shape.slice_volume();
    if (chunk == 0) fail_report("chunks cannot have a size of zero");
    set_stream(interleave(rows[0].second.values, rows[1].second.values, chunk), with_pair_axis(rows[0].second.shape));
  }

  void read_custom_input(const RhsId& id) {
    if (const auto* il = std::get_if<RhsId::Interleaved>(&id.inner)) {
      // The two halves are looked up among the stored inputs under the automatic allocation type,
      // not among the results of passes.
      const Stored* lhs = find(RhsId{RhsId::Input{il->lhs, RhsAllocType::automatic()}});
      if (lhs == nullptr) fail_report("lhs (" + npu_utils::display_string(il->lhs) + ") not found");
      const Stored* rhs = find(RhsId{RhsId::Input{il->rhs, RhsAllocType::automatic()}});
      if (rhs == nullptr) fail_report("rhs (" + npu_utils::display_string(il->rhs) + ") not found");
      if (il->chunk_size == 0) fail_report("chunks cannot have a size of zero");
      set_stream(interleave(lhs->values, rhs->values, il->chunk_size), with_pair_axis(lhs->shape));
      return;
    }
    const Stored* s = find(id);
    if (s == nullptr) fail_report("custom input(" + npu_utils::display_string(id) + ") not found");
    // The values are copied into the stream, so the stored vector stays unchanged and later passes
    // can load it again.
    set_stream(s->values, s->shape);
  }

  void assign_branches_by_position(const Pass& pass, bool reads_acc) {
    std::visit(Overloaded{
                   [&](const branch_by_position::WithCount& c) {
                     std::uint64_t g = c.group_size;
                     if (reads_acc) {
                       // calculate_pass skips the first node of such a pass. When that node is a
                       // Bypass split, the group size is halved to account for it, for example
                       // from 8 to 4.
                       if (pass.nodes.empty()) fail_report("a pass that reads accumulator rows has no nodes");
                       const auto* split = std::get_if<pass_op::Split>(&pass.nodes.front().pass_op);
                       if (split != nullptr && split->mode == SplitConcatMode::Bypass) g >>= 1;
                     }
                     if (g == 0) fail_report("group_size of branches by count must not be 0");
                     // Ids alternate in runs of g: with g = 4, elements 0 to 3 get 0, elements 4
                     // to 7 get 1 and elements 8 to 11 get 0 again. 2 * g is the length of one
                     // period.
                     for (std::size_t i = 0; i < env_.size(); ++i) env_[i].id = (i % (2 * g)) >= g ? 1 : 0;
                   },
                   [&](const branch_by_position::WithValid& v) { assign_branches_by_validity(v); },
                   [](const auto&) {},
               },
               pass.branch_by_position);
  }

  // Branch 1 for the elements of the original tensor, 0 for the padding of its buffer layout.
  void assign_branches_by_validity(const branch_by_position::WithValid& v) {
    using tu_ops::vantorin::ValidCountGenerator;
    const auto generator = ValidCountGenerator::create(
        v.input_shape, v.original_shape,
        ctx_.vantorin ? npu_config::ArchitectureKind::Vantorin : npu_config::ArchitectureKind::OstrelA0);
    // The lengths are compared before the walk, so a layout far larger than the stream is not walked.
    auto walk = generator.valid_iter();
    if (walk.end() != env_.size()) {
      fail_report("valid_map.len() (" + std::to_string(walk.end()) + ") != self.env.len() (" + std::to_string(env_.size()) +
           ")");
    }
    // One step of the walk per slot, in stream order. The length check above guarantees that the
    // two end together.
    for (auto& slot : env_) slot.id = walk.next() ? 1 : 0;
  }

  void calculate_pass(const Pass& pass, bool skip_first) {
    PassEnd last = pass_end::Sram{};
    // A pass that reads accumulator rows starts at its second node, because read_acc_rows has
    // already built its stream. The skipped node's layout change is not planned either.
    for (std::size_t i = skip_first ? 1 : 0; i < pass.nodes.size(); ++i) {
      const PassNode& node = pass.nodes[i];
      last = calculate_node(node);
      // The layout is advanced only after the node has run, since the evaluation reads alignment,
      // tail and slice volume as they were before the node.
      shape_ = plan_node_buffer_shape(ctx_, node, shape_);
      const bool is_last = i + 1 == pass.nodes.size();
      // WriteVrf and a blocking, storing LocalReduce take the result out of the stream, so no node
      // may follow them in the same pass.
      if (!std::holds_alternative<pass_end::Sram>(last) && !is_last) {
        fail_report("pass_end(" + npu_utils::debug_string(last) + ") == PassEnd::Sram || is_last_node(false)");
      }
    }
    if (!referred_.contains(current_pass_)) return;
    if (const auto* v = std::get_if<pass_end::VAcc>(&last)) {
      const std::uint64_t n = v->num_rows;
      // With fewer values than rows, the row length computed below would be 0 and the loop that
      // cuts the rows would never advance.
      if (n == 0 || env_.size() < n) {
        fail_report("accumulator rows(" + std::to_string(n) + ") need at least as many values(" +
             std::to_string(env_.size()) + ")");
      }
      BufferShape row_shape = shape_;
      for (auto* part : {&row_shape.partitioning_shape, &row_shape.in_slice_shape, &row_shape.tail_shape}) {
        auto& axes = part->inner;
        // The stored layout describes one row, so the axis that counts the rows is taken out. It
        // may be missing, because plan_node_buffer_shape drops it when there is just one row.
        if (auto at = npu_ir_common::acc_row_position(axes)) {
          axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(*at));
          break;
        }
      }
      const auto values = env_values();
      const std::size_t len = values.size() / n;
      for (std::size_t k = 0, start = 0; start < values.size(); ++k, start += len) {
        const std::size_t end = std::min(values.size(), start + len);
        store(RhsId::vacc(current_pass_, k),
              Stored{std::vector<PoEval>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                         values.begin() + static_cast<std::ptrdiff_t>(end)),
                     row_shape});
      }
      return;
    }
    // Reached for passes that end in the stream or in WriteVrf; both are stored under the pass
    // index, where custom inputs and loads find them.
    store(RhsId::pass(current_pass_), Stored{env_values(), shape_});
  }

  // ---- node evaluation ----

  bool needs_half_width(const PassNode& node) const {
    if (std::holds_alternative<pass_op::Concat>(node.pass_op)) return true;
    if (!node.alu_id) return false;
    const std::uint64_t id = *node.alu_id;
    if (id >= 31) fail_report("unknown alu(" + std::to_string(id) + ")");
    return (id >= 10 && id <= 15) || id == 24 || id == 30;
  }

  // Keeps the first H of every whole chunk of W elements.
  void compact_half_width() {
    // With widths 8 and 4, sixteen elements keep numbers 0 to 3 and 8 to 11. Elements after the
    // last whole chunk are dropped. Callers do this only while the tail alignment is the access
    // width, as a stream already compacted would otherwise be halved twice.
    const std::uint64_t w = ctx_.access_width, h = ctx_.half_width;
    if (w == 0) fail_report("chunks cannot have a size of zero");
    std::vector<Slot> out;
    for (std::size_t c = 0; c + w <= env_.size(); c += w) {
      out.insert(out.end(), env_.begin() + static_cast<std::ptrdiff_t>(c),
                 env_.begin() + static_cast<std::ptrdiff_t>(c + h));
    }
    env_ = std::move(out);
  }

  std::vector<std::size_t> selected(const Selector& sel) const {
    // Positions come out in stream order, the same order in which operand_values emits its values,
    // so entry j of one belongs to entry j of the other.
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < env_.size(); ++i) {
      if (sel.selects(env_[i].id)) idx.push_back(i);
    }
    return idx;
  }

  PoType first_kind() const {
    // The first slot stands for the kind of the whole stream when zeros or placeholders have to be
    // made.
    if (env_.empty()) fail_report("lhs must not be empty");
    return env_.front().value.type();
  }

  // The operand's values at the slots the selector picks, in stream order.
  std::vector<PoEval> operand_values(const RhsValue& rhs, const Selector& branch_sel) const {
    std::vector<PoEval> full;
    Selector sel = branch_sel;
    std::visit(Overloaded{
                   [&](const RhsValue::Const& c) { full.assign(env_.size(), PoEval(c.v)); },
                   [&](const RhsValue::Cached& c) {
                     // A cached operand can name a branch of its own. Its values then come from
                     // that branch's slots and are paired by rank with the slots being written, so
                     // the two branches need the same number of elements.
                     if (c.branch) sel = Selector::of(*c.branch);
                     if (cache_) {
                       full = cache_->values;
                     } else {
                       // No WriteCache has run yet in this pass. The placeholders make
                       // all_calculated fail, which triggers the second run.
                       full.assign(env_.size(), PoEval::uncalculated(first_kind()));
                     }
                   },
                   [&](const RhsValue::Load& l) { full = load_operand(l); },
               },
               rhs.inner);
    // The selection below indexes operand and stream with the same position, so their full lengths
    // must match even if only a few slots are selected. A cache written before a node that changed
    // the stream's length is refused here.
    if (full.size() != env_.size()) {
      fail_report("operand length(" + std::to_string(full.size()) + ") != stream length(" + std::to_string(env_.size()) +
           ")");
    }
    std::vector<PoEval> out;
    for (std::size_t i = 0; i < env_.size(); ++i) {
      if (sel.selects(env_[i].id)) out.push_back(full[i]);
    }
    return out;
  }

  // A stored vector repeated and stepped through the operand's tiles, one value per element.
  std::vector<PoEval> load_operand(const RhsValue::Load& l) const {
    const Stored* s = find(l.id);
    if (s == nullptr) fail_report("rhs(" + npu_utils::debug_string(l.id) + ") not found");
    // The first tile is a field of its own and the others are in rest_tiles; from here on they are
    // treated as one list.
    std::vector<Tile> tiles = {l.tile};
    tiles.insert(tiles.end(), l.rest_tiles.begin(), l.rest_tiles.end());
    const std::uint64_t p = s->values.size(), n = env_.size();
    std::uint64_t multiplier = 1, stride = 1;
    for (const Tile& t : tiles) {
      multiplier = report_checked::mul<std::uint64_t>(multiplier, t.tiles);
      stride = report_checked::mul<std::uint64_t>(stride, t.stride);
    }
    if (stride == 0) fail_report("stride of a tile must not be 0");
    // Each tile repeats the data tiles times and keeps one chunk out of stride. Four values with 3
    // repeats and stride 1 make 12, and with 2 repeats and stride 2 they make 4.
    if (report_checked::mul<std::uint64_t>(p, multiplier) / stride != n) {
      fail_report("self.env.len(" + std::to_string(n) + ") == pass_v.po_evals().len(" + std::to_string(p) +
           ") * multiplier(" + std::to_string(multiplier) + ") / stride(" + std::to_string(stride) + ")");
    }
    // The axes below are built from the inside out, each level dividing by the previous chunk
    // size, so the smallest chunk has to come first.
    std::stable_sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.chunk_size < b.chunk_size; });
    // Axes innermost first: the chunk levels with a repeat axis outside each, the axis outside a
    // repeat stepped by the tile's stride.
    struct Ax {
      std::uint64_t size, stride;
    };
    std::vector<Ax> axes;
    std::uint64_t prev = 1;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const std::uint64_t c = tiles[k].chunk_size;
      if (c == 0) fail_report("chunk_size of a tile must not be 0");
      // Four values with chunk 2, 3 repeats and stride 1 give the axes (2, 1), (3, 0) and (2, 2)
      // as size and stride, so offsets 0 1 0 1 0 1 2 3 2 3 2 3 are read.
      Ax level{c / prev, prev};
      if (k > 0) level = Ax{(level.size + tiles[k - 1].stride - 1) / tiles[k - 1].stride, prev * tiles[k - 1].stride};
      axes.push_back(level);
      // Stride 0 makes this axis read the same offsets again, which is what repeats the chunk.
      axes.push_back(Ax{tiles[k].tiles, 0});
      prev = c;
    }
    const Tile& last = tiles.back();
    // The outermost axis walks the remaining chunks and rounds up. Four values with chunk 1, 2
    // repeats and stride 2 have two steps of 2 here and read offsets 0 0 2 2.
    axes.push_back(Ax{((p / prev) + last.stride - 1) / last.stride, report_checked::mul<std::uint64_t>(prev, last.stride)});
    std::uint64_t count = 1;
    for (const Ax& a : axes) count = report_checked::mul<std::uint64_t>(count, a.size);
    // The test on multiplier and stride divides once over all tiles, while the axes round level by
    // level. The count is therefore compared again before the loop relies on it.
    if (count != n) {
      fail_report("tiled operand length(" + std::to_string(count) + ") != stream length(" + std::to_string(n) + ")");
    }
    std::vector<PoEval> out;
    out.reserve(n);
    if (n == 0) return out;
    std::vector<std::uint64_t> index(axes.size(), 0);
    for (std::uint64_t e = 0; e < n; ++e) {
      std::uint64_t offset = 0;
      for (std::size_t a = 0; a < axes.size(); ++a) offset += index[a] * axes[a].stride;
      if (offset >= p) fail_report("tiled operand reads past its " + std::to_string(p) + " values");
      out.push_back(s->values[offset]);
      // Works like an odometer: an axis that reaches its size returns to 0 and carries into the
      // next one outside it.
      for (std::size_t a = 0; a < axes.size(); ++a) {  // innermost axis counts fastest
        if (++index[a] < axes[a].size) break;
        index[a] = 0;
      }
    }
    return out;
  }

  static const std::vector<std::uint64_t>& check_position(const std::vector<std::uint64_t>& pos, std::size_t n) {
    if (pos.size() != n) fail_report("position.len(" + std::to_string(pos.size()) + ") == " + std::to_string(n));
    return pos;
  }

  [[noreturn]] static void invalid_position(const std::vector<std::uint64_t>& pos) {
    fail_report("invalid position " + npu_utils::debug_string(pos));
  }

  // Applies f(slot value, operand values...) to the selected slots of every branch.
  template <class F>
  void for_each_branch(const PassNode& node, bool with_operand2, F&& f) {
    // Branches run in order and write in place, so a slot selected by two branches passes through
    // both, the second working on the result of the first.
    for (const Branch& b : node.branches) {
      const Selector sel = Selector::of(b);
      if (!b.operand) fail_report("branch of " + std::string(npu_utils::choice_name<PassOp>(node.pass_op.index())) +
                           " has no operand");
      const auto r1 = operand_values(*b.operand, sel);
      std::vector<PoEval> r2;
      if (with_operand2) {
        // The second operand is a float constant repeated for each selected slot; no other kind is
        // accepted.
        if (!b.operand2 || !b.operand2->is_f32()) fail_report("not f32");
        r2 = operand_values(RhsValue::constant(*b.operand2), sel);
      }
      const auto idx = selected(sel);
      // Guards the pairing by index below, which matters above all when a cached operand selects
      // by another branch than the node's.
      if (idx.size() != r1.size() || (with_operand2 && idx.size() != r2.size())) {
        fail_report("selected elements(" + std::to_string(idx.size()) + ") != operand values(" +
             std::to_string(r1.size()) + ")");
      }
      for (std::size_t j = 0; j < idx.size(); ++j) {
        PoEval& v = env_[idx[j]].value;
        v = f(v, r1[j], with_operand2 ? r2[j] : PoEval());
      }
    }
  }

  PassEnd eval_ternary(const PassNode& node, const pass_op::Ternary& t) {
    // Entry k of the position names the source of argument k: 0 is the stream value, 1 the operand
    // and 2 the second operand. With 0 2 1 the call is op(value, operand2, operand).
    const auto& pos = check_position(t.position, 3);
    static const std::vector<std::vector<std::uint64_t>> accepted = {{0, 0, 2}, {0, 1, 2}, {0, 2, 0}, {0, 2, 1},
                                                                     {1, 0, 2}, {1, 1, 2}, {1, 2, 0}};
    if (std::find(accepted.begin(), accepted.end(), pos) == accepted.end()) invalid_position(pos);
    // Compaction has to come before the operands are evaluated, because their lengths are checked
    // against the stream as it is then.
    if (shape_.tail_shape_alignment == ctx_.access_width && needs_half_width(node)) compact_half_width();
    for_each_branch(node, true, [&](const PoEval& v, const PoEval& r1, const PoEval& r2) {
      const PoEval* src[3] = {&v, &r1, &r2};
      return ternary_op(ctx_, t.op, *src[pos[0]], *src[pos[1]], *src[pos[2]]);
    });
    return pass_end::Sram{};
  }

  PassEnd eval_binary(const PassNode& node, const pass_op::Binary& b) {
    const auto& pos = check_position(b.position, 2);
    // 0 1 computes op(value, operand) and 1 0 swaps the two. 0 0 and 1 1 pass too and use one
    // source for both arguments.
    if (pos[0] > 1 || pos[1] > 1) invalid_position(pos);
    if (shape_.tail_shape_alignment == ctx_.access_width && needs_half_width(node)) compact_half_width();
    for_each_branch(node, false, [&](const PoEval& v, const PoEval& r, const PoEval&) {
      const PoEval* src[2] = {&v, &r};
      return binary_op(ctx_, b.op, *src[pos[0]], *src[pos[1]]);
    });
    return pass_end::Sram{};
  }

  PassEnd eval_unary(const PassNode& node, const pass_op::Unary& u) {
    if (shape_.tail_shape_alignment == ctx_.access_width && needs_half_width(node)) compact_half_width();
    auto apply = [&](const PoEval& x) -> PoEval {
      // A placeholder stays a placeholder but takes the Float32 kind, the kind that the operation
      // would have produced.
      if (!x.is_calculated()) return PoEval::uncalculated(PoType::Float32);
      return PoValue::from_f32(unary_op_f32(ctx_, u.op, x.to_f32()));
    };
    for (const Branch& b : node.branches) {
      const Selector sel = Selector::of(b);
      const auto idx = selected(sel);
      // Without an operand the function is applied to the slot's own value. With one it is applied
      // to the operand, and the old slot value is overwritten unread.
      if (!b.operand) {
        for (std::size_t i : idx) env_[i].value = apply(env_[i].value);
        continue;
      }
      const auto r = operand_values(*b.operand, sel);
      if (r.size() != idx.size()) fail_report("selected elements and operand values differ in count");
      for (std::size_t j = 0; j < idx.size(); ++j) env_[idx[j]].value = apply(r[j]);
    }
    return pass_end::Sram{};
  }

  PassEnd eval_fxp_to_fp(std::uint32_t int_width) {
    if (int_width >= 32) fail_report("assertion failed: integer_width < 32");
    for (Slot& s : env_) {
      // The conversion covers the whole stream, whatever the branch ids. Placeholders are skipped,
      // since they have no value to convert until the second run.
      if (!s.value.is_calculated()) continue;
      if (!s.value.value().is_i32()) fail_report("not a fxp");
      s.value = PoValue::from_f32(npu_alu::fixed_to_float(s.value.to_i32(), int_width, ctx_.vantorin));
    }
    return pass_end::Sram{};
  }

  PassEnd eval_fp_to_fxp(std::uint32_t int_width) {
    if (int_width >= 32) fail_report("assertion failed: integer_width < 32");
    for (Slot& s : env_) {
      if (!s.value.is_calculated()) continue;
      // A calculated value that is already fixed point is refused, so the same stream cannot be
      // converted twice unnoticed.
      if (!s.value.value().is_f32()) fail_report("not a fp");
      s.value = PoValue::from_i32(npu_alu::float_to_fixed(s.value.to_f32(), int_width));
    }
    return pass_end::Sram{};
  }

  PassEnd eval_filter(const PassNode& node, const pass_op::Filter& flt) {
    // Several branches filter one after another, each working on what the previous one left in the
    // stream.
    for (const Branch& b : node.branches) {
      if (env_.empty()) fail_report("filter on an empty stream");
      // A compaction stride of 0 makes the whole stream one chunk.
      const std::uint64_t chunk = flt.compaction_stride != 0 ? flt.compaction_stride : env_.size();
      if (!flt.reduce) check_stream_size(report_checked::mul<std::uint64_t>((env_.size() + chunk - 1) / chunk, chunk));
      const PoValue zero = zero_of(first_kind());
      const Selector sel = Selector::of(b);
      if (sel.kind == Selector::Kind::Bitmap && ctx_.access_width == 0) fail_report("chunks cannot have a size of zero");
      std::vector<Slot> out;
      for (std::size_t c = 0; c < env_.size(); c += chunk) {
        const std::size_t end = std::min<std::size_t>(env_.size(), c + chunk);
        std::size_t taken = 0;
        for (std::size_t i = c; i < end; ++i) {
          bool take = false;
          if (sel.kind == Selector::Kind::Bitmap) {
            // The bit is chosen by the position inside a run of access_width elements, not by the
            // branch id. With width 8, bitmap 0b00000101 keeps elements 0 and 2 of every run.
            const std::uint64_t bit = (i - c) % ctx_.access_width;
            if (bit >= 8) fail_report("invalid bit index");
            take = ((sel.bitmap >> bit) & 1u) != 0;
          } else {
            take = sel.selects(env_[i].id);
          }
          if (take) {
            out.push_back(env_[i]);
            ++taken;
          }
        }
        // Without reduce, the kept elements move to the front of their chunk and zeros with id 0
        // fill it up. A chunk a b c d that loses b becomes a c d 0, and a short last chunk is
        // filled to full length too.
        if (!flt.reduce) out.insert(out.end(), chunk - taken, Slot{0, zero});
      }
      env_ = std::move(out);
    }
    return pass_end::Sram{};
  }

  PassEnd eval_split(const pass_op::Split& s) {
    // Buffering changes only the layout, in plan_node_buffer_shape; the values stay in place.
    if (s.mode == SplitConcatMode::Buffering) return pass_end::Sram{};
    const PoValue zero = zero_of(first_kind());
    const std::uint64_t slice = shape_.slice_volume(), h = ctx_.half_width;
    if (slice == 0 || h == 0) fail_report("chunks cannot have a size of zero");
    // Every piece of up to H values gains H zeros. Only the last piece of a slice can be short, so
    // the zeros exceed the values by less than H per slice, which gives this bound.
    check_stream_size(report_checked::mul<std::uint64_t>(env_.size(), 2) + report_checked::mul<std::uint64_t>((env_.size() + slice - 1) / slice, h));
    std::vector<Slot> out;
    for (std::size_t c = 0; c < env_.size(); c += slice) {
      const std::size_t end = std::min<std::size_t>(env_.size(), c + slice);
      // With a slice of 4 and H = 2, a b c d becomes a b 0 0 c d 0 0. Pieces never cross a slice
      // border, because the inner loop stops at the end of the slice.
      for (std::size_t g = c; g < end; g += h) {
        const std::size_t gend = std::min<std::size_t>(end, g + h);
        out.insert(out.end(), env_.begin() + static_cast<std::ptrdiff_t>(g),
                   env_.begin() + static_cast<std::ptrdiff_t>(gend));
        out.insert(out.end(), h, Slot{0, zero});
      }
    }
    env_ = std::move(out);
    return pass_end::Sram{};
  }

  // Each whole chunk of `chunk` slots keeps its first `keep` slots and gets `pad` fillers with
  // the branch id and the kind of its first slot.
  std::vector<Slot> widen_chunks(std::uint64_t chunk, std::uint64_t keep, std::uint64_t pad) const {
    if (chunk == 0) fail_report("chunks cannot have a size of zero");
    check_stream_size(report_checked::mul<std::uint64_t>(env_.size() / chunk, keep + pad));
    std::vector<Slot> out;
    // With chunk 2, keep 2 and pad 2, a b c d becomes a b 0 0 c d 0 0. An incomplete chunk at the
    // end is dropped. keep must not exceed chunk, which holds for both calls in eval_concat.
    for (std::size_t c = 0; c + chunk <= env_.size(); c += chunk) {
      out.insert(out.end(), env_.begin() + static_cast<std::ptrdiff_t>(c),
                 env_.begin() + static_cast<std::ptrdiff_t>(c + keep));
      out.insert(out.end(), pad, Slot{env_[c].id, zero_of(env_[c].value.type())});
    }
    return out;
  }

  PassEnd eval_concat(const pass_op::Concat& c) {
    const std::uint64_t w = ctx_.access_width, h = ctx_.half_width, a = shape_.tail_shape_alignment;
    if (c.mode == SplitConcatMode::Buffering) {
      // Rows of half width are padded to the full access width, and rows already that wide need
      // nothing. Any other alignment counts as a reduced tail and is refused.
      if (a == h) {
        env_ = widen_chunks(h, h, h);
      } else if (a != w) {
        fail_report(std::string(kReducedConcat));
      }
      return pass_end::Sram{};
    }
    const std::uint64_t in_slice = shape_.in_slice_shape.volume();
    if (in_slice == 1) {
      if (a == 0) fail_report("chunks cannot have a size of zero");
      // With a single row per slice there is nothing to pair. Each row keeps at most H values and
      // is padded to W, which matches the planner's min(size, H) and alignment W.
      const std::uint64_t g = std::min(a, h);
      env_ = widen_chunks(a, g, w - g);
      return pass_end::Sram{};
    }
    const std::uint64_t tail = shape_.tail_shape.volume();
    if (tail != h && tail != w) fail_report(std::string(kReducedConcat));
    if (env_.empty()) fail_report("lhs must not be empty");
    const std::uint64_t slice = shape_.slice_volume();
    if (slice == 0 || a == 0) fail_report("chunks cannot have a size of zero");
    if (h > a) fail_report("half width " + std::to_string(h) + " exceeds tail alignment " + std::to_string(a));
    const Slot filler{env_.front().id, zero_of(env_.front().value.type())};
    std::vector<Slot> out;
    for (std::size_t s = 0; s + slice <= env_.size(); s += slice) {
      // Keeps the first H values of each aligned row, so that two neighbouring rows together fill
      // one row of width W.
      for (std::size_t g = s; g + a <= s + slice; g += a) {
        out.insert(out.end(), env_.begin() + static_cast<std::ptrdiff_t>(g),
                   env_.begin() + static_cast<std::ptrdiff_t>(g + h));
      }
      // An odd number of rows leaves the last one without a partner. With 3 rows, H = 4 and W = 8,
      // the 12 kept values and 4 fillers make two full rows, as split_ceil plans.
      if (in_slice % 2 == 1) out.insert(out.end(), h, filler);
    }
    env_ = std::move(out);
    return pass_end::Sram{};
  }

  PassEnd eval_local_reduce(const pass_op::LocalReduce& lr) {
    if (acc_rows_.empty()) fail_report("a local reduction needs a branch declaration for its row id");
    const std::uint32_t row = narrow_id(acc_rows_.front());
    const std::uint64_t h = ctx_.half_width;
    const std::uint64_t o = std::max(h, lr.reduction_outer_stride);
    const std::uint64_t width = std::max(h, lr.reduction_inner_stride);
    // One group is a whole slice after compaction: H values for each in-slice row. shape_ still
    // holds the layout from before the node, so the order relative to the compaction does not
    // matter.
    const std::uint64_t group = report_checked::mul<std::uint64_t>(h, shape_.in_slice_shape.volume());
    if (shape_.tail_shape_alignment == ctx_.access_width) compact_half_width();
    // Every operation reduces the same input, so all of them read from this copy and not from each
    // other's results.
    const std::vector<Slot> copy = env_;
    if (!lr.ops.empty() && (group == 0 || o == 0)) fail_report("chunks cannot have a size of zero");
    if (!lr.ops.empty()) check_stream_size(report_checked::mul<std::uint64_t>(report_checked::mul<std::uint64_t>(copy.size() / o + 1, width), lr.ops.size()));
    // results[op][group] = the reduced slots of that op for that group.
    std::vector<std::vector<std::vector<Slot>>> results(lr.ops.size());
    for (std::size_t j = 0; j < lr.ops.size(); ++j) {
      const LocalReduceOp op = lr.ops[j];
      for (std::size_t g = 0; g + group <= copy.size(); g += group) {
        std::vector<PoEval> values;
        values.reserve(group);
        for (std::size_t i = g; i < g + group; ++i) values.push_back(copy[i].value);
        std::vector<Slot> res;
        for (const PoEval& v : local_reduce_group(ctx_, op, values, lr.reduction_outer_stride, lr.reduction_inner_stride)) {
          res.push_back({row, v});
        }
        results[j].push_back(std::move(res));
      }
    }
    std::vector<Slot> reduced;
    const std::size_t groups = results.empty() ? 0 : results[0].size();
    for (std::size_t g = 0; g < groups; ++g) {
      // In the stream the results of all operations stand together group by group: with two
      // operations and two groups the order is op 0 group 0, op 1 group 0, op 0 group 1, op 1
      // group 1.
      for (auto& per_op : results) reduced.insert(reduced.end(), per_op[g].begin(), per_op[g].end());
    }
    // Without store no accumulator row is written; the reduced values simply go on as the stream.
    if (!lr.store) {
      env_ = std::move(reduced);
      return pass_end::Sram{};
    }
    // The layout is planned with the row axis and then loses it, because each stored entry holds
    // the rows of one operation. plan_acc_row_shape is called directly, without the clean-up of
    // plan_node_buffer_shape, so the axis is present even for one operation.
    BufferShape stored_shape = plan_acc_row_shape(ctx_, shape_, lr.ops.size(), lr.reduction_outer_stride,
                                                  lr.reduction_inner_stride);
    bool removed = false;
    for (auto* part : {&stored_shape.partitioning_shape, &stored_shape.in_slice_shape, &stored_shape.tail_shape}) {
      auto& axes = part->inner;
      if (auto at = npu_ir_common::acc_row_position(axes)) {
        axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(*at));
        removed = true;
        break;
      }
    }
    if (!removed) fail_report("stored accumulator rows have no acc_row axis");
    for (std::size_t j = 0; j < lr.ops.size(); ++j) {
      std::vector<PoEval> values;
      // Unlike the stream, a stored row gathers all groups of one operation, under the current
      // pass and the operation's index.
      for (const auto& res : results[j]) {
        for (const Slot& s : res) values.push_back(s.value);
      }
      store(RhsId::vacc(current_pass_, j), Stored{std::move(values), stored_shape});
    }
    // Snoop records the rows on the side and lets the unreduced stream, at half width by now, go
    // on to the next node. Otherwise the reduced values replace the stream and the VAcc end
    // forbids further nodes.
    if (lr.store_mode == StoreMode::Snoop) return pass_end::Sram{};
    env_ = std::move(reduced);
    return pass_end::VAcc{lr.ops.size()};
  }

  PassEnd eval_global_reduce(const PassNode& node, const pass_op::GlobalReduce& gr) {
    const std::uint64_t v = shape_.slice_volume();
    const std::uint64_t group = report_checked::mul<std::uint64_t>(gr.reduction_ratio, v);
    if (group == 0) fail_report("chunks cannot have a size of zero");
    const PoValue start = global_reduce_identity(gr.op);
    std::vector<Slot> results;
    for (std::size_t g = 0; g + group <= env_.size(); g += group) {
      std::vector<std::pair<ValidId, PoEval>> acc;
      // The accumulator starts with the identity of the operation and takes its ids from the first
      // slice of the group. The other slices are then merged into it one by one, together with
      // their own ids.
      for (std::size_t i = 0; i < v; ++i) acc.emplace_back(ValidId{env_[g + i].id}, PoEval(start));
      for (std::size_t r = 0; r < gr.reduction_ratio; ++r) {
        std::vector<std::pair<ValidId, PoEval>> vec;
        for (std::size_t i = 0; i < v; ++i) {
          const Slot& s = env_[g + r * v + i];
          vec.emplace_back(ValidId{s.id}, s.value);
        }
        acc = merge_reduction_values(ctx_, acc, vec, gr.op);
      }
      // With ratio 2 and slices of 4, sixteen elements give two groups of 4 results, 8 in all.
      // With broadcast each group is written twice, so the stream keeps its 16 elements.
      const std::size_t copies = gr.broadcast ? gr.reduction_ratio : 1;
      for (std::size_t c = 0; c < copies; ++c) {
        for (const auto& [id, val] : acc) results.push_back({id.value, val});
      }
    }
    if (vacc_) {
      const std::uint32_t row = narrow_id(vacc_->first);
      const auto& acc_slots = vacc_->second;
      if (acc_slots.size() != results.size()) {
        fail_report("vector accumulator(" + std::to_string(acc_slots.size()) + ") and reduction results(" +
             std::to_string(results.size()) + ") differ in length");
      }
      std::vector<Slot> out;
      for (std::size_t i = 0; i < results.size(); ++i) {
        // Merges the held reduction with this one: slots whose id is the held group take the held
        // value, the others take the new result. The ids come from the held slots.
        out.push_back({acc_slots[i].id, acc_slots[i].id == row ? acc_slots[i].value : results[i].value});
      }
      env_ = std::move(out);
    } else if (std::optional<std::uint64_t> id;
               !node.branches.empty() && (id = single_valid_id(node.branches.front()))) {
      // A reduction limited to one group is only held back here. The stream stays unreduced, so
      // that a later global reduction can still read the elements of the other groups.
      vacc_ = std::make_pair(*id, std::move(results));
    } else {
      env_ = std::move(results);
    }
    return pass_end::Sram{};
  }

  PassEnd calculate_node(const PassNode& node) {
    return std::visit(
        Overloaded{
            [&](const pass_op::Ternary& t) { return eval_ternary(node, t); },
            [&](const pass_op::Binary& b) { return eval_binary(node, b); },
            [&](const pass_op::Unary& u) { return eval_unary(node, u); },
            [&](const pass_op::WriteCache&) -> PassEnd {
              // Keeps a copy of the values as they are at this node; nodes after it do not change
              // the cache. The stream itself passes through untouched.
              cache_ = Stored{env_values(), shape_};
              return pass_end::Sram{};
            },
            [&](const pass_op::FxpToFp& c) { return eval_fxp_to_fp(c.int_width); },
            [&](const pass_op::FpToFxp& c) { return eval_fp_to_fxp(c.int_width); },
            [&](const pass_op::Filter& f) { return eval_filter(node, f); },
            [&](const pass_op::WriteVrf&) -> PassEnd { return pass_end::Vrf{}; },
            [&](const pass_op::Split& s) { return eval_split(s); },
            [&](const pass_op::Concat& c) { return eval_concat(c); },
            [&](const pass_op::LocalReduce& lr) { return eval_local_reduce(lr); },
            [&](const pass_op::GlobalReduce& gr) { return eval_global_reduce(node, gr); },
        },
        node.pass_op);
  }

  const ArithContext ctx_;
  // Held by reference, so the program must outlive the calculator. calculate keeps both within one
  // call.
  const PassOps& ops_;
  std::vector<Slot> env_;
  BufferShape shape_;
  // A plain list with linear search: keys need only equality, and there is one entry per input,
  // constant vector, stored pass result or accumulator row.
  std::vector<std::pair<RhsId, Stored>> stored_;
  std::optional<Stored> cache_;
  // The group id and the results of a global reduction that was held back for its partner.
  std::optional<std::pair<std::uint64_t, std::vector<Slot>>> vacc_;
  std::vector<std::uint64_t> acc_rows_;
  std::uint64_t current_pass_ = 0;
  std::set<std::uint64_t> referred_;
};

}  // namespace

BufferShape plan_acc_row_shape(const ArithContext& ctx, const BufferShape& shape, std::uint64_t rows,
                               std::uint64_t outer, std::uint64_t inner) {
  BufferShape s = shape;
  const std::uint64_t h = ctx.half_width;
  AxisTagSize& t0 = first_tail_axis(s);
  t0.size = std::min(t0.size, h);
  if (inner == 0) fail_report("chunks cannot have a size of zero");
  if (outer % inner != 0) {
    fail_report("reduction_outer_stride(" + std::to_string(outer) + ") is not a multiple of reduction_inner_stride(" +
         std::to_string(inner) + ")");
  }
  // f counts how many elements are reduced into one, and st is the distance between them. With
  // outer 8 and inner 2, four elements at distance 2 collapse.
  std::uint64_t f = outer / inner, st = inner;
  if (f == 0) fail_report("reduction_outer_stride must not be 0");
  const std::size_t in_slice_before = s.in_slice_shape.inner.size();
  // Walk the tail from its last axis, then the in-slice shape from its last axis.
  TaggedShape* parts[2] = {&s.tail_shape, &s.in_slice_shape};
  std::size_t part = 0;
  // The index is signed because the walk moves it to -1 when the axes of one part are used up.
  std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s.tail_shape.inner.size()) - 1;
  auto advance = [&] { --i; };
  while (f != 1 || st != 1) {
    while (i < 0 && part < 1) {
      ++part;
      i = static_cast<std::ptrdiff_t>(parts[part]->inner.size()) - 1;
    }
    if (i < 0) fail_report("the reduction strides need more axes than the shape holds");
    TaggedShape& ts = *parts[part];
    const std::uint64_t t = ts.inner[static_cast<std::size_t>(i)].size;
    if (t == 0) fail_report("an axis of size 0 cannot be reduced");
    // First the inner stride is skipped: axes lying wholly inside it are kept and divided out, and
    // an axis that reaches beyond it is split at the stride, so that the reduction starts at its
    // outer part.
    if (st >= 2) {
      if (st < t) {
        ts.split(static_cast<std::size_t>(i), st);  // i now names the outer part
        st = 1;
      } else {
        st /= t;
        advance();
      }
      continue;
    }
    // Then the extent f is set to 1. A tail of 8 with f = 4 and st = 2 is first split into 4 and
    // 2, and the 4 becomes 1, which leaves 1 and 2.
    if (f < t) {
      ts.split(static_cast<std::size_t>(i), f);
      ts.inner[static_cast<std::size_t>(i) + 1].size = 1;
      f = 1;
    } else {
      ts.inner[static_cast<std::size_t>(i)].size = 1;
      f /= t;
      advance();
    }
  }
  // The index is the number of in-slice axes before the walk. If the walk stayed in the tail, the
  // row axis comes last; if it split the last in-slice axis, the row axis lands between the two
  // parts.
  s.in_slice_shape.inner.insert(s.in_slice_shape.inner.begin() + static_cast<std::ptrdiff_t>(in_slice_before),
                                AxisTagSize(AxisTag::from_label(kAccRow), rows));
  s.tail_shape_alignment = h;
  return s;
}

BufferShape plan_node_buffer_shape(const ArithContext& ctx, const PassNode& node, const BufferShape& shape) {
  const std::uint64_t w = ctx.access_width, h = ctx.half_width;
  BufferShape s = shape;
  auto split_tail_into_in_slice = [&](std::uint64_t n) {
    if (s.tail_shape.inner.empty()) fail_report("the tail shape has no axis");
    // The split leaves an inner axis of n in the tail, and the outer part, the number of such
    // pieces, becomes the innermost in-slice axis.
    s.tail_shape.split(0, n);
    s.in_slice_shape.inner.push_back(s.tail_shape.inner.front());
    s.tail_shape.inner.erase(s.tail_shape.inner.begin());
  };
  std::visit(
      Overloaded{
          [&](const pass_op::Split& sp) {
            s.tail_shape.merge_all(AxisTag(), false);
            split_tail_into_in_slice(w);
            // With W = 8 and H = 4, a tail of 16 becomes in-slice 2 and tail 8, then in-slice 2
            // and 2 with tail 4. Aligned to W that is 32 elements, twice the input, which matches
            // the zeros that eval_split adds.
            if (sp.mode == SplitConcatMode::Bypass) split_tail_into_in_slice(h);
            s.tail_shape_alignment = w;
          },
          [&](const pass_op::Concat& c) {
            if (c.mode == SplitConcatMode::Buffering) {
              s.tail_shape_alignment = w;
              return;
            }
            if (s.in_slice_shape.volume() == 1) {
              AxisTagSize& t0 = first_tail_axis(s);
              t0.size = std::min(t0.size, h);
              s.tail_shape_alignment = w;
              return;
            }
            auto& in = s.in_slice_shape.inner;
            while (!in.empty() && in.back().size == 1) in.pop_back();
            if (in.empty()) in.emplace_back(AxisTag::from_label("trivial"), 1);
            // Halves the innermost in-slice axis that is larger than 1, rounding up, because two
            // rows share one row of the output. Trailing axes of size 1 were removed first, as
            // halving one of them would pair nothing.
            s.in_slice_shape.split_ceil(in.size() - 1, 2);
            AxisTagSize part = in.back();
            in.pop_back();
            const std::uint64_t tail = s.tail_shape.volume();
            // Half-width rows gain the factor 2 as a new outer tail axis. Rows with a full-width
            // tail keep their tail, because eval_concat fills it with the halves of two rows.
            if (tail == h) {
              s.tail_shape.inner.insert(s.tail_shape.inner.begin(), part);
              s.tail_shape_alignment = w;
            } else if (tail != w) {
              fail_report(std::string(kReducedConcat));
            }
          },
          [&](const pass_op::LocalReduce& lr) {
            // Only a blocking reduction leaves accumulator rows as the stream's layout. In the
            // other mode the layout changes only through the ALU's width.
            if (lr.store_mode == StoreMode::Blocking) {
              s = plan_acc_row_shape(ctx, s, lr.ops.size(), lr.reduction_outer_stride, lr.reduction_inner_stride);
            } else {
              plan_half_width(ctx, node, s);
            }
          },
          [&](const pass_op::GlobalReduce& gr) {
            if (gr.broadcast) {
              plan_half_width(ctx, node, s);
              return;
            }
            if (gr.reduction_ratio < 2) return;
            auto& part = s.partitioning_shape.inner;
            auto& in = s.in_slice_shape.inner;
            std::uint64_t r = gr.reduction_ratio;
            // Takes off the innermost partitioning axes that the ratio covers, then moves as many
            // in-slice axes outward. With ratio 4, partitioning 2, 4 and in-slice 4, 8 become
            // partitioning 2, 4 and in-slice 8, a quarter of the volume.
            for (std::uint64_t copy = r; copy > 1;) {
              if (part.empty() || part.back().size == 0) fail_report("global reduction needs more partitioning axes");
              copy /= part.back().size;
              part.pop_back();
            }
            while (r > 1) {
              if (in.empty() || in.front().size == 0) fail_report("global reduction needs more in-slice axes");
              r /= in.front().size;
              part.push_back(in.front());
              in.erase(in.begin());
            }
          },
          [&](const auto&) { plan_half_width(ctx, node, s); },
      },
      node.pass_op);
  // Clean-up: drop trivial accumulator-row axes, collapse a tail of several axes.
  auto& in = s.in_slice_shape.inner;
  // A row axis of size 1 does not affect the volume, so a reduction with one operation looks like
  // an ordinary stream from here on.
  in.erase(std::remove_if(in.begin(), in.end(), [](const auto& a) { return a.size <= 1 && has_label(a, kAccRow); }),
           in.end());
  // Nodes clamp only the first tail axis to the half width, which covers the whole tail only if it
  // is a single axis. The merged axis keeps the tag of the innermost one.
  if (s.tail_shape.inner.size() >= 2) s.tail_shape.merge_all(s.tail_shape.inner.back().tag, false);
  return s;
}

std::vector<PoValue> calculate(const ArithContext& ctx, const PassOps& ops,
                               const std::vector<std::vector<PoValue>>& inputs,
                               const std::vector<BufferShape>& input_shapes) {
  // A new calculator for each call, so stored vectors, cache and held reductions never carry over
  // from one evaluation to the next.
  PassCalculator calc(ctx, ops);
  return calc.run(inputs, input_shapes);
}

std::vector<PoValue> PassOps::calculate(const ArithContext& ctx, const std::vector<std::vector<PoValue>>& inputs,
                                        const std::vector<BufferShape>& input_shapes) const {
  return pass_ops::calculate(ctx, *this, inputs, input_shapes);
}

std::vector<PoValue> calculate(const PassOps& ops, const std::vector<std::vector<PoValue>>& inputs,
                               const std::vector<BufferShape>& input_shapes) {
  return calculate(ArithContext::global(), ops, inputs, input_shapes);
}

}  // namespace npu_ir::pass_ops
