// The exported C interface over sessions, completion queues and model descriptions. No exception
// crosses it: session errors become status codes, internal failures code 15, and a null handle
// where the caller must pass one ends the process with a message naming the handle type.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "npu_config/config.h"
#include "npu_config/yaml.h"
#include "npu_ir/ir_container.h"
#include "npu_utils/ascii.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"
#include "npu_utils/proto.h"
#include "npu_utils/text.h"
#include "zul.h"
#include "zul/async_session.h"
#include "zul/capi_codes.h"
#include "zul/session.h"
#include "zul/core.h"
#include "zul/program.h"
#include "zul/profiler/profiling.h"
#include "zul/task_model.h"

using npu_ir_common::Tensor;
using zul::SessionError;

struct zul_session_option {
  zul::SessionOptions options;
};
struct zul_session {
  std::shared_ptr<zul::BlockingSession> session;
};
struct zul_async_session {
  std::unique_ptr<zul::AsyncSession> session;
};
struct zul_completion_queue {
  std::unique_ptr<zul::CompletionQueue> queue;
};
struct zul_handle {
  std::unique_ptr<zul::ZulInner> core;
};
struct zul_sync_model {
  std::unique_ptr<zul::SyncModel> model;
};
struct zul_task_model {
  std::shared_ptr<zul::TaskModel> model;
};
struct zul_task {
  std::unique_ptr<zul::Task> task;
};
struct zul_tensor_array {
  std::vector<Tensor> tensors;
};
struct zul_profiler_guard {
  std::unique_ptr<zul::profiler::ProfilerGuard> guard;
};
struct zul_profiler_record {
  npu_utils::log::Span span;
};

