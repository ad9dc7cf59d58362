// Loading a program on the device and preparing its model instances.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "npu_ir/executable.h"
#include "npu_ir/operand_sets.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir_common/tensor_size.h"
#include "npu_utils/align.h"
#include "npu_utils/checked.h"
#include "npu_utils/log.h"
#include "npu_utils/toolchain_error.h"
#include "zul/device_profiler.h"
#include "zul/program.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul";

// The built-in configuration `config` equals, by name, if any.
std::optional<std::string> builtin_name(const npu_config::Config& config) {
  for (std::string_view name : npu_config::builtin_config_names()) {
    if (*npu_config::Config::by_name(name) == config) return std::string(name);
  }
  return std::nullopt;
}

std::string config_text(const std::optional<std::string>& name) {
  return name ? "the hardware configuration '" + *name + "'"
              : std::string("a hardware configuration of its own (a YAML file's)");
}

// Against the process's configuration, as the device's addresses are checked (Npu::bulk): the
// device's copy may be finer, and a block it allows would not be the program's.
void check_block_alignment(uint64_t value) {
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  if (bulk == 0 || value % bulk != 0) throw npu_utils::AlignError::alignment_required(bulk);
}

// check_block_alignment of an instance's DRAM size, saying which size and what to do.
void check_block_size(uint64_t size) {
  try {
    check_block_alignment(size);
  } catch (const npu_utils::AlignError& e) {
    auto report = npu_utils::ErrorReport::from_error(e);
    report.add_context(std::string(e.what()) + ": the program needs " + std::to_string(size) +
                       " B of DRAM per model instance, no multiple of the DRAM bulk of this process's hardware "
                       "configuration (" + std::to_string(npu_config::global_config().size_dram_bulk) +
                       " B): compile the model again for this configuration");
    throw report;
  }
}

// The host memory one instance allocates for itself: the buffers of what a run reads back from
// the device or computes on the host, and its inputs when it owns them. The load check bounded
// each tensor; their sum over the instances is bounded here.
uint64_t instance_host_bytes(const LoadedProgram& p, InputBuffers inputs) {
  std::set<TensorIndex> held(p.read_back.begin(), p.read_back.end());
  for (const npu_ir::Operator& op : p.lir->external_operators) {
    if (op.option.is(npu_ir::OperatorKind::Alias)) continue;
    for (TensorIndex t : op.option.outputs()) held.insert(t);
  }
  if (inputs == InputBuffers::Instance) held.insert(p.lir->inputs.begin(), p.lir->inputs.end());
  uint64_t total = 0;
  for (TensorIndex t : held) {
    if (!p.lir->tensors.contains(t)) continue;
    const auto& tensor = p.lir->tensors[t];
    if (tensor.shape().is_dynamic() || tensor.buffer().len() != 0) continue;  // static data is shared
    total = npu_utils::saturating_add(total, tensor.byte_size());
  }
  return total;
}

// Refuses, before their buffers exist, instances whose host buffers together exceed the memory
// available to the process: they could only end in the system's out-of-memory killer.
void check_host_memory(uint64_t instances, uint64_t each, InputBuffers inputs) {
  const std::optional<HostMemory> available = available_host_memory(read_host_memory_texts());
  if (!available || each == 0) return;
  const uint64_t need = npu_utils::saturating_mul(instances, each);
  if (need <= available->bytes) return;
  const bool tasks = inputs == InputBuffers::Instance;
  const uint64_t fit = available->bytes / each;
  // The advice is appended, not concatenated from temporaries: g++ 12 warns falsely
  // (-Warray-bounds) on the latter.
  std::string advice;
  if (fit > 0) {
    advice = tasks ? "set batch_size" : "set worker_num";
    advice += " to at most ";
    advice += std::to_string(fit);
  } else {
    advice = "free memory, use a machine with more, or a program with smaller tensors";
  }
  ::npu::fail(std::to_string(instances) + " model instances need " + std::to_string(need) + " B of host memory (" +
              std::to_string(each) + " B each, for " + (tasks ? "their inputs and " : "") +
              "the tensors a run reads back or computes), more than the " + std::to_string(available->bytes) +
              " B available to this process (" + available->source + "): " + advice);
}

}  // namespace

