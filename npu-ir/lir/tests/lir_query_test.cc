// The runtime's and profiler's queries on a low-level IR: DRAM inputs, stored tensors,
// producers and keyed execution lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "npu_ir/lir.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_utils::testing::error_of;
using npu_ir_common::Buffer;
using npu_ir_common::BufferType;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_ir_common::TensorSource;

TensorIndex t(uint64_t i) { return TensorIndex(i); }
Instruction load(uint64_t in, uint64_t out) { return Instruction{Load{t(in), t(out)}}; }
Instruction store(uint64_t in, uint64_t out) { return Instruction{Store{t(in), t(out)}}; }
Instruction op(OperatorOption o) { return Instruction{Operator("o", std::move(o))}; }
Instruction gather(uint64_t in, uint64_t idx, uint64_t out) { return op(op::TensorDmaGather{t(in), t(idx), t(out)}); }

Tensor with_data() {
  return Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4}), ElementType(), Buffer::allocate(16));
}

// Tensors 0..9 without data, 7 with data.
TensorMap tensors() {
  TensorMap m;
  for (uint64_t i = 0; i < 10; ++i) m.insert(t(i), i == 7 ? with_data() : Tensor());
  return m;
}

std::vector<uint64_t> sorted(const TensorIndexSet& s) {
  std::vector<uint64_t> out;
  for (TensorIndex i : s) out.push_back(i.value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LirQuery, LoadedTensorsAndDramInputs) {
  struct Row {
    std::string name;
    std::vector<Instruction> instructions;
    std::vector<uint64_t> dram_inputs;
  };
  const std::vector<Row> rows = {
      {"load then store of the same tensor", {load(1, 2), store(2, 1)}, {}},
      {"store before the load", {store(2, 1), load(1, 2)}, {}},
      {"a load without data", {load(1, 2)}, {1}},
      {"a load with data", {load(7, 2)}, {}},
      {"other operators read nothing", {op(op::Noop{t(3), t(4)}), op(op::Add{t(3), t(5), t(6)})}, {}},
      {"a gather reads input and indices", {gather(3, 4, 5)}, {3, 4}},
      {"the same tensor twice stays once", {load(1, 2), gather(1, 1, 3)}, {1}},
      {"stores and barriers read nothing", {store(3, 4), Instruction{Barrier{}}}, {}},
  };
  const TensorMap m = tensors();
  for (const Row& row : rows) {
    Execution e;
    e.instructions = row.instructions;
    EXPECT_EQ(sorted(e.dram_inputs(m)), row.dram_inputs) << row.name;
  }
  // loaded_tensors keeps order and repeats: input first, then indices.
  EXPECT_EQ(gather(3, 3, 5).loaded_tensors(), (std::vector<TensorIndex>{t(3), t(3)}));
  EXPECT_EQ(load(1, 2).loaded_tensors(), std::vector<TensorIndex>{t(1)});
  EXPECT_TRUE(store(1, 2).loaded_tensors().empty());

  Execution missing;
  missing.instructions = {load(42, 1)};
  EXPECT_EQ(error_of([&] { missing.dram_inputs(m); }), "no tensor exists for 42");
}

TEST(LirQuery, KeyedLookupIsRangeChecked) {
  LowLevelIr ir;
  ir.tensors = tensors();
  ir.pe_executions.resize(2);
  ir.pe_executions[1].executions.resize(3);
  ir.pe_executions[1].executions[2].instructions = {load(1, 2)};
  EXPECT_EQ(sorted(ir.execution_dram_inputs(PeIndex{1}, ExecutionIndex{2})), std::vector<uint64_t>{1});
  EXPECT_EQ(&ir.execution(PeIndex{1}, ExecutionIndex{2}), &ir.pe_executions[1].executions[2]);
  EXPECT_EQ(error_of([&] { ir.execution_dram_inputs(PeIndex{2}, ExecutionIndex{0}); }),
            "index out of bounds: the len is 2 but the index is PeIndex(2)");
  EXPECT_EQ(error_of([&] { ir.execution_dram_inputs(PeIndex{1}, ExecutionIndex{3}); }),
            "index out of bounds: the len is 3 but the index is ExecutionIndex(3)");
  EXPECT_EQ(error_of([&] { ir.execution(PeIndex{0}, ExecutionIndex{0}); }),
            "index out of bounds: the len is 0 but the index is ExecutionIndex(0)");
}

TEST(LirQuery, StoredTensorsAndProducers) {
  LowLevelIr ir;
  ir.pe_executions.resize(2);
  ir.pe_executions[0].executions.resize(2);
  ir.pe_executions[0].executions[0].instructions = {load(1, 5), store(5, 8)};
  ir.pe_executions[0].executions[1].instructions = {op(op::Noop{t(1), t(5)}), op(op::Noop{t(1), t(6)}),
                                                     op(op::Noop{t(2), t(6)})};
  ir.pe_executions[1].executions.resize(1);
  ir.pe_executions[1].executions[0].instructions = {Instruction{Barrier{}}, op(op::Mlir{{t(1)}, {t(3), t(4)}}),
                                                     store(3, 9)};
  EXPECT_EQ(sorted(ir.stored_tensors()), (std::vector<uint64_t>{8, 9}));

  const ProducerMap p = ir.producers();
  EXPECT_EQ(p.size(), 3u);  // 5, 6 and 3: the second output of Mlir is not counted
  EXPECT_EQ(p.at(t(5)), (InstructionPosition{PeIndex{0}, ExecutionIndex{1}, 0}));
  EXPECT_EQ(p.at(t(6)), (InstructionPosition{PeIndex{0}, ExecutionIndex{1}, 2}));
  EXPECT_EQ(p.at(t(3)), (InstructionPosition{PeIndex{1}, ExecutionIndex{0}, 1}));

  ir.pe_executions[1].executions[0].instructions.push_back(op(op::Mlir{{t(1)}, {}}));
  EXPECT_EQ(error_of([&] { ir.producers(); }), "invalid output index#0");

  LowLevelIr without_stores;
  without_stores.pe_executions.resize(1);
  without_stores.pe_executions[0].executions.resize(1);
  without_stores.pe_executions[0].executions[0].instructions = {load(1, 2)};
  EXPECT_TRUE(without_stores.stored_tensors().empty());
}

TEST(LirQuery, LabelsAndIndexTexts) {
  EXPECT_EQ(load(1, 2).label(), "Load");
  EXPECT_EQ(store(1, 2).label(), "Store");
  EXPECT_EQ(Instruction{Barrier{}}.label(), "Barrier");
  EXPECT_EQ(gather(1, 2, 3).label(), "TensorDmaGather");
  EXPECT_EQ(debug_string(PeIndex{4}), "PeIndex(4)");
  EXPECT_EQ(debug_string(ExecutionIndex{0}), "ExecutionIndex(0)");
}

}  // namespace
}  // namespace npu_ir
