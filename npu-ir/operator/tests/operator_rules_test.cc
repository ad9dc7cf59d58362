// Graph-level rules over a tensor map: the no-op test, the memory footprint and the listing.
#include <gtest/gtest.h>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_listing.h"
#include "npu_utils/elementwise.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferType;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

// Puts small tensors in a map and asks single operators for answers that depend on the shapes,
// element types and buffers found there. An operator holds tensor indices only, so the same map
// must be passed to each query, and an index missing from it is part of the cases. The fixture
// gives most tests a common set of tensors, to which a test may add its own before it builds an
// operator.
TensorIndex t(uint64_t v) { return TensorIndex(v); }

Tensor unlabeled(std::vector<uint64_t> sizes, ElementType et = ElementType::float32()) {
  return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(et), npu_ir_common::Buffer());
}

// Tensors 1 and 3 agree in shape while 2 has the same four elements in another shape. Tensors 4
// and 5 share one int8 type and scale, and 6 has their shape in f32. The rows below rely on these
// pairs, so changing a tensor here can turn a row's answer.
struct Fixture {
  TensorMap map;
  Fixture() {
    map.insert(t(1), unlabeled({1, 4}));
    map.insert(t(2), unlabeled({4, 1}));
    map.insert(t(3), unlabeled({1, 4}));
    map.insert(t(4), unlabeled({5, 5}, ElementType::new_int8(0, 1.0 / 128)));
    map.insert(t(5), unlabeled({5, 5}, ElementType::new_int8(0, 1.0 / 128)));
    map.insert(t(6), unlabeled({5, 5}));
    map.insert(t(7), unlabeled({25}));
    map.insert(t(8), Tensor::create(TensorShape::undetermined(2), ElementType::float32(), npu_ir_common::Buffer()));
  }
};

TEST(OperatorNoop, KindRules) {
  Fixture fx;
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    OperatorOption option;
    bool noop;
  };
  // The Reshape, Quantize and Permute rows come in pairs that differ in one respect. Tensor 1 to 2
  // changes [1, 4] into [4, 1] and is real work, 1 to 3 is not. A Requantize also needs equal
  // types and a clipping range open at both ends, since {0, inf} would cut negative values. A Move
  // is not a no-op even from a tensor to itself.
  std::vector<Row> rows = {
      {op::Noop{t(1), t(2)}, true},
      {op::Reshape{t(1), t(2)}, false},
      {op::Reshape{t(1), t(3)}, true},
      {op::Slice{t(1), t(3), {0, 0}, {1, 1}}, true},
      {op::Slice{t(1), t(3), {0, 0}, {1, -1}}, false},  // reverses the data
      {op::Requantize{t(4), t(5), {-inf, inf}}, true},
      {op::Requantize{t(4), t(5), {0, inf}}, false},
      {op::Requantize{t(4), t(6), {-inf, inf}}, false},
      {op::Quantize{t(4), t(5)}, true},
      {op::Quantize{t(4), t(6)}, false},
      {op::Permute{t(1), {0, 2, 1}, t(3)}, false},
      {op::Permute{t(1), {0, 1, 2}, t(3)}, true},
      {op::Permute{t(1), {}, t(3)}, true},
      {op::Concatenation{{t(1)}, t(3)}, true},
      {op::Concatenation{{t(1), t(2)}, t(3)}, false},
      {op::Move{t(1), t(1)}, false},
      {op::LowLevelMask{t(1), t(2), 0, 0}, true},
      {op::LowLevelIntraPad{t(1), t(2), {{Axis::Width, {0, 1}}}}, false},
      {op::LowLevelTranspose{t(1), t(3), {}, {{Axis::Width, {0, 1}}}}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.option.is_noop(fx.map), r.noop) << to_string(r.option);
  try {
    OperatorOption(op::Reshape{t(1), t(99)}).is_noop(fx.map);
    // Reached only when the missing tensor raised no error, which would otherwise pass unnoticed.
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "no tensor exists for 99");
  }
}

TEST(OperatorFootprint, GeneralAndKindRules) {
  Fixture fx;
  fx.map.insert(t(10), unlabeled({25}));   // 100 bytes each
  fx.map.insert(t(11), unlabeled({25}));
  fx.map.insert(t(12), unlabeled({25}));
  EXPECT_EQ(OperatorOption(op::Add{t(10), t(11), t(12)}).memory_footprint(fx.map), 300u);
  // Inserting under index 12 again replaces the tensor. In an Acc buffer its 100 bytes no longer
  // count, so 300 falls to 200.
  fx.map.insert(t(12), std::move(unlabeled({25})).with_buffer_type(BufferType::Acc));
  EXPECT_EQ(OperatorOption(op::Add{t(10), t(11), t(12)}).memory_footprint(fx.map), 200u);
  // Neither index is in the map, so a result of 0 also shows that this kind does not fail on
  // absent tensors.
  EXPECT_EQ(OperatorOption(op::LowerFilter{t(90), t(91)}).memory_footprint(fx.map), 0u);
  try {
    OperatorOption(op::Softmax{t(8), t(1)}).memory_footprint(fx.map);
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 19), "has dynamic shape:\n");
  }
}

