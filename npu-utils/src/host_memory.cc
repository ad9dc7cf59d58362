// The host memory available to this process, from /proc/meminfo and the process's memory cgroup.
#include "npu_utils/host_memory.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "npu_utils/checked.h"
#include "npu_utils/error_report.h"

namespace npu_utils {
namespace {

using std::uint64_t;
using std::size_t;

// The value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    uint64_t v = 0;
    const char* p = line.data() + key.size() + 1;
    const char* e = line.data() + line.size();
    while (p < e && *p == ' ') ++p;
    if (std::from_chars(p, e, v).ec != std::errc()) return std::nullopt;
    return line.ends_with("kB") ? npu_utils::saturating_mul(v, uint64_t{1024}) : v;
  }
  return std::nullopt;
}

// A number of bytes in a cgroup file ("max" and anything unreadable: none).
std::optional<uint64_t> cgroup_bytes(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The whole of a small file (the kernel's and the cgroup's texts), empty where it cannot be read.
// Plain reads into one string: the bound is asked often (before each large file a tool reads), and
// a stream's buffer and copy cost more than the kernel's text.
std::string file_text(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace

namespace {

// The files the host memory is read from, opened once a process and read again in place: finding
// the process's cgroup and opening the three files cost three times what reading them does (43 ->
// 14 us a reading on a Zen 3 virtual machine), and a tiny model's step asks for the figure up to
// four times. What they hold is read afresh every time; only where they are is kept, which
// changes only when the process is moved to another cgroup. A forked child finds its own.
struct MemoryFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // The open failed for want of descriptors or memory, which may pass: not kept as missing.
  bool for_now = false;

  // Whether `fd` is still the file opened: a host program may close every descriptor it did not
  // open itself and reuse the number, and that file is neither read nor closed here.
  bool still_ours() const {
    struct stat now {};
    return fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == dev && now.st_ino == ino;
  }
};

struct MemoryFiles {
  MemoryFile meminfo, limit, usage;
  bool open = false;
  bool for_now = false;  // some file could not be opened for now (MemoryFile::for_now)

  bool all_ours() const {
    for (const MemoryFile* f : {&meminfo, &limit, &usage})
      if (f->fd >= 0 && !f->still_ours()) return false;
    return true;
  }
  // Closes what is still ours and forgets the rest.
  void close_all() {
    for (MemoryFile* f : {&meminfo, &limit, &usage}) {
      if (f->still_ours()) ::close(f->fd);
      *f = MemoryFile{};
    }
    open = false;
    for_now = false;
  }
};

std::mutex memory_files_mutex;
MemoryFiles memory_files;
std::atomic<std::uint64_t> memory_file_openings{0};

MemoryFile open_text(const std::string& path) {
  MemoryFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  f.for_now = f.fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EINTR);
  struct stat st {};
  if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  } else if (f.fd >= 0) {
    ::close(f.fd);
    f.fd = -1;
  }
  return f;
}

// Finds and opens the files into `files`.
void find_memory_files(MemoryFiles& files) {
  files.meminfo = open_text("/proc/meminfo");
  // The process's own cgroup, else the root of the mounted hierarchy (as inside a container).
  const std::string cgroups = file_text("/proc/self/cgroup");
  // Linux always has both; missing, they could not be read for now.
  files.for_now = files.meminfo.fd < 0 || cgroups.empty();
  for (size_t at = 0, end = 0; at < cgroups.size() && files.limit.fd < 0; at = end + 1) {
    end = cgroups.find('\n', at);
    if (end == std::string::npos) end = cgroups.size();
    const std::string line = cgroups.substr(at, end - at);
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && ("," + controllers + ",").find(",memory,") == std::string::npos) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limit = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    for (const std::string& dir : {root + (path == "/" ? "" : path), root}) {
      const MemoryFile l = open_text(dir + limit);
      files.for_now = files.for_now || l.for_now;
      if (l.fd < 0) continue;
      // A limit file that reads empty is passed over, as a missing one.
      if (char c = 0; ::pread(l.fd, &c, 1, 0) <= 0) {
        ::close(l.fd);
        continue;
      }
      files.limit = l;
      files.usage = open_text(dir + usage);
      files.for_now = files.for_now || files.usage.for_now;
      break;
    }
  }
}

// Opens the files of `files` (none of them open); where memory runs out part-way (the strings of
// the cgroup's paths), those opened are closed again, not left open for the next try to lose.
void open_memory_files(MemoryFiles& files) {
  memory_file_openings.fetch_add(1, std::memory_order_relaxed);
  try {
    find_memory_files(files);
  } catch (...) {
    files.close_all();
    throw;
  }
  files.open = true;
}

