// The device wrapper over the device library, which is found by name at run time.
#include "zul/npu.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "libnpu/npu.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace zul::npu {

std::string_view status_name(NpuStatus status) {
  // The macro list expands to one quoted name per status, and the name is found by using the
  // status's number as the index. The list's order must therefore match the enum's numbering; the
  // assertion below checks only the count.
  static constexpr std::string_view kNames[] = {
#define ZUL_NPU_STATUS_NAME(name) #name,
      ZUL_NPU_STATUSES(ZUL_NPU_STATUS_NAME)
#undef ZUL_NPU_STATUS_NAME
  };
  static_assert(std::size(kNames) == kStatusCount);
  const auto i = static_cast<uint32_t>(status);
  // The range check covers a status cast from a number outside the table.
  return i < kStatusCount ? kNames[i] : "unknown_failure";
}

// Codes come from a library loaded at run time and may lie outside the enum. Those become
// unknown_failure, so later code sees only listed values.
NpuStatus status_from_code(uint32_t code) {
  return code < kStatusCount ? static_cast<NpuStatus>(code) : NpuStatus::unknown_failure;
}

// The text is built from the status name, so no_device reads "Error: no_device", while debug()
// gives "Error(no_device)". Success is refused, since check() and the other throwers here use this
// type for failures only.
Error::Error(NpuStatus status) : ::npu::Error("Error: " + std::string(status_name(status))), status_(status) {
  if (status == NpuStatus::success) ::npu::panic("assertion failed: an npu::Error never holds the success code");
}

std::string Error::debug() const { return "Error(" + std::string(status_name(status_)) + ")"; }

std::string_view mode_name(ProfileMode mode) { return mode == ProfileMode::logging ? "logging" : "sampling"; }

// The device library's calls, resolved from the loaded library.
struct Library {
  // Each pointer takes its type from the header's declaration, so calls through the table are
  // checked against the same signatures without linking to the library. The field names must equal
  // the exported symbols, because library() turns them into the strings it looks up. A new call
  // needs a field here and a ZUL_RESOLVE line there.
  decltype(&::create_npu) create_npu;
  decltype(&::destroy_npu) destroy_npu;
  decltype(&::npu_get_config) npu_get_config;
  decltype(&::npu_program_binary) npu_program_binary;
  decltype(&::npu_dram_alloc) npu_dram_alloc;
  decltype(&::npu_dram_free) npu_dram_free;
  decltype(&::npu_write_to_dram) npu_write_to_dram;
  decltype(&::npu_read_from_dram) npu_read_from_dram;
  decltype(&::npu_send_operand_scalar) npu_send_operand_scalar;
  decltype(&::npu_send_operand_memory) npu_send_operand_memory;
  decltype(&::npu_send_operand_triple) npu_send_operand_triple;
  decltype(&::npu_wait_for_commit) npu_wait_for_commit;
  decltype(&::npu_read_pc) npu_read_pc;
  decltype(&::npu_profile_queue_alloc) npu_profile_queue_alloc;
  decltype(&::npu_profile_queue_dealloc) npu_profile_queue_dealloc;
  decltype(&::npu_profile_queue_pop) npu_profile_queue_pop;
  decltype(&::npu_get_profile_queue_base) npu_get_profile_queue_base;
};

