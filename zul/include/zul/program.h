// A program loaded on a device with the tables its runs consult, its model instances (each bound
// to its own DRAM block and tensor table), one run of an instance and the host operators.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "npu_ir_common/tensor_map.h"
#include "npu_utils/host_memory.h"
#include "zul/core.h"

// Only named here: the IR's headers are heavy, and the units that look inside the records
// include them.
namespace npu_ir {
struct Executable;
class IrValue;
struct LowLevelIr;
struct ProgramDescription;
class Operator;
class OperatorOption;
}  // namespace npu_ir

namespace zul {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
// (program's processing-element number, execution number on it).
using ExecutionId = std::pair<uint64_t, uint64_t>;

// Where and how an execution is started on the device.
struct PeAssignment {
  uint8_t pe_id = 0;
  uint8_t task_info_index = 0;
  std::optional<uint32_t> entry;
};

// Which host operators may run: each waits for its inputs; the ready ones form a stack.
struct HostOpScheduler {
  std::map<uint64_t, std::vector<TensorIndex>> awaiting;
  // Who waits for a tensor; handed to the run's tables at the load (RunTables::op_consumers), so
  // that a loaded program's scheduler holds none.
  std::map<TensorIndex, std::vector<uint64_t>> consumers;
  std::vector<uint64_t> ready;

  // Each operator waits for its (distinct) inputs; one without inputs starts ready.
  static HostOpScheduler from_operators(const std::vector<npu_ir::Operator>& operators);
  // Every operator waiting for t stops waiting for it; those left waiting for nothing are pushed
  // (at the load, for what is ready before any run: constants and the model's inputs).
  void tensor_ready(TensorIndex t);
};

// What a run waits for, as flat tables made once per program at its load, which every run of
// every instance reads; each run's RunState resets its flags and counts from them in place, so the
// steady state builds no map, set or list per run. The order of every walk is that of the
// program's tables (executions, commit offsets, host operators by index, the ready stack).
struct RunTables {
  // Device executions in id order and the distinct inputs each awaits (sorted, from first[e] to
  // first[e + 1]).
  std::vector<ExecutionId> executions;
  std::vector<size_t> first;
  std::vector<TensorIndex> inputs;
  // The commits a run takes, by DRAM offset (sorted).
  std::vector<std::pair<uint64_t, TensorIndex>> commits;
  // The commits each execution makes (one per offset it stores at, positions in `commits`), from
  // store_first[e] to store_first[e + 1]: what a run's started tasks owe it.
  std::vector<size_t> store_first;
  std::vector<size_t> stores;
  // Per entry of `stores`, 1 where the execution stores the tensor the run takes at that offset:
  // a commit there made by another execution holds another tensor's bytes.
  std::vector<uint8_t> store_takes;
  // Host operators: the (distinct, sorted) inputs each waits for, as above; which wait at a run's
  // start, and the ones that start ready, in the order they are pushed; who waits for a tensor.
  std::vector<size_t> op_first;
  std::vector<TensorIndex> op_inputs;
  std::vector<uint8_t> initially_waiting;
  std::vector<uint64_t> initially_ready;
  std::map<TensorIndex, std::vector<uint64_t>> op_consumers;
  // Each host operator's outputs, and a coalesce operator's inputs (OperatorOption::outputs and
  // inputs build a list per call).
  std::vector<std::vector<TensorIndex>> op_outputs;
  std::vector<std::vector<TensorIndex>> coalesced;