namespace {

constexpr std::string_view kTarget = "zul::capi";

// Ends the process for a contract violation of an export without an error result (status 101,
// the message first on standard error).
[[noreturn]] void fatal(const std::string& message) {
  // A fixed text of the contract (a handle type's, "Unable to register signal handler", ...) stands
  // first; the texts of our own wording say that they come from this library.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The text for a required pointer argument that is null: the function and the argument by name,
// after the handle type's own text where the argument is a handle.
std::string null_argument(const char* function, const char* argument, const char* handle_text = nullptr) {
  if (handle_text != nullptr) {
    return std::string(handle_text) + ": the argument `" + argument + "` of " + function + " is null";
  }
  return std::string(function) + ": the argument `" + argument + "` is null; pass a valid pointer";
}

// The text for a null list of names whose count is not 0.
std::string null_list(const char* function, const char* argument, uint64_t n) {
  return std::string(function) + ": the argument `" + argument + "` is null but its count is " + std::to_string(n) +
         "; pass " + std::to_string(n) + " names, or a count of 0";
}

// A required pointer argument: null ends the process (the functions that have no status for it).
template <class T>
T* need(T* p, const char* function, const char* argument, const char* handle_text = nullptr) {
  if (p == nullptr) fatal((handle_text ? "" : "zul: ") + null_argument(function, argument, handle_text));
  return p;
}

// Runs the body of an export that has no error result: a failure inside it cannot become a
// status, and no exception may unwind into the C caller, so it ends the process with its text.
template <class F>
decltype(auto) or_fatal(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("unknown failure");
  }
}

// The opaque handles of descriptions and tensors are the runtime's own records.
const zul::Model& model_of(const zul_model_t* m, const char* function) {
  return *reinterpret_cast<const zul::Model*>(need(m, function, "model", "invalid zul_model_t pointer"));
}
const zul::TensorDesc& desc_of(const zul_tensor_desc_t* d, const char* function) {
  return *reinterpret_cast<const zul::TensorDesc*>(need(d, function, "desc", "invalid zul_tensor_desc_t pointer"));
}
const zul_model_t* as_handle(const zul::Model& m) { return reinterpret_cast<const zul_model_t*>(&m); }
const zul_tensor_desc_t* as_handle(const zul::TensorDesc* d) { return reinterpret_cast<const zul_tensor_desc_t*>(d); }
zul_tensor_t* as_handle(Tensor* t) { return reinterpret_cast<zul_tensor_t*>(t); }
template <class T>
auto& tensor_of(T* t, const char* function) {
  using Record = std::conditional_t<std::is_const_v<T>, const Tensor, Tensor>;
  return *reinterpret_cast<Record*>(need(t, function, "tensor", "invalid zul_tensor_t pointer"));
}

zul::SyncModel& sync_of(const zul_sync_model_t* m, const char* function) {
  return *need(m, function, "model", "invalid zul_sync_model_t pointer")->model;
}

// The description of input (or output) `index`; an index past the model's count ends the process.
const zul_tensor_desc_t* desc_at(const zul_model_t* model, uint64_t index, bool input, const char* function) {
  const zul::Model& m = model_of(model, function);
  const zul::TensorDesc* d = input ? m.input_desc(index) : m.output_desc(index);
  if (d == nullptr) {
    const char* side = input ? "input" : "output";
    fatal(std::string(function) + ": " + side + " index " + std::to_string(index) + " is out of range: the model has " +
          std::to_string(input ? m.input_num() : m.output_num()) + " " + side + "s");
  }
  return as_handle(d);
}

// The text of the calling thread's last failure, which zul_last_error_message hands out.
thread_local std::string last_failure;

// Keeps `text` as the calling thread's last failure and gives `code`: every status other than
// success goes through here, so that the caller can ask why.
zul_error_code_t failed(zul_error_code_t code, std::string text) {
  last_failure = std::move(text);
  return code;
}
// The same with the text of the exception being handled and its causes (inside a catch block).
zul_error_code_t failed(zul_error_code_t code) {
  try {
    return failed(code, npu_utils::ErrorReport::from_current().chain_text());
  } catch (...) {
    return failed(code, "unknown failure (its text could not be kept)");
  }
}

// An export that returns a pointer reports a failure it can survive as null, logged first.
std::nullptr_t log_internal(const std::exception& e) {
  NPU_ERROR(kTarget, std::string("Internal error: ") + e.what());
  failed(zul_error_code_internal_error);
  return nullptr;
}

bool valid_utf8(std::string_view s) {
  return npu_utils::proto::is_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The filter that enable_logging installed: from then on it decides, as it does for the log.
std::mutex logging_mu;
std::shared_ptr<const npu_utils::log::Filter> logging_filter;

// Whether the caller hears of failures at all: not when it turned the error events of this
// interface off, through enable_logging's level or, before any, through NPU_LOG. A library that
// prints where its caller asked for silence spoils the caller's own output.
bool failures_heard() {
  {
    std::lock_guard lock(logging_mu);
    if (logging_filter) return logging_filter->enabled(npu_utils::log::Level::Error, kTarget);
  }
  return npu_utils::log::env_enabled(npu_utils::log::Level::Error, kTarget);
}

// An internal failure has no log event of its own: its kept text goes to standard error, on one
// line, unless the caller turned failures off.
void report_internal(const std::string& text) {
  if (!failures_heard()) return;
  std::fprintf(stderr, "zul: %s\n", npu_utils::one_line(text).c_str());
}

zul_error_code_t log_code(const SessionError& e) {
  NPU_ERROR(kTarget, e.what());
  return failed(zul::session_error_code(e));
}

// Runs a session export's body: a session error gives its code, any other failure 15.
template <class F>
zul_error_code_t guarded(F&& body) {
  try {
    body();
    return zul_error_code_success;
  } catch (const SessionError& e) {
    return log_code(e);
  } catch (const std::exception&) {
    const zul_error_code_t code = failed(zul_error_code_internal_error);
    report_internal(last_failure);
    return code;
  } catch (...) {
    report_internal("unknown failure");
    return failed(zul_error_code_internal_error, "unknown failure");
  }
}

// A required pointer argument inside a guarded export: null is a failure of the call (code 15).
template <class T>
T* require(T* p, const char* function, const char* argument, const char* handle_text = nullptr) {
  if (p == nullptr) throw ::npu::Error(null_argument(function, argument, handle_text));
  return p;
}

// Each invalid byte becomes U+FFFD.
std::string lossy_utf8(const char* text) {
  std::string out;
  std::string_view s(text);
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    bool ok = n >= 0;
    for (int k = 1; ok && k <= n; ++k) ok = i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && valid_utf8(s.substr(i, n + 1))) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The names of a guarded export's name list `argument` of `n` entries, each one UTF-8.
std::vector<std::string> names_of(const char* const* names, uint64_t n, const char* function, const char* argument) {
  std::vector<std::string> out;
  if (n > 0 && names == nullptr) {
    throw ::npu::Error(null_list(function, argument, n));
  }
  for (uint64_t i = 0; i < n; ++i) {
    // The entry's name is built only for a refusal: a run names its tensors on every call.
    const auto entry = [&] { return std::string(argument) + "[" + std::to_string(i) + "]"; };
    if (names[i] == nullptr) throw ::npu::Error(null_argument(function, entry().c_str()));
    std::string s(names[i]);
    if (!valid_utf8(s)) throw ::npu::Panic("invalid UTF-8 characters: in `" + entry() + "` of " + function);
    out.push_back(std::move(s));
  }
  return out;
}

// A data pointer paired with a length may be null only for no bytes: the call is refused (logged,
// naming `what`) before anything reads from it.
std::string null_bytes(const char* what, uint64_t len) {
  return std::string(what) + " is a null pointer with a length of " + std::to_string(len) +
         " B: pass the bytes, or a length of 0";
}
bool bytes_missing(const void* data, uint64_t len, const char* what) {
  if (data != nullptr || len == 0) return false;
  const std::string text = null_bytes(what, len);
  NPU_ERROR(kTarget, text);
  failed(zul_error_code_null_pointer, text);
  return true;
}

// The new buffer of tensor_set_buffer and tensor_fill_buffer: it must hold the tensor's bytes (an
// empty one too, which a run would refuse later), or the call returns 6 (logged) and the tensor
// keeps it.
template <class Make>
zul_error_code_t replace_buffer(Tensor& t, Make&& make) {
  try {
    t.set_buffer_unchecked(make());
    zul::check_holds_data(t);
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_invalid_buffer_size);
  }
}

// Tensors made one by one (not in an array), so that zul_tensor_destroy releases only those.
std::mutex standalone_mu;
std::set<const void*> standalone;

zul_tensor_t* keep_standalone(Tensor t) {
  auto* p = new Tensor(std::move(t));
  std::lock_guard lock(standalone_mu);
  standalone.insert(p);
  return as_handle(p);
}

// The array's tensors in order. The first failure (memory that cannot be had, say) is logged and
// gives null, the tensors made before it released: the caller gets a status, the process goes on.
zul_tensor_array_t* array_of(const std::vector<const zul::TensorDesc*>& descs, bool allocate) {
  try {
    auto a = std::make_unique<zul_tensor_array_t>();
    for (const auto* d : descs) {
      Tensor t = allocate ? d->new_tensor() : Tensor::from_shape(d->shape, d->element_type);
      if (!allocate && d->name) t = std::move(t).with_name(*d->name);
      a->tensors.push_back(std::move(t));
    }
    return a.release();
  } catch (const std::exception& e) {
    return log_internal(e);
  } catch (...) {
    NPU_ERROR(kTarget, "Internal error: unknown failure");
    return nullptr;
  }
}

std::vector<const zul::TensorDesc*> inputs_of(const zul::Model& m) {
  std::vector<const zul::TensorDesc*> out;
  for (uint64_t i = 0; i < m.input_num(); ++i) out.push_back(m.input_desc(i));
  return out;
}
std::vector<const zul::TensorDesc*> outputs_of(const zul::Model& m) {
  std::vector<const zul::TensorDesc*> out;
  for (uint64_t i = 0; i < m.output_num(); ++i) out.push_back(m.output_desc(i));
  return out;
}
std::vector<const zul::TensorDesc*> named_of(const zul_model_t* model, const char* const* names, uint64_t n,
                                              const char* function) {
  std::vector<std::string> ns;
  if (n > 0 && names == nullptr) {
    fatal("zul: " + null_list(function, "names", n));
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (names[i] == nullptr) fatal("zul: " + null_argument(function, ("names[" + std::to_string(i) + "]").c_str()));
    ns.emplace_back(lossy_utf8(names[i]));
  }
  const zul::Model& m = model_of(model, function);
  std::vector<const zul::TensorDesc*> out;
  try {
    for (const auto& name : ns) out.push_back(&m.tensor_desc_by_name(name));
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  return out;
}

enum class Receive { Wait, Try, Timeout };

bool receive(const char* function, zul_completion_queue_t* q, Receive how, uint64_t timeout_ms, void** context,
             zul_tensor_array_t** outputs, zul_error_code_t* code) {
  need(code, function, "code");  // where every outcome is written
  try {
    auto& queue = *require(q, function, "queue", "invalid zul_completion_queue_t pointer")->queue;
    // Before a result is taken: one taken with nowhere to put it would be lost.
    require(context, function, "context");
    require(outputs, function, "outputs");
    std::optional<zul::CompletionItem> item;
    zul::PipeStatus st = zul::PipeStatus::Closed;
    switch (how) {
      case Receive::Wait:
        item = queue.next();
        st = item ? zul::PipeStatus::Item : zul::PipeStatus::Closed;
        break;
      case Receive::Try: st = queue.try_next(item); break;
      case Receive::Timeout:
        st = queue.next_timeout(std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, uint64_t{1} << 40)), item);
    }
    if (st == zul::PipeStatus::Closed) {
      *code = failed(zul_error_code_completion_queue_closed,
                     "the completion queue is closed: no worker thread of its session is left and every result "
                     "has been taken; destroy the queue and its session");
      return false;
    }
    if (st == zul::PipeStatus::Empty || st == zul::PipeStatus::Timeout) {
      // A status other than 0, so its own text: the caller who reads it must not get an older one.
      const auto kind = st == zul::PipeStatus::Empty ? SessionError::Kind::QueueNoData : SessionError::Kind::QueueWaitTimeout;
      *code = failed(st == zul::PipeStatus::Empty ? zul_error_code_queue_no_data : zul_error_code_queue_wait_timeout,
                     SessionError::make(kind, "").what());
      return true;
    }
    *context = reinterpret_cast<void*>(item->context);
    if (auto* e = std::get_if<SessionError>(&item->result)) {
      NPU_ERROR(kTarget, std::string("fail to run inference tasks in async session: ") + e->what());
      *code = failed(zul::session_error_code(*e), npu_utils::ErrorReport::from_error(*e).chain_text());
      return false;
    }
    auto* a = new zul_tensor_array_t();
    a->tensors = std::move(std::get<std::vector<Tensor>>(item->result));
    *outputs = a;
    *code = zul_error_code_success;
    return true;
  } catch (const std::exception&) {
    *code = failed(zul_error_code_internal_error);
    report_internal(last_failure);
    return false;
  }
}

