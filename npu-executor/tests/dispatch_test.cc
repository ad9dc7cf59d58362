// Every operator kind reaches its own arm of the dispatcher; the refusing rows fail with their
// exact texts, and the kinds the host computes none of are refused before any run too.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "executor_fixture.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {
namespace {

using npu_ir::OperatorKind;
using npu_ir::OperatorOption;
using npu_utils::testing::error_of;

// The kind's default option with every tensor field at its own index from 1000 on.
OperatorOption with_own_tensors(OperatorKind kind) {
  OperatorOption option = OperatorOption::default_of(kind);
  uint64_t next = 1000;
  for (npu_ir_common::TensorIndex* t : option.inputs_mut()) *t = npu_ir_common::TensorIndex(next++);
  for (npu_ir_common::TensorIndex* t : option.outputs_mut()) *t = npu_ir_common::TensorIndex(next++);
  return option;
}

TEST(Dispatch, EveryKindReachesItsOwnArm) {
  const npu_ir_common::TensorMap map;
  for (std::size_t k = 0; k < npu_ir::kOperatorKindCount; ++k) {
    const auto kind = static_cast<OperatorKind>(k);
    const std::string name(npu_ir::kind_name(kind));
    const OperatorOption option = with_own_tensors(kind);
    const std::string error = error_of([&] { calculate_output_buffer(option, map); });
    ASSERT_NE(error, npu_utils::testing::kNoError) << name;
    // An arm either refuses its own kind by name, or reads one of its own tensors from the empty
    // map (or refuses in the words its kind's rows give).
    if (error.starts_with("not yet implemented: ")) {
      EXPECT_EQ(error, "not yet implemented: " + name);
      // Such a kind is beyond the host whatever its tensors hold: its refusal before any run says
      // so in the same words (a graph made elsewhere holding it is warned of).
      EXPECT_EQ(host_refusal(option), std::optional<std::string>(error)) << name;
    } else if (error.starts_with("no tensor exists for ")) {
      const uint64_t missing = std::stoull(error.substr(std::string("no tensor exists for ").size()));
      bool own = false;
      for (auto t : option.inputs()) own |= t.index() == missing;
      for (auto t : option.outputs()) own |= t.index() == missing;
      for (auto t : option.auxiliary_tensors()) own |= t.index() == missing;
      EXPECT_TRUE(own) << name << ": " << error;
    }
  }
}

TEST(Dispatch, RowsOfTheRoutedAndRefusedKindsFailWithTheirTexts) {
  const npu_ir_common::TensorMap map;
  const std::string unreachable = "internal error: entered unreachable code";
  const std::pair<OperatorKind, std::string> rows[] = {
      {OperatorKind::IsaInstruction,
       "internal error: entered unreachable code: Invalid op, IsaInstruction should be executed by 'npu-executor', or "
       "be compiled."},
      {OperatorKind::Tflite, unreachable},
      {OperatorKind::OnnxRuntime, unreachable},
      {OperatorKind::Mlir, unreachable},
      {OperatorKind::VantorinCommand, unreachable},
      {OperatorKind::SubGraph, unreachable},
      {OperatorKind::Primitive, "not yet implemented"},
      {OperatorKind::Aten, "not yet implemented"},
  };
  for (const auto& [kind, text] : rows) {
    EXPECT_EQ(error_of([&] { calculate_output_buffer(with_own_tensors(kind), map); }), text) << npu_ir::kind_name(kind);
  }
}

TEST(Dispatch, AForwardingArmSharesTheInputStorage) {
  testing::ExecutorFixture f;
  const auto in = f.add<float>(testing::sizes({2}), {}, {1, 2});
  const auto out = f.add_empty(testing::sizes({2}));
  const uint64_t before = f.tensor(in).buffer().share_count();
  const npu_ir_common::Buffer b = calculate_output_buffer(npu_ir::op::Bridge{in, out}, f.map);
  EXPECT_TRUE(b.shares_storage_with(f.tensor(in).buffer()));
  EXPECT_EQ(b.share_count(), before + 1);
  EXPECT_FALSE(f.tensor(out).has_data()) << "the dispatcher writes nothing into the map";
}

}  // namespace
}  // namespace npu_executor_common::calculate
