// The inference session: the runtime core opened for a device, the model description, a bounded
// request queue shared by many callers and one worker thread per model instance. Each request
// carries its own reply slot, so every caller receives exactly its own outputs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "zul/model.h"
#include "zul/pipe.h"
#include "zul/session_error.h"
#include "zul/session_options.h"

namespace npu_config {
struct Config;
}

namespace zul {

class ZulInner;
class SyncModel;

using Buffers = std::vector<npu_ir_common::Buffer>;
using RunResult = std::variant<Buffers, SessionError>;

// A slot written once by a worker and read once by the caller; either side notices the other's
// departure.
class Reply {
 public:
  // False when the caller has gone (the value is dropped).
  bool set(RunResult r);
  // The value; InternalError "reply channel closed" when the worker left without one.
  RunResult wait();
  // The value when it is there.
  std::optional<RunResult> try_take();
  void abandon_sender();
  void abandon_receiver();
  // True when the worker left without setting a value.
  bool unanswered();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RunResult> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  bool answered_ = false;
};

// One run asked of a worker; a request dropped unanswered tells its caller so.
struct Request {
  Buffers inputs;  // model order
  std::shared_ptr<Reply> reply;
  uint64_t number = 0;  // the session's count of runs, from 1

  Request(Buffers in, std::shared_ptr<Reply> r, uint64_t n = 0) : inputs(std::move(in)), reply(std::move(r)), number(n) {}
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  ~Request() {
    if (reply) reply->abandon_sender();
  }
};
using RequestQueue = Pipe<Request>;

// The executable in IR container bytes: IncompatibleModel for unreadable bytes; any other kind
// than "enf" is a Panic "Need 'embed_compiler' feature to compile other than ENF IR".
std::shared_ptr<const npu_ir::Executable> compile(const npu_config::Config& npu_spec, const SessionOptions& sess_options,
                                                  std::span<const uint8_t> bytes);

// The queue sizes of the options must be positive when given. Errors: InvalidSessionOptions.
void check_queue_sizes(const SessionOptions& options);

// Opens the device of the options. Errors: DeviceBusy, FailToInitializeNpu.
std::unique_ptr<ZulInner> open_core(const SessionOptions& options);

// Runs one request on an instance: binds the inputs, runs, collects the outputs. `refused` tells
// a failure found before the device was touched (inputs that do not fit their tensors): the
// instance is as it was, so its worker goes on, where after a failed run it ends. The request's
// input buffers are taken: on return neither it nor the instance holds any of them.
RunResult run_instance(SyncModel& instance, Request& request, bool& refused);

// Refuses, before a run is sent, a tensor that is not the model's input (`input`) or output at
// `position`: another shape or element type, as from swapped arrays or another model. Errors:
// InvalidInputs or InvalidOutputs, one line "input 0 (tensor#0) takes {shape} of {type}, but the
// tensor given for it is ...: pass tensors made from the model's input descriptions".
void check_model_tensor(const Model& model, const npu_ir_common::Tensor& given, uint64_t position, bool input);

// Replaces each output tensor's buffer with the returned one at `order[i]` and verifies it.
// Errors: InvalidOutputs with the verification text.
void place_outputs(std::span<npu_ir_common::Tensor> outputs, Buffers buffers);

// Numbers a session's runs and keeps the last failed run that ended a worker thread, for the
// runs that then find no worker left.
class WorkerEndings {
 public:
  uint64_t next_run() { return ++runs_; }
  void failed(uint64_t run, const SessionError& e);
  // InternalError: the session ended after the failure of run N (its text); a new one is needed.
  SessionError none_left() const;

 private:
  std::atomic<uint64_t> runs_{0};
  mutable std::mutex mu_;
  std::string last_failure_;
};

class Session {
 public:
  // Errors: those of check_queue_sizes, open_core, compile (a Panic becomes InternalError) and
  // InternalError for the instances' preparation.
  static std::unique_ptr<Session> create(std::span<const uint8_t> bytes, const SessionOptions& options);
  // Closes the queue; the workers finish what is queued, then the core closes.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Inputs and outputs in model order. Errors: InvalidInputs, InvalidOutputs, InternalError.
  void run(std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs);
  // Inputs and outputs in the order of the names, which cover every input and output.
  // Errors: UnsupportedFeature, TensorNameNotFound, InvalidInputs, InvalidOutputs, InternalError.
  void run_with(const std::vector<std::string>& input_names, const std::vector<std::string>& output_names,
                std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs);
  // Queues a request; the reply comes later. Errors: InternalError when no worker is left.
  std::shared_ptr<Reply> submit(Buffers inputs);

  const std::shared_ptr<const Model>& model() const { return model_; }
  size_t worker_count() const { return workers_.size(); }

 private:
  Session() = default;
  std::unique_ptr<ZulInner> core_;
  std::shared_ptr<const Model> model_;
  std::shared_ptr<RequestQueue> queue_;
  std::vector<std::thread> workers_;
  std::shared_ptr<WorkerEndings> endings_ = std::make_shared<WorkerEndings>();
};

// The synchronous session of the C interface: each operation completes on the calling thread.
class BlockingSession {
 public:
  static std::shared_ptr<BlockingSession> create(std::span<const uint8_t> bytes, const SessionOptions& options);
  void run(std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs) {
    session_->run(inputs, outputs);
  }
  void run_with(const std::vector<std::string>& input_names, const std::vector<std::string>& output_names,
                std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs) {
    session_->run_with(input_names, output_names, inputs, outputs);
  }
  const std::shared_ptr<const Model>& model() const { return session_->model(); }

 private:
  std::unique_ptr<Session> session_;
};

// The opened core, the executable and its model description, for sessions that run instances
// themselves. Errors: those of open_core and compile; nothing stays open after a failure.
struct ZulAndModel {
  std::unique_ptr<ZulInner> core;
  std::shared_ptr<const npu_ir::Executable> exe;
  std::shared_ptr<const Model> model;
};
ZulAndModel create_zul_and_model(std::span<const uint8_t> bytes, const SessionOptions& options);

}  // namespace zul
