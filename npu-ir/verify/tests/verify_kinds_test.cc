// Every operator kind's rule, reached through Operator::verify: the table of each family of kinds
// holds an accepted and at least one refused record per kind, with the exact report text of each
// refusal. This file runs the rows and checks that the families together cover every kind.
#include <set>

#include "verify_rows.h"

namespace npu_ir::testing {

namespace {

bool matches(const std::string& actual, const std::string& expected) {
  constexpr std::string_view dots = "...";
  if (expected.size() >= 3 && std::string_view(expected).substr(expected.size() - 3) == dots) {
    return actual.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  }
  return actual == expected;
}

}  // namespace

void expect_rows(const std::vector<Row>& rows) {
  // The nested-graph check is the graph's; here an accepting one stands in for it.
  set_subgraph_checker([](const SubGraph&) {});
  for (const Row& row : rows) {
    Tensors t;
    const Operator op("op", row.make(t));
    SCOPED_TRACE(std::string(op.option.variant_name()) + " row \"" + row.name + "\"");
    const std::string actual = npu_utils::testing::error_of([&] { verify_operator(op, t.map); });
    if (row.error.empty()) {
      EXPECT_EQ(actual, npu_utils::testing::kNoError);
    } else {
      EXPECT_TRUE(matches(actual, row.error)) << "  actual:   " << actual << "\n  expected: " << row.error;
    }
  }
}

namespace {

// The tables reach every kind: an accepted and a refused operator of each.
TEST(VerifyKinds, TablesCoverEveryKind) {
  std::set<OperatorKind> accepted, refused;
  for (const auto& family : {pooling_and_convolution_rows(), elementwise_rows(), layout_rows(), data_movement_rows(),
                             reduction_and_normalization_rows(), tensor_unit_rows()}) {
    for (const Row& row : family) {
      Tensors t;
      (row.error.empty() ? accepted : refused).insert(row.make(t).kind());
    }
  }
  for (size_t i = 0; i < kOperatorKindCount; ++i) {
    const auto kind = static_cast<OperatorKind>(i);
    if (kind == OperatorKind::Tflite) continue;  // model files: see verify_tflite_test.cc
    EXPECT_TRUE(accepted.contains(kind) || kind == OperatorKind::Mlir) << "no accepted row for " << kind_name(kind);
    EXPECT_TRUE(refused.contains(kind)) << "no refused row for " << kind_name(kind);
  }
}

}  // namespace
}  // namespace npu_ir::testing