int signal_pipe[2] = {-1, -1};
void on_sigint(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

namespace zul {

uint32_t session_error_code(const SessionError& e) {
  static constexpr uint32_t kCodes[] = {15, 11, 12, 14, 7, 8, 13, 1, 17, 21, 15, 26, 18, 19, 23, 24, 25, 27, 28, 29, 30};
  static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == static_cast<size_t>(SessionError::Kind::InvalidCompilerConfig) + 1);
  return kCodes[e.position()];
}

}  // namespace zul

extern "C" {

const char* version(void) { return "0.9.1"; }
const char* git_short_hash(void) { return zul::kGitShortHash; }
const char* build_timestamp(void) { return zul::kBuildTimestamp; }

void enable_logging(uint32_t level) {
  or_fatal([&] {
    using namespace npu_utils::log;
    std::shared_ptr<const Filter> filter;
    zul::profiler::TextLayer layer;
    if ((filter = env_filter(true))) {
      layer.from_env = true;
    } else {
      layer.level = level_filter_from_number(level);
      filter = std::make_shared<MaxLevelFilter>(layer.level);
    }
    // Records meant for the profiler's trace never reach the text output.
    filter = std::make_shared<ExcludeTargetFilter>(filter, "chrome_layer");
    auto dispatcher = std::make_shared<Dispatcher>(filter, std::make_shared<TextSink>(stdout));
    if (set_global_default(dispatcher)) {
      zul::profiler::note_text_layer(dispatcher, layer);
      std::lock_guard lock(logging_mu);
      logging_filter = filter;
    }
  });
}

void register_signal_handler(void) {
  static std::once_flag once;
  or_fatal([] {
    std::call_once(once, [] {
      if (::pipe(signal_pipe) != 0) fatal("Unable to register signal handler");
      struct sigaction sa {};
      sa.sa_handler = on_sigint;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(SIGINT, &sa, nullptr) != 0) fatal("Unable to register signal handler");
      pthread_t thread;
      auto body = [](void*) -> void* {
        pthread_setname_np(pthread_self(), "ctrl-c");
        char byte;
        while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::exit(130);
      };
      if (pthread_create(&thread, nullptr, body, nullptr) != 0) fatal("Unable to register signal handler");
      pthread_detach(thread);
    });
  });
}

// A broken invariant of the bzip2 library: the process cannot go on, and no exception may
// unwind through that library's C frames.
void bz_internal_error(int errcode) { fatal(("bz internal error: " + std::to_string(errcode)).c_str()); }

