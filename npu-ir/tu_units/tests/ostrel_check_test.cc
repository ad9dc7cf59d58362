// Stage-chain check of the first generation's execute command: stage checks first, then every
// producer and consumer compared by byte size.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/testing.h"
#include "tu_units_test_util.h"

using namespace npu_ir::tu_ops::ostrel;
using namespace npu_ir::tu_ops::testing::ostrel_records;
using npu_ir::tu_ops::testing::int8;
using npu_ir::tu_ops::testing::slice_shape;
using tu_units_test::error_of;
using tu_units_test::kNoError;
using tu_units_test::labels_or_text;

// Each case takes a fresh valid command, makes one change, and states either the label pair that
// must fail or the full text of a stage's own check.
TEST(OstrelCommandCheck, StageChecksThenPairs) {
  struct Case {
    const char* what;
    std::function<void(CommandTuExec&)> change;
    std::string expected;  // labels of the failing pair, or the whole text
  };
  // The input stays at slice_shape(), which matches the network's output, so `out` alone decides
  // whether the pair after the engine holds.
  auto transpose = [](npu_ir_common::BufferShape out) {
    TransposeEngine t;
    t.enabled = false;  // passes its input through; the pairs still compare its shapes
    t.input_shape = slice_shape();
    t.output_shape = std::move(out);
    t.element_type = int8();
    return t;
  };
  const Case cases[] = {
      {"valid", [](CommandTuExec&) {}, kNoError},
      {"sequencer output vs network input",
       [](CommandTuExec& c) { c.fetch_unit.fetch_network.input_shape = slice_shape(64, 64); },
       "self.fetch_unit.fetch_sequencer.output_shape() | self.fetch_unit.fetch_network.input_shape()"},
      {"network output vs commit input", [](CommandTuExec& c) { c.commit_unit.input_shape = slice_shape(16, 16); },
       "self.fetch_unit.fetch_network.output_shape() | self.commit_unit.input_shape().clone()"},
      {"commit output vs command output", [](CommandTuExec& c) { c.output_shape = slice_shape(16, 16); },
       "self.commit_unit.output_shape()? | self.output_shape().clone()"},
      {"the commit unit's own check comes before any pair",
       [](CommandTuExec& c) {
         // Two faults are set at once. If the pairs ran first, the wrong output shape below would
         // be reported as a label pair; getting the plain element-type text proves the stage check
         // runs earlier.
         c.commit_unit.element_type = npu_ir_common::ElementType(npu_ir_common::ElementKind::Bfloat16);
         c.output_shape = slice_shape(16, 16);
       },
       "invalid element type"},
      {"transpose engine between network and commit", [&](CommandTuExec& c) { c.transpose_engine = transpose(slice_shape()); },
       kNoError},
      {"transpose engine output vs commit input",
       [&](CommandTuExec& c) { c.transpose_engine = transpose(slice_shape(16, 16)); },
       "transpose_engine.output_shape().clone() | self.commit_unit.input_shape().clone()"},
  };
  // A new command for each case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    CommandTuExec cmd = command();
    c.change(cmd);
    // A pair failure is cut down to its two labels, so the table does not depend on how shapes are
    // printed; other texts are compared whole.
    EXPECT_EQ(labels_or_text(error_of([&] { cmd.verify(npu_config::ostrel()); })), c.expected) << c.what;
  }
}

TEST(OstrelCommandCheck, WiderOutputTypeOfTheSameShape) {
  CommandTuExec cmd = command();
  // The shape is untouched and only the type widens: 2048 elements take 2048 bytes as i8 but 2048
  // x 4 = 8192 as f32, so equal shapes still fail.
  cmd.output_element_type = npu_ir_common::ElementType();
  EXPECT_EQ(error_of([&] { cmd.verify(npu_config::ostrel()); }),
            "incompatible shape\n"
            "self.commit_unit.output_shape()?: " + slice_shape().to_string() + ", type i8\n"
            "self.output_shape().clone(): " + slice_shape().to_string() + ", type f32\n"
            " 2048 vs. 8192");
}
