// Tests of the hardware configuration record, built-ins, checks and compatibility.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "npu_config/config.h"
#include "npu_config/yaml.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/toolchain_error.h"
#include "npu_utils/testing.h"

namespace npu_config {
namespace {

using npu_utils::testing::error_of;

// Id 1000 is the row that separates the predicates: it is ostrel-like and yet does not run on
// ostrel, so code asking one question cannot use the other predicate in its place.
TEST(ConfigRecord, ArchitectureKinds) {
  struct Row {
    std::uint32_t id;
    ArchitectureKind kind;
    bool vantorin, ostrel_like, on_ostrel;
  } rows[] = {
      {0, ArchitectureKind::OstrelA0, false, true, true},
      {1, ArchitectureKind::Vantorin, true, false, false},
      {2, ArchitectureKind::OstrelB0, false, true, true},
      {1000, ArchitectureKind::OstrelRunningOnVantorin, false, true, false},
  };
  for (const auto& r : rows) {
    // Starts from a full default record and changes just the id, so the kind is shown to follow
    // from that field.
    Config c = Config::default_config();
    c.architecture_id = r.id;
    EXPECT_EQ(c.architecture_kind(), r.kind);
    EXPECT_EQ(is_vantorin(r.kind), r.vantorin);
    EXPECT_EQ(is_ostrel_like(r.kind), r.ostrel_like);
    EXPECT_EQ(runs_on_ostrel(r.kind), r.on_ostrel);
  }
  Config c = Config::default_config();
  c.architecture_id = 1000;
  // For id 1000 the accumulator is as wide as mac_width; compared with the field itself, so the
  // test holds if the default width changes.
  EXPECT_EQ(c.int_accumulator_width(), c.mac_width);
  // An id without a kind can be stored in the record; the error comes when something derives from
  // it. The alignment fails with the same text as the kind lookup.
  c.architecture_id = 3;
  EXPECT_EQ(error_of([&] { c.architecture_kind(); }), "invalid architecture id: 3");
  EXPECT_EQ(error_of([&] { c.dram_buffer_alignment(); }), "invalid architecture id: 3");
  EXPECT_EQ(debug_text(ArchitectureKind::OstrelRunningOnVantorin), "OstrelRunningOnVantorin");
}

// The built-ins are checked with fixed numbers first, then a record with awkward widths shows how
// the divisions round.
TEST(ConfigRecord, DerivedValues) {
  EXPECT_EQ(vantorin().dram_buffer_alignment(), 8192u);
  EXPECT_EQ(vantorin().int_accumulator_width(), 32u);
  EXPECT_EQ(ostrel().dram_buffer_alignment(), 2048u);
  EXPECT_EQ(ostrel().int_accumulator_width(), 32u);
  EXPECT_EQ(vantorin().signed_range_8bit(), (std::pair<std::int64_t, std::int64_t>{-7, 8}));
  // The range is defined for the Vantorin kind alone. Naming npu::Panic as the type demands a
  // broken precondition here and not just an error with this text.
  EXPECT_EQ(error_of<npu::Panic>([] { ostrel().signed_range_8bit(); }), "assertion failed: self.architecture_kind().is_vantorin()");

  Config c = Config::default_config();
  // Widths chosen so that nothing divides evenly: half of 3 rounds down to 1, and a fetch width of
  // 20 holds two whole accesses of 8, which gives the floor 16 and the count 2.
  c.ve_max_access_width = 3;
  c.fetch_network_width = 20;
  c.sram_access_width = 8;
  EXPECT_EQ(c.ve_max_access_width_half(), 1u);
  EXPECT_EQ(c.fetch_width_floor(), 16u);
  EXPECT_EQ(c.sram_accesses_per_fetch(), 2u);
  // The floor is a multiple of this width, so zero has to end in a panic before an integer
  // division by zero, which C++ leaves undefined.
  c.sram_access_width = 0;
  EXPECT_THROW(c.fetch_width_floor(), npu::Panic);

  // W = 32 (ostrel mac_width).
  for (auto [n, chunk] : {std::pair{48, 16}, {40, 8}, {36, 16}, {0, 16}}) {
    // By 32, the inputs 48, 40, 36 and 0 leave 16, 8, 4 and 0. The expected chunks are 16, 8, 16
    // and 16, so a remainder of 4 does not give a chunk of 4, and zero elements still give a
    // usable chunk.
    EXPECT_EQ(ostrel().accumulator_chunk(n), static_cast<std::uint64_t>(chunk)) << n;
  }
  std::vector<std::uint64_t> widths;
  // The callback refuses a width beyond the bound by returning false and records the others. The
  // comparison below is of vectors, so the order of the candidates is checked along with their
  // values.
  ostrel().te_width_candidates([&](std::uint64_t w, std::uint64_t bound) {
    if (w > bound) return false;
    widths.push_back(w);
    return true;
  });
  EXPECT_EQ(widths, (std::vector<std::uint64_t>{8, 16, 32}));
}

// Pins both layouts, since other text such as the global configuration's log message contains the
// pretty one. Compact is a single line without a trailing comma; pretty puts each field on its own
// line with a comma after the last one too, and indents the version list one level deeper.
TEST(ConfigRecord, DebugForms) {
  std::string compact = ostrel().fmt_debug();
  EXPECT_TRUE(compact.starts_with("Config { num_pe: 2, num_registers: 32, size_dram: 17179869184, ")) << compact;
  EXPECT_NE(compact.find(", version: [1, 0, 0], valid_length: 184, "), std::string::npos);
  EXPECT_TRUE(compact.ends_with("num_slices_per_pe: 64 }"));
  std::string pretty = ostrel().fmt_debug(true);
  EXPECT_TRUE(pretty.starts_with("Config {\n    num_pe: 2,\n"));
  EXPECT_NE(pretty.find("    version: [\n        1,\n        0,\n        0,\n    ],\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("    num_slices_per_pe: 64,\n}"));
}

// Compares addresses, so a lookup has to hand out the built-in record itself and not an equal
// copy. Letter case is ignored.
TEST(Builtins, LookupByName) {
  EXPECT_EQ(Config::by_name("OSTREL"), &ostrel());
  EXPECT_EQ(Config::by_name("Ostrel"), &ostrel());
  EXPECT_EQ(Config::by_name("ostrel"), &ostrel());
  EXPECT_EQ(Config::by_name("OSTREL-B0-2PE"), &ostrel_b0_2pe());
  EXPECT_EQ(Config::by_name("1dpes"), &dpes_1());
  // Near misses have to give null: a missing last letter, a space on either side, an empty name,
  // and a known name followed by non-ASCII bytes. Neither trimming nor prefix matching is allowed.
  for (const char* missing : {"1dpe", " ostrel", "ostrel ", "", "ostrel\xE2\x84\xAA"}) {
    EXPECT_EQ(Config::by_name(missing), nullptr) << missing;
  }
  // In this record the number in the name agrees with num_slices, which is 1, while num_pe is 2
  // and num_slices_per_pe stays at 64.
  EXPECT_EQ(dpes_1().num_pe, 2u);
  EXPECT_EQ(dpes_1().num_slices, 1u);
  EXPECT_EQ(dpes_1().num_slices_per_pe, 64u);
  EXPECT_EQ(ostrel().int_acc_width, 0u);
  EXPECT_EQ(ostrel().max_dram_access_width, 32u);
}

// Runs each listed built-in through validate, so a change to a check that one of these records
// breaks shows up here with the name of the record.
TEST(Builtins, AllPassTheChecksAndDiffer) {
  const char* names[] = {"ostrel", "ostrel-2pe", "ostrel-b0", "ostrel-b0-2pe", "vantorin", "vantorin-2pe",
                         "vantorin-4pe", "1dpes", "4dpes", "8dpes", "16dpes"};
  for (const char* n : names) {
    const Config* c = Config::by_name(n);
    // A fatal assertion, because the next line dereferences the pointer.
    ASSERT_NE(c, nullptr) << n;
    EXPECT_NO_THROW(c->validate()) << n;
  }
  // "ostrel" and "ostrel-b0" differ in exactly these fields.
  Config b0 = ostrel_b0();
  b0.num_operands = 4;
  b0.num_tasks = 7;
  b0.operand_queue_depth = 12;
  b0.io_queue_depth = 3;
  b0.architecture_id = 0;
  b0.max_dram_access_width = 32;
  EXPECT_EQ(b0, ostrel());
  EXPECT_EQ(vantorin().version, (Version{1, 0, 3}));
  EXPECT_EQ(vantorin().valid_length, 216u);
  EXPECT_EQ(dpes_16().profiling_frequency_in_mhz, 60u);
}

// Converts three records to a value and back. The count of 50 and num_pe in front matter to other
// tests too: the sequence form and the cut after 42 lines both rely on the fields coming in a
// fixed order.
TEST(ConfigYaml, ValueFormRoundTrips) {
  for (const Config* c : {&ostrel(), &vantorin(), &dpes_8()}) {
    YamlValue v = c->to_yaml_value();
    // Fatal, so that front() below is not called on an empty mapping.
    ASSERT_EQ(v.as_mapping().size(), 50u);
    EXPECT_EQ(v.as_mapping().front().first.as_string(), "num_pe");
    EXPECT_EQ(Config::from_yaml_value(v), *c);
  }
}

// The built-in "ostrel" as YAML text with the given line replaced (or removed, or appended).
std::string ostrel_text(const std::string& key, const std::string& line) {
  // With an empty key and an empty line nothing matches and nothing is appended, which gives the
  // complete record, one line per field.
  std::string out;
  YamlValue v = ostrel().to_yaml_value();
  bool found = false;
  for (const auto& [k, val] : v.as_mapping()) {
    std::string name = k.as_string();
    if (name == key) {
      found = true;
      // The replacement may hold several lines, which is how rows below put unknown or repeated
      // keys into the text at the place of the original.
      if (!line.empty()) out += line + "\n";
      continue;
    }
    // version is the one field that is a sequence, so as_uint does not apply to it; it is written
    // in flow form to stay on one line.
    if (name == "version") {
      out += "version: [1, 0, 0]\n";
    } else {
      out += name + ": " + std::to_string(val.as_uint()) + "\n";
    }
  }
  if (!found && !line.empty()) out += line + "\n";
  return out;
}

// The error kind tells at which step a value fails. 4294967295 is the largest 32-bit number and
// passes, while 4294967296 and -1 are integers outside the range and give Value. 1.0, a quoted 1,
// true, ~ and 010 are no integers and give Type. The 23-digit number also gives Type, because
// scalar typing refuses it before any range of the field is looked at.
TEST(ConfigYaml, FieldValues) {
  // The rows with several keys show that unknown names are skipped, that names are case sensitive,
  // and that "<<" is no merge: num_pe stays 2 and does not become 5. A repeated field is an error
  // here, in contrast to yaml_map_from_str, where the last one wins.
  struct Row {
    std::string key, line;
    std::uint64_t num_pe;       // expected num_pe when reading succeeds
    YamlError::Kind error;      // expected error kind otherwise
    bool ok;
  } rows[] = {
      {"num_pe", "num_pe: 4294967295", 4294967295u, {}, true},
      {"num_pe", "num_pe: 4294967296", 0, YamlError::Kind::Value, false},
      {"num_pe", "num_pe: -1", 0, YamlError::Kind::Value, false},
      {"num_pe", "num_pe: 1.0", 0, YamlError::Kind::Type, false},
      {"num_pe", "num_pe: \"1\"", 0, YamlError::Kind::Type, false},
      {"num_pe", "num_pe: true", 0, YamlError::Kind::Type, false},
      {"num_pe", "num_pe: ~", 0, YamlError::Kind::Type, false},
      {"num_pe", "num_pe: 010", 0, YamlError::Kind::Type, false},
      {"num_pe", "num_pe: 0x10", 16, {}, true},
      {"num_pe", "num_pe: 0o20", 16, {}, true},
      {"num_pe", "num_pe: 0b10000", 16, {}, true},
      {"num_pe", "num_pe: +16", 16, {}, true},
      {"num_pe", "num_pe: !!int \"16\"", 16, {}, true},
      {"num_pe", "num_pe: !!int \"x\"", 0, YamlError::Kind::Value, false},
      {"num_pe", "num_pe: 99999999999999999999999", 0, YamlError::Kind::Type, false},
      {"version", "version: [1, 0]", 0, YamlError::Kind::Length, false},
      {"version", "version: [1, 0, 0, 0]", 0, YamlError::Kind::Length, false},
      {"version", "version: 1.0.0", 0, YamlError::Kind::Type, false},
      {"version", "version:\n  - 1\n  - 0\n  - 0", 2, {}, true},
      {"valid_length", "", 0, YamlError::Kind::MissingKey, false},
      {"num_pe", "num_pes: 3\nNUM_PE: 3\nfoo: [{a: [1]}]\nnum_pe: 2", 2, {}, true},
      {"num_pe", "num_pe: 2\nnum_pe: 2", 0, YamlError::Kind::RepeatedKey, false},
      {"num_pe", "<<: {num_pe: 5}\nnum_pe: 2", 2, {}, true},
  };
  for (const auto& r : rows) {
    std::string text = ostrel_text(r.key, r.line);
    if (r.ok) {
      // For rows about another key, num_pe is just the sign that reading succeeded; ostrel's own
      // value is 2.
      EXPECT_EQ(Config::from_yaml_str(text).num_pe, r.num_pe) << r.line;
    } else {
      // Written as try and catch because the kind has to be compared, which the text returned by
      // error_of does not give.
      try {
        Config::from_yaml_str(text);
        ADD_FAILURE() << "no error for " << r.line;
      } catch (const YamlError& e) {
        EXPECT_EQ(e.kind(), r.error) << r.line << " -> " << e.what();
      }
    }
  }
  // Missing keys are reported in key order; positions, paths and marks reach the message.
  std::string no_pe = ostrel_text("num_pe", "");
  // Also cuts the stretch from valid_length up to int_acc_width, so more than one required key is
  // missing and the message has to name num_pe, the first of them. A missing key has no node of
  // its own, so the position is that of the root mapping.
  std::string both = no_pe.substr(0, no_pe.find("valid_length")) + no_pe.substr(no_pe.find("int_acc_width"));
  EXPECT_EQ(error_of([&] { Config::from_yaml_str(both); }), "missing field `num_pe` at line 1 column 1");
  // The quoted value starts at column 9, because "num_pe: " takes eight characters. The mark
  // belongs to the value and not to its key.
  EXPECT_EQ(error_of([&] { Config::from_yaml_str(ostrel_text("num_pe", "num_pe: \"2\"")); }),
            "num_pe: invalid type: string \"2\", expected u32 at line 1 column 9");
}

// Covers the two accepted shapes, mapping and sequence, and then the documents that hold no record
// at all.
TEST(ConfigYaml, DocumentShapes) {
  // Optional keys take their defaults; reversed keys give the same record.
  std::string required;
  std::string reversed;
  {
    std::vector<std::string> lines;
    std::string text = ostrel_text("", "");
    // Splits at line ends. This gives one entry per field only because ostrel_text writes version
    // on a single line.
    for (std::size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(text.substr(p, q - p));
    // The first 42 fields in order are the required ones; the remaining eight have defaults. A new
    // required field has to go before them, and this number changes with it.
    for (std::size_t i = 0; i < 42; ++i) required += lines[i] + "\n";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it + "\n";
  }
  Config r = Config::from_yaml_str(required);
  // These three keys are absent from the shortened text, so the values seen here are the reader's
  // defaults.
  EXPECT_EQ(r.max_dram_access_width, 32u);
  EXPECT_EQ(r.num_slices_per_pe, 64u);
  EXPECT_EQ(r.int_acc_width, 0u);
  EXPECT_EQ(Config::from_yaml_str(reversed), ostrel());

  // Sequence form: 42 to 50 values.
  auto seq = [](std::size_t n) {
    // Writes the first n values of ostrel as a block sequence, without key names, so position
    // alone decides which field gets which value.
    std::string s;
    YamlValue v = ostrel().to_yaml_value();
    for (std::size_t i = 0; i < n; ++i) {
      // The index wraps at 50, so asking for 51 values repeats the first one and makes a sequence
      // that is one too long, without reading past the mapping.
      const auto& val = v.as_mapping()[i % 50].second;
      s += val.kind() == YamlValue::Kind::Sequence ? "- [1, 0, 0]\n" : "- " + std::to_string(val.as_uint()) + "\n";
    }
    return s;
  };
  // With 42 values the required fields are just filled: num_slices comes from the text and
  // num_slices_per_pe from its default.
  Config s42 = Config::from_yaml_str(seq(42));
  EXPECT_EQ(s42.num_slices_per_pe, 64u);
  EXPECT_EQ(s42.num_slices, 64u);
  // One value short of the required 42. The message names the full 50 elements, not the minimum.
  EXPECT_EQ(error_of([&] { Config::from_yaml_str(seq(41)); }),
            "invalid length 41, expected struct Config with 50 elements at line 1 column 1");
  // One value beyond the last field has to be refused, not dropped.
  EXPECT_THROW(Config::from_yaml_str(seq(51)), YamlError);

  // A text with comments alone counts as empty, since no document starts in it. The unclosed
  // bracket fails in libyaml and the undefined alias while the tree is built, both before any
  // field is read; the bare 42 parses well and fails on its type.
  struct Row {
    std::string_view text;
    YamlError::Kind kind;
  } rows[] = {
      {"", YamlError::Kind::EndOfInput},
      // No bytes and no storage either (libyaml asserts on a null input).
      {std::string_view(), YamlError::Kind::EndOfInput},
      {"# nothing\n", YamlError::Kind::EndOfInput},
      {"a: 1\n---\nb: 2\n", YamlError::Kind::MoreThanOneDocument},
      {"42\n", YamlError::Kind::Type},
      {"a: [1, 2\n", YamlError::Kind::Parse},
      {"a: *nope\n", YamlError::Kind::Alias},
  };
  for (const auto& row : rows) {
    try {
      Config::from_yaml_str(row.text);
      ADD_FAILURE() << row.text;
    } catch (const YamlError& e) {
      EXPECT_EQ(e.kind(), row.kind) << row.text << " -> " << e.what();
    }
  }
  // The same document as the row above, here for its wording: the value is described as typed, an
  // integer and not the string "42".
  EXPECT_EQ(error_of([] { Config::from_yaml_str("42\n"); }), "invalid type: integer `42`, expected struct Config at line 1 column 1");
}

// Exercises scalar typing through the map reader, which keeps keys as raw text and lets a repeated
// top-level key take its last value.
TEST(ConfigYaml, MapFromStr) {
  auto m = yaml_map_from_str("b: 1\na: [x, 2.5, .inf, -3, 0o17, \"010\", 010]\nb: 2\n1: ~\n");
  // Four lines but three entries, because b occurs twice. Fatal, since operator[] below would
  // quietly insert a null value for a key that is missing.
  ASSERT_EQ(m.size(), 3u);
  // std::map sorts by key and "1" comes before the letters. The key is text although a value
  // written like this would be an integer.
  EXPECT_EQ(m.begin()->first, "1");
  EXPECT_EQ(m["b"], YamlValue::uint(2));
  const auto& a = m["a"].as_sequence();
  EXPECT_EQ(a[0], YamlValue::string("x"));
  EXPECT_EQ(a[1], YamlValue::real(2.5));
  EXPECT_EQ(a[2], YamlValue::real(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(a[3], YamlValue::integer(-3));
  // Octal 17 is 8 + 7 = 15.
  EXPECT_EQ(a[4], YamlValue::uint(15));
  // The quoted and the plain form give the same string: quotes keep the first from being typed,
  // and the leading zero keeps the second from being a number.
  EXPECT_EQ(a[5], YamlValue::string("010"));
  EXPECT_EQ(a[6], YamlValue::string("010"));
  EXPECT_EQ(m["1"], YamlValue::null());
  // Decimal integers outside both 64-bit ranges fail even under keys the Config reader ignores.
  EXPECT_THROW(yaml_map_from_str("foo: 18446744073709551616\n"), YamlError);
  // The largest unsigned value, 2^64 - 1, still fits, and one more throws on the line above. On
  // the negative side the limit is -2^63, which must not overflow when the sign is applied.
  EXPECT_EQ(yaml_map_from_str("foo: 18446744073709551615\n")["foo"], YamlValue::uint(18446744073709551615u));
  EXPECT_EQ(yaml_map_from_str("foo: -9223372036854775808\n")["foo"], YamlValue::integer(INT64_MIN));

  // Nesting: 128 levels in a document, root included.
  auto nested = [](int depth) {
    // The root mapping is level one, so depth - 1 brackets are written: nested(128) has 127
    // sequences inside the mapping.
    std::string s = "a: ";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "\n";
  };
  EXPECT_NO_THROW(yaml_map_from_str(nested(128)));
  try {
    // With 128 brackets the innermost one finds the depth already at 128, as counting starts at 1
    // for the root, and is refused.
    yaml_map_from_str(nested(129));
    ADD_FAILURE();
  } catch (const YamlError& e) {
    EXPECT_EQ(e.kind(), YamlError::Kind::Nesting);
  }
}

// The sequence a costs 11 visits, itself and ten scalars. Each further letter costs one plus ten
// times the one before: b 111, c 1111, up to e with 111111. f would need 1111111, so the cap of
// one million is passed there, long before j with its ten thousand million scalars is tried. The
// text itself stays tiny.
TEST(ConfigYaml, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev runs one letter behind c, so each sequence refers to the one defined just before it; an
  // alias to a later anchor would fail as unknown and hide what is tested here.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  try {
    yaml_map_from_str(bomb);
    ADD_FAILURE();
  } catch (const YamlError& e) {
    // The kind matters: the nesting of these sequences is shallow, so a Nesting error would mean
    // that the wrong limit was hit.
    EXPECT_EQ(e.kind(), YamlError::Kind::Alias);
  }
  // Aliases are honoured: an anchored value read twice.
  auto m = yaml_map_from_str("a: &n 7\nb: *n\n");
  // The limit must not disturb plain use: the alias yields the same typed integer as the anchored
  // scalar.
  EXPECT_EQ(m["b"], YamlValue::uint(7));
}

// The layer beneath a check's fixed text (which keys and what would agree), or "" without one.
template <class F>
std::string beneath_of(F&& f) {
  // Returns the innermost message of a report with at least two layers. An empty result stands for
  // a single layer, another npu::Error or no exception; other exception types pass through and
  // fail the test.
  try {
    f();
  } catch (const npu_utils::ErrorReport& e) {
    return e.chain().size() > 1 ? e.root_message() : "";
  } catch (const npu::Error&) {
  }
  return "";
}

// Each row breaks a valid built-in record in one way and pins both layers of the error. Several
// edits violate more than one rule, so the expected text also fixes the order of the checks:
// mac_width 2 is below sram_access_width 8 as well, but the multiple-of-4 rule speaks first. A
// mac_width of 0 is a multiple of 4 and is therefore caught by the range rule.
TEST(ConfigChecks, Validate) {
  // Shared by the rows where a divisor is zero: the check has to report this text instead of
  // carrying out the remainder.
  constexpr const char* kRemainder = "attempt to calculate the remainder with a divisor of zero";
  struct Row {
    const char* what;
    // A reference to the shared built-in, so the loop has to copy it before editing.
    const Config& base;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
    // comes in through the record.
    void (*edit)(Config&);
    // In the "left == right" texts, left is mostly a remainder that should be 0: 32 by 24 leaves
    // 8, 12 by 8 leaves 4, 64 by 3 leaves 1, 64 by 5 leaves 4. For fetch 48 it is taken in units
    // of sram_access_width: 32 / 8 = 4 and 48 / 8 = 6, and 4 by 6 leaves 4. In the address space
    // rows it is the stored size against the computed one, such as 4194304 against 64 x (524288 /
    // 16) = 2097152.
    const char* message;  // nullptr: passes
    // Has to name the key, its present value and a value that would pass, taking the other keys
    // into account: the suggested divisor or multiple changes with the partner's value. For rows
    // that pass it is empty and not compared.
    const char* beneath;  // the keys, their values and what to give, beneath the message
  } rows[] = {
      {"num_pe 0", ostrel(), [](Config& c) { c.num_pe = 0; }, "assertion failed: self.num_pe >= 1",
       "the hardware configuration's num_pe is 0: give the number of processing elements, at least 1"},
      {"num_slices 48", ostrel(), [](Config& c) { c.num_slices = 48; },
       "assertion failed: self.num_slices.is_power_of_two()",
       "the hardware configuration's num_slices 48 is no power of two: give a power of two (such as 32 or 64)"},
      {"num_operands 0", ostrel(), [](Config& c) { c.num_operands = 0; },
       "assertion failed: self.num_operands.is_power_of_two()",
       "the hardware configuration's num_operands 0 is no power of two: give a power of two (such as 1)"},
      {"mac_height 3", ostrel(), [](Config& c) { c.mac_height = 3; }, "assertion failed: self.mac_height.is_power_of_two()",
       "the hardware configuration's mac_height 3 is no power of two: give a power of two (such as 2 or 4)"},
      {"mac_width 2", ostrel(), [](Config& c) { c.mac_width = 2; }, "assertion `left == right` failed\n  left: 2\n right: 0",
       "the hardware configuration's mac_width 2 is no multiple of 4: give a multiple of 4 (such as 4)"},
      {"mac_width 0", ostrel(), [](Config& c) { c.mac_width = 0; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width",
       "the hardware configuration's mac_width 0 is not within 1 to shift_register_width 48: give mac_width a multiple "
       "of 4 from 4 to 48"},
      {"mac_width 64", ostrel(), [](Config& c) { c.mac_width = 64; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width",
       "the hardware configuration's mac_width 64 is not within 1 to shift_register_width 48: give mac_width a multiple "
       "of 4 from 4 to 48, or shift_register_width at least 64"},
      {"sram_access_width 0", ostrel(), [](Config& c) { c.sram_access_width = 0; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width",
       "the hardware configuration's sram_access_width 0 is not within 1 to mac_width 32: give sram_access_width a "
       "divisor of 32 (such as 8)"},
      {"sram_access_width 24", ostrel(), [](Config& c) { c.sram_access_width = 24; },
       "assertion `left == right` failed\n  left: 8\n right: 0",
       "the hardware configuration's mac_width 32 is no multiple of sram_access_width 24: give mac_width a multiple of "
       "24 (such as 48), or sram_access_width a divisor of 32 (such as 16)"},
      {"fetch 12", ostrel(), [](Config& c) { c.fetch_network_width = 12; },
       "assertion `left == right` failed\n  left: 4\n right: 0",
       "the hardware configuration's fetch_network_width 12 is no multiple of sram_access_width 8: give "
       "fetch_network_width a multiple of 8 (such as 16), or sram_access_width a divisor of 12 (such as 6)"},
      {"fetch 48", ostrel(), [](Config& c) { c.fetch_network_width = 48; },
       "assertion `left == right` failed\n  left: 4\n right: 0",
       "the hardware configuration's mac_width 32 is no multiple of fetch_network_width 48 (in units of "
       "sram_access_width 8: 4 is no multiple of 6): give mac_width a multiple of 48, or fetch_network_width a divisor "
       "of 32 that is a multiple of 8"},
      {"fetch 0", ostrel(), [](Config& c) { c.fetch_network_width = 0; }, kRemainder,
       "the hardware configuration's fetch_network_width is 0, and mac_width (32) must be a multiple of it: give "
       "fetch_network_width a divisor of 32 (such as 8, a multiple of sram_access_width)"},
      {"dmn 0", ostrel(), [](Config& c) { c.num_data_memory_networks = 0; }, kRemainder,
       "the hardware configuration's num_data_memory_networks is 0, and num_slices (64) must be a multiple of it: give "
       "num_data_memory_networks a divisor of 64 (such as 1)"},
      {"dmn 3", ostrel(), [](Config& c) { c.num_data_memory_networks = 3; },
       "assertion `left == right` failed\n  left: 1\n right: 0",
       "the hardware configuration's num_slices 64 is no multiple of num_data_memory_networks 3: give num_slices a "
       "multiple of 3 (such as 66), or num_data_memory_networks a divisor of 64 (such as 2)"},
      {"arch 7", ostrel(), [](Config& c) { c.architecture_id = 7; }, "invalid architecture id: 7",
       "the hardware configuration's architecture_id 7 names no architecture: give 0 (OstrelA0), 1 (Vantorin), 2 "
       "(OstrelB0) or 1000 (OstrelRunningOnVantorin)"},
      {"vantorin pages 0", ostrel(), [](Config& c) { c.architecture_id = 1; }, "attempt to divide by zero",
       "the hardware configuration's physical_pages is 0, and size_sram_slice_address_space is virtual_pages x "
       "(size_actual_sram_slice / physical_pages): give the number of physical pages, at least 1"},
      {"vantorin physical_pages 0", vantorin(), [](Config& c) { c.physical_pages = 0; }, "attempt to divide by zero",
       "the hardware configuration's physical_pages is 0, and size_sram_slice_address_space is virtual_pages x "
       "(size_actual_sram_slice / physical_pages): give the number of physical pages, at least 1 (16 agrees with the "
       "other three)"},
      {"vantorin virtual_pages 64", vantorin(), [](Config& c) { c.virtual_pages = 64; },
       "assertion `left == right` failed\n  left: 4194304\n right: 2097152",
       "the hardware configuration's size_sram_slice_address_space 4194304 disagrees with virtual_pages x "
       "(size_actual_sram_slice / physical_pages) = 64 x (524288 / 16) = 2097152: give size_sram_slice_address_space "
       "2097152, or virtual_pages, size_actual_sram_slice and physical_pages that give 4194304"},
      {"vantorin address space 1", vantorin(), [](Config& c) { c.size_sram_slice_address_space = 1; },
       "assertion `left == right` failed\n  left: 1\n right: 4194304",
       "the hardware configuration's size_sram_slice_address_space 1 disagrees with virtual_pages x "
       "(size_actual_sram_slice / physical_pages) = 128 x (524288 / 16) = 4194304: give size_sram_slice_address_space "
       "4194304, or virtual_pages, size_actual_sram_slice and physical_pages that give 1"},
      {"vantorin slices per pe 0", vantorin(), [](Config& c) { c.num_slices_per_pe = 0; }, kRemainder,
       "the hardware configuration's num_slices_per_pe is 0, and num_slices (64) must be a multiple of it: give "
       "num_slices_per_pe a divisor of 64 (such as 1)"},
      {"vantorin slices per pe 5", vantorin(), [](Config& c) { c.num_slices_per_pe = 5; },
       "assertion `left == right` failed\n  left: 4\n right: 0",
       "the hardware configuration's num_slices 64 is no multiple of num_slices_per_pe 5: give num_slices a multiple "
       "of 5 (such as 65), or num_slices_per_pe a divisor of 64 (such as 4)"},
      {"imem 1048577", ostrel(), [](Config& c) { c.architecture_id = 1000; c.size_instruction_memory = 1048577; },
       "assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN)",
       "the hardware configuration's size_instruction_memory 1048577 is more than the 1048576 bytes (1 << 20) that the "
       "first generation addresses, and architecture_id 1000 (OstrelRunningOnVantorin) is of the first generation: "
       "give size_instruction_memory at most 1048576, or architecture_id 1 (Vantorin) for a second-generation device"},
      {"imem 1048576", ostrel(), [](Config& c) { c.architecture_id = 1000; c.size_instruction_memory = 1048576; },
       nullptr, ""},
      // A second-generation file given a first-generation kind keeps its instruction memory: each of the
      // three first-generation kinds refuses it by name, Vantorin takes it.
      {"vantorin's file as OstrelRunningOnVantorin", vantorin(), [](Config& c) { c.architecture_id = 1000; },
       "assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN)",
       "the hardware configuration's size_instruction_memory 1073741824 is more than the 1048576 bytes (1 << 20) that "
       "the first generation addresses, and architecture_id 1000 (OstrelRunningOnVantorin) is of the first "
       "generation: give size_instruction_memory at most 1048576, or architecture_id 1 (Vantorin) for a "
       "second-generation device"},
      {"vantorin's file as OstrelB0", vantorin(), [](Config& c) { c.architecture_id = 2; },
       "assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN)",
       "the hardware configuration's size_instruction_memory 1073741824 is more than the 1048576 bytes (1 << 20) that "
       "the first generation addresses, and architecture_id 2 (OstrelB0) is of the first generation: give "
       "size_instruction_memory at most 1048576, or architecture_id 1 (Vantorin) for a second-generation device"},
      {"vantorin's file as OstrelA0", vantorin(), [](Config& c) { c.architecture_id = 0; },
       "assertion failed: self.size_instruction_memory() <= (1 << OSTREL_INSTRUCTION_ADDR_BIT_LEN)",
       "the hardware configuration's size_instruction_memory 1073741824 is more than the 1048576 bytes (1 << 20) that "
       "the first generation addresses, and architecture_id 0 (OstrelA0) is of the first generation: give "
       "size_instruction_memory at most 1048576, or architecture_id 1 (Vantorin) for a second-generation device"},
      {"vantorin's file as OstrelRunningOnVantorin, its instruction memory cut", vantorin(),
       [](Config& c) { c.architecture_id = 1000; c.size_instruction_memory = 1048576; }, nullptr, ""},
      {"bulk 64", ostrel(), [](Config& c) { c.size_dram_bulk = 64; },
       "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()",
       "the hardware configuration's size_dram_bulk 64 is more than max_dram_access_width 32 (32 where the file leaves "
       "it out): give size_dram_bulk at most 32, or max_dram_access_width at least 64"},
      {"bulk 0", ostrel(), [](Config& c) { c.size_dram_bulk = 0; }, "assertion failed: self.size_dram_bulk() >= 1",
       "the hardware configuration's size_dram_bulk is 0: give the DRAM bulk in bytes, at least 1 (such as 32)"},
      {"te 0", ostrel(), [](Config& c) { c.te_io_width = 0; }, "assertion failed: self.te_io_width >= 1",
       "the hardware configuration's te_io_width is 0: give at least 1 (such as 8)"},
      {"ve 1", ostrel(), [](Config& c) { c.ve_max_access_width = 1; }, "assertion failed: self.ve_max_access_width >= 2",
       "the hardware configuration's ve_max_access_width 1 is below 2: give at least 2 (such as 2 or 8)"},
      {"vantorin int_acc_width 3", vantorin(), [](Config& c) { c.int_acc_width = 3; },
       "assertion failed: self.int_acc_width >= 4",
       "the hardware configuration's int_acc_width 3 is below 4, and architecture_id 1 (Vantorin) accumulates in it: "
       "give at least 4 (such as 32)"},
      {"vantorin fp_acc_width 0", vantorin(), [](Config& c) { c.fp_acc_width = 0; },
       "assertion failed: self.fp_acc_width >= 1",
       "the hardware configuration's fp_acc_width is 0, and architecture_id 1 (Vantorin) accumulates in it: give at "
       "least 1 (such as 32)"},
      // PE ids stop at 63, so 64 is the most PEs one device name can reach.
      {"num_pe 300", ostrel(), [](Config& c) { c.num_pe = 300; }, "assertion failed: self.num_pe <= 64",
       "the hardware configuration's num_pe 300 is more than the 64 processing elements a device addresses (ids 0 to "
       "63): give the number of processing elements, from 1 to 64"},
      {"num_pe 64", ostrel(), [](Config& c) { c.num_pe = 64; }, nullptr, ""},
      // Fewer operand slots than a task start without an entry takes are the runtime's to refuse:
      // tasks with entry addresses take none.
      {"vantorin num_operands 2", vantorin(), [](Config& c) { c.num_operands = 2; }, nullptr, ""},
      // The first generation has no accumulator keys of its own: a file of that kind leaves them 0.
      {"ostrel int_acc_width 0", ostrel(), [](Config& c) { c.int_acc_width = 0; c.fp_acc_width = 0; }, nullptr, ""},
  };
  for (const auto& r : rows) {
    // The edit goes to a copy, because the built-ins are shared with the other rows and tests.
    Config c = r.base;
    r.edit(c);
    if (r.message) {
      // validate runs twice, once per layer. Both runs see the same record, as nothing is edited
      // in between.
      EXPECT_EQ(error_of([&] { c.validate(); }), r.message) << r.what;
      EXPECT_EQ(beneath_of([&] { c.validate(); }), r.beneath) << r.what;
    } else {
      // These rows sit right at a limit or outside a rule's scope: 64 processing elements, 1048576
      // bytes of instruction memory, and accumulator widths of 0 on a kind that does not use them.
      EXPECT_NO_THROW(c.validate()) << r.what;
    }
  }
}

// The message shows the failed relation with the program's value on the left and the device's on
// the right. Not each field needs equality: a program may ask for fewer processing elements or
// tasks than the device has, while num_slices must match exactly.
TEST(ConfigChecks, Compatibility) {
  // The first two rows fix the order of the checks. The records differ in num_pe and num_slices
  // both ways round; with ostrel as the program num_pe is reported, 2 against 1, so it is checked
  // first. With ostrel_2pe as the program 1 <= 2 holds, and num_slices is what remains.
  struct Row {
    const Config* program;
    const Config* device;
    const char* message;
  } rows[] = {
      {&ostrel_2pe(), &ostrel(), "num_slices !(128 == 64)"},
      {&ostrel(), &ostrel_2pe(), "num_pe !(2 <= 1)"},
      {&ostrel(), &ostrel_b0(), "num_tasks !(7 <= 1)"},
      {&vantorin(), &vantorin(), nullptr},
      {&ostrel_b0(), &ostrel_b0(), nullptr},
  };
  for (const auto& r : rows) {
    if (r.message) {
      EXPECT_EQ(error_of([&] { r.program->check_compatibility(*r.device); }), r.message);
    } else {
      EXPECT_NO_THROW(r.program->check_compatibility(*r.device));
    }
  }
  Config p = ostrel();
  Config d = ostrel();
  // The program's architecture must be known before the rules can be chosen, so an unknown id is
  // an error of its own and not a mismatch.
  p.architecture_id = 7;
  EXPECT_EQ(error_of([&] { p.check_compatibility(d); }), "invalid architecture id: 7");
  p = vantorin();
  d = vantorin();
  // Page counts are compared for Vantorin records.
  d.physical_pages = 8;
  EXPECT_EQ(error_of([&] { p.check_compatibility(d); }), "physical_pages !(16 == 8)");
  p = ostrel();
  d = ostrel();
  // The same difference in physical_pages passes for ostrel, so the page rule has to stay tied to
  // the architecture.
  d.physical_pages = 8;
  EXPECT_NO_THROW(p.check_compatibility(d));
  // The program's bulk has to be a multiple of the device's 32: 64 passes although it differs,
  // while 16 leaves a remainder of 16 and fails.
  p.size_dram_bulk = 64;
  EXPECT_NO_THROW(p.check_compatibility(d));
  p.size_dram_bulk = 16;
  EXPECT_EQ(error_of([&] { p.check_compatibility(d); }), "size_dram_bulk !(16 % 32 == 0)");
  // A device record with a zero unit is reported, not divided by.
  p = ostrel();
  d = ostrel();
  d.io_alignment = 0;
  // The type is checked apart from the text: a caller that catches npu::Error has to receive this
  // case too.
  EXPECT_THROW(p.check_compatibility(d), npu::Error);
  EXPECT_EQ(error_of([&] { p.check_compatibility(d); }), "attempt to calculate the remainder with a divisor of zero");
  // The layer beneath has to say which side gave the zero, since the message above it names
  // neither the key nor the device.
  EXPECT_EQ(beneath_of([&] { p.check_compatibility(d); }),
            "the device's configuration gives io_alignment 0, and the program's io_alignment (64) must be a multiple "
            "of it: the device library reported a configuration without that unit");
}

// Gives the load tests real files, each recorded when it is written so that TearDown can remove
// it.
class ConfigLoad : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    // The process id keeps another build's run of this test off the same file.
    std::string path = ::testing::TempDir() + "npu_config_" + std::to_string(::getpid()) + "_" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the returned path can be opened for reading.
    std::ofstream(path) << text;
    written_.push_back(path);
    return path;
  }
  // googletest calls this also after a fatal assertion has left the test body, so a failing test
  // does not leave its files behind.
  void TearDown() override {
    for (const std::string& path : written_) std::remove(path.c_str());
  }

 private:
  std::vector<std::string> written_;
};

// The guard is placed in the caller's optional because it has to outlive this function. The caller
// declares the optional first and keeps it until the logs have been read.
std::shared_ptr<npu_utils::log::CaptureSink> capture_logs(std::optional<npu_utils::log::ScopedDefault>& scope) {
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  // The filter lets through everything down to Trace, so a test that counts messages sees
  // unexpected ones as well.
  scope.emplace(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), sink));
  return sink;
}

// A file needs to hold just the keys it changes; the others come from ostrel. This is looser than
// from_yaml_str, where a missing required key is an error.
TEST_F(ConfigLoad, FileOverDefault) {
  Config c = Config::load(std::string(NPU_TEST_DATA_DIR) + "/num_slices_128.yaml");
  Config expected = ostrel();
  expected.num_slices = 128;
  EXPECT_EQ(c, expected);
  // A differing last version number is accepted, 1.0.3 against the current 1.0.0, and the record
  // keeps the file's version.
  EXPECT_EQ(Config::load(write("v103.yaml", "version: [1, 0, 3]\nnum_pe: 1\n")).version, (Version{1, 0, 3}));
  std::optional<npu_utils::log::ScopedDefault> scope;
  auto logs = capture_logs(scope);
  // Loading takes the last of two num_pe lines, whereas Config::from_yaml_str refuses the repeat.
  // foo and num_pes are unknown and must neither fail nor alter the record.
  Config extra = Config::load(write("extra.yaml", "foo: [1]\nnum_pe: 1\nnum_pe: 4\nnum_pes: 2\n"));
  EXPECT_EQ(extra.num_pe, 4u);
  // Unknown keys are accepted, with a warning that names them.
  ASSERT_EQ(logs->events().size(), 1u);
  // One event covers both unknown keys, so a file with many of them still gives a single warning.
  EXPECT_EQ(logs->events()[0].level, npu_utils::log::Level::Warn);
  EXPECT_TRUE(logs->messages()[0].ends_with("(ignored): foo, num_pes")) << logs->messages()[0];
  // load takes a built-in's name as well as a path, and letter case is ignored here too.
  EXPECT_EQ(Config::load("Vantorin"), vantorin());
}

// The fixtures that tests run as global configurations must themselves pass the checks.
TEST_F(ConfigLoad, FixturesPassTheChecks) {
  // Loading alone does not prove that a record is consistent, so validate is called separately for
  // each fixture.
  for (const char* name : {"num_slices_128.yaml", "vantorin_file.yaml", "ostrel_on_vantorin.yaml"}) {
    Config c = Config::load(std::string(NPU_TEST_DATA_DIR) + "/" + name);
    EXPECT_NO_THROW(c.validate()) << name;
  }
  // Checked apart from validity: if the id in this file changed to another valid one, the loop
  // above could still pass.
  EXPECT_EQ(Config::load(std::string(NPU_TEST_DATA_DIR) + "/ostrel_on_vantorin.yaml").architecture_kind(),
            ArchitectureKind::OstrelRunningOnVantorin);
}

// Looks at the whole chain of messages, from the general statement down to the cause, for each way
// in which a file can be unusable.
TEST_F(ConfigLoad, Failures) {
  // A change in the second or the first version number is refused, unlike the last one accepted in
  // FileOverDefault.
  EXPECT_EQ(error_of([&] { Config::load(write("v110.yaml", "version: [1, 1, 0]\n")); }),
            "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
  EXPECT_EQ(error_of([&] { Config::load(write("v200.yaml", "version: [2, 0, 0]\n")); }),
            "The given configuration file (w/ version 2.0.0) is not compatible with the current version(1.0.0).");
  // A file whose top is not a mapping: what a configuration file holds, beneath the parser's text.
  const std::string mapping =
      "a hardware configuration file is a mapping of configuration keys to values, one \"key: value\" a line (such "
      "as num_slices: 128); the keys it leaves out keep ostrel's values";
  struct Row {
    std::string path;
    // Only the start is compared, so positions and further wording after it may change without
    // breaking the row.
    std::string cause_prefix;
    // Left empty where the chain ends at the cause; the two files whose top is not a mapping have
    // one more layer that explains the format.
    std::string beneath = {};
  } rows[] = {
      {write("v10.yaml", "version: [1, 0]\n"), "version: invalid length 2"},
      {write("seq.yaml", "- 1\n- 2\n"), "invalid type: sequence, expected a map at line 1 column 1", mapping},
      {write("scalar.yaml", "ostrel\n"), "invalid type: string \"ostrel\", expected a map", mapping},
      {write("seq_key.yaml", "[1]: 2\n"), "invalid type: sequence, expected a string"},
      {"/nonexistent/npu.yaml", "No such file or directory (os error 2)"},
      {::testing::TempDir(), "Is a directory (os error 21)"},
      {write("latin1.yaml", "num_pe: 1 # \xE9\n"), "stream did not contain valid UTF-8"},
  };
  // The rows fail at different stages: opening a missing file, reading a directory, checking the
  // bytes, parsing, and typing the keys. The invalid byte sits in a YAML comment, so the encoding
  // is checked on the whole text and not just on the values.
  for (const auto& r : rows) {
    try {
      Config::load(r.path);
      ADD_FAILURE() << r.path;
    } catch (const npu_utils::ErrorReport& e) {
      // Fatal, because the lines below index the chain. Four layers are the lookup by id, the file
      // attempt, the path and the cause; the fifth is the explanation.
      ASSERT_EQ(e.chain().size(), r.beneath.empty() ? 4u : 5u) << e.chain_text();
      EXPECT_EQ(e.chain()[0], "cannot load config by npu id.");
      EXPECT_EQ(e.chain()[1], "cannot load config from a file.");
      EXPECT_EQ(e.chain()[2], r.path);
      EXPECT_TRUE(e.chain()[3].starts_with(r.cause_prefix)) << e.chain()[3];
      if (!r.beneath.empty()) {
        EXPECT_EQ(e.chain()[4], r.beneath);
      }
    }
  }
}

TEST(GlobalConfig, DefaultIsOstrel) {
  // Skips when either variable exists, whatever its value, because the process would then not be
  // using the default.
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") || std::getenv("KRT_CONFIG_PATH")) {
    GTEST_SKIP() << "checks the default configuration, which NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH replaces";
  }
  const Config& g = global_config();
  EXPECT_EQ(g, ostrel());
  EXPECT_EQ(g.num_pe, 2u);
  EXPECT_EQ(g.num_slices, 64u);
  EXPECT_EQ(g.architecture_id, 0u);
  // Equal addresses show that later calls return the same object, so references to it can be kept
  // and compared.
  EXPECT_EQ(&global_config(), &g);
}

// Run by ctest under the environments of tests/global_config.cmake.
TEST(GlobalConfigEnv, Scenario) {
  // global_config keeps its record once it has been made, so one process can check just one
  // environment; the variable selects the branch that matches the environment set up by ctest.
  const char* which = std::getenv("NPU_TEST_GLOBAL_CASE");
  if (!which) GTEST_SKIP() << "run by ctest with NPU_TEST_GLOBAL_CASE";
  std::string c = which;
  std::optional<npu_utils::log::ScopedDefault> scope;
  // Has to come before the first global_config call, since the messages are written when the
  // record is made.
  auto logs = capture_logs(scope);
  if (c == "krt_name") {
    EXPECT_EQ(global_config(), vantorin());
    auto messages = logs->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "num_slices: 64");
    // The record is logged in its pretty form, so this breaks if the layout pinned by DebugForms
    // changes.
    EXPECT_TRUE(messages[1].starts_with("global config:\nConfig {\n    num_pe: 8,\n")) << messages[1];
    // A second call must return the stored record without logging it again, so the count stays at
    // two.
    global_config();
    EXPECT_EQ(logs->messages().size(), 2u);
  } else if (c == "first_wins") {
    // Concurrent first users see one record, made once.
    const Config* seen[2] = {nullptr, nullptr};
    // Each thread writes its own array slot, so the test adds no race of its own. The slots are
    // read after both joins, which make the writes visible here.
    std::thread a([&] { seen[0] = &global_config(); });
    std::thread b([&] { seen[1] = &global_config(); });
    a.join();
    b.join();
    // Equal pointers prove that one record was made even if both threads arrived first; the call
    // after them has to return the same one.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &global_config());
    EXPECT_EQ(global_config().num_slices, 128u);
    EXPECT_EQ(global_config().architecture_id, 0u);
  } else if (c == "vantorin_file") {
    EXPECT_EQ(global_config(), vantorin());
  } else if (c == "empty_path") {
    // Tried twice to show that a failure is not kept as a result: the second call has to throw the
    // full chain again and not return a half-made record.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        global_config();
        ADD_FAILURE();
      } catch (const npu_utils::ErrorReport& e) {
        // One layer more than a failed Config::load has, because the global lookup puts its own
        // statement on top.
        ASSERT_EQ(e.chain().size(), 5u) << e.chain_text();
        EXPECT_EQ(e.chain()[0], "'' is specified, but failed to load config");
        EXPECT_EQ(e.chain()[1], "cannot load config by npu id.");
        EXPECT_EQ(e.chain()[2], "cannot load config from a file.");
        EXPECT_EQ(e.chain()[3], "");
        EXPECT_EQ(e.chain()[4], "No such file or directory (os error 2)");
      }
    }
    // Nothing was loaded, so neither of the messages about the record in use may appear.
    EXPECT_TRUE(logs->messages().empty());
  } else if (c == "failed_check") {
    // Here the file loads and validate refuses it. The record must not be stored before the check,
    // or the second call would return it without an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(error_of([] { global_config(); }), "assertion failed: self.num_slices.is_power_of_two()");
    }
  } else {
    // A misspelled case fails loudly; without this branch it would pass with nothing checked.
    FAIL() << "unknown case " << c;
  }
}

}  // namespace
}  // namespace npu_config
