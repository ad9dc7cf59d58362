// A file's bytes read whole into pages of their own, given back part by part.
#include "npu_utils/file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "npu_utils/testing.h"

namespace {

namespace fs = std::filesystem;
using npu_utils::FileBytes;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);  // never 0 at a page's start
  return v;
}

struct TempFile {
  fs::path path = fs::temp_directory_path() / ("npu_file_bytes_" + std::to_string(::getpid()));
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

std::vector<std::uint8_t> held(const FileBytes& f) { return {f.bytes().begin(), f.bytes().end()}; }

TEST(FileBytes, ReadsFromTheOffsetToTheEndOfFilesAndPipes) {
  // Empty, under a page, a page exactly (its end seen without growing), several pages and a half.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, kPage, 3 * kPage + kPage / 2}) {
    const std::vector<std::uint8_t> bytes = pattern(size);
    TempFile file(bytes);
    const int fd = ::open(file.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(held(FileBytes::read(fd)), bytes) << size;
    if (size > 3) {
      ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
      EXPECT_EQ(held(FileBytes::read(fd)), std::vector<std::uint8_t>(bytes.begin() + 3, bytes.end())) << size;
    }
    ::close(fd);
  }
  // A pipe tells no size: its bytes come in past the first page's room.
  const std::vector<std::uint8_t> bytes = pattern(5 * kPage + 11);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(ends[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  const std::vector<std::uint8_t> read = held(FileBytes::read(ends[0]));
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(read, bytes);
}

TEST(FileBytes, AReadThatFailsSaysItsErrno) {
  const int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int code = 0;
  try {
    FileBytes::read(fd);
  } catch (const std::system_error& e) {
    code = e.code().value();
  }
  ::close(fd);
  EXPECT_EQ(code, EISDIR);
}

TEST(FileBytes, ASignalDuringAReadAsksTheStopCheck) {
  // A handler without SA_RESTART, as Python's: a read it interrupts ends with EINTR.
  struct sigaction quiet {}, before {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "abc", 3), 3);  // some bytes, and the writer still there: the read waits
  std::atomic<int> asked{0};
  std::atomic<bool> ended{false};
  bool stopped = false;
  std::thread reader([&] {
    try {
      // Read on after the first signal, as a handler that raised nothing; stopped at the second.
      FileBytes::read(ends[0], [&] { return asked.fetch_add(1) + 1 >= 2; });
    } catch (const FileBytes::Stopped&) {
      stopped = true;
    }
    ended = true;
  });
  // Again until it ends: a signal that comes before the read waits interrupts nothing.
  while (!ended) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(asked, 2);
}

TEST(FileBytes, GivesBackOnlyWholePagesInsideThePart) {
  const std::vector<std::uint8_t> bytes = pattern(4 * kPage);
  TempFile file(bytes);
  const int fd = ::open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileBytes f = FileBytes::read(fd);
  ::close(fd);
  // From inside page 0 to inside page 3: pages 1 and 2 go, the bytes around them stay.
  f.give_back(f.bytes().subspan(100, 3 * kPage));
  EXPECT_EQ(f.given_back(), 2 * kPage);
  std::vector<std::uint8_t> expected = bytes;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(kPage), expected.begin() + static_cast<std::ptrdiff_t>(3 * kPage), 0);
  EXPECT_EQ(held(f), expected);
  // A part within one page gives nothing back; one outside the bytes is a broken invariant.
  f.give_back(f.bytes().subspan(3 * kPage + 1, kPage - 2));
  EXPECT_EQ(f.given_back(), 2 * kPage);
  const std::vector<std::uint8_t> other(16);
  EXPECT_EQ(npu_utils::testing::error_of<npu::Panic>([&] { f.give_back(other); }),
            "FileBytes::give_back: a part outside the file's bytes");
  EXPECT_EQ(npu_utils::testing::error_of<npu::Panic>([&] { f.give_back({f.bytes().data() + kPage, 4 * kPage}); }),
            "FileBytes::give_back: a part outside the file's bytes");
  // Moved, the bytes keep their pages; the moved-from one holds none.
  FileBytes moved = std::move(f);
  EXPECT_EQ(held(moved), expected);
  EXPECT_TRUE(f.bytes().empty());
}

}  // namespace