const void* get_npu_spec(const char* name) {
  if (name == nullptr) return nullptr;
  if (!valid_utf8(name)) fatal("get_npu_spec: the name is not valid UTF-8 text");
  const std::string s = npu_utils::ascii_lower(name);
  try {
    if (s == "ostrel") return &npu_config::ostrel();
    if (s == "ostrel-2pe") return &npu_config::ostrel_2pe();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  return nullptr;
}

void zul_string_destroy(char* s) { delete[] s; }

const char* zul_last_error_message(void) { return last_failure.c_str(); }

const char* zul_error_code_name(zul_error_code_t code) {
  // Each name is spelled from its constant, so the two cannot part.
#define ZUL_CODE_NAME(name) {zul_error_code_##name, #name}
  static constexpr std::pair<zul_error_code_t, const char*> kNames[] = {
      ZUL_CODE_NAME(success), ZUL_CODE_NAME(npu_init_failed), ZUL_CODE_NAME(model_creation_failed),
      ZUL_CODE_NAME(run_failed), ZUL_CODE_NAME(invalid_input_index), ZUL_CODE_NAME(invalid_output_index),
      ZUL_CODE_NAME(invalid_buffer_size), ZUL_CODE_NAME(invalid_inputs), ZUL_CODE_NAME(invalid_outputs),
      ZUL_CODE_NAME(no_task), ZUL_CODE_NAME(queue_wait_timeout), ZUL_CODE_NAME(queue_no_data),
      ZUL_CODE_NAME(incompatible_model), ZUL_CODE_NAME(compilation_failed), ZUL_CODE_NAME(internal_error),
      ZUL_CODE_NAME(invalid_yaml), ZUL_CODE_NAME(incompatible_client), ZUL_CODE_NAME(api_client_init_failed),
      ZUL_CODE_NAME(no_api_key), ZUL_CODE_NAME(null_pointer), ZUL_CODE_NAME(invalid_session_options),
      ZUL_CODE_NAME(completion_queue_closed), ZUL_CODE_NAME(device_busy), ZUL_CODE_NAME(tensor_name_not_found),
      ZUL_CODE_NAME(unsupported_feature), ZUL_CODE_NAME(interrupted), ZUL_CODE_NAME(npu_error),
      ZUL_CODE_NAME(queue_full), ZUL_CODE_NAME(queue_empty), ZUL_CODE_NAME(invalid_compiler_config)};
#undef ZUL_CODE_NAME
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return "unknown";
}

zul_error_code_t profiler_enable(uint32_t categories, uint32_t format, const char* config, zul_profiler_guard_t** guard) {
  if (config == nullptr || guard == nullptr) {
    return failed(zul_error_code_null_pointer, "profiler_enable: config and guard must not be null");
  }
  try {
    auto g = zul::profiler::enable_profiler(categories, format, lossy_utf8(config));
    *guard = new zul_profiler_guard_t{std::move(g)};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    // The configuration's parse error, or a descriptor that cannot be duplicated.
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_invalid_yaml);
  }
}

void profiler_disable(zul_profiler_guard_t* guard) {
  std::unique_ptr<zul_profiler_guard_t> owned(need(guard, "profiler_disable", "guard", "invalid zul_profiler_guard_t pointer"));
  or_fatal([&] { zul::profiler::disable_profiler(std::move(owned->guard)); });
}

zul_profiler_record_t* profiler_record_start(const char* name) {
  return or_fatal([&] {
    auto record = std::make_unique<zul_profiler_record_t>();
    if (name != nullptr) record->span = zul::profiler::record_start(lossy_utf8(name));
    return record.release();
  });
}

void profiler_record_end(zul_profiler_record_t* record) { delete need(record, "profiler_record_end", "record", "invalid zul_profiler_record_t pointer"); }
void zul_buffer_destroy(uint8_t* buffer, uint64_t capacity) {
  if (capacity != 0) delete[] buffer;
}

zul_session_option_t* zul_session_option_create(void) {
  return or_fatal([] { return new zul_session_option_t(); });
}
void zul_session_option_set_device(zul_session_option_t* o, const char* device) {
  or_fatal([&] { need(o, "zul_session_option_set_device", "o")->options.device = lossy_utf8(need(device, "zul_session_option_set_device", "device")); });
}
void zul_session_option_set_worker_num(zul_session_option_t* o, uint64_t n) {
  or_fatal([&] { need(o, "zul_session_option_set_worker_num", "o")->options.set_worker_num(n); });
}
void zul_session_option_set_batch_size(zul_session_option_t* o, uint64_t n) { need(o, "zul_session_option_set_batch_size", "o")->options.batch_size = n; }
void zul_session_option_set_input_queue_size(zul_session_option_t* o, uint64_t n) {
  need(o, "zul_session_option_set_input_queue_size", "o")->options.input_queue_size = n;
}
void zul_session_option_set_output_queue_size(zul_session_option_t* o, uint64_t n) {
  need(o, "zul_session_option_set_output_queue_size", "o")->options.output_queue_size = n;
}
zul_error_code_t zul_session_option_set_compiler_config(zul_session_option_t* o, const char* yaml) {
  auto& options = need(o, "zul_session_option_set_compiler_config", "o")->options;
  try {
    const std::string text = lossy_utf8(need(yaml, "zul_session_option_set_compiler_config", "yaml"));
    options.compiler_config = npu_config::parse_yaml_document(text);
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_invalid_yaml);
  }
}
void zul_session_option_set_compiler_log_path(zul_session_option_t* o, const char* path) {
  auto& options = need(o, "zul_session_option_set_compiler_log_path", "o")->options;
  std::string p(need(path, "zul_session_option_set_compiler_log_path", "path"));
  if (!valid_utf8(p)) fatal("invalid UTF-8 character in path");
  options.compiler_log = std::move(p);
}
void zul_session_option_enable_compiler_hints(zul_session_option_t* o, bool enable) {
  need(o, "zul_session_option_enable_compiler_hints", "o")->options.enable_compiler_hints = enable;
}
void zul_session_option_destroy(zul_session_option_t* o) { delete o; }