std::map<uint64_t, TensorIndex> expected_commits_of(const npu_ir::LowLevelIr& lir) {
  // Walked in program order, not in the hash order of stored_tensors(), so that the winner at a
  // shared offset is the same in every build.
  std::map<uint64_t, TensorIndex> commits;
  for (const npu_ir::PeExecution& pe : lir.pe_executions) {
    for (const npu_ir::Execution& e : pe.executions) {
      for (const npu_ir::Instruction& i : e.instructions) {
        const auto* store = std::get_if<npu_ir::Store>(&i.inner);
        if (store == nullptr) continue;
        auto a = lir.address_map.find(store->output);
        if (a != lir.address_map.end()) commits[a->second] = store->output;
      }
    }
  }
  return commits;
}

void check_tensor_sizes(const npu_ir::LowLevelIr& lir, const npu_config::Config& device) {
  check_tensor_sizes(lir, device, expected_commits_of(lir));
}

void check_tensor_sizes(const npu_ir::LowLevelIr& lir, const npu_config::Config& device,
                        const std::map<uint64_t, TensorIndex>& commits) {
  const npu_ir::TensorIndexSet stored = lir.stored_tensors();
  // A stored tensor that shares its offset with one that wins is never committed in a run.
  std::set<TensorIndex> committed;
  for (const auto& [offset, t] : commits) committed.insert(t);
  for (const auto& [t, tensor] : lir.tensors) {
    if (tensor.shape().is_dynamic()) continue;
    const auto what = [&] {
      return "tensor#" + t.to_string() + " (" + shape_and_type(tensor.shape(), tensor.element_type()) + ")";
    };
    if (npu_ir_common::byte_size_overflows(tensor)) ::npu::fail(what() + ": its size in bytes overflows 64 bits");
    const uint64_t size = tensor.byte_size();
    if (device.size_dram != 0 && size > device.size_dram) {
      ::npu::fail(what() + " needs " + std::to_string(size) + " B, more than the device's " +
                  std::to_string(device.size_dram) + " B of DRAM");
    }
    if (committed.contains(t) && device.size_dram_bulk != 0 && device.num_slices == 0 &&
        npu_ir_common::Tensor::needs_tensor_alignment(tensor.shape())) {
      // The run would divide by the alignment at this tensor's first commit.
      ::npu::fail(what() + " is stored by the device in commits aligned to its DRAM bulk (" +
                  std::to_string(device.size_dram_bulk) +
                  " B) times its slices, but the device's configuration gives no slices (num_slices 0): the "
                  "device library reported a configuration without that unit; check what its npu_get_config "
                  "reports, or open another device");
    }
    if (stored.contains(t)) {
      // The run takes a commit of a labeled or strided shape as it comes; any other must carry the
      // size aligned to the DRAM bulk (a tagged shape) or to the bulk times the slices (a plain
      // one), which can pass 32 bits where the data does not. Below 2^32 bytes that alignment, a
      // product of two 32-bit fields, cannot overflow. An alignment of 0 gives nothing to check:
      // a bulk of 0 is refused where blocks are placed, and a plain shape the run commits on a
      // device without slices is refused above.
      const auto& shape = tensor.shape();
      const bool checked = !shape.is_labeled() && !shape.is_strided();
      const uint64_t alignment = npu_ir_common::dram_alignment(tensor, device);
      const uint64_t commit = size <= UINT32_MAX && checked && alignment != 0 ? npu_utils::align_up(size, alignment) : size;
      if (commit > UINT32_MAX) {
        ::npu::fail(what() + " is stored by the device in one commit of at most " + std::to_string(UINT32_MAX) +
                    " B, but needs " + std::to_string(commit) + " B" +
                    (commit != size ? " (" + std::to_string(size) + " B of data, aligned to the device's DRAM bulk)" : "") +
                    ": the program is damaged, compile it again");
      }
      // Every commit the device makes is checked against the process's bulk (Npu::wait_for_commit),
      // while its size follows the device's: a device reporting a finer bulk commits sizes the
      // process then refuses as a broken invariant, in the middle of a run.
      const uint64_t process_bulk = npu_config::global_config().size_dram_bulk;
      if (checked && alignment != 0 && process_bulk != 0 && commit % process_bulk != 0) {
        const auto refused = npu_utils::AlignError::alignment_required(process_bulk);
        auto report = npu_utils::ErrorReport::from_error(refused);
        report.add_context(std::string(refused.what()) + ": " + what() + " is committed by the device in " +
                           std::to_string(commit) + " B (its " + std::to_string(size) +
                           " B aligned to the device's DRAM bulk of " + std::to_string(device.size_dram_bulk) +
                           " B), no multiple of the DRAM bulk of this process's hardware configuration (" +
                           std::to_string(process_bulk) + " B): run with the device's hardware configuration "
                           "(NPU_GLOBAL_CONFIG_PATH), or open a device of this one");
        throw report;
      }
    }
    auto a = lir.address_map.find(t);
    if (a != lir.address_map.end() && a->second > UINT64_MAX - size) {
      ::npu::fail(what() + " at DRAM offset " + std::to_string(a->second) + " ends past 64 bits");
    }
  }
}

