// Sequencer: projection split rules, target layout, axis spans and the mirror conversion.
#include "npu_ir/tu_ops/sequencer.h"

#include <gtest/gtest.h>

#include "npu_ir/tu_ops/proxy.h"
#include "npu_utils/proxy_error.h"

using namespace npu_ir::tu_ops;
namespace nc = npu_ir_common;

namespace {

nc::AxisTag tag(std::string t) { return nc::AxisTag::label(std::move(t)); }

// Axes named "a0", "a1", ... with the given sizes and strides.
Sequencer with_axes(std::vector<std::uint64_t> sizes, std::vector<std::int64_t> strides, std::uint64_t alignment,
                    bool generic) {
  // Axes are listed from outermost to innermost, and strides needs at least as many entries as
  // sizes, because the loop indexes both by the length of sizes. source_shape stays at its
  // default, so a test that needs partitions has to add them.
  Sequencer s;
  std::vector<nc::AxisDesc> axes;
  for (std::size_t i = 0; i < sizes.size(); ++i) axes.emplace_back(sizes[i], strides[i], tag("a" + std::to_string(i)));
  s.projection = nc::Projection(axes);
  s.target_tail_shape_alignment = alignment;
  s.use_generic_tail_shape_alignment = generic;
  return s;
}

std::vector<std::uint64_t> sizes_of(const std::vector<nc::AxisDesc>& v) {
  std::vector<std::uint64_t> out;
  for (const auto& a : v) out.push_back(a.size);
  return out;
}

}  // namespace

// Under the dense-run rule the tail grows from the innermost axis outwards while each stride
// equals the volume already covered. For sizes 2, 3, 4 with strides 100, 4, 1, axis 4 has stride 1
// and axis 3 has stride 4, so both join, but 100 is not 12 and the run stops. In the alignment
// rows, strides 64, 8 and 0 go in-slice for an alignment of 8, while 1 and -3 go to the tail.
TEST(Sequencer, SplitRules) {
  const auto& vantorin = npu_config::vantorin();
  const auto& ostrel = npu_config::ostrel();
  struct Row {
    const char* name;
    Sequencer seq;
    const npu_config::Config* config;
    std::vector<std::uint64_t> in, tail;  // sizes of the two lists
  } rows[] = {
      {"no axes", with_axes({}, {}, 8, true), &vantorin, {}, {}},
      {"dense run, one unit-stride axis", with_axes({5}, {1}, 8, true), &vantorin, {}, {5}},
      {"dense run, innermost stride 2", with_axes({2, 3}, {6, 2}, 8, true), &vantorin, {2, 3}, {}},
      {"dense run block of the last two", with_axes({2, 3, 4}, {100, 4, 1}, 8, true), &vantorin, {2}, {3, 4}},
      {"alignment rule on vantorin without the flag", with_axes({2, 3, 4}, {64, 8, 1}, 8, false), &vantorin, {2, 3},
       {4}},
      {"alignment rule on ostrel despite the flag", with_axes({2, 3, 4}, {64, 8, 1}, 8, true), &ostrel, {2, 3}, {4}},
      {"zero stride in-slice, negative stride in the tail", with_axes({2, 3}, {0, -3}, 8, false), &ostrel, {2}, {3}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The in-slice list comes first in the returned pair and the tail second.
    auto [in, tail] = r.seq.split_projection_axes(*r.config);
    EXPECT_EQ(sizes_of(in), r.in);
    EXPECT_EQ(sizes_of(tail), r.tail);
  }
}

TEST(Sequencer, TargetShapeVolumeAndAxisSpans) {
  npu_config::Config config = npu_config::vantorin();
  config.num_slices = 4;
  // Strides 1 and 5 form a dense run of 3 x 5 = 15 elements, and 100 breaks it. So a0 is the
  // in-slice axis, and a1 and a2 make up the tail.
  Sequencer s = with_axes({2, 3, 5}, {100, 5, 1}, 8, true);
  s.source_shape.partitioning_shape.inner.emplace_back(tag("p"), 3);  // padded to 4 partitions

  nc::BufferShape t = s.target_shape(config);
  EXPECT_EQ(t.partitioning_shape, s.source_shape.partitioning_shape);
  EXPECT_EQ(t.in_slice_shape.sizes(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(t.tail_shape.sizes(), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(t.tail_shape_alignment, 8u);
  // Tail volume 15 rounds up to 16.
  EXPECT_EQ(s.target_slice_volume(config), 32u);
  EXPECT_EQ(s.target_slice_volume(config), t.slice_volume());

  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(s.target_axis(tag("a0"), config), P(2, 16));  // in-slice: includes the padded tail
  // The pair is the axis size and its span in elements. Padding sits behind the whole tail, so a1
  // spans just the 5 elements of a2, while a0 steps over the padded 16.
  EXPECT_EQ(s.target_axis(tag("a1"), config), P(3, 5));
  EXPECT_EQ(s.target_axis(nc::AxisLocator::Last{}, config), P(5, 1));
  EXPECT_EQ(s.target_axis(tag("zz"), config), std::nullopt);
  EXPECT_EQ(s.target_axis(nc::AxisLocator::End{}, config), std::nullopt);

  config.num_slices = 8;
  try {
    // FAIL records the failure and returns from the test, so it is reached only if target_shape
    // does not throw.
    s.target_shape(config);
    FAIL() << "partitioning of 4 accepted for 8 slices";
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "invalid partitioning shape volume");
  }
}

TEST(Sequencer, EmptyProjectionAndZeroAlignment) {
  const auto& config = npu_config::ostrel();
  Sequencer empty = with_axes({}, {}, 4, false);
  // A projection without axes still has volume 1, the empty product, which rounds up to 4.
  EXPECT_EQ(empty.target_slice_volume(config), 4u);  // one element padded to the alignment

  Sequencer zero = with_axes({4}, {1}, 0, false);
  EXPECT_THROW(zero.split_projection_axes(config), npu::Error);
  EXPECT_THROW(zero.target_slice_volume(config), npu::Error);
  EXPECT_THROW(zero.target_axis(tag("a0"), config), npu::Error);
}

// Base, element type, alignment and flag are set to explicit values, so a field lost on the way
// through the mirror would break the equality. An absent mirror gives a default Sequencer and no
// error.
TEST(Sequencer, MirrorConversion) {
  Sequencer s = with_axes({2, 3}, {8, 1}, 8, true);
  s.source_shape.tail_shape.inner.emplace_back(tag("x"), 16);
  s.source_shape.tail_shape_alignment = 8;
  s.element_type = nc::ElementType::bfloat16();
  s.projection.set_base(3);
  EXPECT_EQ(Sequencer::try_from_proxy(s.to_proxy()), s);
  EXPECT_EQ(Sequencer::try_from_proxy(std::nullopt), Sequencer{});

  proxy::Sequencer bad = s.to_proxy();
  // The rest of the mirror stays valid, so the error can come from this field alone, and the
  // message names the field that failed.
  bad.element_type = {0xff};
  try {
    Sequencer::try_from_proxy(bad);
    FAIL();
  } catch (const npu_utils::ProxyError& e) {
    EXPECT_EQ(e.kind(), npu_utils::ProxyError::Kind::TryFromError);
    EXPECT_STREQ(e.what(), "failed to convert `element_type`");
  }
}