// A program that is an IR container of another level (a quantized graph, say) or a plain model
// (ONNX, TensorFlow Lite) fails with the runtime's fixed text (the session creators') or as no
// executable (the older creators'), bytes that are no IR container at all as an incompatible model;
// the failure's text then also says where "enf" programs come from.
static zul_error_code_t naming_other_levels(zul_error_code_t code, const uint8_t* program, uint64_t len) {
  // Bytes the container's reader refuses before their payload: a copy cut short or changed, or no
  // program at all. The reader's text says only which check failed.
  if (code == zul_error_code_incompatible_model || code == zul_error_code_model_creation_failed) {
    constexpr std::string_view kWhatToDo = "copy the file whole again, or compile the model again";
    if (last_failure.ends_with("Error: cyclic redundancy check failed")) {
      return failed(code, last_failure + ": the program's bytes do not match the checksum its header holds: the file "
                                         "is damaged (cut short or changed since it was written) or is not a compiled "
                                         "program; " + std::string(kWhatToDo));
    }
    if (last_failure.ends_with("Bytecode should have a binary header")) {
      return failed(code, last_failure + ": " + std::to_string(len) + " B are fewer than a compiled program's header "
                                         "alone takes (" + std::to_string(npu_ir::BinaryHeader::kSize) +
                                         " B): the file is cut short or empty, or is not a compiled program; " +
                                         std::string(kWhatToDo));
    }
  }
  if (code == zul_error_code_incompatible_model && last_failure.find("unsupported type of binary") != std::string::npos) {
    return failed(code, last_failure +
                            ": the bytes are no IR container; give a compiled \"enf\" program (the device compiler "
                            "makes them; write_example_program writes one for the stand-in device)");
  }
  const bool no_executable = code == zul_error_code_model_creation_failed &&
                             last_failure.find("QuorviaIr is not an executable type!") != std::string::npos;
  if ((code != zul_error_code_internal_error && !no_executable) || program == nullptr || len < 3) return code;
  const std::string tag(reinterpret_cast<const char*>(program), 3);
  for (const char* kind : {"dfg", "ldf", "cdf", "gir", "lir"}) {
    if (tag == kind) {
      return failed(code, last_failure + ": this is a \"" + tag +
                              "\" IR container; the runtime runs compiled \"enf\" programs, which the device "
                              "compiler (outside this toolchain) makes; npu_eval runs a quantized graph on the host");
    }
  }
  // No container tag: the reader took the bytes for a plain model. TensorFlow Lite files carry
  // their identifier at byte 4.
  if (no_executable || last_failure.find("Need 'embed_compiler' feature") != std::string::npos) {
    const bool tflite = len >= 8 && std::memcmp(program + 4, "TFL3", 4) == 0;
    return failed(code, last_failure + ": this is " + (tflite ? "a TensorFlow Lite" : "an ONNX") +
                            " model; the runtime runs compiled \"enf\" programs, which the device compiler (outside "
                            "this toolchain) makes from a quantized graph: quantize the model first (the main job "
                            "writes its .dfg), and npu_eval runs the quantized graph on the host");
  }
  return code;
}

// The program of a session creator, whose guard makes a null one code 15. A null pointer with a
// length of 0 is no bytes, as the older creators take it: refused as an empty program is, where the
// text above would ask for the length it was given.
static std::span<const uint8_t> program_bytes(const uint8_t* program, uint64_t len) {
  if (program == nullptr && len != 0) throw ::npu::Error(null_bytes("the program", len));
  if (program == nullptr) return {};
  return {program, len};
}

zul_error_code_t zul_session_create(const uint8_t* program, uint64_t len, const zul_session_option_t* options,
                                    zul_session_t** session) {
  return naming_other_levels(guarded([&] {
    // The out-parameter first: a session made and then dropped for want of it would hold the
    // device until its threads ended.
    require(session, "zul_session_create", "session");
    const zul::SessionOptions opts = options ? options->options : zul::SessionOptions();
    auto s = zul::BlockingSession::create(program_bytes(program, len), opts);
    *session = new zul_session_t{std::move(s)};
  }), program, len);
}

zul_error_code_t zul_session_run(zul_session_t* session, const zul_tensor_array_t* inputs, zul_tensor_array_t* outputs) {
  return guarded([&] {
    auto& s = *require(session, "zul_session_run", "session")->session;
    s.run(require(inputs, "zul_session_run", "inputs")->tensors, require(outputs, "zul_session_run", "outputs")->tensors);
  });
}

zul_error_code_t zul_session_run_with(zul_session_t* session, const char* const* input_names, uint64_t input_count,
                                      const char* const* output_names, uint64_t output_count,
                                      const zul_tensor_array_t* inputs, zul_tensor_array_t* outputs) {
  return guarded([&] {
    auto& s = *require(session, "zul_session_run_with", "session")->session;
    require(inputs, "zul_session_run_with", "inputs");
    require(outputs, "zul_session_run_with", "outputs");
    s.run_with(names_of(input_names, input_count, "zul_session_run_with", "input_names"),
               names_of(output_names, output_count, "zul_session_run_with", "output_names"), inputs->tensors,
               outputs->tensors);
  });
}

const zul_model_t* zul_session_get_model(const zul_session_t* session) {
  return or_fatal([&] { return as_handle(*need(session, "zul_session_get_model", "session")->session->model()); });
}

void zul_session_destroy(zul_session_t* session) {
  delete session;
  NPU_INFO(kTarget, "session has been destroyed");
}

zul_error_code_t zul_async_session_create(const uint8_t* program, uint64_t len, const zul_session_option_t* options,
                                          zul_async_session_t** session, zul_completion_queue_t** queue) {
  return naming_other_levels(guarded([&] {
    const zul::SessionOptions opts = options ? options->options : zul::SessionOptions();
    require(session, "zul_async_session_create", "session");
    require(queue, "zul_async_session_create", "queue");
    auto [s, q] = zul::AsyncSession::create(program_bytes(program, len), opts);
    *session = new zul_async_session_t{std::move(s)};
    *queue = new zul_completion_queue_t{std::move(q)};
  }), program, len);
}

zul_error_code_t zul_async_session_run(zul_async_session_t* session, void* context, const zul_tensor_array_t* inputs) {
  return guarded([&] {
    auto& s = *require(session, "zul_async_session_run", "session", "invalid zul_async_session_t pointer")->session;
    s.submit(reinterpret_cast<uintptr_t>(context), require(inputs, "zul_async_session_run", "inputs")->tensors);
  });
}

const zul_model_t* zul_async_session_get_model(const zul_async_session_t* session) {
  return or_fatal([&] { return as_handle(*need(session, "zul_async_session_get_model", "session", "invalid zul_async_session_t pointer")->session->model()); });
}

