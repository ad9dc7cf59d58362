// Stored and debug forms of the whole-unit records: optional stages as enums, commands named
// after their variant.
#include <gtest/gtest.h>

#include "npu_ir/tu_units/testing.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"

namespace compact = npu_utils::compact;
namespace testing_records = npu_ir::tu_ops::testing;
using npu_ir::tu_ops::OptionStage;

TEST(TuUnitRecords, OptionalStageIsAnEnumInTheCompactForm) {
  // Copies the encoded bytes into a plain vector so that they compare directly with the literal
  // lists below.
  auto bytes = [](const auto& v) {
    const auto b = compact::to_bytes(v);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  // An empty stage is the four-byte tag 0 alone, with no payload after it.
  EXPECT_EQ(bytes(OptionStage<std::uint64_t>()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Tag 1, then the value 7 as eight bytes, both with the lowest byte first: 4 + 8 = 12 bytes.
  EXPECT_EQ(bytes(OptionStage<std::uint64_t>(7)), (std::vector<std::uint8_t>{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  // Tag 2 names neither variant, so decoding must throw instead of treating any nonzero tag as
  // present.
  const std::vector<std::uint8_t> bad{2, 0, 0, 0};
  EXPECT_THROW(compact::from_bytes<OptionStage<std::uint64_t>>(bad), npu::Error);
  EXPECT_EQ(npu_utils::debug_string(OptionStage<std::uint64_t>(7)), "Some(7)");
}

TEST(TuUnitRecords, CommandsRoundTripAndPrintTheirVariant) {
  using npu_ir::tu_ops::vantorin::Command;
  const Command tu_exec{Command::TuExec{testing_records::vantorin_records::command()}};
  const Command sto_trf{Command::StoTrf{}};
  for (const Command& c : {tu_exec, sto_trf}) {
    EXPECT_EQ(compact::from_bytes<Command>(compact::to_bytes(c)), c);
  }
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(npu_utils::debug_string(sto_trf).rfind("StoTrf { inner: CommandStoTrf { load_tensor_register_file: ", 0), 0u);
  // Only this fragment is pinned: the variant name, then the record one level deeper at each
  // four-space indent.
  EXPECT_NE(npu_utils::pretty_string(tu_exec).find("TuExec {\n    inner: CommandTuExec {\n        fetch_unit: "),
            std::string::npos)
      << npu_utils::pretty_string(tu_exec);

  using OstrelCommand = npu_ir::tu_ops::ostrel::Command;
  const OstrelCommand ostrel{OstrelCommand::TuExec{testing_records::ostrel_records::command()}};
  EXPECT_EQ(compact::from_bytes<OstrelCommand>(compact::to_bytes(ostrel)), ostrel);
}
