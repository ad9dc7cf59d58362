// Tensor-unit contraction: the hardware check in its order, the axis walk, w-axis tags, texts,
// node table and compact form.
#include "npu_ir/tu_ops/contraction.h"

#include <gtest/gtest.h>

#include <functional>

#include "npu_utils/compact.h"
#include "npu_utils/toolchain_error.h"
#include "tu_test_util.h"

using namespace npu_ir::tu_ops;
namespace nc = npu_ir_common;
using tu_test::kNoError;

namespace {

// A tile flag set to true says that the operand does not have this axis and is repeated along it.
// is_contraction says that the axis is summed away and missing from the output.
TuContractionAxis axis(std::string tag, std::uint64_t size, bool input_tile, bool filter_tile, bool contraction) {
  return TuContractionAxis{nc::AxisTag::label(std::move(tag)), size, input_tile, filter_tile, contraction};
}

// A contraction the second-generation built-in accepts: 64 slices of the filter, a MAC width of
// 64 Int8 elements split into 32 element-wise lanes (no lat axes), 8 MAC rows.
TuContraction base() {
  TuContraction c;
  c.input_element_type = nc::ElementType::new_int8(0, 1.0);
  c.filter_element_type = nc::ElementType::new_int8(0, 1.0);
  // The edits in the tests reach for element 0 of slice, mac_rows and dpe_elementwise, so each of
  // these lists needs at least one axis here.
  c.slice = {axis("C", 64, false, true, false)};
  c.mac_rows = {axis("K", 8, true, false, false)};
  // 32 lanes are half of the 64-element MAC width, a tail that the second generation accepts as
  // long as there are no lat axes.
  c.dpe_elementwise = {axis("W", 32, false, false, false)};
  return c;
}

// The chain of the report verify throws; {kNoError} when it passes.
std::vector<std::string> verify_chain(const TuContraction& c, const npu_config::Config& config) {
  try {
    c.verify(config);
  } catch (const npu_utils::ErrorReport& e) {
    return e.chain();
  }
  // A passing check still yields a list of one entry, so verify_text can call back() without
  // handling an empty chain.
  return {kNoError};
}

// The root cause of verify's report, or kNoError.
std::string verify_text(const TuContraction& c, const npu_config::Config& config) {
  // The root cause stands last in the chain. Ahead of it comes the drawn contraction, which would
  // make the expected texts unwieldy.
  return verify_chain(c, config).back();
}

}  // namespace

