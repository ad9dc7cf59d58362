// Loading ONNX Runtime at run time and the RAII session layer over its C ABI.
#include "npu_onnx/ort.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "npu_onnx/onnx.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/run_stop.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/log.h"
#include "shape_inference_library.h"

namespace npu_onnx::ort {
namespace {

struct Loaded {
  const OrtApiBase* base = nullptr;
  const OrtApi* api = nullptr;
  std::string error;  // set when loading failed
  bool no_room = false;  // the process had no room to map the library
};

// An integer Div or Mod whose divisor only the sample's values make 0 traps inside ONNX Runtime's
// kernel (SIGFPE), which would end the process without a word: the checks before a run catch the
// divisors they can see, the sessions of the calibration and float runs hold the main graph's
// others guarded, and this says what happened for the rest (a division inside an If, Loop or Scan,
// one of a type no description gives). Nothing can resume after the trap,
// so it writes one line and ends the process. Several threads may trap at once (ONNX Runtime's
// workers sharing one Div, runs side by side, each its own handler): the first writes the line,
// the others wait for the end, so that the line is written once.
// The runs in flight of each step (StepScope): read by the handler, lock-free.
constexpr std::string_view kStepNames[] = {"the calibration run", "the float reference run",
                                           "the host run of the quantized model"};
std::atomic<int> runs_in_flight[std::size(kStepNames)];
static_assert(std::atomic<int>::is_always_lock_free);
// The step and sample of the run on each thread that runs one (-1: none), by the thread's handle
// (pthread_self: no system call, where the kernel's thread id would cost a host run of a small
// model a few percent): the handler finds its own thread's without thread-local data, whose first
// use in a library may allocate. A thread that finds no free slot is simply not named.
struct ThreadRun {
  std::atomic<std::uintptr_t> thread{0};
  std::atomic<long> step{-1}, sample{-1};
};
ThreadRun thread_runs[256];
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

// The calling thread's handle, never 0. Read from the thread's own control block, so the handler
// may ask it too.
std::uintptr_t own_thread() { return static_cast<std::uintptr_t>(::pthread_self()); }

ThreadRun* thread_run_of(std::uintptr_t thread) {
  for (ThreadRun& r : thread_runs) {
    if (r.thread.load() == thread) return &r;
  }
  return nullptr;
}

constexpr char kDivisionText[] =
    "error: an integer division by zero ended the process: most likely an integer Div or Mod of the model run by "
    "ONNX Runtime, whose divisor the sample's values make 0; give data for which no divisor is 0";

// The handler's line into `line` (at least kLineBytes), with only async-signal-safe work; its length.
constexpr std::size_t kLineBytes = sizeof kDivisionText + 160;
std::size_t division_line(char* line, long step, long sample) {
  std::size_t length = 0;
  const auto put = [&](std::string_view text) {
    std::memcpy(line + length, text.data(), text.size());
    length += text.size();
  };
  put(std::string_view(kDivisionText, sizeof kDivisionText - 1));
  if (step >= 0 && step < static_cast<long>(std::size(kStepNames))) {
    put(" (it happened during ");
    put(kStepNames[step]);
    if (sample >= 0) {
      put(" of sample ");
      char digits[24];
      std::size_t n = 0;
      for (unsigned long v = static_cast<unsigned long>(sample); n == 0 || v != 0; v /= 10) digits[n++] = char('0' + v % 10);
      while (n > 0) line[length++] = digits[--n];
      put(", counted from 0");
    }
    put(")");
  }
  line[length++] = '\n';
  return length;
}

void on_integer_division_by_zero(int, siginfo_t*, void*) {
  static std::atomic_flag reported = ATOMIC_FLAG_INIT;
  if (reported.test_and_set()) {
    for (;;) ::pause();
  }
  // The step of the run on this thread; else the step, when every run in flight is of one. A
  // sample only with the thread's own step: another thread's could be any of those in flight.
  const ThreadRun* own = thread_run_of(own_thread());
  long step = own ? own->step.load() : -1, sample = step >= 0 ? own->sample.load() : -1;
  if (step < 0) {
    int steps = 0;
    for (std::size_t k = 0; k < std::size(kStepNames); ++k) {
      if (runs_in_flight[k].load() > 0) {
        step = static_cast<long>(k);
        ++steps;
      }
    }
    if (steps != 1) step = -1;
  }
  // One line, written by one thread.
  char line[kLineBytes] = {};
  const std::size_t length = division_line(line, step, sample);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
  ::_exit(1);
}

// Only where nobody else handles the signal (a sanitizer's runtime, the embedding program).
void name_integer_division_by_zero() {
  struct sigaction current {};
  if (::sigaction(SIGFPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction named {};
  named.sa_sigaction = on_integer_division_by_zero;
  named.sa_flags = SA_SIGINFO;
  sigemptyset(&named.sa_mask);
  ::sigaction(SIGFPE, &named, nullptr);
}

const Loaded& loaded() {
  // Loaded once; the handle is never closed because the runtime keeps global state alive until exit.
  static const Loaded state = [] {
    Loaded l;
    std::string path = library_path();
    // What to do when the library does not load: the variable named it, or the set-up did not install it.
    const char* named = std::getenv(kLibraryEnvVar);
    // Appended in place: g++ 12 at -O1 (the sanitizer builds) takes a chain of temporaries here for
    // a write out of bounds (-Warray-bounds).
    std::string remedy = ": ";
    if (named != nullptr && *named != '\0') {
      remedy += kLibraryEnvVar;
      remedy += " names it: give the path of ONNX Runtime 1.13.1's libonnxruntime.so.1.13.1, or unset it for the one "
                "that scripts/setup.sh installs into .deps/";
    } else {
      remedy += "scripts/setup.sh installs ONNX Runtime 1.13.1 into .deps/, or name its library with ";
      remedy += kLibraryEnvVar;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      l.error = "failed to load ONNX Runtime from '" + path + "': " + (why ? why : "unknown error");
      // The loader's words when the process had no room to map the library.
      const std::string_view words = why ? why : "";
      if (words.find("failed to map segment") != std::string_view::npos ||
          words.find("Cannot allocate memory") != std::string_view::npos) {
        l.no_room = true;
      }
      if (!l.no_room) l.error += remedy;
      return l;
    }
    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) {
      l.error = "'" + path + "' has no symbol OrtGetApiBase, so it is no ONNX Runtime library" + remedy;
      return l;
    }
    name_integer_division_by_zero();
    l.base = get_base();
    l.api = l.base ? l.base->GetApi(NPU_ORT_API_VERSION) : nullptr;
    if (l.api == nullptr) {
      l.error = "ONNX Runtime at '" + path + "' does not offer API version " +
                std::to_string(NPU_ORT_API_VERSION) + remedy;
    }
    return l;
  }();
  return state;
}

// Copies an allocator-owned name and frees it.
std::string take_name(OrtAllocator* alloc, char* name) {
  std::string out(name ? name : "");
  if (name) check(api().AllocatorFree(alloc, name));
  return out;
}

}  // namespace

const OrtApi& api() {
  const Loaded& l = loaded();
  // Memory, as every other failure for want of room is, with what to do.
  if (l.no_room) {
    throw npu_utils::OutOfMemory("out of memory: this process has no room left to load ONNX Runtime (" + l.error +
                                 ") (a limit such as ulimit -v): raise the limit or free memory");
  }
  if (l.api == nullptr) throw OrtError(ORT_FAIL, l.error);
  return *l.api;
}

std::string version_string() {
  api();
  return loaded().base->GetVersionString();
}

namespace {
// The slot the thread took last. A thread holds at most one slot, and only that one: a scope
// finds its thread's record, or the slot it takes, there first, where a walk of all 256 cost a
// host run about a tenth of a microsecond.
thread_local constinit std::size_t tls_run_slot = 0;
}  // namespace

StepScope::StepScope(RunStep step, std::optional<std::size_t> sample) : step_(step), outer_step_(-1), outer_sample_(-1) {
  ++runs_in_flight[static_cast<std::size_t>(step)];
  const std::uintptr_t self = own_thread();
  ThreadRun* run = nullptr;
  ThreadRun& last = thread_runs[tls_run_slot];
  std::uintptr_t free = 0;
  if (last.thread.load() == self) {
    run = &last;
    outer_step_ = run->step.load();
    outer_sample_ = run->sample.load();
  } else if (last.thread.compare_exchange_strong(free, self)) {
    run = &last;
  } else {
    for (std::size_t k = 0; k < std::size(thread_runs); ++k) {
      free = 0;
      if (thread_runs[k].thread.compare_exchange_strong(free, self)) {
        run = &thread_runs[k];
        tls_run_slot = k;
        break;
      }
    }
  }
  if (run != nullptr) {
    run->sample = sample ? static_cast<long>(*sample) : -1;
    run->step = static_cast<long>(step);
  }
  slot_ = run;
}

StepScope::~StepScope() {
  // The scope ends on the thread it began on, which holds the record it found or took till then.
  if (auto* run = static_cast<ThreadRun*>(slot_)) {
    run->step = outer_step_;
    run->sample = outer_sample_;
    if (outer_step_ < 0) run->thread = 0;  // the thread's outermost run: its slot is free again
  }
  --runs_in_flight[static_cast<std::size_t>(step_)];
}

std::string integer_division_by_zero_line(int step, long sample) {
  char line[kLineBytes] = {};
  return std::string(line, division_line(line, step, sample >= 0 && step >= 0 ? sample : -1));
}

std::string division_by_zero_text(std::string_view node, std::size_t element) {
  std::string text = std::string(node) + " divides by zero at element " + std::to_string(element) + " of its divisor";
  if (const ThreadRun* own = thread_run_of(own_thread())) {
    const long step = own->step.load(), sample = own->sample.load();
    if (step >= 0 && step < static_cast<long>(std::size(kStepNames))) {
      text += " during ";
      text += kStepNames[step];
      if (sample >= 0) text += " of sample " + std::to_string(sample) + " (counted from 0)";
    }
  }
  return text + ", and an integer division by zero has no result: give data for which no divisor is 0";
}

bool refuses_divisor(const std::exception& e) {
  if (dynamic_cast<const DivisionByZero*>(&e) != nullptr) return true;
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e);
  return report != nullptr && report->root_as<DivisionByZero>() != nullptr;
}

void check_model_nodes(std::span<const uint8_t> model) {
  std::string error;
  npu_onnx::detail::check_model_nodes_from_bytes(model.data(), model.size(), &error);
  npu_onnx::detail::throw_library_error<npu::Error>(error);
}

void check(OrtStatus* status) { check(status, {}); }

namespace {

// The status's code and message; releases it.
std::pair<OrtErrorCode, std::string> taken(OrtStatus* status) {
  const OrtApi& a = api();
  const OrtErrorCode code = a.GetErrorCode(status);
  std::string message = a.GetErrorMessage(status);
  a.ReleaseStatus(status);
  return {code, std::move(message)};
}

}  // namespace

void check(OrtStatus* status, std::string_view step) {
  if (status == nullptr) return;
  auto [code, message] = taken(status);
  throw ort_error(code, std::move(message), step);
}

void check(OrtStatus* status, std::string_view step, const ModelProto& model) {
  if (status == nullptr) return;
  auto [code, message] = taken(status);
  throw ort_error(code, std::move(message), step, &model);
}

void check(OrtStatus* status, std::string_view step, std::span<const uint8_t> model) {
  if (status == nullptr) return;
  auto [code, message] = taken(status);
  std::optional<ModelProto> decoded;
  try {
    decoded = ModelProto::decode(model);
  } catch (const std::exception&) {
    // Bytes that do not decode name no node: ONNX Runtime's text says what it can.
  }
  throw ort_error(code, std::move(message), step, decoded ? &*decoded : nullptr);
}

OrtError ort_error(OrtErrorCode code, std::string message, std::string_view step, const ModelProto* model) {
  // The arena's words, and a failed plain allocation (arena off) as the C++ runtime words it.
  static constexpr std::string_view kArena = "Failed to allocate memory for requested buffer of size ";
  const std::size_t arena = message.find(kArena);
  const bool bad_alloc = message.find("bad_alloc") != std::string::npos ||
                         message.find("bad allocation") != std::string::npos;
  if (step.empty()) return OrtError(code, std::move(message));
  if (arena == std::string::npos && !bad_alloc) {
    const OrtFailure failure = read_ort_failure(message);
    if (std::optional<std::string> refused = refusal_named(failure)) return OrtError(code, std::move(*refused));
    OrtError error(code, failure.detail.empty() ? plain_ort_text(message) : failure.detail);
    if (std::optional<std::string> said = explain_ort_failure(failure, step, model)) error.add_context(std::move(*said));
    return error;
  }
  std::string asked = "the memory it asked for";
  if (arena != std::string::npos) {
    const std::size_t from = arena + kArena.size();
    std::size_t to = from;
    while (to < message.size() && message[to] >= '0' && message[to] <= '9') ++to;
    if (to > from) asked = message.substr(from, to - from) + " bytes";
  }
  OrtError error(code, std::move(message));
  error.add_context(npu_utils::OutOfMemory(
      "ONNX Runtime ran out of memory while " + std::string(step) + ": it could not allocate " + asked +
      ", more than this process may still allocate (a limit such as ulimit -v or a memory cgroup, or other processes' "
      "use): free memory, or give smaller inputs, fewer samples or a smaller NPU_CALIBRATION_MEMORY"));
  return error;
}

std::size_t element_size(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return 1;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
      return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
      return 16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return 0;
  }
  return 0;
}

