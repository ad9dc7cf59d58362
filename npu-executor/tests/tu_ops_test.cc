// Tensor-unit lists on the host: the shared operand walk, units that fill the register file for a
// later operation unit, commits that write nothing, and the vector-register windows. Runs under a
// Vantorin configuration (see vantorin_commands.cmake).
#include <gtest/gtest.h>


#include "command_testing.h"
#include "executor_fixture.h"
#include "npu_executor_common/commands/tu_ops.h"
#include "npu_ir/operator.h"

namespace npu_executor_common::testing {
namespace {

namespace vantorin = npu_ir::tu_ops::vantorin;
namespace records = npu_ir::tu_ops::testing::vantorin_records;
using npu_ir_common::AxisDesc;
using npu_ir_common::AxisTag;
using npu_ir_common::Projection;
using Units = std::vector<vantorin::TensorUnit>;

const TensorIndex kMissing(900);

#define NPU_ON_VANTORIN() \
  if (!on_vantorin()) GTEST_SKIP() << "runs under NPU_GLOBAL_CONFIG_PATH=vantorin"

std::vector<uint8_t> run(const ExecutorFixture& f, std::vector<TensorIndex> inputs, TensorIndex output,
                         const Units& units) {
  return bytes_of(tu_ops::calculate_tu_ops(f.map, inputs, output, units));
}
std::string run_error(const ExecutorFixture& f, std::vector<TensorIndex> inputs, TensorIndex output,
                      const Units& units) {
  return error_of([&] { run(f, std::move(inputs), output, units); });
}

TEST(TuOps, OperandsAreTakenInOrderPastAbsentIndices) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const std::vector<uint8_t> a = pattern(kSliceBytes, 1), b = pattern(kSliceBytes, 2);
  const TensorIndex ia = f.add(slices(a)), ib = f.add(slices(b));
  const TensorIndex out = f.add(slices({}));
  const vantorin::TensorUnit plain = records::tensor_unit();
  // Both units commit the whole output: the second, which read b, wins.
  EXPECT_EQ(run(f, {kMissing, ia, ib}, out, {plain, plain}), b);
  EXPECT_EQ(run(f, {kMissing, ia, ib}, out, {plain}), a);
  // a is taken once: the second unit finds nothing left.
  EXPECT_EQ(run_error(f, {kMissing, ia}, out, {plain, plain}), "no input tensor");
  // No unit: the output stays as allocated and nothing is looked up.
  EXPECT_EQ(run(f, {}, out, {}), std::vector<uint8_t>(kSliceBytes, 0));
  // A commit unit without output alignment writes nothing.
  vantorin::TensorUnit silent = plain;
  silent.commit_unit.output_tail_shape_alignment = 0;
  EXPECT_EQ(run(f, {ia}, out, {silent}), std::vector<uint8_t>(kSliceBytes, 0));
  // Through the entry and the dispatcher's arm.
  f.run(npu_ir::op::LowLevelTuOps{{ia, ib}, out, {plain, plain}});
  EXPECT_EQ(f.stored<uint8_t>(out), b);
}

TEST(TuOps, AnEarlierUnitFillsTheRegisterFileALaterOneReads) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const std::vector<uint8_t> x = pattern(kWide, 100), w = pattern(kWide, 7);
  const TensorIndex ix = f.add(wide(x)), iw = f.add(wide(w));
  const TensorIndex out = f.add(operand(tu_testing::slice_shape(8, 8), npu_ir_common::ElementType::new_int32(1.0), {}));
  const std::vector<uint8_t> want = dot_reference(x, w);
  ASSERT_EQ(want.size(), kDotBytes);

  // A unit that writes into the tensor register file runs its fetch sequencer and the load only:
  // its own dot-product stages and commit do not run.
  vantorin::TensorUnit load = dot_unit();
  load.write_to_tensor_register_file = wide_trf_write();
  EXPECT_EQ(run(f, {kMissing, iw, ix}, out, {load, dot_unit()}), want);
  EXPECT_EQ(run(f, {iw}, out, {load}), std::vector<uint8_t>(kDotBytes, 0));

  // A unit's own register-file load takes the operand after its input.
  vantorin::TensorUnit own = dot_unit();
  vantorin::LoadRegisterFile own_load;
  own_load.fetch_network = wide_network();
  own_load.write_to_rf = wide_trf_write().write_to_register_file;
  own.load_tensor_register_file =
      vantorin::LoadTensorRegisterFile{std::move(own_load), 1, wide_trf_write().reg_write_mode, {}};
  EXPECT_EQ(run(f, {ix, iw}, out, {own}), want);
  EXPECT_EQ(run_error(f, {ix}, out, {own}), "no filter tensor");

  vantorin::TensorUnit biased = records::tensor_unit();
  biased.vector_register_file_unit = vantorin::VectorRegisterFileUnit{};
  const TensorIndex narrow = f.add(slices(pattern(kSliceBytes, 0)));
  EXPECT_EQ(run_error(f, {narrow}, out, {biased}), "no bias tensor");
}

// Reads a window's 32 Int8 elements per slice unchanged.
vantorin::VectorRegisterFileIndexer window_reader(int64_t base = 0) {
  vantorin::VectorRegisterFileIndexer ix;
  ix.sequencer = tu_testing::sequencer();
  ix.sequencer.projection = Projection({AxisDesc(32, 1, AxisTag::label("t"))}, base);
  return ix;
}

TEST(TuOps, VectorRegisterWindows) {
  NPU_ON_VANTORIN();
  vantorin::LoadVectorRegisterFile lvrf;
  // 16 loaded bytes per slice under a window of 32: each slice ends in zeros.
  const std::vector<uint8_t> loaded = pattern(64 * 16, 5);
  const Buffer data = Buffer::from_slice<uint8_t>(loaded);
  const vantorin::VectorRegisterFileIndexer reader = window_reader();
  EXPECT_EQ(tu_ops::load_vector_register_window(lvrf, data, nullptr), std::nullopt) << "an empty entry reads nothing";
  const std::optional<Buffer> w = tu_ops::load_vector_register_window(lvrf, data, &reader);
  ASSERT_TRUE(w.has_value());
  std::vector<uint8_t> want(kSliceBytes, 0);
  for (uint64_t s = 0; s < 64; ++s) std::memcpy(want.data() + s * 32, loaded.data() + s * 16, 16);
  EXPECT_EQ(bytes_of(*w), want);

  lvrf.load_register_file.write_to_rf.rf_offset = 1;
  EXPECT_EQ(error_of([&] { tu_ops::load_vector_register_window(lvrf, data, &reader); }), "attempt to subtract with overflow");
  lvrf.load_register_file.write_to_rf.rf_offset = 0;
  const vantorin::VectorRegisterFileIndexer far = window_reader(17);
  EXPECT_EQ(error_of([&] { tu_ops::load_vector_register_window(lvrf, data, &far); }),
            "vector register window offset 17 is beyond a slice of 16 loaded bytes");
  const Buffer ragged = Buffer::from_slice<uint8_t>(pattern(64 * 16 + 1, 0));
  EXPECT_EQ(error_of([&] { tu_ops::load_vector_register_window(lvrf, ragged, &reader); }),
            "vector register window of 2048 bytes from 1025 loaded bytes does not cut into 64 slices");
}

}  // namespace
}  // namespace npu_executor_common::testing
