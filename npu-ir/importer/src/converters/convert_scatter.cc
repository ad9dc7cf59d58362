// ScatterElements, and ScatterND rewritten into Slice pieces of data and updates joined by
// Concatenation, along the axis order that needs the fewest pieces.
#include <algorithm>
#include <deque>
#include <map>

#include "converter.h"
#include "scatter_order.h"
#include "npu_utils/text.h"

namespace npu_ir {

// The second generation's only, and the host executor does not compute it yet: it stays with ONNX
// Runtime rather than fail every run (its attributes are still checked, a malformed one refused as such).
std::vector<Operator> convert_scatter_elements(const ConvertArgs& a) {
  require_vantorin(a.node);
  TensorIndex data = a.input_index(0);
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "axis") {
      // The normalized axis is dropped; the call is made for what it checks against the rank of
      // the data.
      normalize_axis(attr.i, a.tensor(data).shape().ndim());
    } else if (attr.name == "reduction") {
      const std::string v = attr_text(attr);
      if (v != "none" && v != "add" && v != "mul") throw OnnxFormatError("ScatterElements.reduction: " + v);
    } else {
      throw OnnxFormatError("ScatterElements." + attr.name);
    }
  }
  // Nothing is returned after this, so the call has to end the conversion by throwing.
  refuse_uncomputed(a);
}

