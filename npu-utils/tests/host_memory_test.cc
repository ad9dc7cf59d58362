// The host memory available to the process: the figure the runtime and the tools bound their
// allocations by.
#include "npu_utils/host_memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "npu_utils/error_report.h"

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

// The files are looked for and opened once, then read from their start at every call (a read
// from where the last one ended would give empty texts); a forked child opens its own.
TEST(HostMemory, ItsFilesAreOpenedOnceAndReadAfreshAtEveryCall) {
  const HostMemoryTexts first = read_host_memory_texts();
  const std::uint64_t openings = host_memory_file_openings();
  for (int i = 0; i < 3; ++i) {
    const HostMemoryTexts again = read_host_memory_texts();
    EXPECT_NE(again.meminfo.find("MemAvailable:"), std::string::npos) << again.meminfo;
    EXPECT_EQ(again.cgroup_limit, first.cgroup_limit);
    EXPECT_EQ(again.cgroup_usage.empty(), first.cgroup_usage.empty());
    EXPECT_EQ(available_host_memory(again).has_value(), available_host_memory(first).has_value());
  }
  EXPECT_EQ(host_memory_file_openings(), openings);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const HostMemoryTexts own = read_host_memory_texts();
    const bool opened_once = host_memory_file_openings() == openings + 1;
    read_host_memory_texts();
    ::_exit(opened_once && host_memory_file_openings() == openings + 1 && own.cgroup_limit == first.cgroup_limit &&
                    own.meminfo.find("MemAvailable:") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's reading: status " << status;
  EXPECT_EQ(host_memory_file_openings(), openings);
}

// A host program may close descriptors it did not open and reuse their numbers: the file then
// under the kept number is neither read as /proc/meminfo nor closed.
TEST(HostMemory, ADescriptorReusedByTheHostIsNeitherReadNorClosed) {
  read_host_memory_texts();
  int kept = -1;
  for (int fd = 0; fd < 1024 && kept < 0; ++fd) {
    char link[64] = {};
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(at.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "/proc/meminfo") kept = fd;
  }
  ASSERT_GE(kept, 0) << "no descriptor of /proc/meminfo kept";
  char name[] = "/tmp/host_memory_reuse_XXXXXX";
  const int other = ::mkstemp(name);
  ASSERT_GE(other, 0);
  ::unlink(name);
  ASSERT_EQ(::write(other, "not meminfo\n", 12), 12);
  ASSERT_EQ(::dup2(other, kept), kept);  // closes the kept one, as a host's closefrom would
  ::close(other);
  const HostMemoryTexts texts = read_host_memory_texts();
  EXPECT_NE(texts.meminfo.find("MemAvailable:"), std::string::npos) << texts.meminfo;
  char back[16] = {};
  EXPECT_EQ(::pread(kept, back, 11, 0), 11) << "the host's file was closed";
  EXPECT_EQ(std::string(back), "not meminfo");
  ::close(kept);
}

// Files that could not be opened for want of descriptors are looked for again at the next reading,
// not kept as missing for the process's life (in a container the limit then came from the host).
TEST(HostMemory, FilesNotOpenedForWantOfDescriptorsAreLookedForAgain) {
  const HostMemoryTexts first = read_host_memory_texts();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fork closed the parent's kept files: the next reading opens its own, here with no
    // descriptor to spare.
    rlimit was{};
    ::getrlimit(RLIMIT_NOFILE, &was);
    const int lowest = ::dup(0);
    if (lowest < 0) ::_exit(3);
    ::close(lowest);
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(3);
    const HostMemoryTexts starved = read_host_memory_texts();
    ::setrlimit(RLIMIT_NOFILE, &was);
    const std::uint64_t openings = host_memory_file_openings();
    const HostMemoryTexts after = read_host_memory_texts();
    ::_exit(starved.meminfo.empty() && host_memory_file_openings() == openings + 1 &&
                    after.meminfo.find("MemAvailable:") != std::string::npos && after.cgroup_limit == first.cgroup_limit
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's readings: status " << status;
}

// The room an address-space limit leaves: the limit less the pages mapped (statm's first figure),
// none below nothing, and no figure without a limit.
TEST(HostMemory, AddressSpaceRoomIsTheLimitLessTheMappedPages) {
  const auto room = address_space_room(uint64_t{4} << 30, "262144 5000 300 1 0 900 0\n", 4096);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->bytes, uint64_t{3} << 30);
  EXPECT_TRUE(room->address_space);
  EXPECT_EQ(room->source, "its address-space limit (ulimit -v) of 4294967296 B less the 1073741824 B mapped");
  EXPECT_EQ(address_space_room(uint64_t{1} << 20, "262144 1 1", 4096)->bytes, 0u);
  EXPECT_EQ(address_space_room(uint64_t{1} << 20, "", 4096)->bytes, uint64_t{1} << 20);
  EXPECT_FALSE(address_space_room(std::nullopt, "262144", 4096));
}

// A trim pays from 1 MiB freed and an eighth of the resident set (statm's second figure): a 2 MiB
// model freed in a process of 50 MiB waits for more, 20 MiB in one of 100 MiB does not.
TEST(HostMemory, AHeapTrimPaysFromAnEighthOfWhatTheProcessHolds) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const struct {
    std::uint64_t pending;
    std::string statm;
    bool pays;
  } cases[] = {
      {2 * kMiB, "300000 12800 900 1 0 900 0\n", false},  // 50 MiB resident: 6.25 MiB needed
      {6 * kMiB + kMiB / 4, "300000 12800 900 1 0 900 0\n", true},
      {20 * kMiB, "300000 25600 900 1 0 900 0\n", true},  // 100 MiB resident
      {kMiB - 1, "300000 0", false},                        // never below 1 MiB
      {kMiB, "300000 0", true},
      {kMiB, "", true},  // unreadable: 1 MiB alone
      {kMiB, "300000", true},
      {kMiB, "300000 4096", false},  // 16 MiB resident: 2 MiB needed
  };
  for (const auto& c : cases) EXPECT_EQ(heap_trim_pays(c.pending, c.statm, 4096), c.pays) << c.pending << " | " << c.statm;
}