// The whole text of an open file from its start; empty where it cannot be read. `failed` is set
// where the descriptor no longer reads.
std::string text_at_start(int fd, bool& failed) {
  if (fd < 0) return {};
  std::string out(4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t got = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  out.resize(used);
  return out;
}

// A forked child closes its parent's descriptors and looks for its own cgroup's files; the mutex
// is held across the fork so that no other thread's reading is cut in the middle for the child.
const bool memory_files_fork_handlers = [] {
  ::pthread_atfork([] { memory_files_mutex.lock(); }, [] { memory_files_mutex.unlock(); },
                   [] {
                     memory_files.close_all();
                     memory_files_mutex.unlock();
                   });
  return true;
}();

}  // namespace

HostMemoryTexts read_host_memory_texts() {
  (void)memory_files_fork_handlers;
  const std::lock_guard<std::mutex> lock(memory_files_mutex);
  for (int attempt = 0;; ++attempt) {
    if (memory_files.open && !memory_files.all_ours()) memory_files.close_all();
    if (!memory_files.open) open_memory_files(memory_files);
    bool failed = false;
    HostMemoryTexts texts;
    texts.meminfo = text_at_start(memory_files.meminfo.fd, failed);
    texts.cgroup_limit = text_at_start(memory_files.limit.fd, failed);
    texts.cgroup_usage = text_at_start(memory_files.usage.fd, failed);
    // A file that stopped reading (its cgroup removed as the process moved) is looked for again once.
    if (!failed || attempt > 0) {
      // What could not be opened for now is looked for again at the next reading.
      if (memory_files.for_now) memory_files.close_all();
      return texts;
    }
    memory_files.close_all();
  }
}

std::uint64_t host_memory_file_openings() { return memory_file_openings.load(std::memory_order_relaxed); }

std::optional<HostMemory> available_host_memory(const HostMemoryTexts& texts) {
  std::optional<HostMemory> out;
  if (auto v = meminfo_bytes(texts.meminfo, "MemAvailable")) out = HostMemory{*v, "MemAvailable of /proc/meminfo"};
  const auto limit = cgroup_bytes(texts.cgroup_limit);
  if (limit) {
    const uint64_t used = cgroup_bytes(texts.cgroup_usage).value_or(0);
    const uint64_t left = *limit > used ? *limit - used : 0;
    if (!out || left < out->bytes) {
      out = HostMemory{left, "its memory cgroup's limit of " + std::to_string(*limit) + " B less the " +
                                 std::to_string(used) + " B in use"};
    }
  }
  return out;
}

namespace {

// The figure at `index` (from 0) of a /proc/self/statm text, in pages; 0 where it has none that
// reads. Allocates nothing: the heap trim reads it just before looking at the heap.
uint64_t statm_pages(std::string_view statm, std::size_t index) {
  std::size_t at = 0;
  for (; index > 0; --index) {
    at = statm.find(' ', at);
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  uint64_t pages = 0;
  std::from_chars(statm.data() + at, statm.data() + statm.size(), pages);
  return pages;
}

}  // namespace

std::optional<HostMemory> address_space_room(std::optional<uint64_t> limit, std::string_view statm, uint64_t page) {
  if (!limit) return std::nullopt;
  // Unreadable, the mappings count as none: the limit alone still bounds.
  const uint64_t mapped = npu_utils::saturating_mul(statm_pages(statm, 0), page);
  return HostMemory{*limit > mapped ? *limit - mapped : 0,
                    "its address-space limit (ulimit -v) of " + std::to_string(*limit) + " B less the " +
                        std::to_string(mapped) + " B mapped",
                    true};
}

std::optional<HostMemory> address_space_room() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const long page = ::sysconf(_SC_PAGE_SIZE);
  return address_space_room(uint64_t(limit.rlim_cur), file_text("/proc/self/statm"), uint64_t(page > 0 ? page : 4096));
}

HostMemory allocatable_host_memory() {
  HostMemory out;
  if (std::optional<HostMemory> available = available_host_memory(read_host_memory_texts())) {
    out = std::move(*available);
  } else {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    out = {npu_utils::saturating_mul(uint64_t(pages > 0 ? pages : 0), uint64_t(page > 0 ? page : 0)), ""};
  }
  if (std::optional<HostMemory> room = address_space_room(); room && room->bytes < out.bytes) out = std::move(*room);
  return out;
}

std::string out_of_memory_text(std::string_view step) {
  // An allocation no bound foresaw (a limit such as ulimit -v) says what ran out, not "std::bad_alloc".
  std::string text =
      "out of memory: this process could not allocate what the step needs: give smaller dims with --input-shape, "
      "fewer samples, or free memory";
  return step.empty() ? text : std::string(step) + ": " + text;
}

