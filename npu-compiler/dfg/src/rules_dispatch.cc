// The dispatch from operator kinds to reifier rules.
#include "npu_compiler/dfg/reifier_rules.h"

namespace npu_compiler::dfg::reifier {

namespace {

using npu_ir::OperatorKind;

// Pairs an operator kind with the rule that rewrites it.
struct RuleRow {
  OperatorKind kind;
  Rule rule;
};

// Some kinds share a rule: Add, Mul and Sub, TableLookup and Retype, DepthToSpace and
// SpaceToDepth. A shared rule has to tell its kinds apart from the operator's option. No kind
// occurs twice, so the order of the rows does not affect the result.
constexpr RuleRow kRules[] = {
    {OperatorKind::AveragePool2d, reify_average_pool},
    {OperatorKind::Conv2dTranspose, reify_conv_transpose},
    {OperatorKind::Softmax, reify_softmax},
    {OperatorKind::Add, reify_elementwise},
    {OperatorKind::Mul, reify_elementwise},
    {OperatorKind::Sub, reify_elementwise},
    {OperatorKind::Concatenation, reify_concatenation},
    {OperatorKind::Pad, reify_pad},
    {OperatorKind::Mean, reify_mean},
    {OperatorKind::FullyConnected, reify_fully_connected},
    {OperatorKind::MatMul, reify_matmul},
    {OperatorKind::Gemm, reify_gemm},
    {OperatorKind::TableLookup, reify_elementwise_unary},
    {OperatorKind::Broadcast, reify_broadcast},
    {OperatorKind::DepthToSpace, reify_depth_space},
    {OperatorKind::Retype, reify_elementwise_unary},
    {OperatorKind::Permute, reify_permute},
    {OperatorKind::L2Normalization, reify_l2_normalization},
    {OperatorKind::Gather, reify_gather},
    {OperatorKind::Conv, reify_conv},
    {OperatorKind::SpaceToDepth, reify_depth_space},
};

}  // namespace

// Scans the table from the top and gives null for a kind without a row, so a caller must test the
// result before calling it.
Rule rule_of(OperatorKind kind) {
  for (const RuleRow& row : kRules) {
    if (row.kind == kind) return row.rule;
  }
  return nullptr;
}

}  // namespace npu_compiler::dfg::reifier