void zul_async_session_destroy(zul_async_session_t* session) { delete session; }

bool zul_completion_queue_next(zul_completion_queue_t* q, void** context, zul_tensor_array_t** outputs,
                               zul_error_code_t* code) {
  return receive(__func__, q, Receive::Wait, 0, context, outputs, code);
}
bool zul_completion_queue_try_next(zul_completion_queue_t* q, void** context, zul_tensor_array_t** outputs,
                                   zul_error_code_t* code) {
  return receive(__func__, q, Receive::Try, 0, context, outputs, code);
}
bool zul_completion_queue_next_timeout(zul_completion_queue_t* q, uint64_t timeout_ms, void** context,
                                       zul_tensor_array_t** outputs, zul_error_code_t* code) {
  return receive(__func__, q, Receive::Timeout, timeout_ms, context, outputs, code);
}
void zul_completion_queue_destroy(zul_completion_queue_t* q) { delete q; }

uint64_t zul_input_num(const zul_model_t* model) {
  return or_fatal([&] { return model_of(model, "zul_input_num").input_num(); });
}
uint64_t zul_output_num(const zul_model_t* model) {
  return or_fatal([&] { return model_of(model, "zul_output_num").output_num(); });
}
const zul_tensor_desc_t* zul_input_desc(const zul_model_t* model, uint64_t index) {
  return desc_at(model, index, true, __func__);
}
const zul_tensor_desc_t* zul_output_desc(const zul_model_t* model, uint64_t index) {
  return desc_at(model, index, false, __func__);
}
const zul_tensor_desc_t* zul_tensor_desc_by_name(const zul_model_t* model, const char* name) {
  const std::string n = lossy_utf8(need(name, "zul_tensor_desc_by_name", "name"));
  try {
    return as_handle(&model_of(model, "zul_tensor_desc_by_name").tensor_desc_by_name(n));
  } catch (const SessionError& e) {
    if (e.kind() == SessionError::Kind::TensorNameNotFound) return nullptr;
    fatal((std::string("internal error: ") + e.what()).c_str());
  } catch (const std::exception& e) {
    fatal((std::string("internal error: ") + e.what()).c_str());
  }
}
char* zul_tensor_name(const zul_tensor_desc_t* desc) {
  return or_fatal([&]() -> char* {
    const auto& d = desc_of(desc, "zul_tensor_name");
    if (!d.name) return nullptr;
    char* out = new char[d.name->size() + 1];
    std::memcpy(out, d.name->c_str(), d.name->size() + 1);
    return out;
  });
}
uint64_t zul_tensor_dim_num(const zul_tensor_desc_t* desc) {
  return or_fatal([&] { return desc_of(desc, "zul_tensor_dim_num").ndim(); });
}
uint64_t zul_tensor_dim(const zul_tensor_desc_t* desc, uint64_t index) {
  return or_fatal([&] {
    const auto sizes = desc_of(desc, "zul_tensor_dim").shape.stored_sizes();
    if (index >= sizes.size()) fatal("dimension index out of range");
    return sizes[index];
  });
}
uint64_t zul_tensor_stride(const zul_tensor_desc_t* desc, uint64_t index) {
  return or_fatal([&] {
    const auto& strides = desc_of(desc, "zul_tensor_stride").strides;
    if (index >= strides.size()) fatal("dimension index out of range");
    return strides[index];
  });
}
uint32_t zul_tensor_axis(const zul_tensor_desc_t* desc, uint64_t index) {
  try {
    return desc_of(desc, "zul_tensor_axis").axis(index);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
uint32_t zul_tensor_dtype(const zul_tensor_desc_t* desc) {
  static constexpr uint32_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 9, 8, 2, 10, 11};
  return or_fatal([&] { return kCodes[static_cast<size_t>(desc_of(desc, "zul_tensor_dtype").element_type.kind())]; });
}
zul_error_code_t zul_tensor_quantization_parameter(const zul_tensor_desc_t* desc, double* scale, int32_t* zero_point) {
  const auto& d = desc_of(desc, "zul_tensor_quantization_parameter");
  return guarded([&] {
    require(scale, "zul_tensor_quantization_parameter", "scale");
    require(zero_point, "zul_tensor_quantization_parameter", "zero_point");
    const auto [s, z] = d.element_type.scale_and_zero_point();
    *scale = s;
    *zero_point = z;
  });
}
uint64_t zul_tensor_len(const zul_tensor_desc_t* desc) {
  return or_fatal([&] { return desc_of(desc, "zul_tensor_len").length(); });
}
uint64_t zul_tensor_size(const zul_tensor_desc_t* desc) {
  return or_fatal([&] { return desc_of(desc, "zul_tensor_size").size(); });
}

zul_tensor_t* zul_tensor_create(const zul_tensor_desc_t* desc) {
  const auto& d = desc_of(desc, "zul_tensor_create");
  // Memory that cannot be had is the caller's to handle: null, as for the arrays.
  try {
    return keep_standalone(d.new_tensor());
  } catch (const std::exception& e) {
    return log_internal(e);
  }
}

zul_tensor_t* zul_tensor_create_with_buffer(const zul_tensor_desc_t* desc, uint8_t* data, uint64_t len,
                                            zul_release_fn release) {
  const auto& d = desc_of(desc, "zul_tensor_create_with_buffer");
  if (bytes_missing(data, len, "the tensor's data")) return nullptr;
  // One tensor takes the buffer and is checked once; the caller's release function is armed only
  // when the check passes, so a refused call leaves the caller its memory (unreleased) and a null
  // to test, not an ended process.
  try {
    auto armed = std::make_shared<bool>(false);
    Tensor t = Tensor::from_shape(d.shape, d.element_type);
    t.set_buffer_unchecked(npu_ir_common::Buffer::from_raw_parts(data, len, [release, armed](uint8_t* p, uint64_t n) {
      if (*armed && release != nullptr && p != nullptr) release(p, n);
    }));
    zul::verify_tensor(t);
    zul_tensor_t* kept = keep_standalone(std::move(t));
    *armed = true;  // only now is the buffer the tensor's: a failure before leaves it the caller's
    return kept;
  } catch (const std::exception& e) {
    const std::string text =
        "[internal exception] fail to create tensor from tensor description: " + npu_utils::one_line(e.what());
    NPU_ERROR(kTarget, text);
    failed(zul_error_code_internal_error, text);
    return nullptr;
  }
}

void zul_tensor_destroy(zul_tensor_t* tensor) {
  {
    std::lock_guard lock(standalone_mu);
    if (standalone.erase(tensor) == 0) return;
  }
  delete reinterpret_cast<Tensor*>(tensor);
}

uint8_t* zul_tensor_buffer(zul_tensor_t* tensor) {
  Tensor& t = tensor_of(tensor, "zul_tensor_buffer");
  try {
    // An empty tensor gets its buffer on first access, so the caller always has room to write.
    // A buffer of another length (one that tensor_set_buffer refused but kept) is handed out as
    // it is: its bytes are the caller's own.
    if (t.buffer().len() == 0) {
      t.set_buffer_unchecked(npu_ir_common::Buffer::allocate(npu_ir_common::buffer_byte_size(t.shape(), t.element_type())));
    }
    return t.buffer_mut().as_bytes_mut().data();
  } catch (const std::exception& e) {
    return log_internal(e);
  }
}
uint64_t zul_tensor_buffer_size(const zul_tensor_t* tensor) {
  const Tensor& t = tensor_of(tensor, "zul_tensor_buffer_size");
  return or_fatal([&] { return npu_ir_common::buffer_byte_size(t.shape(), t.element_type()); });
}

zul_tensor_array_t* zul_tensor_array_create_inputs(const zul_model_t* model) {
  return array_of(or_fatal([&] { return inputs_of(model_of(model, "zul_tensor_array_create_inputs")); }), false);
}
zul_tensor_array_t* zul_tensor_array_create_outputs(const zul_model_t* model) {
  return array_of(or_fatal([&] { return outputs_of(model_of(model, "zul_tensor_array_create_outputs")); }), false);
}
zul_tensor_array_t* zul_tensor_array_create_by_names(const zul_model_t* model, const char* const* names, uint64_t n) {
  return array_of(or_fatal([&] { return named_of(model, names, n, "zul_tensor_array_create_by_names"); }), false);
}
zul_tensor_array_t* zul_tensor_array_allocate_inputs(const zul_model_t* model) {
  return array_of(or_fatal([&] { return inputs_of(model_of(model, "zul_tensor_array_allocate_inputs")); }), true);
}
zul_tensor_array_t* zul_tensor_array_allocate_outputs(const zul_model_t* model) {
  return array_of(or_fatal([&] { return outputs_of(model_of(model, "zul_tensor_array_allocate_outputs")); }), true);
}
zul_tensor_array_t* zul_tensor_array_allocate_by_names(const zul_model_t* model, const char* const* names, uint64_t n) {
  return array_of(or_fatal([&] { return named_of(model, names, n, "zul_tensor_array_allocate_by_names"); }), true);
}
zul_tensor_t* zul_tensor_array_get(zul_tensor_array_t* array, uint64_t index) {
  auto& a = *need(array, "zul_tensor_array_get", "array");
  if (index >= a.tensors.size()) fatal("tensor array index out of bounds");
  return as_handle(&a.tensors[index]);
}

uint64_t zul_tensor_array_len(const zul_tensor_array_t* array) { return need(array, "zul_tensor_array_len", "array")->tensors.size(); }
void zul_tensor_array_destroy(zul_tensor_array_t* array) { delete need(array, "zul_tensor_array_destroy", "array"); }

zul_error_code_t create_zul(zul_handle_t** handle) {
  need(handle, "create_zul", "handle");  // before the device is opened
  // The older creators write their out-parameter on failure too (null): a caller that tests it,
  // not the status, must not take its own uninitialised pointer for a handle. (The session
  // creators leave theirs unwritten, as their contract says.)
  *handle = nullptr;
  try {
    *handle = new zul_handle_t{zul::ZulInner::from_env()};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_npu_init_failed);
  }
}
void destroy_zul(zul_handle_t* handle) { delete handle; }

