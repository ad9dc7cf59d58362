// The host memory available to the process: the figure the runtime and the tools bound their
// allocations by.
#include "npu_utils/host_memory.h"

#include <gtest/gtest.h>

namespace npu_utils {
namespace {

using std::uint64_t;

// The memory available to the process: MemAvailable, or what its cgroup's limit leaves when that
// is smaller; no limit ("max", v1's near-2^63) leaves MemAvailable.
TEST(HostMemory, TheSmallerOfMemAvailableAndTheCgroupLimitLessItsUsage) {
  const std::string meminfo = "MemTotal:       24678068 kB\nMemFree:  100 kB\nMemAvailable:   19000000 kB\n";
  const uint64_t mem_available = uint64_t{19000000} * 1024;
  struct Case {
    std::string meminfo, limit, usage;
    std::optional<uint64_t> bytes;
    std::string source;
  } cases[] = {
      {meminfo, "", "", mem_available, "MemAvailable of /proc/meminfo"},
      {meminfo, "max\n", "123\n", mem_available, "MemAvailable of /proc/meminfo"},
      {meminfo, "9223372036854771712\n", "18987794432\n", mem_available, "MemAvailable of /proc/meminfo"},
      {meminfo, "8589934592\n", "1073741824\n", uint64_t{7} << 30,
       "its memory cgroup's limit of 8589934592 B less the 1073741824 B in use"},
      {meminfo, "1000\n", "5000\n", 0, "its memory cgroup's limit of 1000 B less the 5000 B in use"},
      {"", "4096", "", 4096, "its memory cgroup's limit of 4096 B less the 0 B in use"},
      {"MemTotal: 5 kB\n", "", "", std::nullopt, ""},
      {"MemAvailable: x kB\n", "max", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = available_host_memory({c.meminfo, c.limit, c.usage});
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.meminfo << " | " << c.limit;
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes) << c.meminfo << " | " << c.limit;
    EXPECT_EQ(got->source, c.source);
  }
  // This machine's own files give a figure.
  EXPECT_TRUE(available_host_memory(read_host_memory_texts()));
}

}  // namespace
}  // namespace npu_utils
