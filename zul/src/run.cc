// One run of a model instance: inputs into DRAM, device executions started as their inputs
// complete, commits followed until every expected one is in, host operators in between.
#include <algorithm>
#include <mutex>

#include "npu_ir/lir.h"
#include "npu_ir_common/tensor_size.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"
#include "npu_utils/text.h"
#include "zul/device_profiler.h"
#include "zul/program.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul";

// Serialises every start of a device execution in the process, across cores.
std::mutex& task_start_lock() {
  static std::mutex mu;
  return mu;
}

npu_utils::log::Span zul_span(std::string_view span, std::string_view name) {
  using npu_utils::log::kv;
  return NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", span, kv("name", name), kv("cat", "Zul"));
}

std::string trimmed(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

}  // namespace

// What a run reads back (before a host buffer of its size is made) and what it writes.
void SyncModel::check_in_block(uint64_t address, uint64_t size, TensorIndex t) const {
  if (dram_end_ == dram_start_) return;
  if (address >= dram_start_ && address <= dram_end_ && size <= dram_end_ - address) return;
  ::npu::fail(display() + "] tensor#" + t.to_string() + " (" + std::to_string(size) + " B at DRAM address " +
              std::to_string(address) + ") does not lie inside the model's DRAM block: the program is damaged, " +
              "compile it again");
}

RunTables RunTables::of(const std::map<ExecutionId, std::set<TensorIndex>>& awaited_inputs,
                        const std::map<uint64_t, TensorIndex>& expected_commits, const HostOpScheduler& host,
                        std::map<TensorIndex, std::vector<uint64_t>> op_consumers,
                        const std::vector<npu_ir::Operator>& operators,
                        const std::map<ExecutionId, std::vector<std::pair<uint64_t, TensorIndex>>>& stored) {
  RunTables t;
  for (const auto& [e, awaited] : awaited_inputs) {
    t.executions.push_back(e);
    t.first.push_back(t.inputs.size());
    t.inputs.insert(t.inputs.end(), awaited.begin(), awaited.end());
  }
  t.first.push_back(t.inputs.size());
  t.commits.assign(expected_commits.begin(), expected_commits.end());
  for (const ExecutionId& e : t.executions) {
    t.store_first.push_back(t.stores.size());
    auto s = stored.find(e);
    if (s == stored.end()) continue;
    for (const auto& [offset, tensor] : s->second) {
      const auto c = std::lower_bound(t.commits.begin(), t.commits.end(), offset,
                                      [](const std::pair<uint64_t, TensorIndex>& x, uint64_t o) { return x.first < o; });
      if (c != t.commits.end() && c->first == offset) t.stores.push_back(static_cast<size_t>(c - t.commits.begin()));
    }
    // Stores of one execution at one offset make one commit there, as a run takes it.
    const auto own = t.stores.begin() + static_cast<std::ptrdiff_t>(t.store_first.back());
    std::sort(own, t.stores.end());
    t.stores.erase(std::unique(own, t.stores.end()), t.stores.end());
    for (auto k = own; k != t.stores.end(); ++k) {
      const TensorIndex taken = t.commits[*k].second;
      const bool takes =
          std::any_of(s->second.begin(), s->second.end(), [&](const auto& st) { return st.second == taken; });
      t.store_takes.push_back(takes ? 1 : 0);
    }
  }
  t.store_first.push_back(t.stores.size());
  // Where no execution the run starts stores the taken tensor (its store lies in one the program
  // never starts), the run takes the first commit there: it would wait for the tensor's own for ever.
  std::vector<uint8_t> taken_by_some(t.commits.size(), 0);
  for (size_t s = 0; s < t.stores.size(); ++s) taken_by_some[t.stores[s]] |= t.store_takes[s];
  for (size_t s = 0; s < t.stores.size(); ++s) t.store_takes[s] |= static_cast<uint8_t>(!taken_by_some[t.stores[s]]);
  const size_t ops = operators.size();
  t.initially_waiting.assign(ops, 0);
  t.op_first.assign(ops + 1, 0);
  for (uint64_t op = 0; op < ops; ++op) {
    t.op_first[op] = t.op_inputs.size();
    auto a = host.awaiting.find(op);
    if (a != host.awaiting.end()) t.op_inputs.insert(t.op_inputs.end(), a->second.begin(), a->second.end());
    t.initially_waiting[op] = a != host.awaiting.end();
  }
  t.op_first[ops] = t.op_inputs.size();
  t.initially_ready = host.ready;
  t.op_consumers = std::move(op_consumers);
  t.op_outputs.reserve(ops);
  t.coalesced.resize(ops);
  for (const npu_ir::Operator& op : operators) {
    if (op.option.is(npu_ir::OperatorKind::Coalesce)) t.coalesced[t.op_outputs.size()] = op.option.inputs();
    t.op_outputs.push_back(op.option.outputs());
  }
  return t;
}