zul_error_code_t zul_create_sync_model(zul_handle_t* handle, const uint8_t* program, uint64_t len,
                                       zul_sync_model_t** model) {
  if (model != nullptr) *model = nullptr;
  if (handle == nullptr) {
    return failed(zul_error_code_null_pointer, "zul_create_sync_model: a null handle (create_zul makes one)");
  }
  need(model, "zul_create_sync_model", "model");  // before the program is loaded
  if (bytes_missing(program, len, "the program")) return zul_error_code_null_pointer;
  try {
    *model = new zul_sync_model_t{zul::create_sync_model(*handle->core, std::span(program, len))};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return naming_other_levels(failed(zul_error_code_model_creation_failed), program, len);
  }
}
void destroy_sync_model(zul_sync_model_t* model) { delete model; }


uint32_t model_count_inputs(const zul_sync_model_t* model) {
  return or_fatal([&] { return static_cast<uint32_t>(sync_of(model, "model_count_inputs").input_count()); });
}
uint32_t model_count_outputs(const zul_sync_model_t* model) {
  return or_fatal([&] { return static_cast<uint32_t>(sync_of(model, "model_count_outputs").output_count()); });
}
zul_error_code_t model_input_tensor(zul_sync_model_t* model, uint32_t index, zul_tensor_t** tensor) {
  auto& m = sync_of(model, "model_input_tensor");
  *need(tensor, "model_input_tensor", "tensor") = nullptr;
  try {
    if (const uint32_t n = model_count_inputs(model); index >= n) {
      throw ::npu::Error("input index out of range: model_input_tensor was given input " + std::to_string(index) + " of a model with " +
                         std::to_string(n) + " input" + (n == 1 ? "" : "s"));
    }
    *tensor = as_handle(&m.input_tensor_mut(index));
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_invalid_input_index);
  }
}
zul_error_code_t model_output_tensor(zul_sync_model_t* model, uint32_t index, zul_tensor_t** tensor) {
  auto& m = sync_of(model, "model_output_tensor");
  *need(tensor, "model_output_tensor", "tensor") = nullptr;
  try {
    if (const uint32_t n = model_count_outputs(model); index >= n) {
      throw ::npu::Error("output index out of range: model_output_tensor was given output " + std::to_string(index) + " of a model with " +
                         std::to_string(n) + " output" + (n == 1 ? "" : "s"));
    }
    *tensor = as_handle(&m.output_tensor_mut(index));
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_invalid_output_index);
  }
}
zul_error_code_t model_run(zul_sync_model_t* model) {
  auto& m = sync_of(model, "model_run");
  try {
    m.run();
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_run_failed);
  }
}

