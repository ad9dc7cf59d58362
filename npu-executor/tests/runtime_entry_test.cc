// The runtime's per-operator entry over a run table: the same steps as the executor's entry, with
// a missing tensor named in the table's words.
#include <gtest/gtest.h>

#include <limits>

#include "executor_fixture.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/runtime/host_operator.h"
#include "npu_utils/log.h"

namespace npu_executor_common::testing {
namespace {

namespace log = npu_utils::log;

// Works on the fixture's own table, so a test reads the outputs back through the same fixture
// after the call.
void run_runtime(ExecutorFixture& f, const OperatorOption& option) { runtime::calculate_host_operator(option, f.map); }
std::string runtime_error(ExecutorFixture& f, const OperatorOption& option) {
  return error_of([&] { run_runtime(f, option); });
}

// Every TRACE event of the entry's target while the scope lives.
struct TraceCapture {
  // Declared before scope because members are initialised in declaration order and scope's
  // initialiser hands this sink to the dispatcher.
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedDefault scope{
      std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Trace), sink)};
  // Keeps only messages with the kernel timing prefix, whatever the operator name after it, so
  // other trace events can't disturb the counts and an unexpected second kernel would show.
  std::vector<std::string> timing() const {
    std::vector<std::string> out;
    for (const std::string& m : sink->messages()) {
      if (m.starts_with("elapsed time for calculate ")) out.push_back(m);
    }
    return out;
  }
};

// A convolution without padding, of unit stride and dilation, in one group.
op::Conv2d unit_conv(TensorIndex x, TensorIndex w, TensorIndex b, TensorIndex y) {
  // Padding and clipping keep the operator's defaults; a test that needs bounds sets them on the
  // returned value.
  op::Conv2d c;
  c.input = x;
  c.filter = w;
  c.bias = b;
  c.output = y;
  c.stride = c.dilation = npu_ir_common::HeightWidth::ones();
  c.groups = 1;
  return c;
}

// Builds a graph without operators: tensor 0 is its single input and is listed again for every
// output, so 3 gives outputs {0, 0, 0}. The tensor has shape [2], hence the two-element tensors in
// the callers.
npu_ir::SubGraph identity_body(uint64_t outputs) {
  npu_ir::SubGraph body;
  body.tensors.insert(TensorIndex(0), shape_only(sizes({2})));
  body.inputs = {TensorIndex(0)};
  body.outputs.assign(outputs, TensorIndex(0));
  return body;
}

TEST(RuntimeEntry, RefusalsAndReadinessComeInOrder) {
  ExecutorFixture f;
  const TensorIndex ready = f.add<float>(sizes({2}), {}, {1, 2});
  const TensorIndex empty = f.add_empty(sizes({2}));
  const TensorIndex empty2 = f.add_empty(sizes({2}));
  const TensorIndex out = f.add_empty(sizes({2}));
  auto mlir = [&](std::vector<TensorIndex> inputs) {
    op::Mlir m;
    m.inputs = std::move(inputs);
    m.outputs = {out};
    return OperatorOption(m);
  };
  // The expected text embeds the option's debug string, so it must be built from an option equal
  // to the one being run.
  auto not_ready = [](const OperatorOption& o, TensorIndex t) {
    return "operator inputs are not ready. OperatorOption: " + npu_ir::debug_string(o) + ", TensorIndex: " + t.debug();
  };
  op::IsaInstruction isa;
  // Neither index is in the table, yet the row expects the refusal of the instruction itself: the
  // kind is rejected before the inputs are looked up.
  isa.inputs = {TensorIndex(40), TensorIndex(41)};
  struct Row {
    OperatorOption option;
    std::string error;
  };
  // Each row gets one check further than the row before: the kind, then the lookup of 42, then
  // readiness, where the first of two empty inputs is named, and with all inputs ready the
  // disabled feature.
  const std::vector<Row> rows = {
      {isa, "IsaInstruction should be handled as an executable."},
      {mlir({ready, TensorIndex(42)}), "no element exists for TensorIndex(42)"},
      {mlir({ready, empty, empty2}), not_ready(mlir({ready, empty, empty2}), empty)},
      {mlir({ready}), "mlir feature is disabled"},
  };
  for (const Row& r : rows) EXPECT_EQ(runtime_error(f, r.option), r.error) << npu_ir::debug_string(r.option);
}