RunState::RunState(const RunTables& t) : tables(t) {
  ready.reserve(t.op_outputs.size());
  started.reserve(t.executions.size());
}

void RunState::reset() {
  const RunTables& t = tables;
  input_awaited.assign(t.inputs.size(), 1);
  inputs_left.resize(t.executions.size());
  for (size_t e = 0; e < t.executions.size(); ++e) inputs_left[e] = t.first[e + 1] - t.first[e];
  commit_expected.assign(t.commits.size(), 1);
  commits_left = t.commits.size();
  commits_due.assign(t.commits.size(), 0);
  due_left = 0;
  others_first.assign(t.commits.size(), 0);
  taker_started.assign(t.commits.size(), 0);
  op_input_awaited.assign(t.op_inputs.size(), 1);
  op_inputs_left.resize(t.initially_waiting.size());
  for (size_t op = 0; op < t.initially_waiting.size(); ++op) op_inputs_left[op] = t.op_first[op + 1] - t.op_first[op];
  op_waiting = t.initially_waiting;
  ready = t.initially_ready;
  started.clear();
}

std::optional<uint64_t> RunState::pop_ready() {
  if (ready.empty()) return std::nullopt;
  const uint64_t i = ready.back();
  ready.pop_back();
  return i;
}

void RunState::tensor_ready(TensorIndex t) {
  auto c = tables.op_consumers.find(t);
  if (c == tables.op_consumers.end()) return;
  for (uint64_t op : c->second) {
    if (op >= op_waiting.size() || !op_waiting[op]) continue;  // already ready or computed
    const auto begin = tables.op_inputs.begin() + tables.op_first[op], end = tables.op_inputs.begin() + tables.op_first[op + 1];
    const auto at = std::lower_bound(begin, end, t);
    if (at != end && *at == t && op_input_awaited[at - tables.op_inputs.begin()]) {
      op_input_awaited[at - tables.op_inputs.begin()] = 0;
      --op_inputs_left[op];
    }
    if (op_inputs_left[op] == 0) {
      op_waiting[op] = 0;
      ready.push_back(op);
    }
  }
}

void SyncModel::write_tensor(TensorIndex t) {
  const auto& lir = *program_->lir;
  auto a = lir.address_map.find(t);
  if (a == lir.address_map.end()) ::npu::fail("no address for tensor#" + t.to_string());
  if (!tensors_.contains(t)) ::npu::fail("no element exists for " + t.debug());
  const uint64_t address = dram_start_ + a->second;
  const auto bytes = tensors_[t].buffer().as_bytes();
  check_in_block(address, bytes.size(), t);
  if (address < dram_start_) ::npu::panic("attempt to add with overflow");
  auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "write_to_dram", npu_utils::log::kv("address", address),
                       npu_utils::log::kv("name", "WriteToDram"), npu_utils::log::kv("cat", "Zul"));
  auto entered = span.enter();
  state_->npu->write_to_dram(address, bytes);
}