namespace {

constexpr std::string_view kTarget = "zul::npu";
constexpr const char* kLibraryVariable = "ZUL_LIBNPU_PATH";
constexpr const char* kLibraryName = "libnpu.so";

// The device library named by ZUL_LIBNPU_PATH (else "libnpu.so" on the loader's search path),
// loaded once per name and kept for the process. Errors: ::npu::Error naming the library.
const Library& library() {
  static std::mutex mu;
  // Entries of a std::map stay in place when others are added, so the references returned from
  // here, and the pointer each Npu keeps, remain valid as further libraries are loaded.
  static std::map<std::string, Library> loaded;
  const char* env = std::getenv(kLibraryVariable);
  // A variable that is set but empty counts as unset. It is read on each call, so a change affects
  // devices opened later, while open ones keep the table they were given.
  const std::string name = env != nullptr && *env != '\0' ? env : kLibraryName;
  // Held through loading and symbol lookup, so two threads opening devices at once cannot load or
  // insert the same name twice.
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  // RTLD_NOW makes unresolved function references fail here and not in the middle of a later
  // device call. RTLD_LOCAL keeps the library's symbols from satisfying references in libraries
  // loaded afterwards.
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror() may return null, hence the fallback text in the message.
    const char* why = dlerror();
    throw ::npu::Error("cannot load the device library " + name + ": " + (why ? why : "unknown error") +
                       " (put it on the loader's path, LD_LIBRARY_PATH, or name it with " + kLibraryVariable + ")");
  }
  Library lib{};
  std::string missing;
  // Remembers only the first symbol not found and carries on, so the decision to reject the
  // library is taken once, after the whole table has been tried.
  auto resolve = [&](auto& slot, const char* symbol) {
    void* f = dlsym(h, symbol);
    if (f == nullptr && missing.empty()) missing = symbol;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
  };
// One argument serves as both field and symbol: create_npu fills lib.create_npu from the symbol
// "create_npu".
#define ZUL_RESOLVE(fn) resolve(lib.fn, #fn)
  ZUL_RESOLVE(create_npu);
  ZUL_RESOLVE(destroy_npu);
  ZUL_RESOLVE(npu_get_config);
  ZUL_RESOLVE(npu_program_binary);
  ZUL_RESOLVE(npu_dram_alloc);
  ZUL_RESOLVE(npu_dram_free);
  ZUL_RESOLVE(npu_write_to_dram);
  ZUL_RESOLVE(npu_read_from_dram);
  ZUL_RESOLVE(npu_send_operand_scalar);
  ZUL_RESOLVE(npu_send_operand_memory);
  ZUL_RESOLVE(npu_send_operand_triple);
  ZUL_RESOLVE(npu_wait_for_commit);
  ZUL_RESOLVE(npu_read_pc);
  ZUL_RESOLVE(npu_profile_queue_alloc);
  ZUL_RESOLVE(npu_profile_queue_dealloc);
  ZUL_RESOLVE(npu_profile_queue_pop);
  ZUL_RESOLVE(npu_get_profile_queue_base);
#undef ZUL_RESOLVE
  // A library lacking even one call is rejected as a whole, so a stored table has no null
  // pointers. Nothing is recorded for the name, so the next call tries to load it again.
  if (!missing.empty()) {
    dlclose(h);
    throw ::npu::Error("cannot load the device library " + name + ": it has no " + missing);
  }
  // The handle is not closed on this path: the function pointers just stored are valid only while
  // the library stays loaded.
  return loaded.emplace(name, lib).first->second;
}

// Turns a library status into an exception: 0 returns quietly, and other codes throw an Error
// carrying the matching status. Calls with a code that needs its own treatment must test for it
// before coming here.
void check(uint32_t code) {
  if (code != 0) throw Error(status_from_code(code));
}

// Guards the narrowing to the library's 32-bit lengths. Without it 4294967296 would become 0 and
// 4294967297 would become 1, and the call would go ahead with the wrong size. The second argument
// names the quantity in the panic text.
uint32_t u32(uint64_t v, const char* what) {
  if (v > UINT32_MAX) ::npu::panic(std::string(what) + " must be below 2^32, but was " + std::to_string(v));
  return static_cast<uint32_t>(v);
}

npu_device_t* dev(void* h) { return static_cast<npu_device_t*>(h); }

// Goes through to_string because a uint8_t appended directly would be taken as a character; PE 3
// prints as "$3".
std::string pe_display(uint8_t pe) { return std::string("$").append(std::to_string(pe)); }

using npu_utils::log::kv;
using npu_utils::log::Level;

// Shared by the calls whose span has no fields beyond name and category. The caller must keep both
// the span and the guard from enter() as locals, so that they cover the whole device call.
npu_utils::log::Span zul_span(std::string_view span, std::string_view name) {
  return NPU_SPAN(Level::Info, "chrome_layer", span, kv("name", name), kv("cat", "Zul"));
}

}  // namespace

// Makes no device call. config_ holds the defaults only until open() replaces it with what the
// device reports, and the handle belongs to this object from here on.
Npu::Npu(device_id::DeviceId device, void* handle, const Library* library)
    : device_(std::move(device)), handle_(handle), config_(npu_config::Config::default_config()), library_(library) {}