bool is_thread_start_failure(const std::exception& e) {
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s != nullptr && s->code() == std::errc::resource_unavailable_try_again) {
    return true;
  }
  constexpr std::string_view kPool = "pthread_create has failed";
  if (std::string_view(e.what()).starts_with(kPool)) return true;
  const auto* report = dynamic_cast<const ErrorReport*>(&e);
  return report != nullptr && !report->chain().empty() && report->chain().back().starts_with(kPool);
}

std::string thread_start_failure_text(std::string_view step) {
  std::string text =
      "out of memory: this process could not start a thread for its work, for want of room for its stack (a limit "
      "such as ulimit -v): raise the limit or free memory, or give smaller dims with --input-shape or fewer samples";
  return step.empty() ? text : std::string(step) + ": " + text;
}

bool is_out_of_memory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const OutOfMemory*>(&e) != nullptr ||
      is_thread_start_failure(e)) {
    return true;
  }
  const auto* report = dynamic_cast<const ErrorReport*>(&e);
  // A typed layer (ONNX Runtime's failure for want of room) or the root.
  return report != nullptr && (report->find<OutOfMemory>() != nullptr || report->root_as<std::bad_alloc>() != nullptr);
}

void load_unwinder() {
  // backtrace() loads libgcc_s's unwinder the way the personality routine of glibc's frames does,
  // and glibc keeps it loaded for the process's life.
  void* frame[1];
  ::backtrace(frame, 1);
}

std::optional<uint64_t> parse_byte_count(std::string_view text) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': unit = uint64_t{1} << 10; break;
      case 'm': case 'M': unit = uint64_t{1} << 20; break;
      case 'g': case 'G': unit = uint64_t{1} << 30; break;
      default: break;
    }
  }
  if (unit != 1) text.remove_suffix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v > UINT64_MAX / unit) return std::nullopt;
  return v * unit;
}

std::string byte_size_text(uint64_t bytes) {
  if (bytes == UINT64_MAX) return "at least 16 EiB";  // a saturated count
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (v >= 1023.5 && unit + 1 < std::size(kUnits)) {  // what would round to 1024 reads 1 of the next unit
    v /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", v >= 100 ? 0 : v >= 10 ? 1 : 2, v);
  std::string out = text;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + " " + kUnits[unit];
}

std::string byte_count_at_least(uint64_t bytes) {
  // The largest unit that passes the count by at most a twentieth: "2M" for 1 MiB and 32 bytes
  // would read as twice what is needed.
  for (const auto& [shift, unit] : {std::pair{30u, 'G'}, std::pair{20u, 'M'}, std::pair{10u, 'K'}}) {
    const uint64_t size = uint64_t{1} << shift, count = bytes / size + (bytes % size != 0 ? 1 : 0);
    if (unit == 'K' || (count > 0 && static_cast<double>(count) * static_cast<double>(size) <= 1.05 * static_cast<double>(bytes))) {
      return std::to_string(count) + unit;
    }
  }
  return {};
}

bool heap_trim_pays(std::uint64_t pending, std::string_view statm, std::uint64_t page) {
  if (pending < (std::uint64_t{1} << 20)) return false;
  // The resident pages follow the size; an unreadable text counts as none held.
  return pending >= npu_utils::saturating_mul(statm_pages(statm, 1), page) / 8;
}

void give_back_freed_heap(std::uint64_t bytes, bool growing) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NPU_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(NPU_SANITIZER_ALLOCATOR)
  // A sanitizer's own allocator holds the memory: glibc's heap, which trimming walks, is not the
  // one freed into, and its trim from a worker once ended an ASan run inside glibc.
  (void)bytes;
  (void)growing;
#else
  // What was freed since the last trim, by every thread: small frees add up to one that pays.
  static std::atomic<std::uint64_t> pending{0};
  const std::uint64_t now = npu_utils::saturating_add(pending.fetch_add(bytes, std::memory_order_relaxed), bytes);
  if (now < (std::uint64_t{1} << 20)) return;
  if (!growing) {
    // Read into the stack: an allocation here would move the heap that is about to be looked at.
    char text[128];
    std::size_t used = 0;
    if (const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); fd >= 0) {
      const ssize_t got = ::read(fd, text, sizeof text);
      if (got > 0) used = static_cast<std::size_t>(got);
      ::close(fd);
    }
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (!heap_trim_pays(now, std::string_view(text, used), uint64_t(page > 0 ? page : 4096))) return;
  }
  pending.store(0, std::memory_order_relaxed);
  malloc_trim(0);
#endif
}

}  // namespace npu_utils
