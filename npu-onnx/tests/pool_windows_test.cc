// MaxPool windows that hold no element of their input, found from the node's attributes.
#include "npu_onnx/pool_windows.h"

#include <gtest/gtest.h>

#include "onnx_builders.h"

namespace npu_onnx {
namespace {

using testing::graph_attr;
using testing::int_attr;
using testing::ints_attr;

ModelProto max_pool(testing::Dims x, std::vector<AttributeProto> attrs) {
  GraphProto g;
  g.input.push_back(testing::tensor_info("x", DataType::Float, x));
  g.output.push_back(testing::tensor_info("y", DataType::Float, {}));
  g.node.push_back(testing::make_node("MaxPool", {"x"}, {"y"}, std::move(attrs)));
  g.node.back().name = "mp";
  ModelProto m;
  m.ir_version = 7;
  m.graph = std::move(g);
  return m;
}

TEST(EmptyPoolWindows, AWindowWithoutATapOnTheInputIsFoundAtEitherEnd) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    ModelProto model;
    std::optional<EmptyPoolWindow> window;
  };
  const Case cases[] = {
      {"ceil_mode's last window past the end",
       max_pool({1, 1, 4, 4}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2}),
                               ints_attr("pads", {0, 0, 1, 1}), int_attr("ceil_mode", 1)}),
       EmptyPoolWindow{"mp", "y", 2, 2, 4, 5, 4, true, {}, {}}},
      {"the same floored", max_pool({1, 1, 4, 4}, {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2}),
                                                   ints_attr("pads", {0, 0, 1, 1})}),
       std::nullopt},
      // Taps -1 and 2 of an axis of 2: the window straddles the input and misses it.
      {"dilated taps that skip the input",
       max_pool({1, 1, 3, 2}, {ints_attr("kernel_shape", {1, 2}), ints_attr("dilations", {1, 3}),
                               ints_attr("pads", {0, 1, 0, 1})}),
       EmptyPoolWindow{"mp", "y", 3, 0, -1, 2, 2, false, {}, {}}},
      {"a window on the input's last element",
       max_pool({1, 1, 7, 7},
                {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2}), int_attr("ceil_mode", 1)}),
       std::nullopt},
      {"auto_pad SAME is not judged", [] {
         ModelProto m = max_pool({1, 1, 4, 4}, {ints_attr("kernel_shape", {2, 2}), ints_attr("pads", {0, 0, 1, 1}),
                                                 int_attr("ceil_mode", 1)});
         m.graph->node[0].attribute.push_back(testing::str_attr("auto_pad", "SAME_UPPER"));
         return m;
       }(), std::nullopt},
      {"an input of unknown dims", max_pool({1, 1, std::nullopt, 4}, {ints_attr("kernel_shape", {2, 2}),
                                                                      ints_attr("pads", {0, 0, 1, 1})}),
       std::nullopt},
      // Answered at once, however many windows such sizes give.
      {"sizes past every bound", max_pool({1, 1, 4 * kHuge, 1}, {ints_attr("kernel_shape", {1, 1}),
                                                                 ints_attr("pads", {kHuge, 0, kHuge, 0})}),
       std::nullopt},
      // Its first window, of one tap, lies in a padding of 2^40.
      {"pads of 2^40",
       max_pool({1, 1, kHuge, 1}, {ints_attr("kernel_shape", {1, 1}), ints_attr("pads", {kHuge, 0, kHuge, 0})}),
       EmptyPoolWindow{"mp", "y", 2, 0, -kHuge, -kHuge, kHuge, false, {}, {}}},
      {"many windows, none empty", max_pool({1, 1, kHuge / 2, 1}, {ints_attr("kernel_shape", {3, 1}),
                                                                  ints_attr("pads", {2, 0, 2, 0})}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EmptyPoolWindow> found = empty_max_pool_windows(c.model);
    if (!c.window) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0], *c.window);
    }
  }
}

// A body's MaxPool reads the value in its scope: the outer x of 4 (whose last window lies past it),
// or the body's own x of 7, which shadows it. The window found names where it is and the outputs of
// the main graph's node around it, an If inside a Loop's body too.
TEST(EmptyPoolWindows, ABodysMaxPoolReadsTheValuesInItsScope) {
  const std::vector<AttributeProto> pool = {ints_attr("kernel_shape", {2, 2}), ints_attr("strides", {2, 2}),
                                            ints_attr("pads", {0, 0, 1, 1}), int_attr("ceil_mode", 1)};
  const auto body = [&](std::vector<ValueInfoProto> inputs, std::vector<NodeProto> more) {
    GraphProto g;
    g.input = std::move(inputs);
    g.node = std::move(more);
    g.node.push_back(testing::make_node("MaxPool", {"x"}, {"p"}, pool));
    g.node.back().name = "inner";
    g.output.push_back(testing::tensor_info("p", DataType::Float, {}));
    return g;
  };
  ModelProto m = max_pool({1, 1, 4, 4}, {ints_attr("kernel_shape", {1, 1})});
  GraphProto& g = *m.graph;
  // A Scan whose body's own x is 7 wide: no window misses it.
  g.node.push_back(testing::make_node(
      "Scan", {"y"}, {"s"},
      {graph_attr("body", body({testing::tensor_info("x", DataType::Float, {1, 1, 7, 7})}, {})),
       int_attr("num_scan_inputs", 1)}));
  g.node.back().name = "scan";
  // A Loop whose body holds an If, whose branch reads the outer x.
  NodeProto branch_if = testing::make_node("If", {"c"}, {"b"}, {graph_attr("then_branch", body({}, {})),
                                                                graph_attr("else_branch", body({}, {}))});
  branch_if.name = "pick";
  g.node.push_back(testing::make_node("Loop", {"n", ""}, {"l", "ls"}, {graph_attr("body", body({}, {branch_if}))}));
  g.node.back().name = "loop";
  const std::vector<EmptyPoolWindow> found = empty_max_pool_windows(m);
  ASSERT_EQ(found.size(), 3u);
  const std::vector<std::string> loop_outputs = {"l", "ls"};
  // The branches' first, as the If comes before the MaxPool in the Loop's body.
  EXPECT_EQ(found[0].where, "inside the 'then_branch' of node 'pick' (If), inside the 'body' of node 'loop' (Loop)");
  EXPECT_EQ(found[1].where, "inside the 'else_branch' of node 'pick' (If), inside the 'body' of node 'loop' (Loop)");
  EXPECT_EQ(found[1].holder_outputs, loop_outputs);
  EXPECT_EQ(found[2], (EmptyPoolWindow{"inner", "p", 2, 2, 4, 5, 4, true, "inside the 'body' of node 'loop' (Loop)",
                                       loop_outputs}));
  EXPECT_EQ(empty_max_pool_window_warning(found[2]).substr(0, 102),
            "MaxPool node 'inner' (ceil_mode 1), inside the 'body' of node 'loop' (Loop): its window 2 along axis 2");
}

TEST(EmptyPoolWindows, TheWarningNamesTheNodeTheWindowAndTheRemedies) {
  EXPECT_EQ(empty_max_pool_window_warning({"mp", "y", 3, 0, -1, 2, 2, false, {}, {}}),
            "MaxPool node 'mp': its window 0 along axis 3 takes positions -1 to 2, where the input has 0 to 1: it "
            "lies wholly in the padding, and ONNX Runtime writes -3.40282e+38 (the lowest float) there in output 'y'; "
            "a range that takes that value in quantizes every other value of the output to about 0: give pads that "
            "keep every window on the input");
}

}  // namespace
}  // namespace npu_onnx