namespace scatter {

// How far the scattered positions cover the part of a tensor below a node: no position, some, or
// every one. In the data tree Untouched means the old values stay and Full means they are all
// replaced. In the updates tree Untouched marks entries whose block a later index overwrote.
enum class Coverage : std::uint8_t { Untouched = 0, Partial = 1, Full = 2 };

// One node of a coverage tree over the data or the updates.
struct Node {
  std::uint64_t coordinate = 0;
  Coverage coverage = Coverage::Untouched;
  // Filled on the first insertion that passes through the node, one child per coordinate of the
  // next axis; leaves and Untouched nodes have none.
  std::vector<Node> children;
  // Coordinates of the matching node in the other tree: on a data node the path into the updates,
  // on an updates leaf the start in the data. Both are in permuted axis order. An inner data node
  // gets one only when a single updates node replaces it whole.
  std::vector<std::uint64_t> payload;
  // Coordinate of the first child in the run this node belongs to. Siblings with the same value
  // are cut as one slice.
  std::optional<std::uint64_t> group;
  // The slice cut for this node. In a run only the first node gets it, and assemble relies on
  // that.
  std::optional<TensorIndex> tensor;
};

using Coords = std::vector<std::uint64_t>;
using Positions = std::map<Coords, Coords>;

// The work a plan search may do (tree nodes made and insertion steps) before it gives up.
constexpr std::uint64_t kWorkBudget = std::uint64_t{1} << 24;
// The most axis orders a plan search tries.
constexpr std::uint64_t kMaxCandidates = 40320;

// Leaves the nested search loops from any depth; search_scatter_plan turns it into an npu::Error.
class BudgetExceeded : public std::exception {};

struct Budget {
  std::uint64_t left = kWorkBudget;
  // The comparison comes before the subtraction, so the unsigned remainder cannot wrap around.
  void spend(std::uint64_t n) {
    if (n > left) throw BudgetExceeded();
    left -= n;
  }
};

// Adds one position to a tree, making nodes only along the path it takes. With sizes {4, 3} the
// first insertion of {1, 2} spends 10: three calls plus 4 and 3 new children. Inserting {1, 0}
// next spends 3, as the children are already there. Each coordinate must be below the size of its
// axis, since the children are indexed without a check.
void insert(Node& node, const Coords& sizes, const Coords& coords, const Coords& payload, std::size_t depth,
            Budget& budget) {
  budget.spend(1);
  if (depth == coords.size()) {
    node.coverage = Coverage::Full;
    node.payload = payload;
    return;
  }
  if (node.coverage == Coverage::Untouched) {
    // Charged before the resize, so an axis larger than the remaining budget ends the search
    // without being allocated.
    budget.spend(sizes[depth]);
    node.children.resize(sizes[depth]);
    for (std::uint64_t i = 0; i < sizes[depth]; ++i) node.children[i].coordinate = i;
    node.coverage = Coverage::Partial;
  }
  insert(node.children[coords[depth]], sizes, coords, payload, depth + 1, budget);
  // Checked on the way back up, so the insertion that completes the last child turns each finished
  // ancestor Full as well. A Full inner node keeps its children.
  bool full = std::all_of(node.children.begin(), node.children.end(),
                          [](const Node& c) { return c.coverage == Coverage::Full; });
  if (full) node.coverage = Coverage::Full;
}

// Follows a path of coordinates down a tree. An empty path gives the root, and a path that leaves
// the tree gives null.
Node* walk(Node& root, const Coords& path) {
  Node* n = &root;
  for (std::uint64_t c : path) {
    if (c >= n->children.size()) return nullptr;
    n = &n->children[c];
  }
  return n;
}

// Walks the updates tree and finds neighbouring children whose blocks also lie side by side in the
// data, so that one slice can serve them all. With updates children 0, 1, 2 going to data {3, 5},
// {3, 6}, {3, 7}, the three share group 0, and data children 5 to 7 under {3} share group 5. The
// return value is the path of the data node that this node replaces whole, or nullopt.
std::optional<Coords> mark_contiguous_runs(Node& node, Coords& path, Node& data_root) {
  bool open = false;
  Coords prefix;
  std::uint64_t first = 0, last = 0, start = 0, end = 0;
  // Ends the current run and records it on the data side too. Both trees need the same grouping,
  // because assemble looks up one updates slice for the whole run. A run of one child needs no
  // group there.
  auto close = [&] {
    if (open && last > first) {
      if (Node* n = walk(data_root, prefix)) {
        for (std::uint64_t j = first; j <= last && j < n->children.size(); ++j) n->children[j].group = first;
      }
    }
    open = false;
  };
  auto untouched = [&](Node& c) {
    close();
    first = last = end = 0;
    c.group.reset();
  };
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    Node& c = node.children[i];
    path.push_back(c.coordinate);
    if (c.coverage == Coverage::Untouched) {
      untouched(c);
    } else if (c.coverage == Coverage::Full) {
      std::optional<Coords> target;
      // A leaf knows its place in the data from its payload; an inner node has one only if its
      // children together replace a whole data node.
      if (c.children.empty()) target = c.payload;
      else target = mark_contiguous_runs(c, path, data_root);
      if (!target || target->empty()) {
        untouched(c);
      } else {
        std::uint64_t t_last = target->back();
        Coords t_prefix(target->begin(), target->end() - 1);
        if (prefix.empty()) {
          prefix = t_prefix;
          open = true;
          first = last = t_last;
          start = end = i;
        } else if (last + 1 == t_last && prefix == t_prefix) {
          end += 1;
          last = t_last;
        } else {
          close();
          prefix = t_prefix;
          open = true;
          first = last = t_last;
          start = end = i;
        }
        if (open) c.group = start;
        else c.group.reset();
      }
    } else {
      // A partly used node cannot be a single block, but runs may still exist below it, so it is
      // searched for its effect on the groups alone.
      mark_contiguous_runs(c, path, data_root);
      untouched(c);
    }
    path.pop_back();
  }
  // The run spans every child here and every child of the data node it lands on. That data node
  // then takes this updates node as its replacement, and the parent may join it into a longer run.
  // The run is left unclosed because assemble stops at the data node's payload and never looks at
  // the groups below it.
  if (open && start == 0 && !node.children.empty() && end == node.children.size() - 1) {
    Node* n = walk(data_root, prefix);
    if (n && first == 0 && !n->children.empty() && last == n->children.size() - 1) {
      n->payload = path;
      return prefix;
    }
  }
  close();
  return std::nullopt;
}