TEST(RuntimeEntry, MissingTensorsAreNamedInEachCollectionsWords) {
  // The same operators through both instances: the entry's own lookups, the no-op test's, the
  // dispatch's and the clipping step's all speak the collection's words; a sub-graph's own map
  // keeps the graph's.
  ExecutorFixture f;
  const TensorIndex in = f.add<float>(sizes({2}), {}, {1, 2});
  npu_ir::SubGraph hollow = identity_body(1);
  // The body's map holds only tensor 0, so binding the outer input to 5 fails inside the
  // sub-graph. Output 80 is missing from the outer table too, but the body's lookup comes first,
  // which is why both columns agree.
  hollow.inputs = {TensorIndex(5)};
  struct Row {
    OperatorOption option;
    std::string runtime;
    std::string executor;
  };
  const std::vector<Row> rows = {
      {op::Reshape{in, TensorIndex(77)}, "no element exists for TensorIndex(77)", "no tensor exists for 77"},
      {op::Add{in, in, TensorIndex(78)}, "no element exists for TensorIndex(78)", "no tensor exists for 78"},
      {op::Requantize{in, TensorIndex(79), {0, 6}}, "no element exists for TensorIndex(79)", "no tensor exists for 79"},
      {op::SubGraph{{in}, {TensorIndex(80)}, hollow}, "no tensor exists for 5", "no tensor exists for 5"},
  };
  // Both entries can run on one fixture because the missing indices are never added to it.
  for (const Row& r : rows) {
    EXPECT_EQ(runtime_error(f, r.option), r.runtime) << npu_ir::debug_string(r.option);
    EXPECT_EQ(f.run_error(r.option), r.executor) << npu_ir::debug_string(r.option);
  }
}

TEST(RuntimeEntry, NoOpsShareStorageWithoutAKernelOrAnEvent) {
  TraceCapture trace;
  ExecutorFixture f;
  const TensorIndex in = f.add(tensor_from_reals(sizes({2, 3}), int8(-1, 1), {-1, 0, 0.5, 1, 0.25, -0.5}));
  const TensorIndex same = f.add_empty(sizes({2, 3}), int8(-1, 1));
  const TensorIndex clipped = f.add_empty(sizes({2, 3}), int8(-1, 1));
  const TensorIndex enclosing = f.add_empty(sizes({2, 3}), int8(-1, 1));
  run_runtime(f, op::Reshape{in, same});
  run_runtime(f, op::Requantize{in, enclosing, {-kInf, kInf}});
  EXPECT_TRUE(f.tensor(same).buffer().shares_storage_with(f.tensor(in).buffer()));
  EXPECT_TRUE(f.tensor(enclosing).buffer().shares_storage_with(f.tensor(in).buffer()));
  // Also sets the baseline for the count below: the one event found there must come from the third
  // operator.
  EXPECT_TRUE(trace.timing().empty());
  // Narrower bounds than the type's range: the requantize kernel runs, once, with its event.
  run_runtime(f, op::Requantize{in, clipped, {0, 6}});
  EXPECT_FALSE(f.tensor(clipped).buffer().shares_storage_with(f.tensor(in).buffer()));
  // The input holds -1 and -0.5, so a skipped clip would show here. The upper bound 6 lies above
  // the type's maximum of 1, so just the lower bound has an effect.
  for (double v : f.reals(clipped)) EXPECT_GE(v, 0.0);
  ASSERT_EQ(trace.timing().size(), 1u);
  EXPECT_TRUE(trace.timing()[0].starts_with("elapsed time for calculate Requantize: ")) << trace.timing()[0];
}