std::size_t NamedTensor::element_count() const {
  std::size_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) throw npu::Error("tensor '" + name + "' has a negative dimension " + std::to_string(d));
    auto u = static_cast<std::size_t>(d);
    if (u != 0 && count > std::numeric_limits<std::size_t>::max() / u) {
      throw npu::Error("tensor '" + name + "' has too many elements");
    }
    count *= u;
  }
  return count;
}

namespace {

constexpr std::string_view kLogTarget = "npu_onnx::ort";

// ONNX Runtime's records, ours to show: what it logs as an error either comes back as the failing
// call's error, which says it to the user, or is followed by a run that succeeds (an allocation it
// retries), so every record is a debug one (its chatter below warnings a trace one), never a line
// of its own on stderr.
void log_from_onnx_runtime(void*, OrtLoggingLevel severity, const char*, const char* log_id, const char* code_location,
                           const char* message) noexcept {
  using npu_utils::log::Level;
  const Level level = severity >= ORT_LOGGING_LEVEL_WARNING ? Level::Debug : Level::Trace;
  if (!npu_utils::log::enabled(level, kLogTarget)) return;
  try {
    static constexpr std::string_view kSeverities[] = {"verbose", "info", "warning", "error", "fatal"};
    const auto at = static_cast<std::size_t>(severity);
    std::vector<npu_utils::log::Field> fields;
    fields.push_back(npu_utils::log::kv("severity", at < std::size(kSeverities) ? kSeverities[at] : "unknown"));
    if (code_location && *code_location) fields.push_back(npu_utils::log::kv("at", code_location));
    if (log_id && *log_id) fields.push_back(npu_utils::log::kv("session", log_id));
    npu_utils::log::emit_fields(level, kLogTarget, std::string("ONNX Runtime: ") + (message ? message : ""),
                                std::move(fields));
  } catch (...) {
    // A record that cannot be built (no memory) is dropped: the library's call goes on.
  }
}

}  // namespace