// Joins neighbouring Untouched children of the data into runs, so each stretch of kept values
// needs one slice. Untouched, Untouched, Full, Untouched gives the groups 0, 0, unchanged, 3. Full
// nodes are not entered, as nothing below them is kept.
void mark_untouched_runs(Node& node) {
  std::optional<std::uint64_t> run;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    Node& c = node.children[i];
    if (c.coverage == Coverage::Partial) {
      mark_untouched_runs(c);
      run.reset();
    } else if (c.coverage == Coverage::Full) {
      run.reset();
    } else {
      if (!run) run = i;
      c.group = *run;
    }
  }
}

// A run of siblings cut as one slice. The pointer refers into a children vector, so the tree must
// not be moved or resized while pieces are in use.
struct Piece {
  Node* first;
  std::uint64_t size;
};

// Turns siblings into pieces: each run becomes one, and a child without a group stands alone.
// Groups 0, 0, none, 3 give pieces of size 2, 1 and 1. The size is counted from the group value,
// which therefore has to be the index of the run's first child.
std::vector<Piece> push_piece_groups(std::vector<Node>& children) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < children.size();) {
    Node& c = children[i];
    if (!c.group) {
      out.push_back({&c, 1});
      ++i;
      continue;
    }
    std::uint64_t s = *c.group;
    std::size_t j = i;
    while (j + 1 < children.size() && children[j + 1].group == s) ++j;
    out.push_back({&c, j + 1 - s});
    i = j + 1;
  }
  return out;
}

// Pieces of a tree: the root, and below it every piece whose parent piece is cut further.
std::uint64_t count_pieces(Node& root, Coverage stop) {
  std::uint64_t count = 1;
  std::deque<Piece> queue;
  for (Piece p : push_piece_groups(root.children)) queue.push_back(p);
  while (!queue.empty()) {
    Piece p = queue.front();
    queue.pop_front();
    ++count;
    // A piece with the stop coverage is counted but not opened. For a run, only the children of
    // its first node are followed, which matches how slice_pieces cuts the tree.
    if (p.first->coverage != stop) {
      for (Piece q : push_piece_groups(p.first->children)) queue.push_back(q);
    }
  }
  return count;
}

std::uint64_t run_length(const Coords& p) {
  std::uint64_t best = 0, cur = 0;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i + 1] == p[i] + 1) {
      if (++cur > 0xFFFF) throw npu::Error("attempt to add with overflow");
    } else {
      best = std::max(best, cur);
      cur = 0;
    }
  }
  return best;
}

struct Candidate {
  std::uint64_t cost = 0;
  Node data;
  Coords data_perm;
  Node updates;
  Coords updates_perm;
};

// True when `b` is better than `a`.
bool better(const Candidate& a, const Candidate& b) {
  if (a.cost != b.cost) return b.cost < a.cost;
  std::uint64_t ra = run_length(a.data_perm), rb = run_length(b.data_perm);
  if (ra != rb) return rb > ra;
  // When this ties too the result is false, so the search keeps the candidate it met first.
  return run_length(b.updates_perm) > run_length(a.updates_perm);
}

// The chosen candidate without its cost. Its axis orders cover the full rank, while the trees are
// only as deep as the index axes.
struct Plan {
  Node data;
  Coords data_perm;
  Node updates;
  Coords updates_perm;
};

// Builds and prices both trees for one pair of axis orders. Each leaf carries the coordinates of
// its partner in the other tree, already permuted, so payloads can be walked directly. The orders
// name index axes only; the axes of the copied block are never cut.
Candidate evaluate(const Positions& positions, const Coords& d, const Coords& u, const Coords& pd, const Coords& pu,
                   Budget& budget) {
  Candidate c;
  c.data_perm = pd;
  c.updates_perm = pu;
  Coords dd, du;
  for (std::uint64_t i : pd) dd.push_back(d[i]);
  for (std::uint64_t i : pu) du.push_back(u[i]);
  for (const auto& [start, position] : positions) {
    Coords ps, pg;
    for (std::uint64_t i : pd) ps.push_back(start[i]);
    for (std::uint64_t i : pu) pg.push_back(position[i]);
    insert(c.updates, du, pg, ps, 0, budget);
    insert(c.data, dd, ps, pg, 0, budget);
  }
  Coords path;
  mark_contiguous_runs(c.updates, path, c.data);
  mark_untouched_runs(c.data);
  const std::uint64_t updates_pieces = count_pieces(c.updates, Coverage::Untouched);
  const std::uint64_t data_pieces = count_pieces(c.data, Coverage::Full);
  c = total_importer_candidate(std::move(c), updates_pieces, data_pieces);
  // The budget is shared by all candidates, so expensive orders also shorten the rest of the
  // search.
  budget.spend(c.cost);
  return c;
}

