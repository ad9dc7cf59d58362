// The task model: its pool of reusable tasks, their worker threads and the slots they lend.
#include "zul/task_model.h"

#include <utility>

#include "npu_utils/error_report.h"
#include "zul/core.h"
#include "zul/program.h"

namespace zul {

Task::~Task() {
  const std::optional<uint64_t> slot = std::exchange(slot_, std::nullopt);
  if (!slot) return;
  // Cannot fail: the model, which this handle keeps alive, holds the receiving end, and the
  // channel has room for every slot.
  model_->free_->send(*slot);
}

uint8_t* Task::input(uint32_t position) const {
  if (!slot_) return nullptr;
  const auto& in = model_->slots_[*slot_].inputs;
  return position < in.size() ? in[position].first : nullptr;
}

uint64_t Task::input_size(uint32_t position) const {
  if (!slot_) return 0;
  const auto& in = model_->slots_[*slot_].inputs;
  return position < in.size() ? in[position].second : 0;
}

void Task::execute(uint64_t user) {
  const std::optional<uint64_t> slot = std::exchange(slot_, std::nullopt);
  if (!slot) ::npu::panic("assertion failed: the task still holds its slot");
  if (!model_->slots_[*slot].executions->send(user)) {
    ++model_->lost_;  // the slot it took out stays out
    ::npu::fail("the task's worker has ended (after a failed run or output callback): this task cannot run; take "
                "another");
  }
}

std::shared_ptr<TaskModel> TaskModel::create(ZulInner& core, std::span<const uint8_t> bytes, uint32_t batch_size,
                                             TaskCallbacks callbacks) {
  auto instances = prepare_task_model_instances(core, bytes, batch_size);
  std::shared_ptr<TaskModel> m(new TaskModel());
  const size_t n = instances.size();
  m->free_ = std::make_shared<Pipe<uint64_t>>(n);
  // Only the workers count as senders (a dropped task's handle sends without being one): once
  // every worker has ended in a failure, the channel closes when drained, and a caller waiting for
  // a task hears so instead of waiting for ever.
  m->free_->add_receiver();
  auto cb = std::make_shared<const TaskCallbacks>(std::move(callbacks));
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<SyncModel> instance(std::move(instances[i]));
    Slot slot;
    slot.executions = std::make_shared<Pipe<uint64_t>>(1);
    slot.executions->add_sender();
    slot.executions->add_receiver();
    const size_t inputs = instance->input_count();
    for (size_t k = 0; k < inputs; ++k) {
      auto& t = instance->input_tensor_mut(k);
      if (!t.has_data()) t.set_buffer(npu_ir_common::Buffer::allocate(t.byte_size()));
      auto bytes_mut = t.buffer_mut().as_bytes_mut();
      slot.inputs.emplace_back(bytes_mut.data(), bytes_mut.size());
    }
    m->free_->add_sender();
    m->workers_.emplace_back([i, instance, executions = slot.executions, free = m->free_, cb, model = m.get()] {
      // The model joins this thread before it goes.
      bool sending = true;
      // A failure ends the worker: it is kept and the worker stops counting as a sender before
      // the callback hears of it, so that a caller woken by the callback finds the model as it is.
      const auto end_with = [&](uint64_t user, const std::string& failure, bool slot_lost, const std::string& told) {
        model->note_failure(failure, slot_lost);
        free->remove_sender();
        sending = false;
        cb->error(user, 3, told);
      };
      for (;;) {
        std::optional<uint64_t> user = executions->recv();
        if (!user) break;
        try {
          instance->run();
        } catch (const std::exception&) {
          // The worker ends with it: the task's slot does not come back.
          const std::string failure = npu_utils::ErrorReport::from_current().chain_text();
          end_with(*user, failure, true, failure + " (this task's slot is not used again: the model has one task fewer)");
          break;
        }
        if (!free->send(i)) {
          cb->error(*user, 3, "the task model was destroyed while the task ran: its outputs are dropped");
          break;
        }
        bool ok = true;
        const size_t outputs = instance->output_count();
        for (size_t k = 0; k < outputs && ok; ++k) {
          try {
            const auto b = instance->output_tensor(k).buffer().as_bytes();
            cb->output(*user, static_cast<uint32_t>(k), b.data(), b.size());
          } catch (const std::exception& e) {
            const std::string failure = "the output callback failed on output " + std::to_string(k) + ": " + e.what();
            end_with(*user, failure, false, failure);
            ok = false;
          }
        }
        if (!ok) break;
        cb->finish(*user);
      }
      executions->remove_receiver();
      if (sending) free->remove_sender();
    });
    m->slots_.push_back(std::move(slot));
  }
  for (uint64_t i = 0; i < n; ++i) m->free_->send(i);
  return m;
}

TaskModel::~TaskModel() {
  for (auto& s : slots_) s.executions->remove_sender();
  for (auto& w : workers_) w.join();
  free_->remove_receiver();
}

void TaskModel::note_failure(const std::string& failure, bool slot_lost) {
  {
    std::lock_guard lock(failure_mu_);
    if (first_failure_.empty()) first_failure_ = failure;
  }
  if (slot_lost) ++lost_;
}

void TaskModel::fail_none_left() const {
  std::string first;
  {
    std::lock_guard lock(failure_mu_);
    first = first_failure_;
  }
  // The channel's fixed text, then what it means for the caller.
  ::npu::fail("receiving on an empty and disconnected channel: every task of the task model has failed, and a failed "
              "task is not used again (the first failure: " + first + "); create the task model again");
}

std::unique_ptr<Task> TaskModel::get_task() {
  std::optional<uint64_t> i = free_->recv();
  if (!i) fail_none_left();
  return std::make_unique<Task>(shared_from_this(), *i);
}

std::unique_ptr<Task> TaskModel::try_get_task() {
  std::optional<uint64_t> i;
  const PipeStatus st = free_->try_recv(i);
  if (st == PipeStatus::Closed) fail_none_left();
  if (!i) {
    ::npu::fail("receiving on an empty channel: every task is taken or running; retry when one is done, or wait "
                "for one with task_model_get_task");
  }
  return std::make_unique<Task>(shared_from_this(), *i);
}

bool TaskModel::is_all_task_done() const { return free_->size() + lost_.load() == slots_.size(); }

}  // namespace zul