void SyncModel::feed_executions(TensorIndex t, const std::vector<ExecutionId>& executions, RunState& run) {
  const RunTables& tables = run.tables;
  for (const ExecutionId& e : executions) {
    const auto x = std::lower_bound(tables.executions.begin(), tables.executions.end(), e);
    if (x == tables.executions.end() || *x != e) ::npu::panic("assertion failed: execution without an awaited-input entry");
    const size_t k = static_cast<size_t>(x - tables.executions.begin());
    const auto begin = tables.inputs.begin() + tables.first[k], end = tables.inputs.begin() + tables.first[k + 1];
    const auto at = std::lower_bound(begin, end, t);
    if (at == end || *at != t || !run.input_awaited[at - tables.inputs.begin()]) {
      ::npu::fail(display() + "] unexpected input tensor#" + t.to_string() + " to pe#" + std::to_string(e.first) +
                  "-exe#" + std::to_string(e.second));
    }
    run.input_awaited[at - tables.inputs.begin()] = 0;
    if (--run.inputs_left[k] != 0) continue;
    auto a = program_->pe_assignment.find(e);
    if (a == program_->pe_assignment.end()) {
      ::npu::fail("execution#" + std::to_string(e.first) + "-" + std::to_string(e.second) + " has no assigned PE");
    }
    const PeAssignment& pa = a->second;
    NPU_TRACE(kTarget, display() + "] send operand to execution#" + std::to_string(e.first) + "-" +
                           std::to_string(e.second) + "-" + (pa.entry ? std::to_string(*pa.entry) : std::string()) +
                           " at pe$" + std::to_string(pa.pe_id));
    std::lock_guard lock(task_start_lock());
    state_->npu->run_task(pa.pe_id, dram_start_, pa.task_info_index, pa.entry);
    run.started.emplace_back(pa.pe_id, pa.task_info_index);
    for (size_t s = tables.store_first[k]; s < tables.store_first[k + 1]; ++s) {
      const size_t c = tables.stores[s];
      ++run.commits_due[c];
      if (tables.store_takes[s]) {
        run.taker_started[c] = 1;
      } else if (!run.taker_started[c]) {
        ++run.others_first[c];
      }
    }
    run.due_left += tables.store_first[k + 1] - tables.store_first[k];
    state_->profile(Sync{dram_start_, std::chrono::system_clock::now()});
  }
}

void SyncModel::process_operators(RunState& run) {
  auto span = zul_span("process_operators", "ProcessOperators");
  auto entered = span.enter();
  const auto& lir = *program_->lir;
  while (auto index = run.pop_ready()) {
    const uint64_t i = *index;
    NPU_TRACE(kTarget, display() + "] external operator#" + std::to_string(i) + " evaluating");
    if (i >= lir.external_operators.size()) {
      ::npu::fail("index out of bounds: the len is " + std::to_string(lir.external_operators.size()) +
                  " but the index is " + std::to_string(i));
    }
    const npu_ir::Operator& op = lir.external_operators[i];
    const bool alias = op.option.is(npu_ir::OperatorKind::Alias);
    if (!alias) {
      using npu_utils::log::kv;
      auto op_span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "evaluate_external_operator",
                              kv("name", op.option.variant_name()), kv("cat", "Zul"), kv("operator_index", i),
                              kv("external_operator", trimmed(npu_ir::to_string(op))));
      auto op_entered = op_span.enter();
      NPU_TRACE(kTarget, "external operator#" + std::to_string(i) + " evaluating");
      if (op.option.is(npu_ir::OperatorKind::Coalesce)) {
        const std::vector<TensorIndex>& outputs = run.tables.op_outputs[i];
        if (outputs.empty() || !tensors_.contains(outputs[0])) {
          ::npu::fail("no element exists for " + (outputs.empty() ? std::string("output#0") : outputs[0].debug()));
        }
        auto& tensor = tensors_[outputs[0]];
        const std::vector<TensorIndex>& inputs = run.tables.coalesced[i];
        if (inputs.empty()) ::npu::fail("no address for coalesce operator's inputs");
        uint64_t lowest = UINT64_MAX;
        for (TensorIndex t : inputs) {
          auto a = lir.address_map.find(t);
          if (a == lir.address_map.end()) ::npu::fail("a coalesce input has no DRAM address");
          lowest = std::min(lowest, a->second);
        }
        if (lowest > UINT64_MAX - dram_start_) ::npu::panic("attempt to add with overflow");
        check_in_block(dram_start_ + lowest, tensor.byte_size(), outputs[0]);
        auto buffer = npu_ir_common::Buffer::allocate(tensor.byte_size());
        {
          auto read = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "read_from_dram",
                               kv("address", dram_start_ + lowest), kv("name", "ReadFromDram"), kv("cat", "Zul"));
          auto read_entered = read.enter();
          state_->npu->read_from_dram(dram_start_ + lowest, buffer.as_bytes_mut());
        }
        tensor.set_buffer(std::move(buffer));
      } else {
        try {
          calculate_host_operator(op.option, tensors_);
        } catch (const std::exception&) {
          throw npu_utils::ErrorReport::from_current().context("process_operators: external operator#" + std::to_string(i));
        }
      }
    }
    for (TensorIndex out : run.tables.op_outputs[i]) {
      run.tensor_ready(out);
      bool written = false;
      if (program_->write_out.count(out) > 0) {
        write_tensor(out);
        written = true;
      }
      auto c = program_->consumers.find(out);
      if (c != program_->consumers.end()) {
        if (!alias && !written) write_tensor(out);
        feed_executions(out, c->second, run);
      }
    }
  }
}