TEST(OperatorListing, BlocksAndMissingTensors) {
  Fixture fx;
  Operator op("a/b", op::Add{t(1), t(99), t(1)});
  std::string text = operator_listing(op, fx.map);
  EXPECT_EQ(text.substr(0, 22), "Add\nname: a\n  /b\n\ninpu");
  // Tensor 1 holds 4 f32 values, 16 bytes, but is listed with 2048 B: the listing rounds sizes up,
  // unlike the footprint above, which counts 100 bytes for 25 values.
  EXPECT_NE(text.find("input tensors: 2\n  input tensor 1: [1, 4], 2048 B, f32\n  source: "), std::string::npos) << text;
  // A missing tensor gets a line of its own and adds nothing to the total; the listing does not
  // throw as the no-op test does.
  EXPECT_NE(text.find("\n  input tensor 99: not found\n  total bytes: 2048\noutput tensors: 1\n  output tensor 1: "),
            std::string::npos)
      << text;
  Operator empty("", op::Concatenation{{}, t(8)});
  std::string e = operator_listing(empty, std::span<const Tensor>());
  EXPECT_NE(e.find("input tensors: 0\n  total bytes: 0\noutput tensors: 1\n  output tensor 8: not found\n  total bytes: 0"),
            std::string::npos)
      << e;
  // Aligned sizes; an index printed twice counts twice.
  std::vector<Tensor> list{unlabeled({2})};
  // In a plain list the index is the position, so 0 names the only tensor. Its 8 bytes round up to
  // 2048, and the two inputs give 4096.
  Operator twice("", op::Add{t(0), t(0), t(0)});
  EXPECT_NE(operator_listing(twice, list).find("total bytes: 4096"), std::string::npos);
}

}  // namespace
}  // namespace npu_ir

namespace npu_ir {
namespace {

TEST(OperatorShapes, ExpectedOutputShapesAndReductionLayout) {
  TensorMap map;
  map.insert(t(1), Tensor::create(TensorShape::from_four_sizes(1, 8, 8, 4), ElementType::float32(), npu_ir_common::Buffer()));
  map.insert(t(2), unlabeled({1, 8, 5, 5}));
  map.insert(t(3), unlabeled({8, 4, 3, 3}));
  map.insert(t(4), unlabeled({1, 8}));
  op::MaxPool2d pool{t(1), t(9), {}, {2, 2}, {2, 2}, {}, {1, 1}};
  LabeledShape plain = OperatorOption(pool).conv2d_output_shape(map);
  // The height is (8 - 2) / 2 + 1 = 4. If dilation counted, the window would span 3 rows and the
  // height would be 3, so equal shapes show that pooling ignores it here.
  pool.dilation = {2, 2};
  EXPECT_EQ(OperatorOption(pool).conv2d_output_shape(map), plain);
  EXPECT_EQ(plain.height(), 4u);
  EXPECT_EQ(plain.channel(), 4u);
  op::ConvTranspose ct{t(2), t(3), t(5), t(6), {{0, 0}, {0, 0}}, {1, 1}, {1, 1}, {}, 2};
  // With stride 1 and no padding each spatial size is (5 - 1) + 3 = 7, and the 4 is the filter's
  // second size.
  EXPECT_EQ(OperatorOption(ct).general_conv_output_shape(map).sizes, (std::vector<uint64_t>{1, 4, 7, 7}));
  EXPECT_EQ(OperatorOption(op::Mean{t(2), t(2)}).layout_conversion_type(map), LayoutConversionType::Transparent);
  // The output [1, 8] has lost the last two axes of [1, 8, 5, 5], so the layout cannot pass
  // through; with equal shapes it can.
  EXPECT_EQ(OperatorOption(op::Mean{t(2), t(4)}).layout_conversion_type(map), LayoutConversionType::Terminate);
  // Sizes come back in the order asked for, not in axis order: position 2 gives 5, then position 0
  // gives 1.
  std::vector<uint64_t> positions{2, 0};
  EXPECT_EQ(npu_utils::sizes_at<AxisIndex>(map.try_get(t(2)).shape(), positions), (std::vector<uint64_t>{5, 1}));
}

}  // namespace
}  // namespace npu_ir