  // The tables of a program; `op_consumers` is host.consumers, taken over (a copy of it was half
  // of a large program's load).
  // `stored` gives the DRAM offsets each execution's Stores write, with the tensor stored.
  static RunTables of(const std::map<ExecutionId, std::set<TensorIndex>>& awaited_inputs,
                      const std::map<uint64_t, TensorIndex>& expected_commits, const HostOpScheduler& host,
                      std::map<TensorIndex, std::vector<uint64_t>> op_consumers,
                      const std::vector<npu_ir::Operator>& operators,
                      const std::map<ExecutionId, std::vector<std::pair<uint64_t, TensorIndex>>>& stored = {});
};

// One run's flags and counts over a program's tables (an instance's, one run at a time).
struct RunState {
  explicit RunState(const RunTables& tables);
  const RunTables& tables;
  std::vector<uint8_t> input_awaited;  // per tables.inputs
  std::vector<size_t> inputs_left;     // per execution
  std::vector<uint8_t> commit_expected;
  size_t commits_left = 0;
  // Per commit offset, the commits the run's started tasks still owe there, and their sum: two
  // tasks that store at one offset commit there twice, and the run takes the first as the
  // tensor's, but ends only once the second is in too.
  std::vector<uint32_t> commits_due;
  size_t due_left = 0;
  // Per commit offset, the commits owed there by started tasks that store another tensor there,
  // started before any task that stores the run's: the device commits a processing element's
  // tasks in start order, so these come first, and none of them is the tensor's.
  std::vector<uint32_t> others_first;
  std::vector<uint8_t> taker_started;
  std::vector<uint8_t> op_input_awaited;  // per tables.op_inputs
  std::vector<size_t> op_inputs_left;
  std::vector<uint8_t> op_waiting;
  std::vector<uint64_t> ready;  // the ready stack
  // The device tasks (pe, handler) started so far, in start order, for a run that waits in vain.
  std::vector<std::pair<uint8_t, uint8_t>> started;

  // The state at the start of a run.
  void reset();
  // The ready operator pushed last, or nothing.
  std::optional<uint64_t> pop_ready();
  // Every host operator waiting for t stops waiting for it; those left waiting for nothing are
  // pushed, in the order of the program's consumer list.
  void tensor_ready(TensorIndex t);
};

struct LoadedProgram {
  std::map<TensorIndex, std::vector<ExecutionId>> consumers;
  std::map<uint64_t, TensorIndex> expected_commits;
  std::map<ExecutionId, std::set<TensorIndex>> awaited_inputs;
  std::map<ExecutionId, PeAssignment> pe_assignment;
  std::set<TensorIndex> read_back;
  std::set<TensorIndex> write_out;
  // The tensors a host operator reads: a model input among them must hold its data, as one the
  // device reads does.
  std::set<TensorIndex> host_read;
  std::shared_ptr<const npu_ir::LowLevelIr> lir;
  HostOpScheduler host_ops;
  RunTables run_tables;
};

// Loads the binary on the device after the SRAM and configuration checks and builds the tables.
// Errors: "Insufficient sram", "incompatible configuration. (left: program, right: device) (...)",
// the device error, and the IR lookups' errors.
std::shared_ptr<const LoadedProgram> load_program(CoreState& core, std::shared_ptr<const npu_ir::LowLevelIr> lir,
                                                  const npu_ir::ProgramDescription& description,
                                                  std::span<const uint8_t> binary);

// The stored tensor whose commit a run takes at each DRAM offset: of two the program stores at one
// offset, the one its last Store writes (processing elements, executions and instructions in
// order). A stored tensor without an address is left out (the load refuses it once the device has
// the binary).
std::map<uint64_t, TensorIndex> expected_commits_of(const npu_ir::LowLevelIr& lir);

// Refuses a program whose tensors could not be held: a tensor whose size in bytes overflows 64 bits,
// exceeds the device's DRAM (`size_dram`, 0 for no limit) or, placed at its DRAM offset, ends past
// 64 bits, or one the device stores that no commit (32-bit sizes) can carry, at the aligned size
// the run requires of its commit where it checks one. Every run makes buffers of these sizes, so
// a damaged size must stop the load, not the first allocation. So must a tensor whose commits the
// run takes (expected_commits_of) and aligns to the bulk of all slices, on a device whose
// configuration gives none.
// npu::Error "tensor#{t} ({shape} of {type}) ...".
void check_tensor_sizes(const npu_ir::LowLevelIr& lir, const npu_config::Config& device);
// The same with the program's expected_commits_of, made once by a caller that keeps them.
void check_tensor_sizes(const npu_ir::LowLevelIr& lir, const npu_config::Config& device,
                        const std::map<uint64_t, TensorIndex>& commits);
// Refuses a description no device run can follow: an instance's DRAM block over what one
// allocation of the device library takes (32-bit sizes), or an execution started on a processing
// element the device lacks (`num_pe`, 0 for no limit), which the device would refuse at the first
// run, failing it and ending a session's worker. npu::Error "the program needs {n} B of DRAM per
// model instance, ..." or "execution#{pe}-{exe} runs on pe${id}, which the device lacks ...",
// both ending "the program is damaged, compile it again".
void check_program_description(const npu_ir::ProgramDescription& description, const npu_config::Config& device);

// "{shape} of {type}" on one line, as the runtime's refusals name a tensor: the type's name, and a
// quantized type's scale and zero point (per tensor) or "(quantized per axis)".
std::string shape_and_type(const npu_ir_common::TensorShape& shape, const npu_ir_common::ElementType& type);

// Tensor::verify with its length text on one line, "Invalid buffer length({n} B) != ({m} B) for
// {shape_and_type}": Tensor::verify spreads a quantized type's display form over lines.
void verify_tensor(const npu_ir_common::Tensor& tensor);
// verify_tensor, and the same length text ("Invalid buffer length(0 B) != (...)") for a tensor of
// a stored, non-empty shape without bytes, which Tensor::verify lets pass as "no data yet": what
// the device is to read must be there.
void check_holds_data(const npu_ir_common::Tensor& tensor);

// The executable inside IR container bytes. Errors: the container reader's.
std::shared_ptr<const npu_ir::Executable> read_executable(std::span<const uint8_t> bytes);
// From here on the IR container reader knows the low-level IR's payloads (the IR's own installer,
// named here so that units reading containers need not parse the IR's header).
void install_ir_payload_decoders();
// The IR value as an executable; null when it is another kind of value.
std::shared_ptr<const npu_ir::Executable> executable_of(std::shared_ptr<const npu_ir::IrValue> value);

// Computes one host operator on the instance's tensor table with the runtime's per-operator entry;
// a tensor the table lacks fails with "no element exists for TensorIndex(n)".
void calculate_host_operator(const npu_ir::OperatorOption& option, TensorMap& tensor_map);

// One instance of a loaded program, owning its DRAM block [dram_start, dram_end). Runs one
// inference at a time.
class SyncModel {
 public:
  // Writes the static tensors into the block. Errors: "no address for tensor#{i}", one outside the
  // block (check_in_block), the device error; after one the block is the caller's to free.
  SyncModel(uint64_t index, uint64_t dram_start, uint64_t dram_end, std::shared_ptr<CoreState> state,
            std::shared_ptr<const LoadedProgram> program);
  // Frees the DRAM block.
  ~SyncModel();
  SyncModel(const SyncModel&) = delete;
  SyncModel& operator=(const SyncModel&) = delete;

