#include "fixture.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/executable.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/shape.h"
#include "npu_isa/instruction.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/parallel.h"

namespace zul::testing {
namespace {

// The entries of a /proc folder whose names `keep` accepts.
template <class Keep>
uint32_t proc_entries(const char* folder, Keep keep) {
  // Stays 0 when the folder cannot be opened, so a caller sees no entries rather than an error.
  // Names with a leading dot are skipped, which drops "." and "..".
  uint32_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' && keep(e->d_name);
    closedir(d);
  }
  return n;
}

}  // namespace

// Tells pool workers by the first eight characters of their name, so "npu-pool-3" is left out. A
// thread that ends between the listing and the reading of its name leaves the name empty and is
// still counted.
uint32_t thread_count() {
  return proc_entries("/proc/self/task", [](const char* tid) {
    char name[32] = {};
    const std::string path = std::string("/proc/self/task/") + tid + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
    }
    return std::strncmp(name, "npu-pool", 8) != 0;
  });
}

// The listing holds the descriptor opendir itself uses, so the count is one higher than without
// the call. Compare two counts from here rather than one with a fixed number.
uint32_t fd_count() {
  return proc_entries("/proc/self/fd", [](const char*) { return true; });
}

uint32_t settled_thread_count(uint32_t expected) {
  // A thread that ends may take seconds to leave on a loaded machine; only a left thread waits all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Returns at once when the count is already low enough, and otherwise looks again every
  // millisecond. After the deadline the caller gets the count that is still too high, and its own
  // expectation fails.
  while (thread_count() > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread_count();
}

void start_pool_workers() {
  // A function-local static runs its initialiser once, and callers arriving meanwhile wait for it,
  // so later tests pay nothing here.
  static const bool started = [] {
    const std::size_t n = npu_utils::parallel::worker_count();
    std::atomic<std::size_t> arrived{0};
    // One piece per worker, with a grain of 1. The pieces use `arrived` and `n` by reference, so
    // both must live until parallel_for has finished them.
    npu_utils::parallel::parallel_for(n, 1, [&](std::size_t, std::size_t) {
      // Counted before the wait: if each piece waited first, none would arrive and all would sit
      // out the deadline.
      ++arrived;
      // Each piece waits for the others, so that no worker takes two pieces; on a loaded machine
      // or under a sanitizer a worker can take seconds to wake, and one that wakes after the
      // count would look like a thread a test left behind.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (arrived.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    return true;
  }();
  (void)started;
}

void RuntimeTest::SetUp() {
  npu_standin_reset();
  start_pool_workers();
  // The host memory's files are opened at the first reading and kept for the process's life, as
  // the pool's workers are: opened here, they are no descriptor a test's session left open.
  (void)npu_utils::read_host_memory_texts();
  // Taken last, so that whatever the calls above started belongs to the baseline and is not blamed
  // on the test.
  threads_ = thread_count();
}

// The counters are read before the reset, which starts them afresh. EXPECT rather than ASSERT lets
// the reset run after a failed check. GoogleTest calls this before the fixture's members are
// destroyed, so a core or session kept in a member would still count as open.
void RuntimeTest::TearDown() {
  EXPECT_EQ(stats().open_devices, 0u) << "a device was left open";
  EXPECT_EQ(stats().dram_blocks, 0u) << "a DRAM block was left allocated";
  EXPECT_EQ(stats().profile_queues, 0u) << "a profile queue was left allocated";
  EXPECT_LE(settled_thread_count(threads_), threads_) << "a thread was left running";
  npu_standin_reset();
}

Tensor f32_tensor(TensorShape shape, std::vector<float> values) {
  // No values means a tensor with a type and shape but an empty buffer, as for those a run fills.
  Buffer b = values.empty() ? Buffer() : npu_ir_common::Storage::from_vec(std::move(values));
  return Tensor::create(std::move(shape), ElementType(), std::move(b));
}

// Repeats every seven values: ramp(54, 0.125, -0.25) climbs from -0.25 to 0.5 at index 6 and is
// back at -0.25 at index 7. Seven shares no factor with the dimensions 2, 3 and 4 used here, so
// neighbouring rows differ.
std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 7) + shift;
  return v;
}

Bytes bytes_of(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Data goes t0, t1, t2 in the first execution, through the convolution to t5 and the reshape to t6
// on the host, then t7, t8 in the second. `exe` refers into `owned_`, so `owned_` must be declared
// first.
Program::Program() : owned_(std::make_unique<npu_ir::Executable>()), exe(*owned_) {
  using npu_ir::Instruction;
  npu_ir::LowLevelIr& ir = exe.low_level_ir;
  const TensorShape x = TensorShape::from_four_sizes(1, 4, 4, 2), y = TensorShape::from_four_sizes(1, 4, 4, 3);
  ir.tensors.insert(t(0), f32_tensor(x));
  ir.tensors.insert(t(1), f32_tensor(x));
  ir.tensors.insert(t(2), f32_tensor(x));
  // 3 x 3 x 3 x 2 is 54, the length of the ramp.
  ir.tensors.insert(t(3), f32_tensor(TensorShape::from_four_sizes(3, 3, 3, 2), ramp(54, 0.125f, -0.25f)));
  ir.tensors.insert(t(4), f32_tensor(npu_ir_common::LabeledShape::from_single_dim(3), {0.5f, -1.0f, 2.0f}));
  ir.tensors.insert(t(5), f32_tensor(y));
  ir.tensors.insert(t(6), f32_tensor(y));
  ir.tensors.insert(t(7), f32_tensor(y));
  ir.tensors.insert(t(8), f32_tensor(y));
  ir.tensors.insert(t(9), f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8}), static_values));
  ir.inputs = {t(0)};
  ir.outputs = {t(5), t(8)};
  ir.static_tensors = {t(9)};
  // Only tensors that pass through DRAM have an offset; t1 and t7 exist within an execution, and
  // t5 stays on the host.
  ir.address_map = {{t(0), kInput}, {t(2), kDevice}, {t(6), kReshaped}, {t(8), kSecond}, {t(9), kStatic}};
  ir.pe_executions.resize(1);
  ir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(0), t(1)}},
                                                                Instruction{npu_ir::Store{t(1), t(2)}}};
  ir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(6), t(7)}},
                                                                Instruction{npu_ir::Store{t(7), t(8)}}};
  npu_ir::op::Conv2d conv;
  conv.input = t(2);
  conv.filter = t(3);
  conv.bias = t(4);
  conv.output = t(5);
  // With a 3 x 3 filter, padding 1 and stride 1, the height stays 4 + 2 - 3 + 1 = 4, which matches
  // t5.
  conv.padding = npu_ir_common::Padding::uniform(1);
  conv.stride = conv.dilation = npu_ir_common::HeightWidth::ones();
  conv.groups = 1;
  // conv_output() takes the convolution by its index 0, so it must stay first.
  ir.external_operators = {npu_ir::Operator("conv", conv), npu_ir::Operator("reshape", npu_ir::op::Reshape{t(5), t(6)})};
  auto& d = exe.program_description;
  d.dram_requirement = kSize;
  d.config = npu_config::Config::default_config();
  // The handlers 1 and 2 are the ones script_device() scripts.
  d.pair_map[{0, 0}] = {0, 1, std::nullopt};
  d.pair_map[{0, 1}] = {0, 2, std::nullopt};
  exe.program_binary = {1, 2, 3, 4};
}

