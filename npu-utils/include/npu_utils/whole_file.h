// Writing a file whole or not at all: under a temporary name beside it, renamed once written.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "npu_utils/text.h"

namespace npu_utils {

// The file a write to `path` reaches: where `path` is a symbolic link, the file it leads to (a
// relative link read from the link's folder, links to links followed), which need not exist yet;
// else `path`. None for links that lead back to one of themselves (or past 40 of them).
inline std::optional<std::string> written_through_links(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return p.string();
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return std::nullopt;
}

// The process's umask, read without setting it (setting it to read it would let a file another
// thread creates meanwhile take mode 0666); the usual 022 where /proc does not tell it.
inline mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The longest file name in bytes that the file system of `folder` takes; none where it states no
// bound or cannot be asked.
inline std::optional<std::size_t> name_max(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) return std::nullopt;
  return static_cast<std::size_t>(limit);
}

// Where the bound of a folder's names comes from: name_max, or in a test a file system of shorter
// names than this machine's (eCryptfs takes 143 bytes).
using NameBound = std::optional<std::size_t> (*)(const std::filesystem::path& folder);

// A temporary's name after the start it keeps of the file's name: the letters mkstemps makes
// unique, then the suffix.
inline constexpr char kPartLetters[] = ".XXXXXX";
inline constexpr char kPartSuffix[] = ".part";
// The bytes a temporary's name adds to the start it keeps of the file's name: ".XXXXXX.part".
inline constexpr std::size_t kPartNameExtra = sizeof kPartLetters - 1 + sizeof kPartSuffix - 1;

// The start of the temporary's name for a file named `name` in a folder whose names take at most
// `limit` bytes: the name whole where it fits with `extra` bytes more, else its first bytes that
// do, so that every name the folder takes can be written.
inline std::string part_name_start(const std::string& name, std::optional<std::size_t> limit,
                                   std::size_t extra = kPartNameExtra) {
  if (!limit || name.size() + extra <= *limit) return name;
  return name.substr(0, *limit > extra ? *limit - extra : 0);
}

// What `path` is where it exists as neither a regular file nor a folder ("a device", "a FIFO",
// "a socket", "a special file"), links followed; none otherwise. The rename of a written file
// would put a regular file in its place: /dev/null as a ranges file would be gone.
inline std::optional<std::string> special_file_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

// Writes `bytes` to `path` through a new file beside it, `path`.XXXXXX.part (its letters made
// unique by mkstemps, so that two writes at once never share one), which takes the umask's mode
// and is renamed over `path` once whole; a failure midway removes it and leaves no cut-short
// file. A `path` that is a symbolic link is written through: the part goes beside the file the
// link leads to and replaces that, the link stays. False when the file could not be written (the
// caller names it in its own words). Of a name within 12 bytes of its folder's bound the part's
// name keeps what fits (part_name_start), so that every name the up-front check passes is written.
inline bool write_file_whole(const std::string& given, std::span<const char> bytes, NameBound bound = name_max) {
  const std::optional<std::string> reached = written_through_links(given);
  if (!reached) return false;
  const std::string& path = *reached;
  if (special_file_kind(path)) return false;
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string start =
      (target.parent_path() / part_name_start(target.filename().string(), bound(folder))).string();
  std::string part = start + kPartLetters + kPartSuffix;
  const int fd = ::mkstemps(part.data(), static_cast<int>(sizeof kPartSuffix - 1));
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0666 & ~current_umask()) == 0;  // mkstemps makes it 0600
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else at += static_cast<std::size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  std::error_code renamed;
  if (written) std::filesystem::rename(part, path, renamed);
  if (written && !renamed) return true;
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  return false;
}

// Why no file can be written at `path`, told before the work that would write it (the caller puts
// its option or its own words in front): the path is a folder, its folder does not exist or is a
// file, or cannot be written, the path is a device, FIFO or socket (which the written file would
// replace), or the name is longer than its file system takes. None where the
// file may be written. Paths are quoted escaped. `bound` is the one write_file_whole fits its
// temporary to.
inline std::optional<std::string> file_path_refusal(const std::string& given, NameBound bound = name_max) {
  namespace fs = std::filesystem;
  // A link is written through: what refuses the write is where it leads.
  const std::optional<std::string> reached = written_through_links(given);
  if (!reached) {
    return single_quoted(given) + " is a symbolic link that leads back to itself: give the path of a file to write";
  }
  const std::string& path = *reached;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return single_quoted(path) + " is a folder: give the path of a file to write";
  if (const auto kind = special_file_kind(path)) {
    return single_quoted(path) + " is " + *kind + ", not a regular file: give the path of a file to write";
  }
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const std::string in_folder = single_quoted(folder.string());
  if (!fs::is_directory(folder, ec)) {
    if (fs::exists(fs::symlink_status(folder, ec))) return in_folder + " is a file, not a folder: give another path";
    return "the folder " + in_folder + " does not exist: create it or give another";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "the folder " + in_folder + " cannot be written: give another";
  const std::optional<std::size_t> limit = bound(folder);
  const std::string name = fs::path(path).filename().string();
  if (limit && name.size() > *limit) {
    return "the name " + single_quoted(name) + " (" + std::to_string(name.size()) +
           " bytes) is longer than the file system of " + in_folder + " takes (" + std::to_string(*limit) +
           " bytes): give a shorter one";
  }
  return std::nullopt;
}

}  // namespace npu_utils