  // One inference: inputs from `tensors`, outputs left there. An input whose buffer is not
  // exactly its size in bytes fails first: "Invalid buffer length(...)".
  void run();
  // The inputs' buffers against their tensors (Tensor::verify, and no written input left empty),
  // as run checks them before it touches the device: a failure here leaves the instance as it was.
  void check_input_buffers() const;
  // run for a caller that has just called check_input_buffers: the check is not made twice.
  void run_checked();

  // The instance's tensor at a position of the model's inputs or outputs. Errors: npu::Error
  // naming the tensor index when the table lacks it; a position beyond the list is a Panic.
  const npu_ir_common::Tensor& input_tensor(uint64_t position) const;
  npu_ir_common::Tensor& input_tensor_mut(uint64_t position);
  const npu_ir_common::Tensor& output_tensor(uint64_t position) const;
  npu_ir_common::Tensor& output_tensor_mut(uint64_t position);
  // The lengths of the model's input and output lists.
  uint64_t input_count() const;
  uint64_t output_count() const;

  // "Model#0 [0, 65536)".
  std::string display() const;
  uint64_t index() const { return index_; }
  uint64_t dram_start() const { return dram_start_; }
  uint64_t dram_end() const { return dram_end_; }
  // `size` bytes of tensor `t` at `address` lie inside the block, or "... does not lie inside the
  // model's DRAM block": a damaged program reaches no other instance's memory. Without a block
  // the device has the last word.
  void check_in_block(uint64_t address, uint64_t size, TensorIndex t) const;
  TensorMap& tensors() { return tensors_; }
  const TensorMap& tensors() const { return tensors_; }
  const LoadedProgram& program() const { return *program_; }
  bool use_poll_thread() const { return use_poll_thread_; }