std::string SyncModel::owed_in_block() const {
  std::string text;
  std::lock_guard lock(state_->owed_mu);
  for (auto it = state_->owed_commits.lower_bound(dram_start_); it != state_->owed_commits.end() && it->first < dram_end_;
       ++it) {
    text += (text.empty() ? "DRAM offset " : ", DRAM offset ") + std::to_string(it->first - dram_start_);
  }
  return text;
}

std::string SyncModel::awaiting(const RunState& run) const {
  if (taking_owed_) {
    return display() + "] awaits the commits (" + owed_in_block() +
           ") that the device tasks of its earlier failed run still owe, before it starts its own";
  }
  std::string text = display() + "] awaits";
  size_t n = 0;
  for (size_t k = 0; k < run.tables.commits.size(); ++k) {
    const auto& [offset, t] = run.tables.commits[k];
    if (run.commit_expected[k]) {
      text += (n++ ? ", tensor#" : " tensor#") + t.to_string() + " (DRAM offset " + std::to_string(offset) + ")";
    }
    // Commits that another started task owes at an offset whose tensor came (or comes) first.
    const uint32_t further = run.commits_due[k] - std::min<uint32_t>(run.commits_due[k], run.commit_expected[k]);
    if (further != 0) {
      text += std::string(n++ ? ", " : " ") +
              (further == 1 ? "a further commit" : std::to_string(further) + " further commits") + " (DRAM offset " +
              std::to_string(offset) + ")";
    }
  }
  text += " from the device tasks it started (";
  n = 0;
  for (const auto& [pe, handler] : run.started) {
    text += (n++ ? ", task " : "task ") + std::to_string(pe) + " " + std::to_string(handler);
  }
  return text + (n == 0 ? "none)" : ")");
}