std::shared_ptr<Npu> Npu::open(device_id::DeviceId device) {
  // Taken before device is moved into the new object, since the create call and the error text
  // below still need it.
  const std::string name = device.to_string();
  NPU_INFO(kTarget, "Npu (" + name + ") is being initialized");
  const Library& lib = library();
  npu_device_t* handle = nullptr;
  const uint32_t code = lib.create_npu(name.c_str(), &handle);
  // Handled apart from other failures so that the message can say how to choose a device. This
  // path throws an ErrorReport, not an Error, which matters to callers that catch by type.
  if (code == static_cast<uint32_t>(NpuStatus::no_device)) {
    // The status's text stays first; what to do follows it.
    const Error status(NpuStatus::no_device);
    auto report = npu_utils::ErrorReport::from_error(status);
    report.add_context(std::string(status.what()) + ": the device library has no device " + name +
                       ": name one it has (NPU_DEVNAME, npu0pe0 when unset, or the session's device option)");
    throw report;
  }
  // Other failures leave here before an Npu exists, so the destructor does not run and destroy_npu
  // is not called for a handle that was never obtained.
  check(code);
  // From this point the shared pointer owns the handle. The table's address can be kept because
  // its entry lives as long as the process.
  std::shared_ptr<Npu> npu(new Npu(std::move(device), handle, &lib));
  npu->config_ = npu->get_config();  // a failure drops npu, which closes the device
  return npu;
}

Npu::~Npu() {
  NPU_DEBUG(kTarget, "Npu::drop()");
  // Uses the table this device was opened with, so a library path changed since then has no effect
  // on closing it.
  library_->destroy_npu(dev(handle_));
  NPU_INFO(kTarget, "NPU (" + device_.to_string() + ") has been destroyed");
}

// The addresses the library hands back are checked against the process's configuration, not the
// device's copy: it is what the program's addresses were laid out for. A bulk of 0 checks nothing.
uint64_t Npu::bulk() const {
  const uint32_t bulk = npu_config::global_config().size_dram_bulk;
  // A remainder by zero is undefined, so 0 is replaced by 1, which divides every address. With a
  // bulk of 4096, address 8192 passes and 8200 does not.
  return bulk == 0 ? 1 : bulk;
}

npu_config::Config Npu::get_config() const {
  NPU_DEBUG(kTarget, "Npu::get_config()");
  // Starting from the defaults means the record is fully initialised before the library writes to
  // it.
  npu_config::Config c = npu_config::Config::default_config();
  // The library writes straight into the Config object through this cast, so Config must keep the
  // same layout as npu_config_record_t. Adding, removing or reordering a field on one side alone
  // would corrupt the values read.
  check(library_->npu_get_config(dev(handle_), reinterpret_cast<npu_config_record_t*>(&c)));
  return c;
}

uint32_t Npu::read_pc(uint8_t pe) const {
  NPU_DEBUG(kTarget, "Npu::read_pc(" + pe_display(pe) + ")");
  uint32_t pc = 0;
  check(library_->npu_read_pc(dev(handle_), pe, &pc));
  // Accepts instruction addresses from 0 to 1048575, which is 20 bits; a larger value from the
  // library panics and is not passed on.
  if (pc >= (uint32_t{1} << 20)) ::npu::panic("invalid instruction address: " + std::to_string(pc));
  return pc;
}

// Returns a device address that the caller must give back through deallocate_dram; nothing here
// tracks it. Sizes of 2^32 bytes or more panic before the library is called.
uint64_t Npu::allocate_dram(uint64_t size) const {
  NPU_DEBUG(kTarget, "Npu::allocate_dram(" + std::to_string(size) + ")");
  uint64_t address = 0;
  check(library_->npu_dram_alloc(dev(handle_), u32(size, "allocation size"), &address));
  if (address % bulk() != 0) ::npu::panic("invalid alignment: " + std::to_string(address));
  return address;
}

void Npu::deallocate_dram(uint64_t address) const {
  NPU_DEBUG(kTarget, "Npu::deallocate_dram(" + std::to_string(address) + ")");
  // No status goes through check() here, so this method does not report a failed release.
  library_->npu_dram_free(dev(handle_), address);
}