TEST(RuntimeEntry, ClippedKindsPassTheirResultThroughRequantize) {
  TraceCapture trace;
  ExecutorFixture f;
  // A 1 x 1 filter of 1 with bias 0 passes the input through, so the bounds [0, 6] alone change
  // it: -2 becomes 0, 3.5 stays and 9 becomes 6.
  const TensorIndex x = f.add<float>(nhwc(1, 1, 3, 1), {}, {-2.0f, 3.5f, 9.0f});
  const TensorIndex w = f.add<float>(nhwc(1, 1, 1, 1), {}, {1.0f});
  const TensorIndex b = f.add<float>(vec_shape(1), {}, {0.0f});
  const TensorIndex y = f.add_empty(nhwc(1, 1, 3, 1));
  op::Conv2d conv = unit_conv(x, w, b, y);
  conv.clipping = {0, 6};
  run_runtime(f, conv);
  EXPECT_EQ(f.stored<float>(y), (std::vector<float>{0.0f, 3.5f, 6.0f}));
  // The clipping step adds no timing event of its own; a separate Requantize event would make this
  // 2.
  ASSERT_EQ(trace.timing().size(), 1u);
  EXPECT_TRUE(trace.timing()[0].starts_with("elapsed time for calculate Conv2d: ")) << trace.timing()[0];
  EXPECT_TRUE(trace.timing()[0].ends_with(" ms")) << trace.timing()[0];
}

TEST(RuntimeEntry, AQuantizedInputZeroPointOutsideItsTypeIsRefused) {
  // Uint8 codes span 0..255 and Int8 codes -128..127, so 256, -1 and 128 fall just outside; 255
  // for Uint8 is the accepted edge.
  for (const ElementType& t : {ElementType::new_uint8(256, 1.0), ElementType::new_uint8(-1, 1.0), ElementType::new_int8(128, 1.0),
                               ElementType::new_uint8(255, 1.0)}) {
    ExecutorFixture f;
    // Filter and output share the input's kind and have ordinary ranges, which leaves the input's
    // zero point as the value under test.
    const ElementType unit = t.kind() == ElementKind::Uint8 ? uint8(0, 255) : int8(-128, 127);
    // The order in which these arguments are evaluated is unspecified, so the tensors' indices may
    // vary; each still reaches unit_conv in its own role.
    const op::Conv2d conv =
        unit_conv(f.add<uint8_t>(nhwc(1, 1, 1, 1), t, {1}), f.add<uint8_t>(nhwc(1, 1, 1, 1), unit, {1}),
                  f.add<int32_t>(vec_shape(1), ElementType::int32_unit_scale(), {0}), f.add_empty(nhwc(1, 1, 1, 1), unit));
    const bool fits = t.zero_point() == 255;
    EXPECT_EQ(runtime_error(f, conv), fits ? npu_utils::testing::kNoError : "out of range integral type conversion attempted")
        << t.fmt_debug();
  }
}

TEST(RuntimeEntry, OutputsAreWrittenInOrderUpToTheFirstFailure) {
  ExecutorFixture f;
  const TensorIndex a = f.add<float>(sizes({2}), {}, {1, 2});
  const TensorIndex first = f.add_empty(sizes({2}));
  const TensorIndex later = f.add_empty(sizes({2}));
  // The values differ from those of a, so binding the wrong outer input would show in the last
  // run.
  const TensorIndex before = f.add<float>(sizes({2}), {}, {7, 7});
  // The second of three outputs is missing: the first is written, the third keeps its data.
  EXPECT_EQ(runtime_error(f, op::SubGraph{{a}, {first, TensorIndex(99), later}, identity_body(3)}),
            "no element exists for TensorIndex(99)");
  // The body returns its input unchanged, so a written output holds the storage of a itself.
  EXPECT_TRUE(f.tensor(first).buffer().shares_storage_with(f.tensor(a).buffer()));
  EXPECT_FALSE(f.tensor(later).has_data());
  // More outer inputs than the body lists: only as many are bound.
  run_runtime(f, op::SubGraph{{a, before}, {later}, identity_body(1)});
  // This output was still empty after the failed run, so its data comes from the second one: a was
  // bound to the body's single input and the surplus tensor was ignored.
  EXPECT_EQ(f.stored<float>(later), (std::vector<float>{1, 2}));
  EXPECT_EQ(f.stored<float>(before), (std::vector<float>{7, 7}));
}

}  // namespace
}  // namespace npu_executor_common::testing