// The text of an allocation that failed, with the step as its outer layer when one is named.
TEST(HostMemory, OutOfMemoryText) {
  const std::string text =
      "out of memory: this process could not allocate what the step needs: give smaller dims with --input-shape, "
      "fewer samples, or free memory";
  EXPECT_EQ(out_of_memory_text(), text);
  EXPECT_EQ(out_of_memory_text("calibrating with MSE_SYM"), "calibrating with MSE_SYM: " + text);
}

// A thread that could not start is memory too: std::thread's failure and oneTBB's text, bare or as
// the root of a report, and nothing else.
TEST(HostMemory, ThreadStartFailures) {
  const std::runtime_error pool("pthread_create has failed: Resource temporarily unavailable");
  const std::system_error thread(std::make_error_code(std::errc::resource_unavailable_try_again));
  const ErrorReport wrapped =
      ErrorReport::from_exception(std::make_exception_ptr(pool)).context("calculating operator#3 failed.");
  const std::runtime_error other("Resource temporarily unavailable somewhere");
  const std::system_error denied(std::make_error_code(std::errc::permission_denied));
  for (const std::exception* e : {static_cast<const std::exception*>(&pool), static_cast<const std::exception*>(&thread),
                                  static_cast<const std::exception*>(&wrapped)}) {
    EXPECT_TRUE(is_thread_start_failure(*e)) << e->what();
  }
  for (const std::exception* e : {static_cast<const std::exception*>(&other), static_cast<const std::exception*>(&denied)}) {
    EXPECT_FALSE(is_thread_start_failure(*e)) << e->what();
  }
  const std::string text =
      "out of memory: this process could not start a thread for its work, for want of room for its stack (a limit "
      "such as ulimit -v): raise the limit or free memory, or give smaller dims with --input-shape or fewer samples";
  EXPECT_EQ(thread_start_failure_text(), text);
  EXPECT_EQ(thread_start_failure_text("calibrating with MSE_SYM"), "calibrating with MSE_SYM: " + text);
}

// Byte counts as users write them (NPU_CALIBRATION_MEMORY=256M): binary K, M, G in either case;
// anything else, and counts past 64 bits, are none.
TEST(HostMemory, ByteCounts) {
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"4096", 4096}, {"0", 0}, {"8k", 8192}, {"256M", uint64_t{256} << 20}, {"2g", uint64_t{2} << 30},
      {"17179869183G", uint64_t{17179869183} << 30}, {"18446744073709551615", UINT64_MAX},
      {"17179869184G", std::nullopt}, {"18446744073709551616", std::nullopt}, {"", std::nullopt},
      {"M", std::nullopt}, {"256MB", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
      {"1.5G", std::nullopt}, {"1T", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_byte_count(text), bytes) << text;
  EXPECT_GT(allocatable_host_memory().bytes, 0u);
}

// Sizes in messages: binary units, three significant digits at most, and what a proposed budget
// gives back when read (never less than the size).
TEST(HostMemory, ByteSizeTexts) {
  const std::tuple<uint64_t, std::string_view, std::string_view> cases[] = {
      {0, "0 bytes", "0K"}, {1023, "1023 bytes", "1K"}, {1024, "1 KiB", "1K"}, {1536, "1.5 KiB", "2K"},
      {uint64_t{1} << 20, "1 MiB", "1M"}, {100663296, "96 MiB", "96M"}, {(uint64_t{96} << 20) + 1, "96 MiB", "97M"},
      {248512513, "237 MiB", "238M"}, {31037440, "29.6 MiB", "30M"}, {(uint64_t{3} << 29), "1.5 GiB", "1536M"},
      {uint64_t{17} << 30, "17 GiB", "17G"}, {1048000, "1023 KiB", "1M"}, {(uint64_t{1} << 20) + 32, "1 MiB", "1025K"},
      {UINT64_MAX, "at least 16 EiB", "17179869184G"},
  };
  for (const auto& [bytes, text, at_least] : cases) {
    EXPECT_EQ(byte_size_text(bytes), text) << bytes;
    EXPECT_EQ(byte_count_at_least(bytes), at_least) << bytes;
    if (const auto back = parse_byte_count(at_least)) {
      EXPECT_GE(*back, bytes) << at_least;
    }
  }
}

}  // namespace
}  // namespace npu_utils
