// A file's bytes read whole into pages of their own, which a reader that has copied a part out can
// give back at once (a model's decoding copies each weight out of its file's bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

namespace npu_utils {

class FileBytes {
 public:
  // Thrown by read when its stop check asked it to end.
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("FileBytes::read: stopped") {}
  };

  FileBytes() = default;
  // Reads the open file `fd` from its offset to its end (a file that grows meanwhile is read to
  // where it ends then). std::system_error with the read's errno when a read fails; std::bad_alloc
  // when there is no room for the bytes. A read a signal interrupts (EINTR) is tried again, unless
  // `stop` is given and says true then: Stopped, the bytes read so far let go. A pipe or a slow
  // mount can hold a read for as long as its writer likes, and only a signal reaches it there.
  static FileBytes read(int fd, const std::function<bool()>& stop = {});
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Gives back to the system the whole pages that lie inside `part`, a part of bytes() that is not
  // read again (they read as zeros after); npu::Panic for a part outside them.
  void give_back(std::span<const std::uint8_t> part);
  // The bytes given back so far (whole pages).
  std::uint64_t given_back() const { return given_back_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of the mapping, whole pages
  std::uint64_t given_back_ = 0;
};

}  // namespace npu_utils
