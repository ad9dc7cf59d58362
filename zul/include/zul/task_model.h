// A fixed pool of reusable tasks, each bound to one model instance and one worker thread: the
// caller writes inputs straight into a free task's buffers and executes it with a user value;
// the worker reports through callbacks (each output's bytes, then finish; or an error).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zul/pipe.h"

namespace zul {

class SyncModel;
class ZulInner;

struct TaskCallbacks {
  std::function<void(uint64_t user, uint32_t output, const uint8_t* data, uint64_t size)> output;
  // The failure's text too, for the caller to keep where the callback's thread can read it.
  std::function<void(uint64_t user, uint32_t status, const std::string& text)> error;
  std::function<void(uint64_t user)> finish;
};

class TaskModel;

class Task {
 public:
  Task(std::shared_ptr<TaskModel> model, uint64_t index) : model_(std::move(model)), slot_(index) {}
  // A task that still holds its slot sends it back to the model's free slots (after those already
  // waiting there); one handed to an execution sends nothing: its worker returns the slot.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task's input buffer at a model input position; null and 0 out of range or once executed.
  uint8_t* input(uint32_t position) const;
  uint64_t input_size(uint32_t position) const;
  // Takes the slot out of the task and hands it to its worker. Errors: "the task's worker has
  // ended" (the slot is then not returned). A task executed before is a broken invariant.
  void execute(uint64_t user);
  // The slot the task holds; none once executed.
  std::optional<uint64_t> slot() const { return slot_; }

 private:
  // The model outlives the handle: it holds the receiving end of the free slots, so returning a
  // slot always finds room (the channel holds as many slots as there are).
  std::shared_ptr<TaskModel> model_;
  std::optional<uint64_t> slot_;
};

class TaskModel : public std::enable_shared_from_this<TaskModel> {
 public:
  // Errors: those of prepare_task_model_instances.
  static std::shared_ptr<TaskModel> create(ZulInner& core, std::span<const uint8_t> bytes, uint32_t batch_size,
                                           TaskCallbacks callbacks);
  // Closes the execution channels and joins the workers.
  ~TaskModel();

  // Waits for a free task. Errors: "receiving on an empty and disconnected channel: every task of
  // the task model has failed ..." (naming the first failure) at once when none is left.
  std::unique_ptr<Task> get_task();
  // A free task now. Errors: "receiving on an empty channel" while every task is taken or running,
  // the get_task error when none is left.
  std::unique_ptr<Task> try_get_task();
  // No task is taken or running: every task that is left is free (true too when none is left).
  bool is_all_task_done() const;
  uint64_t task_count() const { return slots_.size(); }
  // Callers blocked in get_task now (for tests that release a task only once one waits).
  size_t callers_waiting() const { return free_->receivers_waiting(); }

 private:
  friend class Task;
  struct Slot {
    std::shared_ptr<Pipe<uint64_t>> executions;
    std::vector<std::pair<uint8_t*, uint64_t>> inputs;
  };
  TaskModel() = default;
  // Keeps the first failure that ended a worker; `slot_lost` when its slot does not come back.
  void note_failure(const std::string& failure, bool slot_lost);
  [[noreturn]] void fail_none_left() const;

  std::shared_ptr<Pipe<uint64_t>> free_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  // The slots that never come back (a failed run's, or one refused by its ended worker).
  std::atomic<uint64_t> lost_{0};
  mutable std::mutex failure_mu_;
  std::string first_failure_;
};

}  // namespace zul
