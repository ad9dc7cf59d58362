// The host memory available to this process: what a tool or the runtime may allocate before the
// system's out-of-memory killer ends it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "npu_utils/error.h"

namespace npu_utils {

// The texts the host memory available to the process is read from: /proc/meminfo, and the limit
// and usage files of the process's memory cgroup (v2 memory.max and memory.current, or v1
// memory.limit_in_bytes and memory.usage_in_bytes); empty where there are none.
struct HostMemoryTexts {
  std::string meminfo, cgroup_limit, cgroup_usage;
};
// Read afresh on every call from files opened once a process (and again in a forked child, where
// one stops reading, or where the host closed one): three descriptors stay open for the process's
// life. The cgroup is the one the process was in at the first reading while that cgroup lasts.
HostMemoryTexts read_host_memory_texts();
// How many times this process has looked for and opened those files.
std::uint64_t host_memory_file_openings();
// The bytes available and where the figure comes from.
struct HostMemory {
  std::uint64_t bytes = 0;
  std::string source;
  // The figure is the room an address-space limit leaves (address_space_room).
  bool address_space = false;
};
// MemAvailable, or the cgroup's limit less its usage where that is smaller ("max" sets no
// limit); nothing when neither can be read.
std::optional<HostMemory> available_host_memory(const HostMemoryTexts& texts);
// The address space a limit on it (RLIMIT_AS, ulimit -v) leaves this process: the limit less the
// size of its mappings (the first figure of /proc/self/statm, in pages of `page` bytes); nothing
// without a limit. Mapped but unused space (thread stacks, malloc's reserved arenas) counts: the
// limit counts it too.
std::optional<HostMemory> address_space_room(std::optional<std::uint64_t> limit, std::string_view statm,
                                             std::uint64_t page);
// address_space_room of this process now.
std::optional<HostMemory> address_space_room();
// What this process may allocate: available_host_memory of this system, else the machine's
// physical memory (with an empty source); under an address-space limit no more than the room it
// leaves.
HostMemory allocatable_host_memory();

// Gives back to the system what glibc's heaps keep of about `bytes` just freed there, once what was
// freed since the last time pays for it (heap_trim_pays); with `growing` (the caller's own step goes
// on allocating beside what it freed, as an encoding written while the weights go, or ONNX Runtime
// making its copies next), from 1 MiB whatever the process holds, as what stays resident then adds
// to the step's peak. Nothing under a sanitizer, whose allocator is not glibc's. Once a large block
// is freed, glibc raises the size from which it maps blocks of their own, so that later blocks of up
// to 32 MiB (a model's weights) come from the heap and stay resident there when freed.
void give_back_freed_heap(std::uint64_t bytes, bool growing = false);
// Whether a trim pays once `pending` bytes have been freed into the heap since the last one, in a
// process whose resident pages (the second figure of /proc/self/statm, pages of `page` bytes) are
// given by `statm`: from 1 MiB and an eighth of what the process holds (1 MiB alone where statm is
// unreadable). A trim costs little itself, but the next work faults in again the pages it gave back
// (a repeated quantize of a 2 MiB model took half as long again); below an eighth, what stays in
// the heap is a small share of the process.
bool heap_trim_pays(std::uint64_t pending, std::string_view statm, std::uint64_t page);

// What a step that could not allocate its memory says (the tools end with it): `step`, when
// given, names the step as an outer layer ("calibrating with MIN_MAX_ASYM: out of memory: ...").
std::string out_of_memory_text(std::string_view step = {});
// What an allocation that found no room throws, with out_of_memory_text's text: its own type, so
// that a caller that knows the step (and what to advise) can say so in place of the generic text.
class OutOfMemory : public npu::Error {
 public:
  using npu::Error::Error;
};

// Whether `e` is a failure to start a thread: std::thread's resource_unavailable_try_again, or the
// text oneTBB throws when it cannot start a worker ("pthread_create has failed: ..."), also as the
// root of an ErrorReport. Under a memory limit (ulimit -v) it means no room for the thread's stack.
bool is_thread_start_failure(const std::exception& e);
// What such a failure says, as out_of_memory_text does (`step` likewise): a memory text naming the
// thread and the address-space limit, with what to do.
std::string thread_start_failure_text(std::string_view step = {});

// Whether `e` is a failure for want of memory: std::bad_alloc, OutOfMemory or a thread that could
// not start (is_thread_start_failure), also as the root or a typed layer of an ErrorReport.
bool is_out_of_memory(const std::exception& e);

// Loads the unwinder that glibc's own frames (std::call_once, thread cleanups) need to pass an
// exception, while there is room: glibc loads it at the first such exception and, once memory is
// gone, ends the process ("libgcc_s.so.1 must be installed for unwinding to work"). Once per
// process, before any work: the module's import and the tools' mains call it.
void load_unwinder();

// A count of bytes as a user writes it: decimal digits, optionally followed by K, M or G (either
// case) for 1024, 1024^2 or 1024^3 ("256M"); nothing for any other text and for a count beyond
// 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// A count of bytes as a message gives it: "<n> bytes" below 1 KiB, else in KiB, MiB, GiB, ... with
// at most three significant digits ("96 MiB", "1.5 GiB", "237 MiB"); 2^64 - 1 (a saturated
// count) reads "at least 16 EiB".
std::string byte_size_text(std::uint64_t bytes);
// The smallest value of parse_byte_count's form that is at least `bytes`, in the largest of G, M
// and K that passes it by at most 5% ("97M" for 96.5 MiB, "1025K" for 1 MiB and 32 bytes): what a
// message proposes for a variable such as NPU_CALIBRATION_MEMORY.
std::string byte_count_at_least(std::uint64_t bytes);

}  // namespace npu_utils
