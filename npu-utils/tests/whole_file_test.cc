// Files written whole through a temporary of their own beside them.
#include "npu_utils/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// Two names alike in their first 200 bytes (past which a temporary's name is cut) written at once
// from two threads, over and over: each ends with its own bytes and no temporary is left.
TEST(WriteFileWhole, NamesSharingTheCutPrefixNeverShareATemporary) {
  Folder folder;
  const std::string prefix(220, 'n');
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
  for (const std::string& name : {std::string("short.bin"), std::string(230, 'l')}) {
    SCOPED_TRACE(name.size());
    const fs::path target = folder.path / name;
    const fs::path held = folder.path / (name.substr(0, 200) + ".part");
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

}  // namespace