void check_program_description(const npu_ir::ProgramDescription& description, const npu_config::Config& device) {
  if (description.dram_requirement > UINT32_MAX) {
    ::npu::fail("the program needs " + std::to_string(description.dram_requirement) +
                " B of DRAM per model instance, more than the device allocates at once (" +
                std::to_string(UINT32_MAX) + " B): the program is damaged, compile it again");
  }
  const uint64_t n = device.num_pe;
  if (n == 0) return;
  // The map is unordered: the lowest execution is named, whatever the hash order.
  std::optional<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> first;
  for (const auto& [id, assignment] : description.pair_map) {
    const uint64_t pe = std::get<0>(assignment);
    if (pe >= n && (!first || id < first->first)) first.emplace(id, pe);
  }
  if (first) {
    const auto& [id, pe] = *first;
    const std::string has = n == 1 ? "its only processing element is pe$0"
                                   : "its processing elements are pe$0 to pe$" + std::to_string(n - 1);
    ::npu::fail("execution#" + std::to_string(id.first) + "-" + std::to_string(id.second) + " runs on pe$" +
                std::to_string(pe) + ", which the device lacks (" + has + "): the program is damaged, compile it again");
  }
}

HostOpScheduler HostOpScheduler::from_operators(const std::vector<npu_ir::Operator>& operators) {
  HostOpScheduler s;
  for (uint64_t i = 0; i < operators.size(); ++i) {
    std::vector<TensorIndex> inputs = operators[i].option.inputs();
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    if (inputs.empty()) {
      s.ready.push_back(i);
      continue;
    }
    for (TensorIndex t : inputs) s.consumers[t].push_back(i);
    s.awaiting[i] = std::move(inputs);
  }
  return s;
}

void HostOpScheduler::tensor_ready(TensorIndex t) {
  auto c = consumers.find(t);
  if (c == consumers.end()) return;
  for (uint64_t op : c->second) {
    auto a = awaiting.find(op);
    if (a == awaiting.end()) continue;  // already ready or computed
    auto& list = a->second;
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
    if (list.empty()) {
      awaiting.erase(a);
      ready.push_back(op);
    }
  }
}

std::shared_ptr<const npu_ir::Executable> read_executable(std::span<const uint8_t> bytes) {
  npu_ir::install_lir_payload_decoders();
  auto [header, ir] = npu_ir::QuorviaIr::from_bytes(bytes);
  auto exe = executable_of(ir.into_executable());
  if (!exe) ::npu::fail("QuorviaIr is not an executable type!");
  return exe;
}

void install_ir_payload_decoders() { npu_ir::install_lir_payload_decoders(); }

std::shared_ptr<const npu_ir::Executable> executable_of(std::shared_ptr<const npu_ir::IrValue> value) {
  return std::dynamic_pointer_cast<const npu_ir::Executable>(std::move(value));
}

