// A fixed pool of reusable tasks, each bound to one model instance and one worker thread: the
// caller writes inputs straight into a free task's buffers and executes it with a user value;
// the worker reports through callbacks (each output's bytes, then finish; or an error).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "zul/pipe.h"

namespace zul {

class SyncModel;
class ZulInner;

struct TaskCallbacks {
  std::function<void(uint64_t user, uint32_t output, const uint8_t* data, uint64_t size)> output;
  std::function<void(uint64_t user, uint32_t status)> error;
  std::function<void(uint64_t user)> finish;
};

class TaskModel;

class Task {
 public:
  Task(std::shared_ptr<TaskModel> model, uint64_t index) : model_(std::move(model)), index_(index) {}
  // An unexecuted task goes back to the pool.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task's input buffer at a model input position; null and 0 out of range.
  uint8_t* input(uint32_t position) const;
  uint64_t input_size(uint32_t position) const;
  // Hands the task to its worker. Errors: "the task's worker has ended". Consumes the task.
  void execute(uint64_t user);
  uint64_t index() const { return index_; }

 private:
  std::shared_ptr<TaskModel> model_;
  uint64_t index_;
  bool taken_ = false;
};

class TaskModel : public std::enable_shared_from_this<TaskModel> {
 public:
  // Errors: those of prepare_task_model_instances.
  static std::shared_ptr<TaskModel> create(ZulInner& core, std::span<const uint8_t> bytes, uint32_t batch_size,
                                           TaskCallbacks callbacks);
  // Closes the execution channels and joins the workers.
  ~TaskModel();

  // Waits for a free task. Errors: "no free task" when the pool can give none any more.
  std::unique_ptr<Task> get_task();
  // A free task now. Errors: "receiving on an empty channel", "receiving on an empty and
  // disconnected channel".
  std::unique_ptr<Task> try_get_task();
  bool is_all_task_done() const;
  uint64_t task_count() const { return slots_.size(); }

 private:
  friend class Task;
  struct Slot {
    std::shared_ptr<Pipe<uint64_t>> executions;
    std::vector<std::pair<uint8_t*, uint64_t>> inputs;
  };
  TaskModel() = default;
  std::shared_ptr<Pipe<uint64_t>> free_;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
};

}  // namespace zul