CommitEvent SyncModel::wait_commit(const RunState& run) {
  if (use_poll_thread_) {
    // The poll thread has ended, so no commit will come: the channel's own text first, then why.
    constexpr std::string_view kAgain = "; create the device again (a new session, or create_zul)";
    // One reply channel serves the instance's waits (one at a time): each wait hands the poll
    // thread a new sender of it, whose end alone tells this wait that the poll thread has gone.
    if (!commit_replies_.s_) commit_replies_ = make_channel<CommitEvent>().second;
    Receiver<CommitEvent>& receive = commit_replies_;
    try {
      requests_.send(WaitForCommit{dram_start_, dram_end_, Sender<CommitEvent>(receive.s_)});
    } catch (const SendError& e) {
      // It ended before this run asked: an earlier failure (or the core's end) ended it.
      ::npu::fail(std::string(e.what()) + ": the runtime stopped following the device's commits " +
                  state_->poll_end_cause() + ", so this run cannot wait for its own" + std::string(kAgain));
    }
    try {
      return receive.recv();
    } catch (const RecvError& e) {
      // It ended while this run waited: this run is the one later runs are told of.
      state_->note_failed_run("run " + std::to_string(runs_) + " of " + display());
      const std::string failure = state_->poll_failure_text();
      bool timeout = false;
      {
        std::lock_guard lock(state_->poll_mu);
        timeout = state_->poll_timed_out && state_->commit_timeout;
      }
      if (timeout) {
        ::npu::fail(std::string(e.what()) + ": " + failure + ": " + awaiting(run) +
                    "; raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever");
      }
      ::npu::fail(std::string(e.what()) + ": the runtime no longer follows the device's commits (" +
                  (failure.empty() ? std::string("its poll thread has ended") : failure) + "): " + awaiting(run) +
                  std::string(kAgain));
    }
  }
  try {
    for (;;) {
      CommitEvent event = state_->npu->wait_for_commit(
          state_->commit_timeout ? std::optional<int64_t>(static_cast<int64_t>(*state_->commit_timeout)) : std::nullopt);
      // This run holds the device (direct_run_mu), so a commit outside its block is left by another
      // instance's run that failed with its device task in flight: that run is over, and no later
      // one expects the commit, so it is ignored like any commit the program does not expect.
      const auto* commit = std::get_if<npu::Commit>(&event);
      if (commit == nullptr || (commit->address >= dram_start_ && commit->address < dram_end_)) return event;
      bool owed = false;
      {
        std::lock_guard lock(state_->owed_mu);
        auto it = state_->owed_commits.find(commit->address);
        if (it != state_->owed_commits.end()) {
          owed = true;
          if (--it->second == 0) state_->owed_commits.erase(it);
        }
      }
      if (owed) continue;  // its instance's next run need not wait for it any more
      NPU_WARN(kTarget, display() + "] ignored a commit at DRAM address " + std::to_string(commit->address) +
                            " outside its block, left by an earlier run that failed");
    }
  } catch (const npu::Error& e) {
    NPU_ERROR(kTarget, "Failed to get commit data from npu, zul will dump current state");
    dump_current_state(*state_);
    if (e.status() != npu::NpuStatus::npu_wait_timeout || !state_->commit_timeout) throw;
    // The status alone names neither the setting nor what the run awaited; it stays first.
    auto report = npu_utils::ErrorReport::from_error(e);
    report.add_context(std::string(e.what()) + ": the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = " +
                       std::to_string(*state_->commit_timeout) + " ms: " + awaiting(run) +
                       "; raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever");
    throw report;
  }
}