TEST(TuContraction, ChecksInOrder) {
  const auto& vantorin = npu_config::vantorin();
  using Edit = std::function<void(TuContraction&)>;
  // Each row makes its edit to a fresh base, so the expected text belongs to that edit and not to
  // leftovers of an earlier row.
  struct Row {
    const char* name;
    Edit edit;
    const char* text;
  } rows[] = {
      {"base", [](TuContraction&) {}, kNoError},
      {"summed slice axis", [](TuContraction& c) { c.slice[0].is_contraction = true; }, "invalid hadamard axes"},
      {"kept lat axis", [](TuContraction& c) { c.lat = {axis("X", 2, false, false, false)}; },
       "invalid contraction axes"},
      {"mac_rows axis the input has", [](TuContraction& c) { c.mac_rows[0].is_input_tile = false; },
       "input should be tiled"},
      {"input tiled along an element-wise lane", [](TuContraction& c) { c.dpe_elementwise[0].is_input_tile = true; },
       "input should not be tiled"},
      {"register tile the filter has",
       [](TuContraction& c) { c.dpe_reg_tile = {axis("R", 1, false, false, false)}; }, "filter should be tiled"},
      {"filter tiled along a MAC row", [](TuContraction& c) { c.mac_rows[0].is_filter_tile = true; },
       "filter should not be tiled"},
      // The first failing check wins: hadamard before the tiling rules.
      {"two faults, first reported",
       [](TuContraction& c) {
         // The second edit alone would give the message about input tiling, as an earlier row
         // shows.
         c.slice[0].is_contraction = true;
         c.mac_rows[0].is_input_tile = false;
       },
       "invalid hadamard axes"},
      {"no partitioning axes fail the pattern before the slice count",
       [](TuContraction& c) { c.slice.clear(); }, "invalid broadcasting patterns for input partitioning shape"},
      {"input pattern (true, false, true)",
       [](TuContraction& c) {
         // The input's tile flags over slice and then gat read true, false, true. The sizes
         // multiply to 4 x 4 x 4 = 64, so the slice count is right and the pattern is the reason
         // for the failure.
         c.slice = {axis("A", 4, true, true, false), axis("B", 4, false, true, false)};
         c.gat = {axis("G", 4, true, true, true)};
       },
       "invalid broadcasting patterns for input partitioning shape"},
      {"filter pattern (true, false, true) is reported with the input's text",
       [](TuContraction& c) {
         // The mirrored case: the input has all three axes, and it is the filter's flags that
         // alternate.
         c.slice = {axis("A", 4, false, true, false), axis("B", 4, false, false, false)};
         c.gat = {axis("G", 4, false, true, true)};
       },
       "invalid broadcasting patterns for input partitioning shape"},
      {"slice (false, false) then gat (true, false) collapse to (false, true, false)",
       [](TuContraction& c) {
         // Neighbouring equal flags count as one step, so the input's false, false, true, false
         // shrinks to three entries. The sizes 2 x 2 x 4 x 4 again make 64 slices.
         c.slice = {axis("A", 2, false, true, false), axis("B", 2, false, true, false)};
         c.gat = {axis("G", 4, true, true, true), axis("H", 4, false, true, true)};
       },
       kNoError},
      {"shift_reuse and shift_reuse_acc together",
       [](TuContraction& c) {
         // Either list may be used, but not both in one contraction.
         c.shift_reuse = {axis("S", 2, false, false, false)};
         c.shift_reuse_acc = {axis("T", 2, false, false, true)};
       },
       "shift_reuse is at most 1"},
      {"slices short of num_slices", [](TuContraction& c) { c.slice[0].size = 32; }, "invalid partitioning axes"},
      {"full MAC width without lat on vantorin", [](TuContraction& c) { c.dpe_elementwise[0].size = 64; },
       "invalid tail axes"},
      {"tail times lat fills the MAC width",
       [](TuContraction& c) {
         // With lat axes present the rule is that tail times lat equals the MAC width, here 16 x 4
         // = 64.
         c.dpe_elementwise[0].size = 16;
         c.lat = {axis("L", 4, false, false, true)};
       },
       kNoError},
      {"lat of 2 with half the MAC width",
       [](TuContraction& c) { c.lat = {axis("L", 2, false, false, true)}; }, kNoError},
      {"lat of 2 with a quarter of the MAC width",
       [](TuContraction& c) {
         // 16 x 2 = 32 is only half of the width. The half-width allowance holds without lat axes,
         // so this one fails.
         c.dpe_elementwise[0].size = 16;
         c.lat = {axis("L", 2, false, false, true)};
       },
       "invalid tail axes"},
      {"mac_rows alone at capacity (mac_height x accumulator_size = 32)",
       [](TuContraction& c) { c.mac_rows[0].size = 32; }, kNoError},
      {"mac_rows alone beyond capacity", [](TuContraction& c) { c.mac_rows[0].size = 33; },
       "insufficient accumulator size"},
      // Leading kept axes before the first summed axis do not count; kept axes after it do.
      {"kept axes after a summed acc axis count",
       [](TuContraction& c) {
         // The summed axis of 100 takes no accumulator room itself, but the kept axis inside it
         // needs a separate partial result per index: 5 x 8 MAC rows = 40, more than the 32
         // available.
         c.acc = {axis("A", 100, true, false, true)};
         c.feed_reuse = {axis("F", 5, false, false, false)};
       },
       "insufficient accumulator size"},
      {"kept axes without a summed acc axis do not count",
       [](TuContraction& c) { c.feed_reuse = {axis("F", 5, false, false, false)}; }, kNoError},
      {"kept axes after a summed acc axis within capacity",
       [](TuContraction& c) {
         // 4 x 8 = 32 just fits, so the limit itself is allowed.
         c.acc = {axis("A", 100, true, false, true)};
         c.feed_reuse = {axis("F", 4, false, false, false)};
       },
       kNoError},
      {"size product overflow is an error with the system's text",
       [](TuContraction& c) {
         // 2^40 x 2^40 = 2^80 does not fit in 64 bits. A wrapped product would be compared with
         // the slice count as if it were real.
         c.slice = {axis("A", 1ull << 40, false, true, false), axis("B", 1ull << 40, false, true, false)};
       },
       "attempt to multiply with overflow"},
  };
  for (const auto& r : rows) {
    // Puts the row's name into the failure output, since many rows expect the same text.
    SCOPED_TRACE(r.name);
    TuContraction c = base();
    r.edit(c);
    EXPECT_EQ(verify_text(c, vantorin), r.text);
  }
}