void Npu::profile_queue_alloc(uint16_t pe, ProfileMode mode, uint64_t capacity) const {
  NPU_DEBUG(kTarget, "Npu::profile_queue_alloc(" + std::to_string(capacity) + ")");
  // The mode is sent as the enum's number, here and in the other queue calls, so the values of
  // ProfileMode must agree with what the library expects. The capacity must fit in 32 bits.
  check(library_->npu_profile_queue_alloc(dev(handle_), pe, static_cast<uint32_t>(mode),
                                          u32(capacity, "profile capacity")));
}

void Npu::profile_queue_dealloc(uint16_t pe, ProfileMode mode) const {
  NPU_DEBUG(kTarget, "Npu::profile_queue_dealloc(" + std::to_string(pe) + ", " + std::string(mode_name(mode)) + ")");
  check(library_->npu_profile_queue_dealloc(dev(handle_), pe, static_cast<uint32_t>(mode)));
}

// Takes up to count records into the buffer and returns how many arrived. Asking for 10 with a
// 16-entry buffer may return 7, and then only the first 7 entries are results. The buffer may be
// larger than count but not smaller.
uint32_t Npu::timtestamp_queue_pop(uint16_t pe, ProfileMode mode, std::span<uint64_t> buffer, uint64_t count) const {
  NPU_DEBUG(kTarget,
            "Npu::timtestamp_queue_pop(" + std::to_string(pe) + ", " + std::string(mode_name(mode)) + ")");
  uint32_t n = u32(count, "pop count");
  // The library writes up to n records: a smaller buffer would be overrun.
  if (buffer.size() < n) ::npu::panic("pop buffer holds " + std::to_string(buffer.size()) + " of " + std::to_string(n));
  // The library overwrites n with the number it returned, so the request is kept aside for the
  // comparison.
  const uint32_t requested = n;
  const uint32_t code = library_->npu_profile_queue_pop(dev(handle_), pe, static_cast<uint32_t>(mode), buffer.data(), &n);
  // Tested before the status code: a count above the request makes the result unusable whatever
  // the code says, and returning it would let the caller read past the entries it asked for.
  if (n > requested) {
    NPU_WARN(kTarget, "'npu_profile_queue_pop' returned " + std::to_string(n) + " elements, but requested " +
                          std::to_string(requested));
    throw Error(NpuStatus::profile_queue_pop_failed);
  }
  check(code);
  return n;
}

uint64_t Npu::get_profile_queue_base(uint16_t pe, ProfileMode mode) const {
  NPU_DEBUG(kTarget,
            "Npu::get_profile_queue_base(" + std::to_string(pe) + ", " + std::string(mode_name(mode)) + ")");
  uint64_t base = 0;
  check(library_->npu_get_profile_queue_base(dev(handle_), pe, static_cast<uint32_t>(mode), &base));
  // The same bulk rule as for allocated memory; a misaligned base panics before run_task can send
  // it on as an operand.
  if (base % bulk() != 0) ::npu::panic("invalid alignment: " + std::to_string(base));
  return base;
}

// Waits for the device to hand over a finished region and returns either its address and size or
// Interrupted. An interruption is an ordinary result that the caller must handle; other failures
// throw.
CommitEvent Npu::wait_for_commit(std::optional<int64_t> timeout) const {
  auto span = zul_span("wait_for_commit", "WaitForCommit");
  auto entered = span.enter();
  // An absent timeout is passed to the library as -1.
  const int64_t t = timeout.value_or(-1);
  npu_commit_t out{0, 0};
  const uint32_t code = library_->npu_wait_for_commit(dev(handle_), &out, t);
  // Has to precede check(), which would throw for this code like for the rest.
  if (code == static_cast<uint32_t>(NpuStatus::npu_interrupted)) return Interrupted{};
  check(code);
  NPU_TRACE(kTarget, "Npu::wait_for_commit successfully (" + std::to_string(out.address) + ", " +
                         std::to_string(out.size) + ", " + std::to_string(t) + ") exits.");
  // Both values must be multiples of the bulk. With a bulk of 4096, address 8192 with size 4096
  // passes, while the same address with size 100 panics.
  if (out.address % bulk() != 0 || out.size % bulk() != 0) {
    ::npu::panic("invalid alignment: commit (" + std::to_string(out.address) + ", " + std::to_string(out.size) + ")");
  }
  return Commit{out.address, out.size};
}