 private:
  void run(bool inputs_checked);
  // The run after its state is reset and the owed commits taken: inputs, tasks, commits.
  void run_started(RunState& run);
  void write_tensor(TensorIndex t);
  void feed_executions(TensorIndex t, const std::vector<ExecutionId>& executions, RunState& run);
  void process_operators(RunState& run);
  CommitEvent wait_commit(const RunState& run);
  // What the run still waits for and from which device tasks, for a wait that ends without it.
  std::string awaiting(const RunState& run) const;
  void handle_commit(const npu::Commit& commit, RunState& run);
  // Takes the commits that the tasks of an earlier failed run on this block still owe (the
  // core's owed_commits), before this run starts any task that could make one at their offsets.
  void take_owed_commits(RunState& run);
  // Records what the started tasks of a run that fails still owe.
  void note_owed_commits(const RunState& run);
  // The owed commits inside this block, "DRAM offset 128, DRAM offset 448".
  std::string owed_in_block() const;

  TensorMap tensors_;
  uint64_t dram_start_ = 0;
  uint64_t dram_end_ = 0;
  Sender<PollRequest> requests_;
  uint64_t index_ = 0;
  // The runs started so far, counted from 1, for a failure that later runs are told of.
  uint64_t runs_ = 0;
  std::shared_ptr<CoreState> state_;
  std::shared_ptr<const LoadedProgram> program_;
  bool use_poll_thread_ = true;
  // The flags of a run over the program's tables, made at the first run and reset by each (one
  // run at a time).
  std::unique_ptr<RunState> run_state_;
  // Set while a run takes the commits an earlier failed run's tasks owe, for what a failed wait
  // names.
  bool taking_owed_ = false;
  // Where the poll thread answers this instance's waits for a commit.
  Receiver<CommitEvent> commit_replies_;
};

// The host memory available to the process (one helper serves the runtime and the tools).
using npu_utils::available_host_memory;
using npu_utils::HostMemory;
using npu_utils::HostMemoryTexts;
using npu_utils::read_host_memory_texts;

// Who makes an instance's input buffers: the caller, who hands its own in for each run (sessions,
// the synchronous model), or the instance (a task model's, which its tasks write in place).
enum class InputBuffers { Caller, Instance };

// Loads the program and prepares min(requested, operand_queue_depth) instances (requested 0: as
// many as the queue depth), each with its own DRAM block; fewer when DRAM runs out. Errors:
// "NPU DRAM memory is insufficient.", "{n} model instances need {b} B of host memory (...)" when
// the host buffers they make (`inputs`) exceed the memory available to the process, the load's and the
// instances' errors.
std::vector<std::unique_ptr<SyncModel>> prepare_sync_models(ZulInner& core, std::shared_ptr<const npu_ir::LowLevelIr> lir,
                                                            const npu_ir::ProgramDescription& description,
                                                            std::span<const uint8_t> binary, uint64_t requested,
                                                            InputBuffers inputs = InputBuffers::Caller);
// prepare_sync_models with the executable's low-level IR, description and binary.
std::vector<std::unique_ptr<SyncModel>> prepare_sync_models(ZulInner& core, const std::shared_ptr<const npu_ir::Executable>& exe,
                                                            uint64_t requested, InputBuffers inputs = InputBuffers::Caller);
std::vector<std::unique_ptr<SyncModel>> prepare_sync_models_from_bytes(ZulInner& core, std::span<const uint8_t> bytes,
                                                                       uint64_t requested,
                                                                       InputBuffers inputs = InputBuffers::Caller);
// The instances of a task model: prepare_sync_models_from_bytes with batch_size as the requested
// count, the instances making their inputs. Errors: those, and "the number of requested batch counts should be either zero or {n}
// but was {batch_size}" when a batch size was given and fewer instances could be made.
std::vector<std::unique_ptr<SyncModel>> prepare_task_model_instances(ZulInner& core, std::span<const uint8_t> bytes,
                                                                     uint64_t batch_size);
// One instance (index 0) of the executable in the container bytes, refused as prepare_sync_models
// refuses instances the host cannot hold.
std::unique_ptr<SyncModel> create_sync_model(ZulInner& core, std::span<const uint8_t> bytes);

}  // namespace zul