std::shared_ptr<const LoadedProgram> load_program(CoreState& core, std::shared_ptr<const npu_ir::LowLevelIr> lir,
                                                  const npu_ir::ProgramDescription& description,
                                                  std::span<const uint8_t> binary) {
  const uint64_t sram = uint64_t{core.config.size_actual_sram_slice} * core.config.num_slices;
  if (sram < description.sram_requirement) {
    NPU_ERROR(kTarget, "SRAM requirement(" + std::to_string(description.sram_requirement) + "B) should be satisfied.");
    ::npu::fail("Insufficient sram");
  }
  try {
    description.config.check_compatibility(core.config);
  } catch (const ::npu::Error& e) {
    NPU_ERROR(kTarget, "ENF configuration is not compatible with NPU.");
    // The difference alone does not say which configurations met, nor what to do.
    const std::optional<std::string> device = builtin_name(core.config);
    ::npu::fail(std::string("incompatible configuration. (left: program, right: device) (") + e.what() +
                "): the program was compiled for " + config_text(builtin_name(description.config)) +
                ", and the device reports " + config_text(device) +
                ": compile the model again for the device's (NPU_GLOBAL_CONFIG_PATH=" +
                (device ? *device : std::string("its YAML file")) +
                "), or run the program on a device of the program's configuration");
  }
  // The commits the run takes, before the size checks that refuse what it cannot align.
  std::map<uint64_t, TensorIndex> commits = expected_commits_of(*lir);
  check_tensor_sizes(*lir, core.config, commits);
  check_program_description(description, core.config);
  core.npu->program_binary(binary);
  if (core.profiler) core.profile(SetProgram{profile_program(*lir, description, core.pes.size())});

  auto p = std::make_shared<LoadedProgram>();
  for (TensorIndex t : lir->stored_tensors()) {
    if (!lir->address_map.contains(t)) ::npu::fail("stored tensor " + t.to_string() + " has no DRAM address");
  }
  p->expected_commits = std::move(commits);
  for (const auto& [id, assignment] : description.pair_map) {
    const ExecutionId e{id.first, id.second};
    auto inputs = lir->execution_dram_inputs(npu_ir::PeIndex{e.first}, npu_ir::ExecutionIndex{e.second});
    auto& awaited = p->awaited_inputs[e];
    for (TensorIndex t : inputs) {
      awaited.insert(t);
      p->consumers[t].push_back(e);
    }
  }
  const npu_ir::ProducerMap producers = lir->producers();
  // A coalesce reads its inputs from the device's memory and an alias hands its on: neither reads
  // the table.
  for (const npu_ir::Operator& op : lir->external_operators) {
    if (op.option.is(npu_ir::OperatorKind::Coalesce) || op.option.is(npu_ir::OperatorKind::Alias)) continue;
    for (TensorIndex t : op.option.inputs()) p->host_read.insert(t);
  }
  for (const npu_ir::Operator& op : lir->external_operators) {
    if (!op.option.is(npu_ir::OperatorKind::Alias)) continue;
    const auto inputs = op.option.inputs();
    for (size_t i = 0; i + 1 < inputs.size(); ++i) {
      auto earlier = producers.find(inputs[i]), later = producers.find(inputs[i + 1]);
      if (earlier == producers.end() || later == producers.end()) {
        ::npu::fail("an Alias input has no device producer");
      }
      if (earlier->second.pe == later->second.pe && earlier->second.execution == later->second.execution) continue;
      const ExecutionId e{later->second.pe.value, later->second.execution.value};
      auto awaited = p->awaited_inputs.find(e);
      if (awaited == p->awaited_inputs.end()) continue;
      if (awaited->second.insert(inputs[i]).second) p->consumers[inputs[i]].push_back(e);
    }
  }
  p->host_ops = HostOpScheduler::from_operators(lir->external_operators);
  for (const npu_ir::Operator& op : lir->external_operators) {
    for (TensorIndex t : op.option.inputs()) {
      if (lir->tensors.contains(t) && lir->tensors[t].has_data()) p->host_ops.tensor_ready(t);
    }
  }
  for (TensorIndex t : lir->inputs) p->host_ops.tensor_ready(t);

  // The inputs of the computed host operators that none of them produces and that hold no data
  // come from the device: they are read back. A program naming a tensor it lacks is refused. Read
  // in place: a copy of those operators took each one's name and operands again.
  const auto computed = [](const npu_ir::Operator& op) {
    return !op.option.is(npu_ir::OperatorKind::Alias) && !op.option.is(npu_ir::OperatorKind::Coalesce);
  };
  npu_ir::OperandSet host_outputs, from_device;
  npu_ir::produced_outputs(lir->external_operators, host_outputs, computed);
  npu_ir::free_inputs(lir->external_operators, host_outputs, lir->tensors, from_device, computed);
  p->read_back.insert(from_device.begin(), from_device.end());
  for (TensorIndex t : lir->outputs) p->read_back.insert(t);
  for (const npu_ir::Operator& op : lir->external_operators) {
    if (!op.option.is(npu_ir::OperatorKind::Alias)) continue;
    for (TensorIndex t : op.option.inputs()) {
      if (producers.find(t) == producers.end()) p->write_out.insert(t);
    }
  }
  for (const auto& [id, assignment] : description.pair_map) {
    p->pe_assignment[{id.first, id.second}] =
        PeAssignment{std::get<0>(assignment), std::get<1>(assignment), std::get<2>(assignment)};
  }
  // The offsets each execution stores at and what, in program order: one commit per offset.
  std::map<ExecutionId, std::vector<std::pair<uint64_t, TensorIndex>>> stored;
  for (uint64_t pe = 0; pe < lir->pe_executions.size(); ++pe) {
    const auto& executions = lir->pe_executions[pe].executions;
    for (uint64_t x = 0; x < executions.size(); ++x) {
      for (const npu_ir::Instruction& i : executions[x].instructions) {
        const auto* store = std::get_if<npu_ir::Store>(&i.inner);
        if (store == nullptr) continue;
        auto a = lir->address_map.find(store->output);
        if (a != lir->address_map.end()) stored[{pe, x}].emplace_back(a->second, store->output);
      }
    }
  }
  p->run_tables = RunTables::of(p->awaited_inputs, p->expected_commits, p->host_ops,
                                std::exchange(p->host_ops.consumers, {}), lir->external_operators, stored);
  p->lir = std::move(lir);
  return p;
}