Env::Env(const char* log_id, OrtLoggingLevel level) {
  OrtEnv* env = nullptr;
  // The library keeps one environment per process, and its logger is the first one's: every
  // environment is made here, so that logger is always ours.
  check(api().CreateEnvWithCustomLogger(log_from_onnx_runtime, nullptr, level, log_id, &env));
  env_.reset(env);
}

namespace {

UniqueSessionOptions session_options(const SessionSettings& settings) {
  const OrtApi& a = api();
  OrtSessionOptions* raw_options = nullptr;
  check(a.CreateSessionOptions(&raw_options));
  UniqueSessionOptions options(raw_options);
  check(a.SetIntraOpNumThreads(options.get(), settings.intra_op_threads));
  check(a.SetInterOpNumThreads(options.get(), settings.inter_op_threads));
  check(a.SetSessionGraphOptimizationLevel(options.get(), settings.optimization));
  check(a.SetSessionLogSeverityLevel(options.get(), settings.log_level));
  return options;
}

}  // namespace

std::optional<OrtFailure> session_refusal(const Env& env, std::span<const uint8_t> model, const SessionSettings& settings) {
  const OrtApi& a = api();
  const UniqueSessionOptions options = session_options(settings);
  OrtSession* session = nullptr;
  OrtStatus* status = a.CreateSessionFromArray(env.get(), model.data(), model.size(), options.get(), &session);
  UniqueSession made(session);
  if (status == nullptr) return std::nullopt;
  return read_ort_failure(taken(status).second);
}