zul_error_code_t tensor_get_buffer(zul_tensor_t* tensor, uint8_t** data, uint64_t* len) {
  if (tensor == nullptr || data == nullptr || len == nullptr) {
    return failed(zul_error_code_null_pointer, "tensor_get_buffer: tensor, data and len must not be null");
  }
  uint8_t* p = zul_tensor_buffer(tensor);
  if (p == nullptr) return zul_error_code_internal_error;
  *data = p;
  // The buffer's own length: after a refused tensor_set_buffer it is not the tensor's size.
  *len = tensor_of(tensor, "tensor_get_buffer").buffer().len();
  return zul_error_code_success;
}
zul_error_code_t tensor_set_buffer(zul_tensor_t* tensor, uint8_t* data, uint64_t len, zul_release_fn release) {
  if (tensor == nullptr) return failed(zul_error_code_null_pointer, "tensor_set_buffer: the tensor must not be null");
  if (bytes_missing(data, len, "the buffer's data")) return zul_error_code_null_pointer;
  return replace_buffer(tensor_of(tensor, "tensor_set_buffer"), [&] {
    return npu_ir_common::Buffer::from_raw_parts(data, len, [release](uint8_t* p, uint64_t n) {
      if (release != nullptr && p != nullptr) release(p, n);
    });
  });
}
zul_error_code_t tensor_fill_buffer(zul_tensor_t* tensor, const uint8_t* data, uint64_t len) {
  if (tensor == nullptr) return failed(zul_error_code_null_pointer, "tensor_fill_buffer: the tensor must not be null");
  if (bytes_missing(data, len, "the source")) return zul_error_code_null_pointer;
  // A new buffer of the caller's length, never the tensor's present one: that one may be shorter
  // (a refused tensor_set_buffer keeps it) or shared with another tensor.
  npu_ir_common::Buffer b;
  try {
    b = npu_ir_common::Buffer::allocate(len);
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, std::string("Internal error: ") + e.what());
    return failed(zul_error_code_internal_error);
  }
  if (len != 0) std::memcpy(b.as_bytes_mut().data(), data, len);
  return replace_buffer(tensor_of(tensor, "tensor_fill_buffer"), [&] { return std::move(b); });
}

zul_error_code_t zul_create_task_model(zul_handle_t* handle, const uint8_t* program, uint64_t len, uint32_t batch_size,
                                       zul_output_callback_t output, zul_error_callback_t error,
                                       zul_finish_callback_t finish, zul_task_model_t** model) {
  if (model != nullptr) *model = nullptr;
  if (handle == nullptr) {
    return failed(zul_error_code_null_pointer, "zul_create_task_model: a null handle (create_zul makes one)");
  }
  need(model, "zul_create_task_model", "model");  // before the program is loaded
  if (bytes_missing(program, len, "the program")) return zul_error_code_null_pointer;
  try {
    zul::TaskCallbacks cb{[output](uint64_t u, uint32_t k, const uint8_t* d, uint64_t n) { if (output) output(u, k, d, n); },
                          // The text stays on the callback's thread, where zul_last_error_message reads it.
                          [error](uint64_t u, uint32_t c, const std::string& text) {
                            failed(c, text);
                            if (error) error(u, c);
                          },
                          [finish](uint64_t u) { if (finish) finish(u); }};
    *model =
        new zul_task_model_t{zul::TaskModel::create(*handle->core, std::span(program, len), batch_size, std::move(cb))};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return naming_other_levels(failed(zul_error_code_model_creation_failed), program, len);
  }
}
void destroy_task_model(zul_task_model_t* model) { delete model; }

zul_error_code_t task_model_get_task(zul_task_model_t* model, zul_task_t** task) {
  auto& m = *need(model, "task_model_get_task", "model")->model;
  *need(task, "task_model_get_task", "task") = nullptr;  // before a task leaves the channel
  try {
    *task = new zul_task_t{m.get_task()};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_no_task);
  }
}
zul_error_code_t task_model_try_get_task(zul_task_model_t* model, zul_task_t** task) {
  auto& m = *need(model, "task_model_try_get_task", "model")->model;
  *need(task, "task_model_try_get_task", "task") = nullptr;
  try {
    *task = new zul_task_t{m.try_get_task()};
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_no_task);
  }
}
bool task_model_is_all_task_done(const zul_task_model_t* model) {
  return or_fatal([&] { return need(model, "task_model_is_all_task_done", "model")->model->is_all_task_done(); });
}
uint8_t* task_input(zul_task_t* task, uint32_t column) {
  return or_fatal([&] { return need(task, "task_input", "task")->task->input(column); });
}
uint64_t task_input_size(zul_task_t* task, uint32_t column) {
  return or_fatal([&] { return need(task, "task_input_size", "task")->task->input_size(column); });
}
zul_error_code_t task_execute(zul_task_t* task, uint64_t user) {
  std::unique_ptr<zul_task_t> owned(need(task, "task_execute", "task"));
  try {
    owned->task->execute(user);
    return zul_error_code_success;
  } catch (const std::exception& e) {
    NPU_ERROR(kTarget, e.what());
    return failed(zul_error_code_run_failed);
  }
}
void destroy_task(zul_task_t* task) { delete task; }

}  // extern "C"
