// Writing a file whole or not at all: under a temporary name beside it, renamed once written.
#pragma once

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

namespace npu_utils {

// Writes `bytes` to `path` through `path`.part, which takes the umask's mode and is renamed over
// `path` once whole; a failure midway removes it and leaves no cut-short file. False when the
// file could not be written (the caller names it in its own words).
inline bool write_file_whole(const std::string& path, std::span<const char> bytes) {
  const std::string part = path + ".part";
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

}  // namespace npu_utils
