/*
 * Checks the settings a session is created from and the read-only view of a program that callers
 * use to look up tensors. The option tests change process-wide environment variables and capture
 * log output, so they set up and clear that state themselves. The model tests share one small
 * described program and compare its lookups, error texts and computed layout numbers with values
 * worked out by hand. No session is created here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "npu_config/config.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "zul/model.h"
#include "zul/session_error.h"
#include "zul/session_options.h"

namespace zul {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

TEST(SessionOptions, DefaultsComeFromTheEnvironmentEachTime) {
  unsetenv("NPU_DEVNAME");
  unsetenv("SINGLE_THREAD_EXECUTOR");
  SessionOptions a;
  EXPECT_EQ(a.device, "npu0pe0");
  EXPECT_FALSE(a.single_threaded);
  EXPECT_EQ(a.worker_num, 1u);
  EXPECT_TRUE(a.enable_compiler_cache);
  setenv("NPU_DEVNAME", "npu7pe0-1", 1);
  setenv("SINGLE_THREAD_EXECUTOR", "", 1);
  SessionOptions b;
  EXPECT_EQ(b.device, "npu7pe0-1");
  EXPECT_TRUE(b.single_threaded);
  setenv("NPU_DEVNAME", "npu\xff", 1);  // not Unicode: the default
  EXPECT_EQ(SessionOptions().device, "npu0pe0");
  // The environment outlives this test, and later tests in the same process construct
  // SessionOptions too, so both variables are cleared again.
  unsetenv("NPU_DEVNAME");
  unsetenv("SINGLE_THREAD_EXECUTOR");
  b.input_queue_size = 0;  // the record stores it; session creation refuses it
  EXPECT_NE(b.debug().find("input_queue_size: Some(0)"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that a kept its values after the environment changed.
  EXPECT_EQ(a.debug().rfind("SessionOptions { device: \"npu0pe0\", compiler_config: None, worker_num: 1", 0), 0u);
}

TEST(SessionOptions, WorkerCountIsClampedWithWarnings) {
  // The limit is read from the configuration, so the rows below, at and above it stay right if the
  // depth changes.
  const uint64_t max = npu_config::global_config().operand_queue_depth;
  const std::string m = std::to_string(max);
  struct Row {
    uint64_t request, stored;
    std::vector<std::string> warnings;
  } rows[] = {
      {0, 1, {"worker num should be greater than 0, force to set worker num as 1"}},
      {max, max, {}},
      {max + 1, max, {"worker num should be less than equal " + m + ", force to set worker num as " + m}},
  };
  for (const auto& r : rows) {
    // A new sink for each row keeps one row's warnings out of the next comparison.
    auto sink = std::make_shared<npu_utils::log::CaptureSink>();
    npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
        std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Warn), sink));
    SessionOptions o;
    o.set_worker_num(r.request);
    EXPECT_EQ(o.worker_num, r.stored) << r.request;
    EXPECT_EQ(sink->messages(), r.warnings) << r.request;
  }
}

// t(3) is described but is neither input nor output, so the counts must come from the two index
// lists and not from the tensor table.
std::shared_ptr<npu_ir::Executable> two_input_exe() {
  return testing::described_program(
      {{testing::t(0), testing::f32_tensor(TensorShape::from_four_sizes(1, 2, 3, 4))},
       {testing::t(1), npu_ir_common::Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{5}),
                                                     ElementType(ElementKind::Int4, npu_ir_common::QuantizationInfo::boundless()), {})},
       {testing::t(2), testing::f32_tensor(TensorShape::from_five_sizes_nhgcw(1, 2, 3, 4, 5))},
       {testing::t(3), testing::f32_tensor(TensorShape::from_four_sizes(1, 1, 1, 1))}},
      {testing::t(0), testing::t(1)}, {testing::t(2)});
}

TEST(Model, LookupsByPositionAndName) {
  const Model m(two_input_exe(), std::vector<std::string>{"a", "b"}, std::vector<std::string>{"y"});
  EXPECT_EQ(m.input_num(), 2u);
  EXPECT_EQ(m.output_num(), 1u);
  EXPECT_EQ(m.input_position("b"), 1u);
  // Comparing addresses proves that both lookups reach the same stored description, not equal
  // copies.
  EXPECT_EQ(&m.tensor_desc_by_name("b"), m.input_desc(1));
  EXPECT_EQ(m.input_desc(1)->name, "b");
  EXPECT_EQ(m.input_desc(2), nullptr);
  EXPECT_EQ(m.output_descs().at(0).name, "y");
  // Results follow the order of the names asked for, and inputs and outputs may be mixed.
  EXPECT_EQ(m.tensor_indices({"y", "a"}), (std::vector<TensorIndex>{testing::t(2), testing::t(0)}));
  // "y" is a known name, but of an output, so a search for an input position must refuse it.
  EXPECT_EQ(error_of([&] { m.input_position("y"); }), "tensor name not found in the model: y");
  // The first unknown name is the one reported; "qq" is never mentioned.
  EXPECT_EQ(error_of([&] { m.tensor_indices({"a", "zz", "qq"}); }), "tensor name not found in the model: zz");
  try {
    m.tensor_index("input_0");
    FAIL();
  } catch (const SessionError& e) {
    EXPECT_EQ(e.kind(), SessionError::Kind::TensorNameNotFound);
    EXPECT_STREQ(e.what(), "tensor name not found in the model: input_0");
  }
  // Without name lists nothing has a name.
  const Model unnamed(two_input_exe());
  EXPECT_FALSE(unnamed.input_desc(0)->name.has_value());
  EXPECT_EQ(error_of([&] { unnamed.tensor_index("a"); }), "tensor name not found in the model: a");
  // A name list shorter than the inputs is a broken invariant.
  EXPECT_EQ(error_of<::npu::Panic>([] { Model(two_input_exe(), std::vector<std::string>{"a"}, std::vector<std::string>{"y"}); }),
            "invalid tensor name");
}

TEST(Model, DescriptionQuantities) {
  const Model m(two_input_exe());
  const TensorDesc& nhwc = *m.input_desc(0);
  // Strides count elements, not bytes: for sizes 1, 2, 3, 4 they are 2*3*4, 3*4, 4 and 1. The 24
  // elements of four bytes each give the size of 96.
  EXPECT_EQ(nhwc.strides, (std::vector<uint64_t>{24, 12, 4, 1}));
  EXPECT_EQ(nhwc.length(), 24u);
  EXPECT_EQ(nhwc.size(), 96u);
  std::vector<uint32_t> codes;
  for (uint64_t i = 0; i < nhwc.ndim(); ++i) codes.push_back(nhwc.axis(i));
  EXPECT_EQ(codes, (std::vector<uint32_t>{3, 1, 0, 2}));
  EXPECT_EQ(error_of([&] { nhwc.axis(4); }), "axis index out of bound");
  EXPECT_EQ(m.output_desc(0)->axis(2), 9u);  // Group after the no-axis code

  const TensorDesc& int4 = *m.input_desc(1);
  EXPECT_EQ(int4.axis(0), 8u);
  // An unlabeled shape answers 8 even past its single dimension, whereas the labeled shapes throw.
  EXPECT_EQ(int4.axis(7), 8u);
  // Five 4-bit elements take 20 bits, rounded up to 3 whole bytes.
  EXPECT_EQ(int4.size(), 3u);
  EXPECT_EQ(int4.new_tensor().buffer().len(), 3u);

  // Only the shape is replaced; the strides are still those of the copied description, so just
  // axis() is checked on it.
  TensorDesc tagged = nhwc;
  tagged.shape = npu_ir_common::TaggedShape({{npu_ir_common::AxisTag::label("Go"), 2},
                                             {npu_ir_common::AxisTag::label("row"), 3},
                                             {npu_ir_common::AxisTag::label("C"), 4}});
  EXPECT_EQ(tagged.axis(0), 10u);
  // A label with no code of its own, such as "row", falls back to the same 8 as an unlabeled axis.
  EXPECT_EQ(tagged.axis(1), 8u);
  EXPECT_EQ(tagged.axis(2), 2u);
  EXPECT_EQ(error_of([&] { tagged.axis(3); }), "axis index out of bound");
}

}  // namespace
}  // namespace zul
