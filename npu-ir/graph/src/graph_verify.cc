// Verification against a graph: reports of refused insertions, the whole-graph check, and its
// installation as the check of SubGraph bodies.
#include "npu_ir/graph_verify.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/operator_listing.h"
#include "npu_ir/verify.h"
#include "npu_utils/checked.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {

namespace {

using npu_utils::CompileError;
using npu_utils::ErrorReport;

// A failed graph check is one report.
using npu_utils::fail_report;

// Live operators: those walk_from_outputs reaches.
std::set<uint64_t> live_operators(const Graph& g) {
  std::set<uint64_t> live;
  for (OperatorIndex i : g.walk_from_outputs()) live.insert(i.index());
  return live;
}

std::string consumers_debug(const std::vector<OperatorIndex>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + std::string("OperatorIndex(") + std::to_string(list[i].index()) + ")";
  return s + "]";
}

// The readers the consumer index lists per tensor, sorted once: asking each reader's list in turn
// cost n^2 for a tensor that n operators read (a constant every Add of a chain shares).
class ListedReaders {
 public:
  explicit ListedReaders(const Graph& g) {
    readers_.reserve(g.consumer_index().size());
    for (const auto& [t, list] : g.consumer_index()) {
      std::vector<uint64_t>& sorted = readers_[t];
      for (OperatorIndex op : list) sorted.push_back(op.index());
      std::sort(sorted.begin(), sorted.end());
    }
  }
  // Whether the index lists `op` among the readers of `t`.
  bool lists(TensorIndex t, uint64_t op) const {
    auto it = readers_.find(t);
    return it != readers_.end() && std::binary_search(it->second.begin(), it->second.end(), op);
  }

 private:
  std::unordered_map<TensorIndex, std::vector<uint64_t>, TensorIndexHash> readers_;
};

}  // namespace

// Every tensor of a graph or program gets a place in DRAM, so its byte size rounded up to the
// widest alignment placement uses must be a number; only a damaged file holds one that is not, and
// the size arithmetic downstream (placement, listings, rules) treats overflow as a broken
// invariant.
void require_placeable(const Tensor& t) {
  if (t.shape().is_dynamic()) return;
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = config.num_slices;
  uint64_t widest = std::max<uint64_t>(config.size_dram_bulk, 1);
  for (auto a : {npu_utils::try_mul<uint64_t>(config.size_dram_bulk, slices), npu_utils::try_mul<uint64_t>(128, slices)}) {
    if (a) widest = std::max(widest, *a);
  }
  const uint64_t volume = t.shape().buffer_volume();
  const npu_ir_common::ElementType& type = t.element_type();
  const std::optional<uint64_t> bytes = type.kind() == npu_ir_common::ElementKind::Int4
                                            ? std::optional<uint64_t>(volume / 2 + volume % 2)
                                            : npu_utils::try_mul<uint64_t>(volume, type.size());
  if (!bytes || !npu_utils::try_add<uint64_t>(*bytes, widest - 1)) {
    throw npu::Error("byte size of " + t.shape().to_string() + " of " + type.fmt_display() + " overflows 64 bits");
  }
}

std::string operator_with_tensors(const Operator& op, const TensorMap& tensors) {
  return operator_listing(op, tensors);
}

std::vector<std::string> onnx_output_sources(const Operator& op, const TensorMap& tensors) {
  std::vector<std::string> sources;
  for (TensorIndex t : op.option.outputs()) {
    if (!tensors.contains(t)) continue;
    for (const npu_ir_common::TensorUid& uid : tensors.index(t).source().uids()) {
      if (const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner)) sources.push_back(onnx->name);
    }
  }
  return sources;
}

void verify_with_report(const TensorMap& tensors, const Operator& op) {
  try {
    verify_operator(op, tensors);
  } catch (const npu::Error&) {
    ErrorReport r = ErrorReport::from_current();
    r.add_context(OperatorFailure("verification of operator failed:\n" + operator_with_tensors(op, tensors),
                                  onnx_output_sources(op, tensors)));
    throw r;
  }
}

