// Writing a file whole or not at all: under a temporary name beside it, renamed once written.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "npu_utils/text.h"

namespace npu_utils {

// Writes `bytes` to `path` through `path`.part, which takes the umask's mode and is renamed over
// `path` once whole; a failure midway removes it and leaves no cut-short file. False when the
// file could not be written (the caller names it in its own words). Of a name near the file
// system's bound (255 bytes) the part's name keeps the first 200 bytes, so that a name the file
// system takes whole is written.
inline bool write_file_whole(const std::string& path, std::span<const char> bytes) {
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  const std::string part =
      name.size() > 200 ? (target.parent_path() / (name.substr(0, 200) + ".part")).string() : path + ".part";
  std::ofstream out(part, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code renamed;
  if (out) std::filesystem::rename(part, path, renamed);
  if (out && !renamed) return true;
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  return false;
}

// Why no file can be written at `path`, told before the work that would write it (the caller puts
// its option or its own words in front): the path is a folder, its folder does not exist or is a
// file, or cannot be written, or the name is longer than its file system takes. None where the
// file may be written. Paths are quoted escaped.
inline std::optional<std::string> file_path_refusal(const std::string& path) {
  namespace fs = std::filesystem;
  auto quoted = [](const fs::path& p) { return "'" + escaped(p.string(), '\'') + "'"; };
  std::error_code ec;
  if (fs::is_directory(path, ec)) return quoted(path) + " is a folder: give the path of a file to write";
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) {
    if (fs::exists(fs::symlink_status(folder, ec))) return quoted(folder) + " is a file, not a folder: give another path";
    return "the folder " + quoted(folder) + " does not exist: create it or give another";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "the folder " + quoted(folder) + " cannot be written: give another";
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::string name = fs::path(path).filename().string();
  if (limit > 0 && name.size() > static_cast<std::size_t>(limit)) {
    return "the name " + quoted(name) + " (" + std::to_string(name.size()) + " bytes) is longer than the file system of " +
           quoted(folder) + " takes (" + std::to_string(limit) + " bytes): give a shorter one";
  }
  return std::nullopt;
}

}  // namespace npu_utils