TEST(TuContraction, TailRuleByGeneration) {
  // First generation: MAC width 32 Int8 elements, one tail product rule T x L = W, even without lat.
  TuContraction c = base();
  // The first generation takes a tail that fills the whole width without lat axes, the very case
  // that the second generation refuses in the table above.
  c.dpe_elementwise[0].size = 32;
  c.mac_rows[0].size = 4;
  EXPECT_EQ(verify_text(c, npu_config::ostrel()), kNoError);
  // 16 is half of the first generation's width and a quarter of the second's 64. Both refuse it,
  // which shows that the half-width allowance does not apply to the first generation.
  c.dpe_elementwise[0].size = 16;
  EXPECT_EQ(verify_text(c, npu_config::ostrel()), "invalid tail axes");
  EXPECT_EQ(verify_text(c, npu_config::vantorin()), "invalid tail axes");
}

TEST(TuContraction, ZeroTailIsAnErrorNotADivision) {
  TuContraction c = base();
  // W / 2 = 0 for an element type wider than the MAC width; a zero tail then passes the tail rule.
  c.input_element_type = nc::ElementType(nc::ElementKind::Int64);
  npu_config::Config config = npu_config::vantorin();
  config.mac_width = 8;  // one Int64 element: W / 2 = 0
  // The tail product of 0 equals W / 2 = 0, so the comparison alone lets it through. A separate
  // check has to stop it.
  c.dpe_elementwise[0].size = 0;
  EXPECT_EQ(verify_text(c, config), "tail axes have a size product of 0");
  // The tail is still 0 at this point, yet the height is what gets reported, so mac_height is
  // checked first.
  config.mac_height = 0;
  c.dpe_elementwise[0].size = 0;
  EXPECT_EQ(verify_text(c, config), "mac_height of the configuration is 0");
}

TEST(TuContraction, FailureCarriesTheDisplayAsOuterMessage) {
  TuContraction c = base();
  // Two slices instead of 64 break just the slice count. The expected outer message is drawn from
  // the edited contraction and so shows the size 2.
  c.slice[0].size = 2;
  const auto chain = verify_chain(c, npu_config::vantorin());
  // Stops the test if the chain has another length, because both entries are indexed next.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], npu_utils::display_string(c));
  EXPECT_EQ(chain[1], "invalid partitioning axes");
}

TEST(TuContraction, AxesInListOrderAndWAxisTags) {
  TuContraction c = base();
  // lat is filled first but comes out last in axes(), which shows that the order comes from the
  // lists and not from the assignments.
  c.lat = {axis("k/w", 2, false, false, true)};
  c.gat = {axis("h/w", 1, false, true, true)};
  c.acc = {axis("/w", 1, true, false, true), TuContractionAxis{nc::AxisTag(), 1, true, false, true}};
  c.feed_reuse = {axis("w", 1, false, false, false), axis("k/x/w", 1, false, false, false)};
  std::vector<std::string> tags;
  for (const auto& a : c.axes()) tags.push_back(a.tag.to_string());
  // An untagged axis is kept in the walk and prints as None.
  EXPECT_EQ(tags, (std::vector<std::string>{"C", "h/w", "/w", "None", "w", "k/x/w", "K", "W", "k/w"}));
  // "/w" has two characters and cuts to the empty label; "w" alone is too short.
  std::vector<std::string> w;
  for (const auto& t : c.w_axis_tags()) w.push_back(t.to_string());
  // The labels come out sorted and not in list order: the empty label from "/w" precedes "h",
  // although "h/w" is met earlier. "k/x/w" adds no "k/x" entry.
  EXPECT_EQ(w, (std::vector<std::string>{"", "h", "k"}));
}

// The grid's texts row by row.
std::vector<std::vector<std::string>> grid_texts(const npu_utils::TableRows& grid) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : grid) {
    out.emplace_back();
    for (const auto& cell : row) {
      // The tests below address cells by column index, which works only while no cell spans
      // several columns.
      EXPECT_EQ(cell.span, 1u);
      out.back().push_back(cell.text);
    }
  }
  return out;
}

// The order matches the walk of axes() and the rows of table(). The arrows are part of the label
// text, so a comparison without them fails.
const std::vector<std::string> kLabels{"slice",      "gat↓",     "outer_acc",    "acc↓",
                                       "shift_reuse", "shift_reuse_acc↓", "feed_reuse", "feed_reuse_acc↓",
                                       "mac_rows",   "dpe_reg_tile",    "dpe_elementwise", "lat↓"};

TEST(TuContraction, DescribeTableOfEmptyListsIsLabelsOverBlanks) {
  const auto rows = grid_texts(TuContraction{}.describe_table());
  // The six rows hold the label, the tag, the size and the marks for input, filter and output.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], kLabels);
  // An empty list still takes up one blank column, which keeps its label visible and gives 12
  // columns even without axes.
  for (std::size_t r = 1; r < 6; ++r) EXPECT_EQ(rows[r], std::vector<std::string>(12, "")) << r;
}