void SyncModel::handle_commit(const npu::Commit& commit, RunState& run) {
  if (commit.address < dram_start_) ::npu::panic("attempt to subtract with overflow");
  const uint64_t offset = commit.address - dram_start_;
  NPU_TRACE(kTarget, display() + "] received commit on " + std::to_string(offset));
  const auto& commits = run.tables.commits;
  const auto e = std::lower_bound(commits.begin(), commits.end(), offset,
                                  [](const std::pair<uint64_t, TensorIndex>& c, uint64_t o) { return c.first < o; });
  if (e == commits.end() || e->first != offset) return;
  const size_t k = static_cast<size_t>(e - commits.begin());
  if (run.commits_due[k] != 0) {
    --run.commits_due[k];
    --run.due_left;
  }
  if (run.others_first[k] != 0) {
    // Another tensor's commit at the offset, made before the tensor's own task could commit.
    --run.others_first[k];
    return;
  }
  if (!run.commit_expected[k]) return;  // a later task's commit at an offset already taken
  const TensorIndex t = e->second;
  run.commit_expected[k] = 0;
  --run.commits_left;
  NPU_TRACE(kTarget, display() + "] notified of effective output tensor #" + t.to_string());
  if (!tensors_.contains(t)) ::npu::fail("no element exists for " + t.debug());
  auto& tensor = tensors_[t];
  const auto& shape = tensor.shape();
  const uint64_t aligned = tensor.aligned_byte_size_with(state_->config);
  if (!shape.is_labeled() && !shape.is_strided() && aligned != commit.size) {
    ::npu::fail("tensor.shape: " + shape.to_string() + ", tensor.aligned_size_in_bytes(): " +
                 std::to_string(aligned) + ", size: " + std::to_string(commit.size));
  }
  if (program_->read_back.count(t) > 0) {
    // The buffer holds the data (byte_size); the commit's alignment padding past it is not data,
    // and a buffer of the aligned size would fail the tensor's own length check.
    if (!tensor.has_data()) {
      check_in_block(commit.address, tensor.byte_size(), t);
      tensor.set_buffer_unchecked(npu_ir_common::Buffer::allocate(tensor.byte_size()));
      tensor.verify();
    }
    using npu_utils::log::kv;
    auto read = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "read_from_dram", kv("address", commit.address),
                         kv("name", "ReadFromDram"), kv("cat", "Zul"));
    auto read_entered = read.enter();
    state_->npu->read_from_dram(commit.address, tensor.buffer_mut().as_bytes_mut());
  }
  run.tensor_ready(t);
  auto c = program_->consumers.find(t);
  if (c != program_->consumers.end()) {
    NPU_TRACE(kTarget, display() + "] relay effective output to effective input tensor #" + t.to_string());
    feed_executions(t, c->second, run);
  }
}

std::string shape_and_type(const npu_ir_common::TensorShape& shape, const npu_ir_common::ElementType& type) {
  // The display form spreads a quantized type's parameters over lines; the first holds its name.
  std::string name = type.fmt_display();
  name = name.substr(0, name.find('\n'));
  if (type.is_per_tensor_quantized()) {
    const auto [scale, zero_point] = type.scale_and_zero_point();
    name += " (scale " + npu_utils::display_f64(scale) + ", zero point " + std::to_string(zero_point) + ")";
  } else if (type.is_quantized()) {
    name += " (quantized per axis)";
  }
  return shape.to_string() + " of " + name;
}

namespace {

std::string length_text(const npu_ir_common::Tensor& tensor, uint64_t actual, uint64_t expected) {
  return "Invalid buffer length(" + std::to_string(actual) + " B) != (" + std::to_string(expected) + " B) for " +
         shape_and_type(tensor.shape(), tensor.element_type());
}

}  // namespace

void verify_tensor(const npu_ir_common::Tensor& tensor) {
  try {
    tensor.verify();
  } catch (const npu_ir_common::BufferLengthError& e) {
    throw ::npu::Error(length_text(tensor, e.actual, e.expected));
  }
}

void check_holds_data(const npu_ir_common::Tensor& tensor) {
  verify_tensor(tensor);
  if (tensor.buffer().len() == 0 && !tensor.shape().is_dynamic() && tensor.byte_size() != 0) {
    throw ::npu::Error(length_text(tensor, 0, tensor.byte_size()));
  }
}

void SyncModel::check_input_buffers() const {
  for (TensorIndex t : program_->lir->inputs) {
    if (!tensors_.contains(t)) continue;  // reported where the run needs it
    const auto& tensor = tensors_[t];
    // The device reads a written input's whole extent: one without data would leave it reading
    // whatever its memory held. (An input that nothing is fed from is not written.) A host
    // operator's input without data would fail the run, and with it the session's worker.
    const bool written = program_->write_out.count(t) > 0 || program_->consumers.count(t) > 0;
    if (written || program_->host_read.count(t) > 0) {
      check_holds_data(tensor);
    } else {
      verify_tensor(tensor);
    }
  }
}