Session::Session(const Env& env, std::span<const uint8_t> model, const SessionSettings& settings) {
  const OrtApi& a = api();
  const UniqueSessionOptions options = session_options(settings);

  OrtSession* session = nullptr;
  check(a.CreateSessionFromArray(env.get(), model.data(), model.size(), options.get(), &session), kCreatingSession,
        model);
  session_.reset(session);

  OrtAllocator* alloc = nullptr;
  check(a.GetAllocatorWithDefaultOptions(&alloc));
  size_t count = 0;
  check(a.SessionGetInputCount(session, &count));
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(a.SessionGetInputName(session, i, alloc, &name));
    input_names_.push_back(take_name(alloc, name));
  }
  check(a.SessionGetOutputCount(session, &count));
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(a.SessionGetOutputName(session, i, alloc, &name));
    output_names_.push_back(take_name(alloc, name));
  }
}

UniqueMemoryInfo cpu_memory_info() {
  OrtMemoryInfo* raw_info = nullptr;
  check(api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &raw_info));
  return UniqueMemoryInfo(raw_info);
}

std::vector<NamedTensor> Session::run(const std::vector<NamedTensor>& inputs,
                                      const std::vector<std::string>& outputs) const {
  const OrtApi& a = api();
  const UniqueMemoryInfo info = cpu_memory_info();

  std::vector<UniqueValue> input_values;
  std::vector<const OrtValue*> input_ptrs;
  std::vector<const char*> input_names;
  for (const NamedTensor& t : inputs) {
    std::size_t width = element_size(t.type);
    if (width == 0) throw npu::Error("tensor '" + t.name + "' has an element type that cannot be passed by value");
    if (t.element_count() > t.data.size() / width || t.element_count() * width != t.data.size()) {
      throw npu::Error("tensor '" + t.name + "' holds " + std::to_string(t.data.size()) +
                       " bytes, which do not match its shape and element type");
    }
    OrtValue* value = nullptr;
    // The runtime only reads inputs; the cast is what the C signature asks for.
    check(a.CreateTensorWithDataAsOrtValue(info.get(), const_cast<uint8_t*>(t.data.data()), t.data.size(),
                                           t.shape.data(), t.shape.size(), t.type, &value));
    input_values.emplace_back(value);
    input_ptrs.push_back(value);
    input_names.push_back(t.name.c_str());
  }

  const std::vector<std::string>& wanted = outputs.empty() ? output_names_ : outputs;
  std::vector<const char*> output_names;
  for (const std::string& n : wanted) output_names.push_back(n.c_str());
  std::vector<OrtValue*> raw_outputs(wanted.size(), nullptr);
  const StoppableRun run(nullptr);
  OrtStatus* status = a.Run(session_.get(), run.options(), input_names.data(), input_ptrs.data(), input_ptrs.size(),
                            output_names.data(), output_names.size(), raw_outputs.data());
  // Own whatever the runtime produced before looking at the status, so nothing leaks on failure.
  std::vector<UniqueValue> output_values;
  for (OrtValue* v : raw_outputs) output_values.emplace_back(v);
  check(run.finish(status), "running the model");

  std::vector<NamedTensor> result;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    int has_value = 0;
    check(a.HasValue(output_values[i].get(), &has_value));
    if (!has_value) {
      const auto at = std::find(output_names_.begin(), output_names_.end(), wanted[i]);
      std::vector<std::size_t> positions;
      for (const NamedTensor& t : inputs) {
        positions.push_back(static_cast<std::size_t>(
            std::find(input_names_.begin(), input_names_.end(), t.name) - input_names_.begin()));
      }
      std::variant<UniqueValue, std::string> empty =
          at == output_names_.end()
              ? std::variant<UniqueValue, std::string>(std::string())
              : empty_output_value(session_.get(), static_cast<std::size_t>(at - output_names_.begin()), nullptr,
                                   positions, input_values);
      UniqueValue* made = std::get_if<UniqueValue>(&empty);
      if (!made) throw npu::Error(missing_output_text(wanted[i], std::get<std::string>(empty)));
      output_values[i] = std::move(*made);
    }
    OrtValue* value = output_values[i].get();
    int is_tensor = 0;
    check(a.IsTensor(value, &is_tensor));
    if (!is_tensor) throw npu::Error("output '" + wanted[i] + "' is not a tensor");
    OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    check(a.GetTensorTypeAndShape(value, &raw_shape));
    UniqueTensorInfo shape_info(raw_shape);
    NamedTensor t;
    t.name = wanted[i];
    check(a.GetTensorElementType(shape_info.get(), &t.type));
    size_t rank = 0;
    check(a.GetDimensionsCount(shape_info.get(), &rank));
    t.shape.assign(rank, 0);
    check(a.GetDimensions(shape_info.get(), t.shape.data(), rank));
    std::size_t width = element_size(t.type);
    if (width == 0) throw npu::Error("output '" + t.name + "' has an element type that cannot be read by value");
    t.data.resize(t.element_count() * width);
    if (!t.data.empty()) {
      void* data = nullptr;
      check(a.GetTensorMutableData(value, &data));
      std::memcpy(t.data.data(), data, t.data.size());
    }
    result.push_back(std::move(t));
  }
  return result;
}

}  // namespace npu_onnx::ort