TEST(TuContraction, DescribeTableColumnsPerAxisWithLabelOverTheFirst) {
  TuContraction c;
  // Three axes in acc: three columns, the label above the first; input and filter tiled, kept.
  c.acc = {axis("a", 2, true, true, false), axis("b", 3, false, false, true),
           TuContractionAxis{nc::AxisTag::label_stride("c", 4), 5, false, true, true}};
  const auto rows = grid_texts(c.describe_table());
  ASSERT_EQ(rows.size(), 6u);
  // Eleven empty lists take one column each and acc takes three, which makes 14.
  for (const auto& row : rows) EXPECT_EQ(row.size(), 14u);
  // slice, gat, outer_acc take one blank column each: acc starts at column 3.
  const std::vector<std::vector<std::string>> acc{
      {"acc↓", "", ""}, {"a", "b", "c_4"}, {"2", "3", "5"}, {"", "I", "I"}, {"", "F", ""}, {"O", "", ""}};
  for (std::size_t r = 0; r < 6; ++r)
    EXPECT_EQ(std::vector<std::string>(rows[r].begin() + 3, rows[r].begin() + 6), acc[r]) << r;
  // acc fills columns 3 to 5, so the next label moves to 6 and the last one ends up at 13.
  EXPECT_EQ(rows[0][6], "shift_reuse");
  EXPECT_EQ(rows[0][13], "lat↓");
}

TEST(TuContraction, DisplayIsTypesThenTheDrawnTable) {
  const TuContraction c = base();
  const std::string text = npu_utils::display_string(c);
  // Built from the same display and drawing helpers, so this fixes how the parts are arranged and
  // not how each one is worded.
  const std::string expected = npu_utils::display_string(c.input_element_type) + "\n" +
                               npu_utils::display_string(c.filter_element_type) + "\n" +
                               npu_utils::render_table(c.describe_table(), npu_utils::kThinStyle);
  EXPECT_EQ(text, expected);
  // Drawn: six text rows between seven rules.
  std::size_t lines = 1;
  // Counting starts at the first table corner to skip the two type lines. It begins at 1 because
  // the last line has no newline behind it: 12 newlines mean 13 lines.
  for (char ch : text.substr(text.find("┌"))) lines += ch == '\n';
  EXPECT_EQ(lines, 13u);
  EXPECT_NE(text.find("│ slice │ gat↓ │"), std::string::npos) << text;
}

TEST(TuContraction, TableHasOneRowPerAxis) {
  TuContraction c = base();
  c.lat = {axis("L", 2, false, false, true)};
  const auto t = c.table();
  // Four axes give four rows. Unlike describe_table, this form has no entry for an empty list.
  ASSERT_EQ(t.rows.size(), 4u);
  std::vector<std::string> first, last;
  for (const auto& cell : t.rows[0]) first.push_back(cell.text);
  for (const auto& cell : t.rows[3]) last.push_back(cell.text);
  EXPECT_EQ(first, (std::vector<std::string>{"slice", "C", "64", "IO"}));
  EXPECT_EQ(last, (std::vector<std::string>{"lat↓", "L", "2", "IF"}));
}

TEST(TuContraction, CompactFormAndEquality) {
  using namespace tu_test;
  TuContraction c;
  c.lat = {TuContractionAxis{nc::AxisTag(), 3, true, false, true}};
  // Two Float32 element types, eleven empty lists and lat with one untagged axis.
  Bytes expected = cat({u32(0), u32(0)});
  // An empty list is stored as its 8-byte count alone, and lat follows last with a count of 1.
  for (int i = 0; i < 11; ++i) expected = cat({expected, u64(0)});
  // After the count come the variant index of the missing tag, the size, and one byte for each of
  // the three flags in declaration order.
  expected = cat({expected, u64(1), u32(0), u64(3), Bytes{1, 0, 1}});
  EXPECT_EQ(npu_utils::compact::to_bytes(c), expected);
  EXPECT_EQ(npu_utils::compact::from_bytes<TuContraction>(expected), c);
  TuContraction d = c;
  // A single flag has to make two contractions unequal, even with the same tags and sizes.
  d.lat[0].is_filter_tile = true;
  EXPECT_NE(c, d);
  // An axis list announcing a billion axes with a few bytes behind it ends at the input's end.
  EXPECT_EQ(npu_utils::testing::error_of([] {
              npu_utils::compact::from_bytes<TuContraction>(cat({u32(0), u32(0), u64(1000000000), Bytes{1, 2, 3}}));
            }),
            "io error: unexpected end of file");
}