Program::~Program() = default;

// Serialises a copy of `exe` as it is now; edits made afterwards need another call.
Bytes Program::container() const {
  return npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(exe)).to_bytes();
}

// Gives device and program the same configuration, since a load compares the two.
void Program::use_queue_depth(std::uint32_t depth) {
  npu_config::Config config = npu_config::Config::default_config();
  config.operand_queue_depth = depth;
  npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(&config));
  exe.program_description.config = config;
}

// Changes the program's side alone, so a test can match a device it configured itself or provoke a
// mismatch.
void Program::describe_config(const npu_config::Config& config) { exe.program_description.config = config; }

// The expected bytes come from the same host executor a run uses, so comparing them checks how
// data travels, not the convolution's arithmetic.
Bytes Program::conv_output() const {
  npu_ir_common::TensorMap map = exe.low_level_ir.tensors;
  map[t(2)].set_buffer(npu_ir_common::Storage::from_vec(std::vector<float>(device_values)));
  npu_executor_common::calculate::calculate(exe.low_level_ir.external_operators[0].option, map);
  const auto bytes = map[t(5)].buffer().as_bytes();
  // Copied out, because the buffer belongs to the local map.
  return Bytes(bytes.begin(), bytes.end());
}

// Scripts 128 bytes for t2 and 192 for t8, each written before its commit. The values are read at
// this call, so script again after changing them. The second result is fixed and does not depend
// on what the host computed.
void Program::script_device() const {
  const Bytes a = bytes_of(device_values), b = bytes_of(second_values);
  npu_standin_script_write(0, 1, kDevice, a.data(), static_cast<uint32_t>(a.size()));
  npu_standin_script_commit(0, 1, kDevice, static_cast<uint32_t>(a.size()));
  npu_standin_script_write(0, 2, kSecond, b.data(), static_cast<uint32_t>(b.size()));
  npu_standin_script_commit(0, 2, kSecond, static_cast<uint32_t>(b.size()));
}

void Program::profile_first_execution() {
  const npu_isa::ProfileType type{};
  using T = npu_ir::ProfileTarget;
  // Replaces earlier entries; the step lies between the begin and end of the same task.
  exe.program_description.entries = {{0, 0, type, T{T::TaskBegin{}}}, {0, 0, type, T{T::Step{0}}},
                                     {0, 0, type, T{T::TaskEnd{}}}};
}

// Fills in only tensors, inputs and outputs. With no addresses, executions or binary, the result
// serves for describing a model, and nothing here checks that the listed indices exist.
std::shared_ptr<npu_ir::Executable> described_program(std::vector<std::pair<TensorIndex, Tensor>> tensors,
                                                      std::vector<TensorIndex> inputs, std::vector<TensorIndex> outputs) {
  auto exe = std::make_shared<npu_ir::Executable>();
  auto& ir = exe->low_level_ir;
  for (auto& [index, tensor] : tensors) ir.tensors.insert(index, std::move(tensor));
  ir.inputs = std::move(inputs);
  ir.outputs = std::move(outputs);
  return exe;
}

}  // namespace zul::testing
