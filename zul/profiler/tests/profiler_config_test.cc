/*
 * Checks that configuration text is parsed or refused with the right message, that numbers select
 * categories and a format, and that an exporter built from the parsed descriptor writes a complete
 * file even when no span reaches it.
 */
#include "zul/profiler/profiler_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "npu_config/yaml.h"
#include "npu_utils/testing.h"

namespace zul::profiler {
namespace {

using npu_utils::testing::error_of;

TEST(ProfilerConfig, Texts) {
  EXPECT_EQ(parse_profiler_config("file: 3").file, 3);
  // The key `unused` is ignored instead of refused, and -1 is a valid value at this stage. It is
  // make_exporter that turns -1 down, in the last check of ExporterOnADuplicate.
  const ProfilerConfig c = parse_profiler_config("file: -1\nextra: {a: b}\nunused: [1, 2]");
  EXPECT_EQ(c.file, -1);
  EXPECT_EQ(c.extra, (std::map<std::string, std::string>{{"a", "b"}}));
  // A sequence fills the fields by position: 4 is `file`, the map is `extra`.
  EXPECT_EQ(parse_profiler_config("[4, {k: v}]").file, 4);
  // Errors start with the parse error's message (the position follows).
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"extra: {a: b}", "missing field `file`"},
      {"file: x", "file: invalid type: string \"x\", expected i32"},
      {"file: 1\nfile: 2", "duplicate field `file`"},
      {"[]", "invalid length 0, expected struct ProfilerConfig with 2 elements"},
      {"3", "invalid type: integer `3`, expected struct ProfilerConfig"},
      {"file: 4294967296", "file: invalid value: integer `4294967296`, expected i32"},
  };
  for (const auto& [text, message] : bad) {
    const std::string e = error_of<npu_config::YamlError>([&] { parse_profiler_config(text); });
    EXPECT_EQ(e.substr(0, message.size()), message) << text << ": " << e;
  }
}

TEST(ProfilerConfig, CategoriesAndFormat) {
  EXPECT_EQ(csv_categories(0), (std::vector<std::string>{""}));
  // The number is a bit mask: 3 has bits 0 and 1 set, giving "Zul" and "NPU". In 6, bit 1 gives
  // "NPU" and bit 2 adds nothing. The empty category leads the list even for 0.
  EXPECT_EQ(csv_categories(3), (std::vector<std::string>{"", "Zul", "NPU"}));
  EXPECT_EQ(csv_categories(6), (std::vector<std::string>{"", "NPU"}));
  EXPECT_EQ(profiler_format(0), ProfilerFormat::Chrome);
  EXPECT_EQ(profiler_format(7), ProfilerFormat::Csv);
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Enabling then disabling with no span in between; the caller closes its descriptor at once.
TEST(ProfilerConfig, ExporterOnADuplicate) {
  for (std::uint32_t format : {0u, 1u}) {
    std::string path = ::testing::TempDir() + "/profiler_config_XXXXXX";
    // mkstemp replaces the X's inside `path` itself, so the later read and unlink use the real
    // name.
    const int fd = ::mkstemp(path.data());
    auto exporter = make_exporter(3, format, parse_profiler_config("file: " + std::to_string(fd)));
    ::close(fd);
    // Shut down before reading, so that the closing bracket of the empty Chrome array is in the
    // file.
    exporter->shutdown();
    exporter.reset();
    EXPECT_EQ(read(path), format == 0 ? std::string("[]")
                                      : "trace_id,parent_span_id,span_id,start,end,cat,name,thread.id,dram_base,pe_index,"
                                        "execution_index,instruction_index,operator_index\n");
    ::unlink(path.c_str());
  }
  EXPECT_EQ(error_of([] { make_exporter(0, 0, ProfilerConfig{-1, {}}); }), "invalid file descriptor");
}

}  // namespace
}  // namespace zul::profiler
