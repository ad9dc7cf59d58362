// The queue-based session: callers submit inputs with a context value and return at once;
// workers push each result, tagged with its context, into the completion queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zul/session.h"

namespace zul {

struct Submission {
  uintptr_t context = 0;
  Buffers inputs;
  uint64_t number = 0;  // the session's count of runs, from 1
};
struct Completion {
  uintptr_t context = 0;
  RunResult result;
};
using InputPipe = Pipe<Submission>;
using CompletionPipe = Pipe<Completion>;

// One result taken from the queue: the outputs or the run's error.
struct CompletionItem {
  uintptr_t context = 0;
  std::variant<std::vector<npu_ir_common::Tensor>, SessionError> result;
};

class CompletionQueue {
 public:
  CompletionQueue(std::shared_ptr<CompletionPipe> pipe, std::vector<TensorDesc> outputs);
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Nothing once every worker has ended and the queue is drained. A submission still queued when
  // the last worker ended comes out with the InternalError of WorkerEndings::none_left.
  std::optional<CompletionItem> next();
  // Item, Empty or Closed.
  PipeStatus try_next(std::optional<CompletionItem>& out);
  // Item, Timeout or Closed.
  PipeStatus next_timeout(std::chrono::milliseconds timeout, std::optional<CompletionItem>& out);

 private:
  CompletionItem convert(Completion c) const;
  std::shared_ptr<CompletionPipe> pipe_;
  std::vector<TensorDesc> outputs_;
};

class AsyncSession {
 public:
  // Errors: InvalidSessionOptions, those of create_zul_and_model, InternalError for the instances.
  static std::pair<std::unique_ptr<AsyncSession>, std::unique_ptr<CompletionQueue>> create(std::span<const uint8_t> bytes,
                                                                                          const SessionOptions& options);
  // Closes the input queue; the workers finish what is queued, then the core closes. The results
  // queue stops bounding its results first: the caller reads them only after this returns.
  ~AsyncSession();
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

  // Errors: InvalidInputs "unmatched number of input tensors"; InternalError when no worker is
  // left (WorkerEndings::none_left).
  void submit(uintptr_t context, std::span<const npu_ir_common::Tensor> inputs);
  const std::shared_ptr<const Model>& model() const { return model_; }

 private:
  AsyncSession() = default;
  std::unique_ptr<ZulInner> core_;
  std::shared_ptr<const Model> model_;
  std::shared_ptr<InputPipe> inputs_;
  std::shared_ptr<CompletionPipe> completions_;
  std::vector<std::thread> workers_;
  std::shared_ptr<WorkerEndings> endings_ = std::make_shared<WorkerEndings>();
};

}  // namespace zul
