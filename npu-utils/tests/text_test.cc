// Float forms, string escapes and the structural debug writer in plain and alternate forms.
#include "npu_utils/text.h"
#include "npu_utils/list_option.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "npu_utils/ascii.h"

namespace {

using npu_utils::debug_string;
using npu_utils::display_string;
using npu_utils::Formatter;
using npu_utils::pretty_string;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FloatText, DisplayAndDebugForms) {
  struct Row {
    double v;
    std::string display;  // empty: checked separately
    std::string debug;
  };
  // The rows straddle the points where the debug form turns to an exponent: 9999999999999998.0 and
  // 1e-4 stay decimal, 1e16 and 5e-5 do not. The debug form also keeps ".0" on whole numbers,
  // which display drops. A NaN loses its sign, but zero and infinity keep theirs.
  const Row rows[] = {
      {1.0, "1", "1.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {-1.0, "-1", "-1.0"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {0.00392156862745098, "0.00392156862745098", "0.00392156862745098"},
      {2.220446049250313e-16, "0.0000000000000002220446049250313", "2.220446049250313e-16"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {5e-5, "0.00005", "5e-5"},
      {1e-4, "0.0001", "0.0001"},
      {-1.5e-7, "-0.00000015", "-1.5e-7"},
      {123.456, "123.456", "123.456"},
      {1.2345e20, "123450000000000000000", "1.2345e20"},
      {1e300, "1" + std::string(300, '0'), "1e300"},
      {std::numeric_limits<double>::min(), "", "2.2250738585072014e-308"},
      {5e-324, "", "5e-324"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
  };
  for (const Row& r : rows) {
    // The two rows with a blank display text would need hundreds of digits; the smallest one is
    // checked by its ends below the loop.
    if (!r.display.empty()) {
      EXPECT_EQ(npu_utils::display_f64(r.v), r.display) << r.debug;
    }
    EXPECT_EQ(npu_utils::debug_f64(r.v), r.debug);
  }
  // Display of tiny values never switches to an exponent.
  std::string tiny = npu_utils::display_f64(5e-324);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // Written out, 5e-324 is "0.", 323 zeros and a 5, so the text ends in "005".
  EXPECT_EQ(tiny.substr(tiny.size() - 3), "005");
  EXPECT_EQ(tiny.find('e'), std::string::npos);
}

// The digits are the fewest that read back as the same float, so 0.1f must not show the extra
// digits it gains when widened to double.
TEST(FloatText, F32UsesItsOwnShortestDigits) {
  EXPECT_EQ(npu_utils::display_f32(0.1f), "0.1");
  EXPECT_EQ(npu_utils::debug_f32(0.1f), "0.1");
  EXPECT_EQ(npu_utils::debug_f32(1.0f), "1.0");
  EXPECT_EQ(npu_utils::debug_f32(1e16f), "1e16");
  EXPECT_EQ(npu_utils::debug_f32(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(npu_utils::display_f32(16777216.0f), "16777216");
  EXPECT_EQ(npu_utils::debug_f32(-std::numeric_limits<float>::infinity()), "-inf");
  // Through the generic writer a float is an f32, not a widened f64 (0.1 vs 0.10000000149011612).
  EXPECT_EQ(debug_string(0.1f), "0.1");
}

TEST(FloatText, FixedAndExponentForms) {
  EXPECT_EQ(npu_utils::fixed_f64(0.125, 2), "0.12");  // ties to even on the exact value
  EXPECT_EQ(npu_utils::fixed_f64(1.0, 3), "1.000");
  EXPECT_EQ(npu_utils::fixed_f64(-0.0, 1), "-0.0");
  // 2.5 lies exactly between 2 and 3 and goes to the even 2; with no decimals the point is dropped
  // as well.
  EXPECT_EQ(npu_utils::fixed_f64(2.5, 0), "2");
  EXPECT_EQ(npu_utils::fixed_f64(kNaN, 2), "NaN");
  EXPECT_EQ(npu_utils::exp_f64(1.0), "1e0");
  EXPECT_EQ(npu_utils::exp_f64(1234.5), "1.2345e3");
  // The precision counts digits after the point of the mantissa: 1.2345 becomes 1.23.
  EXPECT_EQ(npu_utils::exp_f64(1234.5, 2), "1.23e3");
  EXPECT_EQ(npu_utils::exp_f64(0.0), "0e0");
  // No precision means the shortest digits; the last argument selects the capital E.
  EXPECT_EQ(npu_utils::exp_f64(-1.5e-7, std::nullopt, true), "-1.5E-7");
  // Precision reaches floats nested in a debug form.
  EXPECT_EQ(debug_string(std::vector<double>{1.0, 0.333}, npu_utils::FormatSpec{}.prec(2)), "[1.00, 0.33]");
}

TEST(StringText, DebugQuotesAndEscapes) {
  EXPECT_EQ(debug_string(std::string("a\"b'c\\d\n\t\r")), R"("a\"b'c\\d\n\t\r")");
  // The explicit length of 4 is needed because the text starts with a NUL byte, which would end a
  // C string at once.
  EXPECT_EQ(debug_string(std::string_view("\0x\x01\x7f", 4)), R"("\0x\u{1}\u{7f}")");
  EXPECT_EQ(debug_string("π ok"), "\"π ok\"");
  // The combining accent and the zero-width space are valid UTF-8 but invisible on their own, so
  // they are escaped by code point, while the π above prints as it is.
  EXPECT_EQ(debug_string("e\u0301\u200b"), R"("e\u{301}\u{200b}")");
  EXPECT_EQ(debug_string(std::string("\xff\xc3")), R"("\xff\xc3")");  // not UTF-8
  // Unquoted, only the bytes that are not UTF-8 change: a cut sequence, an overlong form, a surrogate.
  EXPECT_EQ(npu_utils::escape_non_utf8("π/conf\xff.yaml\n"), "π/conf\\xff.yaml\n");
  // The literal is split before "a" because a hex escape takes every hex digit that follows, and
  // \x82a would be one escape. The "a" after the cut sequence must survive unescaped.
  EXPECT_EQ(npu_utils::escape_non_utf8(std::string("\xe2\x82" "a\xc0\xaf\xed\xa0\x80")), R"(\xe2\x82a\xc0\xaf\xed\xa0\x80)");
  EXPECT_EQ(npu_utils::escape_non_utf8(""), "");
  // Case changes A-Z and a-z only: the Turkish dotted and dotless i (in UTF-8 and in ISO-8859-9) and
  // every other byte stay as they are.
  EXPECT_EQ(npu_utils::ascii_lower("INT8 Az_09 \xc4\xb0\xc4\xb1 \xdd\xfd"), "int8 az_09 \xc4\xb0\xc4\xb1 \xdd\xfd");
  EXPECT_EQ(npu_utils::ascii_upper("min_max Az \xc4\xb0\xc4\xb1 \xdd\xfd"), "MIN_MAX AZ \xc4\xb0\xc4\xb1 \xdd\xfd");
  // Between single quotes: the single quote is escaped and the double quote is not.
  EXPECT_EQ(npu_utils::escaped("it's \"a\"\n\x1b\xff", '\''), R"(it\'s "a"\n\u{1b}\xff)");
  // A char is quoted with single quotes, so the escaping rule is the reverse of the one for
  // strings.
  EXPECT_EQ(debug_string('\''), R"('\'')");
  EXPECT_EQ(debug_string('"'), R"('"')");
  EXPECT_EQ(display_string(std::string("a\"b")), "a\"b");
  // A null C string has a printed form of its own, without quotes, which tells it apart from the
  // text "null".
  EXPECT_EQ(debug_string(static_cast<const char*>(nullptr)), "null");
}

TEST(ScalarText, IntegersBoolsAndHex) {
  EXPECT_EQ(debug_string(std::int8_t{-5}), "-5");
  // An 8-bit integer prints as a number, not as the character with that code.
  EXPECT_EQ(debug_string(std::uint8_t{200}), "200");
  EXPECT_EQ(debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(display_string(true), "true");
  // Negative values show their two's complement bits at the type's own width: eight digits for 32
  // bits, two for 8 bits.
  EXPECT_EQ(debug_string(std::int32_t{-1}, npu_utils::FormatSpec{}.hex_digits()), "ffffffff");
  EXPECT_EQ(debug_string(std::int8_t{-1}, npu_utils::FormatSpec{}.hex_digits()), "ff");
  // The flag carries over to the elements of a list, and its argument selects capital digits.
  EXPECT_EQ(debug_string(std::vector<std::uint16_t>{255, 16}, npu_utils::FormatSpec{}.hex_digits(true)),
            "[FF, 10]");
  EXPECT_EQ(display_string(std::int32_t{-1}, npu_utils::FormatSpec{}.hex_digits()), "-1");  // hex is a debug flag
}

// A record with a hand-written debug form through the builder.
struct Param {
  double min;
  double max;
  void fmt_debug(Formatter& f) const { f.debug_struct("QuantizationParameter").field("min", min).field("max", max).finish(); }
};

struct Info {
  std::vector<Param> quantization_parameters;
  std::vector<int> axes;
  void fmt_debug(Formatter& f) const {
    f.debug_struct("QuantizationInfo")
        .field("quantization_parameters", quantization_parameters)
        .field("axes", axes)
        .finish();
  }
};

struct Uint8 {
  Info quantization_info;
  void fmt_debug(Formatter& f) const { f.debug_struct("Uint8").field("quantization_info", quantization_info).finish(); }
};

struct Float32 {};
// Float32 has no member fmt_debug; the writer finds this free function through the argument's
// namespace, so it must stay beside the type.
void fmt_debug(Formatter& f, const Float32&) { f.write("Float32"); }

enum class Mode { A, B };
enum class Named : std::uint8_t { First, Second };
// Each name sits at the index equal to its enumerator's value. Named has no fmt_debug of its own
// and gets its debug text from this table.
constexpr std::array<std::string_view, 2> npu_enum_names(Named) { return {"First", "Second"}; }
void fmt_debug(Formatter& f, Mode m) { f.write(m == Mode::A ? "A" : "B"); }
// Debug and display texts differ on purpose in the checks below, so a call that picks the wrong
// one shows up.
void fmt_display(Formatter& f, Mode m) { f.write(m == Mode::A ? "mode a" : "mode b"); }

TEST(DebugWriter, RecordPlainAndAlternate) {
  // From the outside in, the braces open the Uint8, its Info, the parameter list and one Param;
  // the last empty pair is the axes.
  Uint8 t{{{{0.0, 1.0}}, {}}};
  EXPECT_EQ(debug_string(t),
            "Uint8 { quantization_info: QuantizationInfo { quantization_parameters: "
            "[QuantizationParameter { min: 0.0, max: 1.0 }], axes: [] } }");
  // In the alternate form each level indents by four spaces and each entry ends with a comma, the
  // last one included. An empty list stays on its line as [].
  EXPECT_EQ(pretty_string(t),
            "Uint8 {\n"
            "    quantization_info: QuantizationInfo {\n"
            "        quantization_parameters: [\n"
            "            QuantizationParameter {\n"
            "                min: 0.0,\n"
            "                max: 1.0,\n"
            "            },\n"
            "        ],\n"
            "        axes: [],\n"
            "    },\n"
            "}");
  // A variant prints its active alternative; a unit record by its free fmt_debug.
  std::variant<Float32, Uint8> v = Float32{};
  EXPECT_EQ(debug_string(v), "Float32");
  EXPECT_EQ(pretty_string(std::vector<std::variant<Float32, Uint8>>{v}), "[\n    Float32,\n]");
}

TEST(DebugWriter, OptionsTuplesMapsSetsAndPointers) {
  EXPECT_EQ(debug_string(std::optional<int>{3}), "Some(3)");
  EXPECT_EQ(debug_string(std::optional<int>{}), "None");
  EXPECT_EQ(pretty_string(std::optional<std::string>{"x"}), "Some(\n    \"x\",\n)");
  EXPECT_EQ(debug_string(std::tuple<int, std::string>{1, "a"}), "(1, \"a\")");
  // A tuple of one keeps a trailing comma, which sets it apart from a value in parentheses.
  EXPECT_EQ(debug_string(std::tuple<int>{1}), "(1,)");
  EXPECT_EQ(pretty_string(std::tuple<int>{1}), "(\n    1,\n)");
  // A pair prints like a tuple, and its members use their debug forms: B, not "mode b".
  EXPECT_EQ(debug_string(std::pair<Mode, double>{Mode::B, 2.0}), "(B, 2.0)");
  std::map<std::string, std::vector<int>> m{{"a", {1, 2}}, {"b", {}}};
  EXPECT_EQ(debug_string(m), "{\"a\": [1, 2], \"b\": []}");
  EXPECT_EQ(pretty_string(m),
            "{\n"
            "    \"a\": [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    \"b\": [],\n"
            "}");
  EXPECT_EQ(debug_string(std::map<int, int>{}), "{}");
  // The set is ordered, so 2, 1 comes out as 1, 2.
  EXPECT_EQ(debug_string(std::set<int>{2, 1}), "{1, 2}");
  // An owning pointer prints what it points to, with no sign of the pointer itself.
  EXPECT_EQ(debug_string(std::make_unique<Mode>(Mode::A)), "A");
  EXPECT_EQ(debug_string(std::filesystem::path("/a/b c")), "\"/a/b c\"");
  EXPECT_EQ(debug_string(std::variant<std::monostate, int>{}), "()");
  EXPECT_EQ(display_string(Mode::A), "mode a");
  EXPECT_EQ(debug_string(std::optional<Named>{Named::Second}), "Some(Second)");
  // A value past the end of the name table falls back to its number instead of reading outside the
  // array.
  EXPECT_EQ(debug_string(static_cast<Named>(7)), "7");
  EXPECT_EQ(npu_utils::join_display(std::vector<Mode>{Mode::A, Mode::B}, ", "), "mode a, mode b");
}

// Builders used directly: named tuples, non-exhaustive records, and custom field writers whose
// multi-line text is indented with the nesting.
TEST(DebugWriter, BuildersDirectly) {
  std::string out;
  // The formatter writes into the string it was given and goes on using it, so the test clears
  // that string between checks instead of making a new formatter.
  Formatter f(out);
  f.debug_tuple("AxisIndex").field(2).finish();
  EXPECT_EQ(out, "AxisIndex(2)");

  out.clear();
  f.debug_struct("Empty").finish();
  // With no fields added the braces are left out too.
  EXPECT_EQ(out, "Empty");

  out.clear();
  f.debug_struct("Rec").field("a", 1).finish_non_exhaustive();
  EXPECT_EQ(out, "Rec { a: 1, .. }");

  std::string pretty;
  Formatter p(pretty, npu_utils::FormatSpec{}.alt());
  p.debug_struct("Outer")
      .field_with("text", [](Formatter& g) { g.write("line1\n\nline2"); })
      .finish_non_exhaustive();
  // The indent is added after each line break inside the written text, so even the blank line
  // carries four spaces. The closing ".." takes no comma.
  EXPECT_EQ(pretty, "Outer {\n    text: line1\n    \n    line2,\n    ..\n}");
}

}  // namespace

#include "npu_utils/text_fmt.h"

namespace {

TEST(TextFmt, FormsAsFormatArguments) {
  std::vector<double> v{1.0, 5e-5};
  // With a precision set, 5e-5 no longer uses an exponent and rounds to 0.0 at one decimal.
  EXPECT_EQ(fmt::format("{} | {:#} | {:.1}", npu_utils::dbg(v), npu_utils::dbg(std::vector<int>{}),
                        npu_utils::dbg(v)),
            "[1.0, 5e-5] | [] | [1.0, 0.0]");
  // The # does two jobs here: it spreads the value over several lines and adds the 0x prefix,
  // which the plain hex flag leaves out.
  EXPECT_EQ(fmt::format("{:#x}", npu_utils::dbg(std::optional<int>{255})), "Some(\n    0xff,\n)");
  EXPECT_EQ(fmt::format("{}/{}", npu_utils::disp(1.0), npu_utils::disp(std::string("s"))), "1/s");
}

}  // namespace

TEST(ListOption, EntriesWithCommasAndBackslashesRoundTripThroughTheShellWord) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
    std::string word;  // list_option_text(entries) as one shell word
  };
  // The literals double each backslash for C++. The text conv\,1,y has an escaped comma, which
  // stays inside the first entry; in a\\,b the pair stands for one backslash, so the comma after
  // it still separates.
  const std::vector<Case> cases = {
      {"Softmax", {"Softmax"}, "Softmax"},
      {"a,b", {"a", "b"}, "a,b"},
      {"conv\\,1,y", {"conv,1", "y"}, "'conv\\,1,y'"},
      {"a\\\\,b", {"a\\", "b"}, "'a\\\\,b'"},
      {"x\\b", {"x\\b"}, "'x\\\\b'"},  // a lone backslash stands for itself; written doubled
      {"a,,b", {"a", "", "b"}, "a,,b"},
      {"conv 2", {"conv 2"}, "'conv 2'"},
      {"it's", {"it's"}, "'it'\\''s'"},
      {"y é 名", {"y é 名"}, "'y é 名'"},
      {"/m/Conv_output_0,onnx::Mul_7", {"/m/Conv_output_0", "onnx::Mul_7"}, "/m/Conv_output_0,onnx::Mul_7"},
      {"a\nb", {"a\nb"}, "$'a\\nb'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(npu_utils::split_list_option(c.text), c.entries);
    // The entries are compared, not the texts, because writing may change the spelling: x\b is
    // written as x\\b and still reads back as the same entry.
    EXPECT_EQ(npu_utils::split_list_option(npu_utils::list_option_text(c.entries)), c.entries);
    // Commas, slashes and colons need no quotes; spaces, backslashes and non-ASCII letters do. A
    // single quote closes the quoted part, is written escaped and opens it again, and a line break
    // needs the $'...' form.
    EXPECT_EQ(npu_utils::shell_word(npu_utils::list_option_text(c.entries)), c.word);
  }
  // An empty text is a list of one empty entry, not an empty list.
  EXPECT_EQ(npu_utils::split_list_option(""), std::vector<std::string>{""});
  // A backslash at the very end has nothing to escape and is kept as it is.
  EXPECT_EQ(npu_utils::split_list_option("a\\"), std::vector<std::string>{"a\\"});
}