Coords identity(std::uint64_t n) {
  Coords p(n);
  for (std::uint64_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

// Returns n! or, once it passes the cap, cap + 1. The product is tested at each step, so it stays
// small enough not to overflow: for a cap of 40320, which is 8!, nine axes give 40321.
std::uint64_t factorial_capped(std::uint64_t n, std::uint64_t cap) {
  std::uint64_t f = 1;
  for (std::uint64_t i = 2; i <= n; ++i) {
    f *= i;
    if (f > cap) return cap + 1;
  }
  return f;
}

const char* const kNoPlan = "Scatternd: can't find the optimal combination of Slice and Concat for ScatterND";

// The axis orders of data and updates with the fewest pieces; npu::Error when there is none or
// the search would exceed its work bound.
Plan search_scatter_plan(const Positions& positions, const Coords& d, const Coords& u, const Coords& indices_shape) {
  // The last entry is the number of data axes an index addresses; the entries before it are the
  // axes of the index grid.
  std::uint64_t k = indices_shape.back();
  std::uint64_t m = indices_shape.size() - 1;
  if (k > d.size() || m > u.size() || positions.empty() || k == 0) throw npu::Error(kNoPlan);
  std::uint64_t fk = factorial_capped(k, kMaxCandidates), fm = factorial_capped(m, kMaxCandidates);
  // The single tests come first and bound both factors, so the product cannot overflow. Orders of
  // 7 and 3 axes pass (5040 * 6 = 30240), while 7 and 4 do not (120960).
  if (fk > kMaxCandidates || fm > kMaxCandidates || fk * fm > kMaxCandidates) {
    throw npu::Error("Scatternd: the plan search over " + std::to_string(k) + " and " + std::to_string(m) +
                     " index axes exceeds its bound");
  }
  // Sizes found among both the data's index axes and the updates' grid axes. Only orders that line
  // up as many equal sizes as the smaller count are evaluated. For data {4, 8} and updates {8} the
  // order {0, 1} is skipped, as 4 meets 8, and {1, 0} is evaluated.
  std::vector<std::uint64_t> common;
  for (std::uint64_t i = 0; i < k; ++i) {
    for (std::uint64_t j = 0; j < m; ++j) {
      if (d[i] == u[j]) common.push_back(d[i]);
    }
  }
  auto in_common = [&](std::uint64_t v) { return std::find(common.begin(), common.end(), v) != common.end(); };
  std::uint64_t na = 0, nb = 0;
  for (std::uint64_t i = 0; i < k; ++i) na += in_common(d[i]);
  for (std::uint64_t i = 0; i < m; ++i) nb += in_common(u[i]);
  std::uint64_t n = std::min(na, nb);
  Budget budget;
  std::optional<Candidate> best;
  try {
    // std::next_permutation reaches every order only when it starts from the ascending one.
    Coords pd = identity(k);
    do {
      Coords pu = identity(m);
      do {
        if (!common.empty()) {
          std::uint64_t aligned = 0;
          for (std::uint64_t i = 0; i < std::min(k, m); ++i) aligned += d[pd[i]] == u[pu[i]];
          // In a do-while loop, continue jumps to the condition, so the next permutation is still
          // taken.
          if (aligned != n) continue;
        }
        Candidate c = evaluate(positions, d, u, pd, pu, budget);
        if (!best || better(*best, c)) best = std::move(c);
      } while (std::next_permutation(pu.begin(), pu.end()));
    } while (std::next_permutation(pd.begin(), pd.end()));
  } catch (const BudgetExceeded&) {
    throw npu::Error("Scatternd: the plan search exceeds its work bound");
  }
  // Reached when no order lines up the required number of sizes. Data {4, 4, 8} against updates
  // {4, 8, 8} asks for three matches, and no order has more than two.
  if (!best) throw npu::Error(kNoPlan);
  Plan plan{std::move(best->data), std::move(best->data_perm), std::move(best->updates), std::move(best->updates_perm)};
  // The remaining axes keep their places, so the permutations fit the whole tensors: {1, 0} on
  // rank 4 becomes {1, 0, 2, 3}.
  for (std::uint64_t i = k; i < d.size(); ++i) plan.data_perm.push_back(i);
  for (std::uint64_t i = m; i < u.size(); ++i) plan.updates_perm.push_back(i);
  return plan;
}

// Appends the operators and tensors of the rewrite.
struct Builder {
  std::vector<Tensor>& tensors;
  std::vector<Operator>& ops;

  TensorIndex new_tensor(TensorShape shape, ElementType et) {
    Tensor t;
    t.set_shape(std::move(shape));
    t.set_element_type(std::move(et));
    return push_tensor(std::move(t), tensors);
  }
  // Valid only until the next new_tensor, which can make the vector reallocate. Shapes and element
  // types are therefore copied before a tensor is added.
  const Tensor& at(TensorIndex t) const { return tensors.at(t.index()); }

  // Prepares data or updates for cutting. Quantizing comes first, so the slices and concatenations
  // that follow work on the quantized type. A step that would change nothing adds no operator, and
  // with neither step the index comes back as it was.
  TensorIndex quantize_and_permute(TensorIndex t, const Coords& p, const std::optional<ElementType>& q) {
    if (q) {
      TensorIndex n = new_tensor(at(t).shape(), *q);
      ops.emplace_back(std::string(), op::Quantize{t, n});
      t = n;
    }
    if (p != identity(p.size())) {
      TensorShape s = at(t).shape().permute(p);
      TensorIndex n = new_tensor(std::move(s), at(t).element_type());
      ops.emplace_back(std::string(), op::Permute{t, p, n});
      t = n;
    }
    return t;
  }

  // Cuts a tree breadth first, one axis per level, each piece from its parent's slice rather than
  // from the whole tensor. Pieces with the skip coverage are neither cut nor opened.
  void slice_pieces(Node& root, TensorIndex source, Coverage skip) {
    struct Entry {
      TensorIndex source;
      Piece piece;
      std::uint64_t axis;
    };
    std::deque<Entry> queue;
    for (Piece p : push_piece_groups(root.children)) queue.push_back({source, p, 0});
    while (!queue.empty()) {
      Entry e = queue.front();
      queue.pop_front();
      Node& n = *e.piece.first;
      if (n.coverage == skip) continue;
      TensorShape shape = at(e.source).shape();
      // Only the current axis shrinks. From a [6, 4] source, a piece of size 3 at coordinate 2 of
      // axis 0 gets shape [3, 4] and offset {2, 0}.
      shape.index_mut(AxisIndex::try_from(e.axis)) = e.piece.size;
      std::uint64_t rank = shape.ndim();
      Coords offset(rank, 0);
      offset[e.axis] = n.coordinate;
      TensorIndex t = new_tensor(std::move(shape), at(e.source).element_type());
      ops.emplace_back(std::string(), op::Slice{e.source, t, offset, std::vector<std::int64_t>(rank, 1)});
      n.tensor = t;
      for (Piece p : push_piece_groups(n.children)) queue.push_back({t, p, e.axis + 1});
    }
  }

  // Joins pieces that agree on all other axes. Together they must fill the axis, because its size
  // is taken from the data and not summed from the pieces.
  TensorIndex concat(const std::vector<TensorIndex>& pieces, std::uint64_t axis, const Coords& data_sizes) {
    TensorShape shape = at(pieces.at(0)).shape();
    shape.index_mut(AxisIndex::try_from(axis)) = data_sizes.at(axis);
    TensorIndex t = new_tensor(std::move(shape), at(pieces[0]).element_type());
    ops.emplace_back(std::string(), op::Concatenation{pieces, t, AxisIndex::try_from(axis)});
    return t;
  }

  // Returns the tensor holding a data node's contents after the scatter: the data slice if
  // Untouched, the updates slice if one replaces it whole, otherwise its children joined along the
  // axis at this depth. Both trees must have been sliced before, since this only looks tensors up.
  TensorIndex assemble(Node& node, Coords& path, Node& updates, const Coords& data_sizes) {
    auto tail = [&](const Coords& p) { return npu_utils::debug_string(p.empty() ? p : Coords(p.begin() + 1, p.end())); };
    if (node.coverage == Coverage::Untouched) {
      if (!node.tensor) throw npu::Error("failed to get input index " + tail(path));
      return *node.tensor;
    }
    if (node.coverage == Coverage::Full && !node.payload.empty()) {
      Node* u = walk(updates, node.payload);
      if (!u || !u->tensor) {
        throw npu::Error("failed to get update index(" + npu_utils::debug_string(node.payload) +
                         ") that matches input index(" + tail(path) + ")");
      }
      return *u->tensor;
    }
    std::vector<TensorIndex> pieces;
    for (Node& c : node.children) {
      // Later members of a run are already contained in the first member's slice. Data groups 0,
      // 0, none, 3 thus give three inputs of sizes 2, 1 and 1.
      if (c.group && *c.group != c.coordinate && !c.tensor) continue;
      path.push_back(c.coordinate);
      pieces.push_back(assemble(c, path, updates, data_sizes));
      path.pop_back();
    }
    if (pieces.empty()) throw npu::Error("failed to get input index " + tail(path));
    return concat(pieces, path.size(), data_sizes);
  }

  TensorIndex unpermute_and_dequantize(TensorIndex t, const Coords& p, const std::optional<ElementType>& d) {
    if (p != identity(p.size())) {
      // The inverse order: p = {2, 0, 1} gives q = {1, 2, 0}.
      Coords q(p.size());
      for (std::size_t j = 0; j < p.size(); ++j) q[p[j]] = j;
      TensorShape s = at(t).shape().permute(q);
      TensorIndex n = new_tensor(std::move(s), at(t).element_type());
      ops.emplace_back(std::string(), op::Permute{t, q, n});
      t = n;
    }
    if (d) {
      TensorIndex n = new_tensor(at(t).shape(), *d);
      ops.emplace_back(std::string(), op::Dequantize{t, n});
      t = n;
    }
    return t;
  }
};

// The index of a start, negative values counted from the end of the data axis.
std::uint64_t normalize_scatter_start(std::int64_t index, std::uint64_t size) {
  // Returned without an upper check; the caller compares the result with the axis size. For a size
  // of 5, -1 becomes 4 and -6 is refused below.
  if (index >= 0) return static_cast<std::uint64_t>(index);
  if (size > static_cast<std::uint64_t>(INT64_MAX)) throw_integer_conversion();
  std::int64_t s = static_cast<std::int64_t>(size);
  if (index + s >= 0) return static_cast<std::uint64_t>(index + s);
  throw OnnxFormatError("ScatterND: start(" + std::to_string(index) + ") + size(" + std::to_string(s) + ") is under 0");
}

}  // namespace scatter

std::vector<Operator> convert_scatter_nd(const ConvertArgs& a) {
  using namespace scatter;
  const NodeProto& node = a.node;
  TensorIndex data = a.input_index(0);
  TensorIndex updates = a.input_index(2);
  TensorIndex indices_t = a.input_index(1);
  Coords u = a.tensor(updates).shape().stored_sizes();
  Coords d = a.tensor(data).shape().stored_sizes();
  const Tensor& indices_tensor = a.tensor(indices_t);
  // Indices without data cannot be read; they are the non-constant case.
  if (!indices_tensor.has_data()) throw UncompilableOnnxNode::from_node(node, "Scatternd: indices is not initializer");
  auto index_array = indices_tensor.to_array<std::int64_t>();
  Coords ishape(index_array.shape().begin(), index_array.shape().end());
  std::vector<std::int64_t> index_values = index_array.view().to_vec();
  std::uint64_t q = ishape.size();
  if (q == 0) throw OnnxFormatError("Scatternd: indices must have at least one axis");
  std::uint64_t k = ishape.back(), r = d.size();
  if (k > r || k == 0) {
    throw OnnxFormatError("Scatternd: k(" + std::to_string(k) + ") must lie in 1 to input_ndim(" + std::to_string(r) + ")");
  }
  // Written as sums because these are unsigned counts, where a subtraction could wrap. Data of
  // rank 3 with indices [3, 2] needs updates of rank 2: 2 + 2 + 1 = 2 + 3.
  if (u.size() + k + 1 != q + r) {
    throw OnnxFormatError("Scatternd: updates_ndim(" + std::to_string(u.size()) + ") is not equal to (indices_ndim(" +
                          std::to_string(q) + ") + input_ndim(" + std::to_string(r) + ") - k(" + std::to_string(k) +
                          ") - 1)");
  }
  // The rank check above guarantees at least q - 1 axes, so this range and the one for the block
  // stay within the sizes.
  Coords u_index(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(q - 1));
  Coords i_index(ishape.begin(), ishape.end() - 1);
  if (u_index != i_index) {
    throw OnnxFormatError("Scatternd: update_slice index shape(" + npu_utils::debug_string(u_index) +
                          ") is not equal to indices index shape(" + npu_utils::debug_string(i_index) + ")");
  }
  Coords u_slice(u.begin() + static_cast<std::ptrdiff_t>(q - 1), u.end());
  Coords d_slice(d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
  if (u_slice != d_slice) {
    throw OnnxFormatError("Scatternd: partial update_slice shape(" + npu_utils::debug_string(u_slice) +
                          ") is not equal to partial input_slice shape(" + npu_utils::debug_string(d_slice) + ")");
  }
  if (!a.ctx.initializer_indices.contains(node.input[1])) {
    throw UncompilableOnnxNode::from_node(node, "Scatternd: indices is not initializer");
  }
  // From opset 16 on ScatterND can carry a reduction, which this rewrite does not read.
  if (a.ctx.opset_version > 15) {
    throw UncompilableOnnxNode::from_node_with(node, "ScatterND: onnx opset version(" +
                                                         std::to_string(a.ctx.opset_version) +
                                                         ") is higher than or equal to 16");
  }
  std::vector<Operator> ops;
  Builder b{a.tensors, ops};
  // Brings the updates to the rank of the data, so that slices of either can be concatenated.
  // Missing axes are added as leading 1s: with data [5, 6, 4] and indices [3, 2], updates [3, 4]
  // become [1, 3, 4].
  if (u.size() != r) {
    Coords nu;
    if (u.size() < r) {
      nu.assign(r - u.size(), 1);
      nu.insert(nu.end(), u.begin(), u.end());
    } else {
      std::uint64_t e = u.size() - r;
      for (std::uint64_t i = 0; i < u.size(); ++i) {
        // Surplus grid axes are folded into the last one kept. With data [5, 4] and indices [2, 3,
        // 1], updates [2, 3, 4] become [6, 4]. Row-major order is unchanged, so the values stay
        // where the positions below expect them.
        if (i + 1 + e >= q && i + 1 < q && !nu.empty()) nu.back() *= u[i];
        else nu.push_back(u[i]);
      }
    }
    TensorIndex n = b.new_tensor(TensorShape::unlabeled_from_sizes(nu), a.tensor(updates).element_type());
    ops.emplace_back(std::string(), op::Reshape{updates, n});
    updates = n;
    u = nu;
    // The grid now has as many axes as an index has values, so both trees get the same depth.
    ishape.assign(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(k));
    ishape.push_back(k);
  }
  // Every grid position of the indices, row-major; a later one writing the same block wins.
  Positions positions;
  std::uint64_t grid = index_values.size() / k;
  Coords grid_shape(ishape.begin(), ishape.end() - 1);
  for (std::uint64_t g = 0; g < grid; ++g) {
    Coords start(k);
    for (std::uint64_t j = 0; j < k; ++j) {
      start[j] = normalize_scatter_start(index_values[g * k + j], d[j]);
      // The trees index their children by this value, so it has to be in range before any
      // insertion.
      if (start[j] >= d[j]) {
        throw OnnxFormatError("ScatterND: start(" + std::to_string(index_values[g * k + j]) + ") is beyond size(" +
                              std::to_string(d[j]) + ")");
      }
    }
    Coords pos(grid_shape.size());
    std::uint64_t rest = g;
    // Splits the running number into grid coordinates, last axis first: 7 in a [2, 4] grid gives
    // {1, 3}.
    for (std::size_t i = grid_shape.size(); i-- > 0;) {
      pos[i] = grid_shape[i] ? rest % grid_shape[i] : 0;
      rest = grid_shape[i] ? rest / grid_shape[i] : 0;
    }
    // An overwritten entry's earlier grid position is forgotten, so it never enters the updates
    // tree and gets no slice.
    positions[start] = pos;
  }
  std::optional<ElementType> quantized;
  // The first QuantizeLinear that reads the result decides the type the pieces are handled in;
  // without one they keep their own.
  for (const NodeProto* c : a.ctx.consumers_of(a.output(0))) {
    if (c->op_type != "QuantizeLinear") continue;
    if (c->input.size() < 3 || c->output.empty()) throw OnnxFormatError("QuantizeLinear.inputs: " + npu_utils::debug_string(c->input));
    const TensorProto* zp = a.ctx.initializer(c->input[2]);
    if (!zp) refuse_logged(node, "QuantizeLinear.y_zero_point after Scatternd: no initializer");
    auto zps = initializer_integers(*zp);
    if (zps.size() != 1) {
      throw npu::Error("Currently we only support " + node.op_type + " only when 'y_zero_point' is scalar, but " +
                       std::to_string(zps.size()) + "-D tensor is given");
    }
    const TensorProto* sc = a.ctx.initializer(c->input[1]);
    if (!sc) refuse_logged(node, "QuantizeLinear.y_scale after Scatternd: no initializer");
    auto scales = initializer_floats(*sc);
    if (scales.size() != 1) {
      throw npu::Error("Currently we only support " + node.op_type + " only when 'y_scale' is scalar, but " +
                       std::to_string(scales.size()) + "-D tensor is given");
    }
    quantized = a.ctx.convert_onnx_tensor(a.ctx.find_tensor_value_info(c->output[0])).element_type();
    break;
  }
  Plan plan;
  try {
    plan = search_scatter_plan(positions, d, u, ishape);
  } catch (const npu::Error& e) {
    // A failed search refuses this node alone, with the search's message as the reason.
    throw UncompilableOnnxNode::from_node_with(node, e.what());
  }
  TensorIndex pdata = b.quantize_and_permute(data, plan.data_perm, quantized);
  TensorIndex pupdates = b.quantize_and_permute(updates, plan.updates_perm, quantized);
  // Updates that no position uses are not cut, and neither is data that is replaced whole. Both
  // calls must come before assemble, which reads the tensors they store in the nodes.
  b.slice_pieces(plan.updates, pupdates, Coverage::Untouched);
  b.slice_pieces(plan.data, pdata, Coverage::Full);
  // Taken after the permutation, because assemble uses tree depths as axis numbers.
  Coords data_sizes = a.tensor(pdata).shape().stored_sizes();
  Coords path;
  TensorIndex assembled = b.assemble(plan.data, path, plan.updates, data_sizes);
  TensorIndex out = a.output_index(0);
  std::optional<ElementType> out_type;
  // The pieces were quantized, so the joined result has to return to the type of the node's own
  // output.
  if (quantized) out_type = a.ctx.convert_onnx_tensor(out).element_type();
  TensorIndex final_t = b.unpermute_and_dequantize(assembled, plan.data_perm, out_type);
  a.tensors.at(final_t.index()).set_source(a.tensor(out).source());
  // The rewrite ends in a tensor of its own, and this ties it to the output index the rest of the
  // graph uses.
  ops.emplace_back(std::string(), op::Noop{final_t, out});
  return ops;
}

}  // namespace npu_ir