SyncModel::SyncModel(uint64_t index, uint64_t dram_start, uint64_t dram_end, std::shared_ptr<CoreState> state,
                     std::shared_ptr<const LoadedProgram> program)
    : dram_start_(dram_start), dram_end_(dram_end), index_(index), state_(std::move(state)), program_(std::move(program)) {
  const npu_ir::LowLevelIr& lir = *program_->lir;
  check_block_alignment(dram_start_);
  // On a failure the block is the caller's to free (no instance was made to free it).
  for (TensorIndex t : lir.static_tensors) {
    const auto& tensor = lir.tensors.try_get(t);
    auto a = lir.address_map.find(t);
    if (a == lir.address_map.end()) ::npu::fail("no address for tensor#" + t.to_string());
    check_in_block(dram_start_ + a->second, tensor.buffer().len(), t);
    state_->npu->write_to_dram(dram_start_ + a->second, tensor.buffer().as_bytes());
  }
  tensors_ = lir.tensors;
  use_poll_thread_ = std::getenv("SINGLE_THREAD_EXECUTOR") == nullptr;
  requests_ = state_->requests;
}

SyncModel::~SyncModel() { state_->free_buffer(dram_start_, dram_end_); }

std::string SyncModel::display() const {
  return "Model#" + std::to_string(index_) + " [" + std::to_string(dram_start_) + ", " + std::to_string(dram_end_) + ")";
}

namespace {
const npu_ir_common::Tensor& tensor_at(const TensorMap& tensors, const std::vector<TensorIndex>& list, uint64_t position) {
  if (position >= list.size()) {
    ::npu::panic("index out of bounds: the len is " + std::to_string(list.size()) + " but the index is " +
                 std::to_string(position));
  }
  if (!tensors.contains(list[position])) ::npu::fail("no element exists for " + list[position].to_string());
  return tensors[list[position]];
}
}  // namespace

const npu_ir_common::Tensor& SyncModel::input_tensor(uint64_t position) const {
  return tensor_at(tensors_, program_->lir->inputs, position);
}
npu_ir_common::Tensor& SyncModel::input_tensor_mut(uint64_t position) {
  return const_cast<npu_ir_common::Tensor&>(tensor_at(tensors_, program_->lir->inputs, position));
}
const npu_ir_common::Tensor& SyncModel::output_tensor(uint64_t position) const {
  return tensor_at(tensors_, program_->lir->outputs, position);
}
npu_ir_common::Tensor& SyncModel::output_tensor_mut(uint64_t position) {
  return const_cast<npu_ir_common::Tensor&>(tensor_at(tensors_, program_->lir->outputs, position));
}
uint64_t SyncModel::input_count() const { return program_->lir->inputs.size(); }
uint64_t SyncModel::output_count() const { return program_->lir->outputs.size(); }

