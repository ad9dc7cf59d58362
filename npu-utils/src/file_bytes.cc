// A file's bytes in an anonymous mapping of their own, so that their pages can go back one by one.
#include "npu_utils/file_bytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "npu_utils/error.h"

namespace npu_utils {

namespace {

std::size_t page_size() {
  static const std::size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

std::uint8_t* mapped(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

FileBytes FileBytes::read(int fd, const std::function<bool()>& stop) {
  FileBytes out;
  struct stat st {};
  std::size_t expected = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) expected = static_cast<std::size_t>(st.st_size - at);
  }
  // One byte past what the file holds, so that its end is seen without growing the mapping.
  out.capacity_ = whole_pages(expected + 1);
  out.data_ = mapped(out.capacity_);
  while (true) {
    if (out.size_ == out.capacity_) {
      // The file grew, or its size was not known (a pipe): twice the room, the bytes moved by the kernel.
      const std::size_t grown = whole_pages(out.capacity_ > SIZE_MAX / 2 ? SIZE_MAX : out.capacity_ * 2);
      void* p = mremap(out.data_, out.capacity_, grown, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      out.data_ = static_cast<std::uint8_t*>(p);
      out.capacity_ = grown;
    }
    const ssize_t n = ::read(fd, out.data_ + out.size_, out.capacity_ - out.size_);
    if (n < 0) {
      if (errno == EINTR) {
        if (stop && stop()) throw Stopped();
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    out.size_ += static_cast<std::size_t>(n);
  }
  return out;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      given_back_(std::exchange(other.given_back_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    FileBytes gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    given_back_ = std::exchange(other.given_back_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) munmap(data_, capacity_);
}

void FileBytes::give_back(std::span<const std::uint8_t> part) {
  if (part.empty()) return;
  if (part.data() < data_ || part.size() > size_ || static_cast<std::size_t>(part.data() - data_) > size_ - part.size()) {
    throw npu::Panic("FileBytes::give_back: a part outside the file's bytes");
  }
  // Only pages wholly inside the part: its first and last pages may hold bytes still to be read.
  const std::size_t page = page_size();
  const std::size_t from = (static_cast<std::size_t>(part.data() - data_) + page - 1) / page * page;
  const std::size_t to = (static_cast<std::size_t>(part.data() - data_) + part.size()) / page * page;
  if (to <= from) return;
  // MADV_DONTNEED on private anonymous pages frees them now; a later read finds zeros.
  if (madvise(data_ + from, to - from, MADV_DONTNEED) == 0) given_back_ += to - from;
}

}  // namespace npu_utils
