// The dispatch from operator kinds to reifier rules; the rules of the kinds that only a run
// visiting every operator reaches are not built yet and fail clearly.
#include <string_view>

#include "npu_compiler/dfg/reifier_rules.h"

namespace npu_compiler::dfg::reifier {

namespace {

using npu_ir::OperatorKind;

template <const std::string_view& Name>
void pending_rule(const Reifier&, Graph&, const Operator&) {
  not_built(Name);
}

constexpr std::string_view kAveragePool = "the average-pooling rule";
constexpr std::string_view kConvTranspose = "the transposed-convolution rule";
constexpr std::string_view kSoftmax = "the softmax rule";
constexpr std::string_view kElementwise = "the elementwise rule";
constexpr std::string_view kConcatenation = "the concatenation rule";
constexpr std::string_view kPad = "the pad rule";
constexpr std::string_view kMean = "the mean rule";
constexpr std::string_view kTableLookup = "the table-lookup rule";
constexpr std::string_view kBroadcast = "the broadcast rule";
constexpr std::string_view kDepthToSpace = "the depth-to-space rule";
constexpr std::string_view kRetype = "the retype rule";
constexpr std::string_view kPermute = "the permute rule";
constexpr std::string_view kL2Normalization = "the L2-normalization rule";
constexpr std::string_view kGather = "the gather rule";
constexpr std::string_view kSpaceToDepth = "the space-to-depth rule";

struct RuleRow {
  OperatorKind kind;
  Rule rule;
};

constexpr RuleRow kRules[] = {
    {OperatorKind::AveragePool2d, pending_rule<kAveragePool>},
    {OperatorKind::Conv2dTranspose, pending_rule<kConvTranspose>},
    {OperatorKind::Softmax, pending_rule<kSoftmax>},
    {OperatorKind::Add, pending_rule<kElementwise>},
    {OperatorKind::Mul, pending_rule<kElementwise>},
    {OperatorKind::Sub, pending_rule<kElementwise>},
    {OperatorKind::Concatenation, pending_rule<kConcatenation>},
    {OperatorKind::Pad, pending_rule<kPad>},
    {OperatorKind::Mean, pending_rule<kMean>},
    {OperatorKind::FullyConnected, reify_fully_connected},
    {OperatorKind::MatMul, reify_matmul},
    {OperatorKind::Gemm, reify_gemm},
    {OperatorKind::TableLookup, pending_rule<kTableLookup>},
    {OperatorKind::Broadcast, pending_rule<kBroadcast>},
    {OperatorKind::DepthToSpace, pending_rule<kDepthToSpace>},
    {OperatorKind::Retype, pending_rule<kRetype>},
    {OperatorKind::Permute, pending_rule<kPermute>},
    {OperatorKind::L2Normalization, pending_rule<kL2Normalization>},
    {OperatorKind::Gather, pending_rule<kGather>},
    {OperatorKind::Conv, reify_conv},
    {OperatorKind::SpaceToDepth, pending_rule<kSpaceToDepth>},
};

}  // namespace

Rule rule_of(OperatorKind kind) {
  for (const RuleRow& row : kRules) {
    if (row.kind == kind) return row.rule;
  }
  return nullptr;
}

}  // namespace npu_compiler::dfg::reifier