void Npu::program_binary(std::span<const uint8_t> program) const {
  auto span = zul_span("program_binary", "ProgramBinary");
  auto entered = span.enter();
  NPU_DEBUG(kTarget, "Npu::program_binary()");
  // The length is in bytes and must be below 2^32; a longer program panics before anything is
  // sent.
  check(library_->npu_program_binary(dev(handle_), program.data(), u32(program.size(), "program length")));
}

void Npu::write_to_dram(uint64_t address, std::span<const uint8_t> data) const {
  auto span = NPU_SPAN(Level::Info, "chrome_layer", "write_to_dram", kv("addr", "DramAddress(" + std::to_string(address) + ")"),
                       kv("name", "WriteToDram"), kv("cat", "Zul"));
  auto entered = span.enter();
  NPU_DEBUG(kTarget, "Npu::write_to_dram(" + std::to_string(address) + ", " + std::to_string(data.size()) + ")");
  // One call moves the whole span, and a span of 2^32 bytes or more panics, so larger transfers
  // must be split by the caller. The address is passed on without an alignment check.
  check(library_->npu_write_to_dram(dev(handle_), address, data.data(), u32(data.size(), "transfer length")));
}

void Npu::read_from_dram(uint64_t address, std::span<uint8_t> buffer) const {
  auto span = NPU_SPAN(Level::Info, "chrome_layer", "read_from_dram", kv("addr", "DramAddress(" + std::to_string(address) + ")"),
                       kv("name", "ReadFromDram"), kv("cat", "Zul"));
  auto entered = span.enter();
  NPU_DEBUG(kTarget, "Npu::read_from_dram(" + std::to_string(address) + ", " + std::to_string(buffer.size()) + ")");
  // Here the length comes before the pointer, the reverse of the write call. The buffer's size
  // decides how much is read, so it must be sized to the wanted amount beforehand.
  check(library_->npu_read_from_dram(dev(handle_), address, u32(buffer.size(), "transfer length"), buffer.data()));
}

// Starts a task by sending its operands, and in which form depends on whether an entry address is
// given: one triple with it, two or four separate operands without it.
void Npu::run_task(uint8_t pe, uint64_t base_address, uint8_t task_info_index, std::optional<uint32_t> entry) const {
  auto span = NPU_SPAN(Level::Info, "chrome_layer", "run_task", kv("pe_id", "PeId(" + std::to_string(pe) + ")"),
                       kv("base_address", "DramAddress(" + std::to_string(base_address) + ")"),
                       kv("task_info_index", "TaskInfoIndex(" + std::to_string(task_info_index) + ")"),
                       kv("entry", entry ? "Some(InstructionAddress(" + std::to_string(*entry) + "))" : std::string("None")),
                       kv("name", "RunTask"), kv("cat", "Zul"));
  auto entered = span.enter();
  // Operands are 32 bits wide, so the base address travels in halves: 0x120000000 becomes low
  // 0x20000000 and high 1.
  const auto low = static_cast<uint32_t>(base_address);
  const auto high = static_cast<uint32_t>(base_address >> 32);
  if (entry) {
    // One library call carries the entry and both halves, so num_operands plays no part on this
    // path.
    send_operand_triple(pe, task_info_index, ScalarOperand{*entry}, ScalarOperand{low}, ScalarOperand{high});
    return;
  }
  // Without an entry the halves go to slots of their own, and a second-generation configuration
  // also takes its profile queue's base. The process's configuration decides, not the device's
  // copy: it is what the program was compiled for. One with fewer slots refuses before sending any.
  const npu_config::Config& global = npu_config::global_config();
  const bool vantorin = global.architecture_id == static_cast<uint32_t>(npu_config::ArchitectureKind::Vantorin);
  const uint32_t slots = vantorin ? 4 : 2;
  // With num_operands at 2, a Vantorin configuration is refused, as it needs 4, while another
  // architecture goes ahead. Testing first matters because send_operand checks one slot at a time
  // and would panic only after earlier slots had been sent.
  if (global.num_operands < slots) {
    throw ::npu::Error("the hardware configuration (NPU_GLOBAL_CONFIG_PATH, else KRT_CONFIG_PATH) gives num_operands " +
                       std::to_string(global.num_operands) + ", and a task started without an entry address on " +
                       (vantorin ? std::string("architecture_id 1 (Vantorin) takes operand slots 0 to 3 (its base "
                                               "address and its profile queue's)")
                                 : std::string("architecture_id " + std::to_string(global.architecture_id) +
                                               " takes operand slots 0 and 1 (its base address)")) +
                       ": give num_operands at least " + std::to_string(slots) +
                       " (a power of two), or run a program whose tasks have entry addresses");
  }
  // The low half goes in slot 0 and the high half in slot 1. Each send throws on failure, so a
  // later operand is not sent once an earlier one has failed.
  send_operand(pe, task_info_index, 0, ScalarOperand{low});
  send_operand(pe, task_info_index, 1, ScalarOperand{high});
  if (vantorin) {
    // The base of this PE's logging queue, split like the base address: low half in slot 2, high
    // half in slot 3.
    const uint64_t queue = get_profile_queue_base(pe, ProfileMode::logging);
    send_operand(pe, task_info_index, 2, ScalarOperand{static_cast<uint32_t>(queue)});
    send_operand(pe, task_info_index, 3, ScalarOperand{static_cast<uint32_t>(queue >> 32)});
  }
}

