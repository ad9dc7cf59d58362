// Helpers of the reifier rule tests: a run visiting every operator, what it refused, and the
// operators a rule left in the graph.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier.h"
#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/axis_orders.h"

namespace npu_compiler::dfg::reifier::testing {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;
using npu_ir_common::Axis;
using npu_ir_common::AxisSet;

// One reifier run over every operator; returns the record with its refusals.
inline Reifier reify_all(Graph& g) {
  Reifier r = Reifier::create();
  r.reify(g);
  return r;
}

// The one hint recorded for `name`, or "" when the operator was not refused.
inline std::string refusal(const Reifier& r, const std::string& name) {
  const auto& map = r.unreifiable_operators();
  auto it = map.find(name);
  if (it == map.end() || it->second.size() != 1) return "";
  return *it->second.begin();
}

// The single operator of a kind (test failure when there is not exactly one).
inline const Operator& only(const Graph& g, OperatorKind kind) {
  auto ops = operators_of(g, kind);
  EXPECT_EQ(ops.size(), 1u) << npu_ir::kind_name(kind);
  if (ops.empty()) throw std::runtime_error("no operator of the kind");
  return *ops[0];
}

template <class Record>
const Record& only_record(const Graph& g, OperatorKind kind) {
  return *only(g, kind).option.template get_if<Record>();
}

inline std::vector<OperatorKind> kinds_of(const Graph& g) {
  std::vector<OperatorKind> out;
  for (const Operator& o : g.operators()) out.push_back(o.option.kind());
  return out;
}

inline std::vector<uint64_t> sizes_of(const Graph& g, TensorIndex t) { return g.tensor(t).shape().sizes(); }
inline AxisSet axes_of(const Graph& g, TensorIndex t) { return g.tensor(t).shape().axes(); }

// The whole-graph check, failing the test with the report.
inline void expect_valid(const Graph& g) {
  try {
    g.verify();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace npu_compiler::dfg::reifier::testing