void SyncModel::run() { run(false); }
void SyncModel::run_checked() { run(true); }

void SyncModel::run(bool inputs_checked) {
  auto span = zul_span("run", "Inference");
  auto entered = span.enter();
  if (!inputs_checked) check_input_buffers();
  // Another instance's run would take this run's commits, and this run its: they wait for ever.
  std::unique_lock<std::mutex> direct;
  if (!use_poll_thread_) direct = std::unique_lock<std::mutex>(state_->direct_run_mu);
  ++runs_;
  if (!run_state_) run_state_ = std::make_unique<RunState>(program_->run_tables);
  RunState& run = *run_state_;
  run.reset();
  take_owed_commits(run);
  try {
    run_started(run);
  } catch (...) {
    note_owed_commits(run);
    throw;
  }
}

void SyncModel::run_started(RunState& run) {
  {
    auto feed = zul_span("feed_first_input_tensors", "FeedFirstInputTensors");
    auto feed_entered = feed.enter();
    for (TensorIndex t : program_->lir->inputs) {
      auto c = program_->consumers.find(t);
      if (program_->write_out.count(t) > 0) {
        write_tensor(t);
        // A device execution that is never fed never starts: feed this input's consumers too.
        if (c != program_->consumers.end()) feed_executions(t, c->second, run);
      } else if (c != program_->consumers.end()) {
        write_tensor(t);
        feed_executions(t, c->second, run);
      }
    }
  }
  // The host operators computed after the last commit may start a task whose commit is owed.
  for (;;) {
    process_operators(run);
    if (run.commits_left == 0 && run.due_left == 0) break;
    NPU_TRACE(kTarget, display() + "] waiting for commit");
    CommitEvent event = wait_commit(run);
    auto handle = zul_span("handle_commit_data", "HandleCommitData");
    auto handle_entered = handle.enter();
    if (std::holds_alternative<npu::Interrupted>(event)) ::npu::fail(display() + "] interrupted.");
    handle_commit(std::get<npu::Commit>(event), run);
  }
}

void SyncModel::note_owed_commits(const RunState& run) {
  if (run.due_left == 0) return;
  std::lock_guard lock(state_->owed_mu);
  for (size_t c = 0; c < run.commits_due.size(); ++c) {
    if (run.commits_due[c] != 0) state_->owed_commits[dram_start_ + run.tables.commits[c].first] += run.commits_due[c];
  }
}

void SyncModel::take_owed_commits(RunState& run) {
  const auto owed_here = [&] {
    std::lock_guard lock(state_->owed_mu);
    auto it = state_->owed_commits.lower_bound(dram_start_);
    return it != state_->owed_commits.end() && it->first < dram_end_;
  };
  if (!owed_here()) return;
  // The tasks of a failed run on this block may still commit: taken as this run's, such a commit
  // would have it read an output before its own task wrote it, one commit behind from then on.
  NPU_INFO(kTarget, display() + "] takes the commits (" + owed_in_block() +
                        ") that the device tasks of its earlier failed run still owe, before it starts its own");
  taking_owed_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{taking_owed_};
  while (owed_here()) {
    CommitEvent event;
    try {
      event = wait_commit(run);
    } catch (...) {
      // The wait failed on the device (its time-out, say) or the poll thread has gone: they are
      // not waited for again, and the run after this one starts its own tasks at once.
      std::lock_guard lock(state_->owed_mu);
      std::erase_if(state_->owed_commits, [&](const auto& o) { return o.first >= dram_start_ && o.first < dram_end_; });
      throw;
    }
    if (std::holds_alternative<npu::Interrupted>(event)) ::npu::fail(display() + "] interrupted.");
    const uint64_t address = std::get<npu::Commit>(event).address;
    std::lock_guard lock(state_->owed_mu);
    auto it = state_->owed_commits.find(address);
    if (it == state_->owed_commits.end()) continue;  // one the program does not expect: ignored as any
    if (--it->second == 0) state_->owed_commits.erase(it);
  }
}

}  // namespace zul
