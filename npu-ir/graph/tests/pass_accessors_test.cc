// Operand accessors and requantization tests of the graph passes, one row per kind of interest.
#include "npu_ir/pass_accessors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace npu_ir {
namespace {

TensorIndex t(uint64_t v) { return TensorIndex(v); }

// The two Resize rows differ in nothing but the mode, so a different answer for Linear and Nearest
// can come from that field alone.
OperatorOption resize(ResizeMode mode) {
  op::Resize r;
  r.mode = mode;
  return r;
}

// A command kind with default fields (built by kind: its record needs the whole operator model).
OperatorOption command(OperatorKind kind) { return OperatorOption::default_of(kind); }

// The tensor numbers 1, 2, 7 and 4 are distinct, so an accessor that returned the bias for the
// filter, or the other way round, would fail its row.
TEST(PassAccessors, FilterBiasAndRequantizationAnswersPerKind) {
  op::Conv2d conv;
  conv.filter = t(1);
  conv.bias = t(2);
  op::Gemm gemm;
  gemm.bias = t(7);
  op::LowLevelMaxPool2d low_pool;
  low_pool.filter = t(4);
  // An empty optional is an expected answer of its own: the accessor must report that the kind has
  // no such operand. The two flags are separate because Conv2d and linear Resize absorb a
  // requantization without being tables.
  struct Row {
    std::string what;
    OperatorOption option;
    std::optional<TensorIndex> filter, bias;
    bool absorbs, table;
  };
  const std::vector<Row> rows{
      {"Conv2d", conv, t(1), t(2), true, false},
      {"Gemm has a bias but no filter", gemm, std::nullopt, t(7), false, false},
      {"MaxPool2d has no filter", op::MaxPool2d{}, std::nullopt, std::nullopt, false, false},
      {"LowLevelMaxPool2d has one", low_pool, t(4), std::nullopt, false, false},
      {"linear Resize computes", resize(ResizeMode::Linear), std::nullopt, std::nullopt, true, false},
      {"nearest Resize moves", resize(ResizeMode::Nearest), std::nullopt, std::nullopt, false, false},
      {"Sigmoid is a table", op::Sigmoid{}, std::nullopt, std::nullopt, true, true},
      {"LeakyRelu absorbs and is a table", op::LeakyRelu{}, std::nullopt, std::nullopt, true, true},
      {"Concatenation moves", op::Concatenation{}, std::nullopt, std::nullopt, false, false},
      {"VantorinCommand", command(OperatorKind::VantorinCommand), std::nullopt, std::nullopt, false, false},
      {"OstrelCommand", command(OperatorKind::OstrelCommand), std::nullopt, std::nullopt, false, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's text
  // names the kind that failed.
  for (const Row& row : rows) {
    EXPECT_EQ(filter_tensor(row.option), row.filter) << row.what;
    EXPECT_EQ(bias_tensor(row.option), row.bias) << row.what;
    EXPECT_EQ(absorbs_requantization(row.option), row.absorbs) << row.what;
    EXPECT_EQ(is_table_activation(row.option), row.table) << row.what;
  }
}

}  // namespace
}  // namespace npu_ir
