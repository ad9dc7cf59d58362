/*
 * Runs a model on several worker threads: submit puts requests into an input pipe, each worker
 * runs them on its own model instance, and the results go through a completion pipe to the
 * CompletionQueue, which turns raw buffers into tensors. Workers finish independently, so
 * completions can arrive out of submission order and are matched by their context. Shutdown
 * follows the sender and receiver counts of the two pipes, so every add must keep its matching
 * remove.
 */
#include "zul/async_session.h"

#include "npu_utils/log.h"
#include "zul/core.h"
#include "zul/program.h"

namespace zul {

CompletionQueue::CompletionQueue(std::shared_ptr<CompletionPipe> pipe, std::vector<TensorDesc> outputs)
    : pipe_(std::move(pipe)), outputs_(std::move(outputs)) {
  pipe_->add_receiver();
}

CompletionQueue::~CompletionQueue() { pipe_->remove_receiver(); }

// A session error passes through as the item's result. Otherwise buffers and output descriptions
// are paired by position, and a mismatch is a panic, since the buffers come from the session and
// not from the caller.
CompletionItem CompletionQueue::convert(Completion c) const {
  CompletionItem item{c.context, {}};
  if (auto* e = std::get_if<SessionError>(&c.result)) {
    item.result = std::move(*e);
    return item;
  }
  auto& buffers = std::get<Buffers>(c.result);
  // Must precede the loop, which indexes buffers by the number of outputs.
  if (buffers.size() != outputs_.size()) throw ::npu::Panic("[internal error] received invalid buffer from AsyncSession");
  std::vector<npu_ir_common::Tensor> tensors;
  tensors.reserve(outputs_.size());
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const TensorDesc& d = outputs_[i];
    auto t = npu_ir_common::Tensor::from_shape(d.shape, d.element_type);
    if (d.name) t = std::move(t).with_name(*d.name);
    try {
      t.set_buffer(std::move(buffers[i]));
    } catch (const ::npu::Error&) {
      throw ::npu::Panic("[internal error] received invalid buffer from AsyncSession");
    }
    tensors.push_back(std::move(t));
  }
  item.result = std::move(tensors);
  return item;
}

std::optional<CompletionItem> CompletionQueue::next() {
  auto c = pipe_->recv();
  if (!c) return std::nullopt;
  return convert(std::move(*c));
}

// Writes out only when a completion was received; otherwise out keeps its old value, so the caller
// has to go by the status.
PipeStatus CompletionQueue::try_next(std::optional<CompletionItem>& out) {
  std::optional<Completion> c;
  const PipeStatus st = pipe_->try_recv(c);
  if (c) out = convert(std::move(*c));
  return st;
}

PipeStatus CompletionQueue::next_timeout(std::chrono::milliseconds timeout, std::optional<CompletionItem>& out) {
  std::optional<Completion> c;
  const PipeStatus st = pipe_->recv_for(timeout, c);
  if (c) out = convert(std::move(*c));
  return st;
}

std::pair<std::unique_ptr<AsyncSession>, std::unique_ptr<CompletionQueue>> AsyncSession::create(
    std::span<const uint8_t> bytes, const SessionOptions& options) {
  check_queue_sizes(options);
  ZulAndModel zm = create_zul_and_model(bytes, options);
  auto completions = std::make_shared<CompletionPipe>(options.output_queue_size);
  auto inputs = std::make_shared<InputPipe>(options.input_queue_size);
  std::vector<std::unique_ptr<SyncModel>> instances;
  try {
    instances = prepare_sync_models(*zm.core, zm.exe, options.worker_num);
  } catch (const std::exception& e) {
    throw SessionError::internal_error(e.what());
  }
  // Reads the output descriptions while zm still holds the model, which is moved into the session
  // below.
  auto queue = std::make_unique<CompletionQueue>(completions, zm.model->output_descs());
  std::unique_ptr<AsyncSession> s(new AsyncSession());
  s->core_ = std::move(zm.core);
  s->model_ = std::move(zm.model);
  s->inputs_ = inputs;
  s->completions_ = completions;
  // The session is the input pipe's one sender; its destructor takes this back to let the workers
  // run out of input.
  inputs->add_sender();
  for (auto& instance : instances) {
    // Counted here and not inside the thread: nothing can be submitted until create returns, so
    // all workers are registered before any of them can fail and leave.
    inputs->add_receiver();
    completions->add_sender();
    s->workers_.emplace_back([inputs, completions, endings = s->endings_,
                              instance = std::shared_ptr<SyncModel>(std::move(instance))] {
      for (;;) {
        std::optional<Submission> item = inputs->recv();
        if (!item) break;
        Request request(std::move(item->inputs), nullptr, item->number);
        bool refused = false;
        RunResult result = run_instance(*instance, request, refused);
        // A refused request is answered with its error and the worker goes on; any other error
        // ends this worker after its answer is sent.
        const bool failed = std::holds_alternative<SessionError>(result) && !refused;
        // Recorded before the send below, which moves the result away.
        if (failed) endings->failed(item->number, std::get<SessionError>(result));
        if (!completions->send(Completion{item->context, std::move(result)})) {
          NPU_WARN("zul::session::stream",
                   "broken channel responding the event to async iterator: sending on a closed channel");
          break;
        }
        if (failed) break;
      }
      // Submissions queued when the last worker ends would never complete: each is answered
      // with the run that ended the session, before the completion queue closes.
      for (Submission& left : inputs->remove_receiver()) {
        if (!completions->send(Completion{left.context, endings->none_left()})) break;
      }
      completions->remove_sender();
    });
  }
  return {std::move(s), std::move(queue)};
}

AsyncSession::~AsyncSession() {
  // A worker waiting for room in a full results queue would wait for ever: the caller is here,
  // not reading it.
  completions_->unbound();
  // Has to come before the joins: workers waiting in recv would otherwise never see the end of
  // input, and join would not return.
  inputs_->remove_sender();
  // Workers answer what is queued before the device closes; none is left behind.
  for (auto& w : workers_) w.join();
}

// All checks come before the send, so an invalid request throws here, takes no run number and
// reaches no worker. A refused send throws the error of the run that ended the session.
void AsyncSession::submit(uintptr_t context, std::span<const npu_ir_common::Tensor> inputs) {
  if (inputs.size() != model_->input_num()) throw SessionError::invalid_inputs("unmatched number of input tensors");
  for (size_t i = 0; i < inputs.size(); ++i) check_model_tensor(*model_, inputs[i], i, true);
  Buffers in;
  in.reserve(inputs.size());
  for (const auto& t : inputs) in.push_back(t.buffer());
  if (!inputs_->send(Submission{context, std::move(in), endings_->next_run()})) throw endings_->none_left();
}

}  // namespace zul