std::vector<std::unique_ptr<SyncModel>> prepare_sync_models(ZulInner& core, std::shared_ptr<const npu_ir::LowLevelIr> lir,
                                                            const npu_ir::ProgramDescription& description,
                                                            std::span<const uint8_t> binary, uint64_t requested,
                                                            InputBuffers inputs) {
  CoreState& state = *core.state();
  const uint64_t depth = state.config.operand_queue_depth;
  const uint64_t n = requested == 0 ? depth : std::min(requested, depth);
  auto program = load_program(state, std::move(lir), description, binary);
  const uint64_t size = description.dram_requirement;
  // Before any allocation: a device of a finer bulk would hand out blocks the process refuses.
  if (n > 0) check_block_size(size);
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < n; ++i) {
    if (size == 0) {
      blocks.push_back(0);
      continue;
    }
    try {
      blocks.push_back(state.allocate_buffer(size));
    } catch (const npu::Error&) {
      // Fewer instances when DRAM runs out.
    }
  }
  if (blocks.empty()) ::npu::fail("NPU DRAM memory is insufficient.");
  try {
    check_host_memory(blocks.size(), instance_host_bytes(*program, inputs), inputs);
  } catch (...) {
    for (uint64_t b : blocks) state.free_buffer(b, b + size);
    throw;
  }
  std::vector<std::unique_ptr<SyncModel>> models;
  models.reserve(blocks.size());  // a push after an instance is made cannot fail
  try {
    for (uint64_t i = 0; i < blocks.size(); ++i) {
      const uint64_t end = blocks[i] + size;
      if (end < blocks[i]) ::npu::panic("attempt to add with overflow");
      models.push_back(std::make_unique<SyncModel>(i, blocks[i], end, core.state(), program));
    }
  } catch (...) {
    // The instances made free their blocks as they go; the blocks of the one that failed and of
    // those not made are freed here, or a caller's core would hold them until it is dropped.
    for (size_t j = models.size(); j < blocks.size(); ++j) state.free_buffer(blocks[j], blocks[j] + size);
    throw;
  }
  return models;
}

std::vector<std::unique_ptr<SyncModel>> prepare_sync_models(ZulInner& core, const std::shared_ptr<const npu_ir::Executable>& exe,
                                                            uint64_t requested, InputBuffers inputs) {
  std::shared_ptr<const npu_ir::LowLevelIr> lir(exe, &exe->low_level_ir);
  return prepare_sync_models(core, std::move(lir), exe->program_description, exe->program_binary, requested, inputs);
}

std::vector<std::unique_ptr<SyncModel>> prepare_sync_models_from_bytes(ZulInner& core, std::span<const uint8_t> bytes,
                                                                       uint64_t requested, InputBuffers inputs) {
  return prepare_sync_models(core, read_executable(bytes), requested, inputs);
}

std::vector<std::unique_ptr<SyncModel>> prepare_task_model_instances(ZulInner& core, std::span<const uint8_t> bytes,
                                                                     uint64_t batch_size) {
  using npu_utils::log::kv;
  auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "create_task_model", kv("name", "CreateTaskModel"),
                       kv("cat", "Zul"), kv("batch_size", batch_size));
  auto entered = span.enter();
  auto models = prepare_sync_models_from_bytes(core, bytes, batch_size, InputBuffers::Instance);
  if (batch_size != 0 && batch_size != models.size()) {
    const size_t n = models.size();
    models.clear();
    ::npu::fail("the number of requested batch counts should be either zero or " + std::to_string(n) + " but was " +
                std::to_string(batch_size));
  }
  return models;
}

std::unique_ptr<SyncModel> create_sync_model(ZulInner& core, std::span<const uint8_t> bytes) {
  auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "create_sync_model",
                       npu_utils::log::kv("name", "CreateSyncModel"), npu_utils::log::kv("cat", "Zul"));
  auto entered = span.enter();
  auto exe = read_executable(bytes);
  std::shared_ptr<const npu_ir::LowLevelIr> lir(exe, &exe->low_level_ir);
  auto program = load_program(*core.state(), lir, exe->program_description, exe->program_binary);
  check_host_memory(1, instance_host_bytes(*program, InputBuffers::Caller), InputBuffers::Caller);
  const uint64_t size = exe->program_description.dram_requirement;
  check_block_size(size);
  const uint64_t address = size == 0 ? 0 : core.allocate_buffer(size);
  try {
    return std::make_unique<SyncModel>(0, address, address + size, core.state(), program);
  } catch (...) {
    core.state()->free_buffer(address, address + size);
    throw;
  }
}

}  // namespace zul