// Sends one operand to a numbered slot, choosing the library call by the kind the variant holds.
void Npu::send_operand(uint8_t pe, uint8_t handler_index, uint8_t operand_index, Operand operand) const {
  auto span = NPU_SPAN(Level::Info, "chrome_layer", "send_operand", kv("pe_id", "PeId(" + std::to_string(pe) + ")"),
                       kv("handler_index", "TaskInfoIndex(" + std::to_string(handler_index) + ")"),
                       kv("operand_index", "OperandIndex(" + std::to_string(operand_index) + ")"),
                       kv("name", "SendOperand"), kv("cat", "Zul"));
  auto entered = span.enter();
  NPU_DEBUG(kTarget, "Npu::send_operand(" + pe_display(pe) + ", " + std::to_string(handler_index) + ", " +
                         std::to_string(operand_index) + ")");
  // The limit comes from the process's configuration, the same source run_task uses, so the two
  // checks agree. With num_operands at 4, slots 0 to 3 are accepted.
  if (operand_index >= npu_config::global_config().num_operands) {
    ::npu::panic("invalid operand index: " + std::to_string(operand_index));
  }
  if (const auto* s = std::get_if<ScalarOperand>(&operand)) {
    check(library_->npu_send_operand_scalar(dev(handle_), pe, handler_index, operand_index, s->value));
  } else if (const auto* m = std::get_if<MemoryOperand>(&operand)) {
    // The address goes through at full width, but the size must fit in 32 bits.
    check(library_->npu_send_operand_memory(dev(handle_), pe, handler_index, operand_index, m->address,
                                            u32(m->size, "operand size")));
  } else {
    // Reached by an operand that is neither scalar nor memory; it is refused here without a
    // library call.
    throw Error(NpuStatus::invalid_operand_type);
  }
}

void Npu::send_operand_triple(uint8_t pe, uint8_t handler_index, Operand first, Operand second, Operand third) const {
  auto span = NPU_SPAN(Level::Info, "chrome_layer", "send_operand_triple", kv("pe_id", "PeId(" + std::to_string(pe) + ")"),
                       kv("handler_index", "TaskInfoIndex(" + std::to_string(handler_index) + ")"),
                       kv("name", "SendOperandTriple"), kv("cat", "Zul"));
  auto entered = span.enter();
  NPU_DEBUG(kTarget, "Npu::send_operand_triple(" + pe_display(pe) + ", " + std::to_string(handler_index) + ")");
  // Unpacks a scalar or panics. All three operands are unpacked as arguments of the call below, so
  // a wrong kind stops everything before the library is entered.
  auto scalar = [](const Operand& o) {
    const auto* s = std::get_if<ScalarOperand>(&o);
    if (s == nullptr) ::npu::panic("assertion failed: operands of a triple are scalars");
    return s->value;
  };
  check(library_->npu_send_operand_triple(dev(handle_), pe, handler_index, scalar(first), scalar(second), scalar(third)));
}

}  // namespace zul::npu