void verify_graph(const Graph& g) {
  const TensorMap& tensors = g.tensors();
  for (const auto& [index, tensor] : tensors) {
    try {
      tensor.verify();
      // Before any operator check: a failing operator's report lists its tensors' byte sizes.
      require_placeable(tensor);
    } catch (const npu::Error&) {
      ErrorReport r = ErrorReport::from_current();
      r.add_context(CompileError(CompileError::InvalidModel{"tensor " + std::to_string(index.value) +
                                                             " failed to pass the validity check"}));
      throw r;
    }
  }
  for (TensorIndex i : g.inputs()) {
    if (!tensors.contains(i)) fail_report("input tensor " + std::to_string(i.value) + " not contained in the graph.");
  }
  for (TensorIndex i : g.outputs()) {
    const std::string n = std::to_string(i.value);
    if (!tensors.contains(i)) fail_report("output tensor " + n + " not contained in the graph.");
    // The buffer's length, not has_data: a dynamic shape holding data passes the tensor check
    // with any length, and has_data treats a length that does not match as a broken invariant.
    if (tensors.index(i).buffer().len() > 0) fail_report("graph output tensor " + n + " shouldn't have a valid buffer.");
    const bool is_input = std::find(g.inputs().begin(), g.inputs().end(), i) != g.inputs().end();
    if (!g.producer_of(i) && !is_input) {
      fail_report("graph output tensor " + n + " should have a producer or should be a graph input itself.");
    }
  }
  const std::set<uint64_t> live = live_operators(g);
  const ListedReaders listed(g);
  for (uint64_t index : live) {
    const Operator& op = g.operators()[index];
    try {
      verify_with_report(tensors, op);
    } catch (const npu::Error&) {
      ErrorReport r = ErrorReport::from_current();
      r.add_context(CompileError(CompileError::InvalidModel{"operator '" + op.name + "' at index " +
                                                             std::to_string(index) + " failed to pass the validity check"}));
      throw r;
    }
    for (TensorIndex t : op.option.outputs()) {
      const auto producer = g.producer_of(t);
      if (!producer || producer->index() != index) {
        fail_report("tensor#" + std::to_string(t.value) + " has a invalid producer(" +
             (producer ? "Some(OperatorIndex(" + std::to_string(producer->index()) + "))" : std::string("None")) + ").");
      }
    }
    for (TensorIndex t : op.option.inputs()) {
      if (!listed.lists(t, index)) {
        fail_report("tensor#" + std::to_string(t.value) + " of operator#" + std::to_string(index) + " has a invalid consumer(" +
             consumers_debug(g.consumers_of(t)) + ").");
      }
    }
  }
  for (uint64_t index = 0; index < g.operator_count(); ++index) {
    if (live.contains(index)) continue;
    const Operator& op = g.operators()[index];
    for (TensorIndex t : op.option.inputs()) {
      if (listed.lists(t, index)) {
        fail_report("tensor#" + std::to_string(t.value) + " of operator#" + std::to_string(index) + " has a invalid consumer(" +
             consumers_debug(g.consumers_of(t)) + ").");
      }
    }
    if (g.is_registered_consumer(OperatorIndex(index))) fail_report("operator#" + std::to_string(index) + " should be invalid");
  }
}

namespace {
// The verify component cannot see the graph, so the graph hands it the SubGraph check when this
// file is linked (the insertion check references verify_with_report, which brings it in).
const bool subgraph_check_installed = (set_subgraph_checker([](const SubGraph& inner) {
                                         const Graph g(inner.tensors, inner.inputs, inner.outputs,
                                                       inner.operators.operators);
                                         verify_graph(g);
                                       }),
                                       true);
}  // namespace

}  // namespace npu_ir
