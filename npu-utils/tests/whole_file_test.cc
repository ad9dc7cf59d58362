// Files written whole through a temporary of their own beside them.
#include "npu_utils/whole_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("npu_whole_file_" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write(const fs::path& p, const std::string& text) {
  return npu_utils::write_file_whole(p.string(), std::span<const char>(text.data(), text.size()));
}

// Two names alike in all the bytes a temporary's name keeps of them, written at once from two
// threads, over and over: each ends with its own bytes and no temporary is left.
TEST(WriteFileWhole, NamesSharingTheCutPrefixNeverShareATemporary) {
  Folder folder;
  const std::string prefix(250, 'n');
  ASSERT_EQ(npu_utils::part_name_start(prefix + "a", npu_utils::name_max(folder.path)).size(), 243u);
  const fs::path a = folder.path / (prefix + "a"), b = folder.path / (prefix + "b");
  const std::string bytes_a(1 << 16, 'A'), bytes_b(1 << 15, 'B');
  bool ok_a = true, ok_b = true;
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) ok_b = write(b, bytes_b) && ok_b;
  });
  for (int i = 0; i < 200; ++i) ok_a = write(a, bytes_a) && ok_a;
  other.join();
  EXPECT_TRUE(ok_a && ok_b);
  EXPECT_EQ(read(a), bytes_a);
  EXPECT_EQ(read(b), bytes_b);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{a.filename().string(), b.filename().string()}));
}

// A file named as a fixed temporary would have been (another write's, mid-way) is not touched,
// short names and cut ones alike; the written file takes the umask's mode.
TEST(WriteFileWhole, LeavesOtherFilesAndTakesTheUmasksMode) {
  Folder folder;
  const mode_t mask = ::umask(027);
  for (const std::string& name : {std::string("short.bin"), std::string(250, 'l')}) {
    SCOPED_TRACE(name.size());
    const fs::path target = folder.path / name;
    const fs::path held = folder.path / (npu_utils::part_name_start(name, npu_utils::name_max(folder.path)) + ".part");
    std::ofstream(held) << "another write's";
    ASSERT_TRUE(write(target, "whole"));
    EXPECT_EQ(read(target), "whole");
    EXPECT_EQ(read(held), "another write's");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(folder.names().size(), 2u);
    fs::remove(target);
    fs::remove(held);
  }
  ::umask(mask);
}

// A write that cannot be made reports it and leaves nothing: no folder, or a folder at the name
// (the rename fails after the temporary was written).
TEST(WriteFileWhole, FailureLeavesNoTemporary) {
  Folder folder;
  EXPECT_FALSE(write(folder.path / "missing" / "x.bin", "x"));
  fs::create_directory(folder.path / "dir");
  std::ofstream(folder.path / "dir" / "inside") << "kept";
  EXPECT_FALSE(write(folder.path / "dir", "x"));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"dir"});
}

// A FIFO (as a device or a socket) at the path is refused up front and never replaced: the rename
// put a regular file where /dev/null was.
TEST(WriteFileWhole, SpecialFilesAreRefusedAndKept) {
  Folder folder;
  const fs::path fifo = folder.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = folder.path / "to_pipe";
  fs::create_symlink("pipe", link);
  for (const fs::path& p : {fifo, link}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(npu_utils::file_path_refusal(p.string()),
              "'" + fifo.string() + "' is a FIFO, not a regular file: give the path of a file to write");
    EXPECT_FALSE(write(p, "x"));
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  EXPECT_EQ(npu_utils::special_file_kind("/dev/null"), "a device");
  EXPECT_EQ(npu_utils::file_path_refusal("/dev/null"),
            "'/dev/null' is a device, not a regular file: give the path of a file to write");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"pipe", "to_pipe"}));
}

// A folder whose file system takes names of 143 bytes (eCryptfs's bound; this machine's take 255):
// every name the up-front check passes is written, its temporary's name within the bound too (seen
// through inotify, as the temporary is gone once renamed), and a name one byte longer is refused
// up front in words that name the bound.
std::optional<std::size_t> short_names(const fs::path&) { return 143; }

TEST(WriteFileWhole, TemporaryFitsTheFoldersOwnBound) {
  Folder folder;
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.path.c_str(), IN_CREATE), 0);
  for (const std::size_t size : {std::size_t{1}, std::size_t{131}, std::size_t{132}, std::size_t{143}}) {
    SCOPED_TRACE(size);
    const std::string name(size, 'e');
    const fs::path target = folder.path / name;
    EXPECT_EQ(npu_utils::file_path_refusal(target.string(), short_names), std::nullopt);
    const std::string bytes = "whole";
    ASSERT_TRUE(npu_utils::write_file_whole(target.string(), std::span<const char>(bytes.data(), bytes.size()),
                                            short_names));
    EXPECT_EQ(read(target), bytes);
    alignas(inotify_event) char events[8192];
    const ssize_t got = ::read(watch, events, sizeof events);
    ASSERT_GT(got, 0);
    const auto* event = reinterpret_cast<const inotify_event*>(events);
    const std::string part = event->name;
    EXPECT_LE(part.size(), 143u) << part;
    EXPECT_EQ(part.rfind(name.substr(0, std::min<std::size_t>(size, 131)), 0), 0u) << part;
    EXPECT_EQ(folder.names(), std::vector<std::string>{name});
    fs::remove(target);
  }
  ::close(watch);
  const std::optional<std::string> refusal =
      npu_utils::file_path_refusal((folder.path / std::string(144, 'e')).string(), short_names);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("(144 bytes) is longer than the file system of"), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("takes (143 bytes): give a shorter one"), std::string::npos) << *refusal;
}

}  // namespace
