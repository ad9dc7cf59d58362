// Loading an "enf" program, preparing instances, runs with scripted device tasks and host
// operators, and the faults a run meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "fixture.h"
#include "npu_ir/executable.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/ir_container.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/testing.h"
#include "zul/model.h"
#include "zul/program.h"

namespace zul {
namespace {

using namespace zul::testing;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

// What the host executor computes for the program's operators from the device's result.
Bytes expected_conv(const Program& p) {
  TensorMap map = p.exe.low_level_ir.tensors;
  map[t(2)].set_buffer(npu_ir_common::Storage::from_vec(std::vector<float>(p.device_values)));
  npu_executor_common::calculate::calculate(p.exe.low_level_ir.external_operators[0].option, map);
  auto b = map[t(5)].buffer().as_bytes();
  return Bytes(b.begin(), b.end());
}

Bytes bytes_of_tensor(const Tensor& tensor) {
  auto b = tensor.buffer().as_bytes();
  return Bytes(b.begin(), b.end());
}

Bytes read_dram(CoreState& state, uint64_t address, size_t n) {
  Bytes out(n);
  state.npu->read_from_dram(address, out);
  return out;
}

// The process's peak resident bytes so far.
uint64_t peak_resident() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

class Programs : public RuntimeTest {
 protected:
  Program program;
  // The stand-in device configured with a DRAM bulk but no slices, and the program described for
  // it and scripted there.
  npu_config::Config device_without_slices() {
    npu_config::Config config = npu_config::Config::default_config();
    config.num_slices = 0;
    npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(&config));
    program.describe_config(config);
    program.script_device();
    return config;
  }
  // An instance of the scripted program on `core`, waiting for its commits itself where `direct`
  // (SINGLE_THREAD_EXECUTOR), its input set.
  auto waiting_model(ZulInner& core, bool direct) {
    if (direct) setenv("SINGLE_THREAD_EXECUTOR", "", 1);
    auto model = create_sync_model(core, program.container());
    unsetenv("SINGLE_THREAD_EXECUTOR");
    model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    return model;
  }
  // Two instances of the scripted program on one core that wait for its commits themselves
  // (SINGLE_THREAD_EXECUTOR), their input set; a lost commit fails a run after `timeout_ms`
  // rather than hanging it. The core comes first: the instances must not outlive it.
  struct DirectPair {
    std::unique_ptr<ZulInner> core;
    decltype(create_sync_model(std::declval<ZulInner&>(), Bytes{})) first, second;
  };
  DirectPair direct_waiting_pair(const char* timeout_ms) {
    program.script_device();
    setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", timeout_ms, 1);
    DirectPair pair{ZulInner::create("npu0pe0"), nullptr, nullptr};
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    setenv("SINGLE_THREAD_EXECUTOR", "", 1);
    pair.first = create_sync_model(*pair.core, program.container());
    pair.second = create_sync_model(*pair.core, program.container());
    unsetenv("SINGLE_THREAD_EXECUTOR");
    for (auto* model : {pair.first.get(), pair.second.get()}) {
      model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    }
    return pair;
  }
};

TEST_F(Programs, RunComputesHostOperatorsBetweenScriptedDeviceTasks) {
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  auto model = create_sync_model(*core, program.container());
  EXPECT_EQ(stats().program_loads, 1u);
  EXPECT_EQ(model->display(), "Model#0 [0, 672)");
  const LoadedProgram& loaded = model->program();
  EXPECT_EQ(loaded.expected_commits, (std::map<uint64_t, TensorIndex>{{Program::kDevice, t(2)}, {Program::kSecond, t(8)}}));
  EXPECT_EQ(loaded.read_back, (std::set<TensorIndex>{t(2), t(5), t(8)})) << "constants t3, t4 are not read back";
  EXPECT_EQ(loaded.host_ops.ready, std::vector<uint64_t>{}) << "both host operators wait for the device";
  EXPECT_EQ(read_dram(*core->state(), Program::kStatic, 32), bytes_of(program.static_values));

  const Bytes want = expected_conv(program);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto input = ramp(32, 1.5f, float(run));
    model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(std::vector<float>(input)));
    model->run();
    EXPECT_EQ(bytes_of_tensor(model->output_tensor(0)), want);
    EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values));
    EXPECT_EQ(read_dram(*core->state(), Program::kInput, 128), bytes_of(input)) << "the input where the map puts it";
    EXPECT_EQ(read_dram(*core->state(), Program::kReshaped, 192), want) << "the host result the device reads";
  }
  EXPECT_EQ(stats().tasks_started, 4u);
}

TEST_F(Programs, InstancesRunConcurrentlyOnTheirOwnBlocks) {
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  auto models = prepare_sync_models_from_bytes(*core, program.container(), 3);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[2]->display(), "Model#2 [1344, 2016)");
  const Bytes want = expected_conv(program);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        for (int run = 0; run < 5; ++run) {
          models[i]->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
          models[i]->run();
          if (bytes_of_tensor(models[i]->output_tensor(0)) != want) failures[i] = "wrong output";
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// A stored program is outside bytes: a tensor it stores without a DRAM address is refused.
TEST_F(Programs, AStoredTensorWithoutAnAddressIsRefused) {
  auto core = ZulInner::create("npu0pe0");
  const auto stored = program.exe.low_level_ir.stored_tensors();
  ASSERT_FALSE(stored.empty());
  program.exe.low_level_ir.address_map.erase(*stored.begin());
  const Bytes bytes = program.container();
  EXPECT_EQ(error_of([&] { prepare_sync_models_from_bytes(*core, bytes, 1); }),
            "stored tensor " + stored.begin()->to_string() + " has no DRAM address");
}

TEST_F(Programs, InstanceCountsFollowTheQueueDepthAndDram) {
  program.use_queue_depth(4);
  program.exe.program_description.dram_requirement = 4096;
  auto core = ZulInner::create("npu0pe0");
  const Bytes bytes = program.container();
  for (auto [requested, want] : std::vector<std::pair<uint64_t, size_t>>{{0, 4}, {2, 2}, {9, 4}}) {
    EXPECT_EQ(prepare_sync_models_from_bytes(*core, bytes, requested).size(), want) << requested;
  }
  auto models = prepare_sync_models_from_bytes(*core, bytes, 3);
  EXPECT_EQ(models[2]->display(), "Model#2 [8192, 12288)");
  models.clear();
  EXPECT_EQ(stats().dram_blocks, 0u) << "dropped instances free their blocks";

  npu_standin_inject("npu_dram_alloc", 18, 1, 0);
  EXPECT_EQ(prepare_sync_models_from_bytes(*core, bytes, 4).size(), 1u);
  EXPECT_EQ(error_of([&] { prepare_sync_models_from_bytes(*core, bytes, 4); }), "NPU DRAM memory is insufficient.");

  program.exe.program_description.dram_requirement = 0;
  program.exe.low_level_ir.static_tensors.clear();  // nothing to place in DRAM
  auto free_models = prepare_sync_models_from_bytes(*core, program.container(), 2);
  ASSERT_EQ(free_models.size(), 2u);
  EXPECT_EQ(free_models[1]->display(), "Model#1 [0, 0)") << "a program without DRAM needs no allocation";
}

TEST_F(Programs, LoadChecksComeBeforeTheDevice) {
  auto core = ZulInner::create("npu0pe0");
  program.exe.program_description.sram_requirement = uint64_t{1} << 40;
  EXPECT_EQ(error_of([&] { create_sync_model(*core, program.container()); }), "Insufficient sram");
  program.exe.program_description.sram_requirement = 0;
  // The difference, then which configurations met and what to do.
  npu_config::Config nine_pes = npu_config::Config::default_config();
  nine_pes.num_pe = 9;
  const struct {
    npu_config::Config program;
    std::string refusal;
  } rows[] = {
      {nine_pes,
       "incompatible configuration. (left: program, right: device) (num_pe !(9 <= 2)): the program was compiled for "
       "a hardware configuration of its own (a YAML file's), and the device reports the hardware configuration 'ostrel': "
       "compile the model again for the device's (NPU_GLOBAL_CONFIG_PATH=ostrel), or run the program on a device of "
       "the program's configuration"},
      {npu_config::vantorin(),
       "incompatible configuration. (left: program, right: device) (num_pe !(8 <= 2)): the program was compiled for "
       "the hardware configuration 'vantorin', and the device reports the hardware configuration 'ostrel': compile the model again for the "
       "device's (NPU_GLOBAL_CONFIG_PATH=ostrel), or run the program on a device of the program's configuration"},
  };
  for (const auto& row : rows) {
    program.exe.program_description.config = row.program;
    EXPECT_EQ(error_of([&] { create_sync_model(*core, program.container()); }), row.refusal);
  }
  EXPECT_EQ(stats().program_loads, 0u);
  program.exe.program_description.config = npu_config::Config::default_config();
  npu_standin_inject("npu_program_binary", 25, 0, 1);
  EXPECT_EQ(error_of([&] { create_sync_model(*core, program.container()); }), "Error: program_binary_failed");
  EXPECT_EQ(error_of([&] { create_sync_model(*core, Bytes{1, 2, 3}); }), "Bytecode should have a binary header");
}

// A device whose configuration gives a DRAM bulk but no slices cannot align the commits of a
// stored tensor of a plain shape (a labeled one aligns to the bulk alone): such a program is
// refused at the load, before the device has it, where the run stopped at its first commit.
TEST_F(Programs, ADeviceWithoutSlicesRefusesAtTheLoadWhatItCannotAlign) {
  const npu_config::Config config = device_without_slices();
  auto core = ZulInner::create("npu0pe0");
  // The fixture's stored tensors are labeled: it loads and runs.
  auto model = create_sync_model(*core, program.container());
  model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  EXPECT_EQ(error_of([&] { model->run(); }), npu_utils::testing::kNoError);
  model.reset();
  program.exe.low_level_ir.tensors[t(8)] = f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{48}));
  const uint32_t loads = stats().program_loads;
  EXPECT_EQ(error_of([&] { create_sync_model(*core, program.container()); }),
            "tensor#8 ([48] of f32) is stored by the device in commits aligned to its DRAM bulk (" +
                std::to_string(config.size_dram_bulk) +
                " B) times its slices, but the device's configuration gives no slices (num_slices 0): the device "
                "library reported a configuration without that unit; check what its npu_get_config reports, or "
                "open another device");
  EXPECT_EQ(stats().program_loads, loads);
}

// The DRAM blocks of instances follow the process's bulk, as the device's addresses are checked: a
// device reporting a finer one handed out a block the process then refused as a broken invariant.
TEST_F(Programs, InstanceBlocksFollowTheProcesssBulk) {
  const uint32_t bulk = npu_config::global_config().size_dram_bulk;
  ASSERT_GE(bulk, 8u);
  npu_config::Config finer = npu_config::global_config();
  finer.size_dram_bulk = bulk / 4;
  npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(&finer));
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  ASSERT_EQ(core->state()->config.size_dram_bulk, bulk / 4);
  ASSERT_EQ(Program::kSize % bulk, 0u);
  {
    auto models = prepare_sync_models_from_bytes(*core, program.container(), 2);
    ASSERT_EQ(models.size(), 2u);
    models[1]->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    EXPECT_EQ(error_of<std::exception>([&] { models[1]->run(); }), kNoError);
  }
  program.exe.program_description.dram_requirement = Program::kSize + bulk / 4;
  const std::string refusal = std::to_string(bulk) + " alignment is required.: the program needs " +
                              std::to_string(Program::kSize + bulk / 4) + " B of DRAM per model instance, no multiple "
                              "of the DRAM bulk of this process's hardware configuration (" + std::to_string(bulk) +
                              " B): compile the model again for this configuration";
  EXPECT_EQ(error_of<std::exception>([&] { prepare_sync_models_from_bytes(*core, program.container(), 2); }), refusal);
  EXPECT_EQ(error_of<std::exception>([&] { create_sync_model(*core, program.container()); }), refusal);
  EXPECT_EQ(stats().dram_blocks, 0u) << "refused before any block was taken";
}

// Two stored tensors at one DRAM offset: the run takes the commit of the one stored last, so only
// that one has to be alignable. A plain tensor the labeled one overrides loads and runs on a device
// without slices; stored after it, it is refused before the device has the program.
TEST_F(Programs, AtASharedOffsetOnlyTheTensorTheRunTakesMustAlign) {
  device_without_slices();
  auto core = ZulInner::create("npu0pe0");
  auto& ir = program.exe.low_level_ir;
  ir.tensors.insert(t(10), f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{48})));
  ir.address_map[t(10)] = Program::kSecond;
  auto& second = ir.pe_executions[0].executions[1].instructions;
  const npu_ir::Instruction plain{npu_ir::Store{t(7), t(10)}};

  second.insert(second.end() - 1, plain);  // before the labeled t8's store
  EXPECT_EQ(expected_commits_of(ir).at(Program::kSecond), t(8));
  auto model = create_sync_model(*core, program.container());
  EXPECT_EQ(model->program().expected_commits.at(Program::kSecond), t(8));
  model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  EXPECT_EQ(error_of([&] { model->run(); }), npu_utils::testing::kNoError);
  EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values));
  model.reset();

  second.erase(second.end() - 2);
  second.push_back(plain);  // after it: t10 wins
  EXPECT_EQ(expected_commits_of(ir).at(Program::kSecond), t(10));
  const uint32_t loads = stats().program_loads;
  EXPECT_THAT(error_of([&] { create_sync_model(*core, program.container()); }),
              ::testing::StartsWith("tensor#10 ([48] of f32) is stored by the device in commits aligned to its DRAM bulk"));
  EXPECT_EQ(stats().program_loads, loads);
}

// A task model's instances each hold their inputs: a dozen of 15 GiB (which the device's 16 GiB
// hold one at a time) are refused before any is made, naming the bytes; a session's take theirs
// from the caller.
TEST_F(Programs, InstancesTheHostCannotHoldAreRefusedBeforeTheirBuffers) {
  constexpr uint64_t kInput = uint64_t{15} << 30;
  const auto available = available_host_memory(read_host_memory_texts());
  ASSERT_TRUE(available) << "no MemAvailable in /proc/meminfo";
  if (12 * kInput <= available->bytes) GTEST_SKIP() << "this process has 12 x 15 GiB available";
  program.use_queue_depth(12);
  program.exe.low_level_ir.tensors[t(0)] = f32_tensor(TensorShape::from_four_sizes(kInput / 128, 4, 4, 2));
  auto core = ZulInner::create("npu0pe0");
  const Bytes bytes = program.container();
  const uint64_t before = peak_resident();
  const std::string error = error_of([&] { prepare_task_model_instances(*core, bytes, 0); });
  // Each: the input, what is read back (t2, t5, t8) and the host operators' results (t5, t6).
  const uint64_t each = kInput + 128 + 3 * 192;
  const std::string prefix = "12 model instances need " + std::to_string(12 * each) + " B of host memory (" +
                             std::to_string(each) +
                             " B each, for their inputs and the tensors a run reads back or computes), more than the ";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix);
  // The figure is read again by the check, and other processes change it: the advice must fit it.
  uint64_t bytes_left = 0;
  ASSERT_EQ(std::sscanf(error.c_str() + prefix.size(), "%" SCNu64, &bytes_left), 1) << error;
  EXPECT_NE(error.find(" B available to this process ("), std::string::npos) << error;
  const uint64_t fit = bytes_left / each;
  EXPECT_TRUE(error.ends_with(fit > 0 ? "): set batch_size to at most " + std::to_string(fit)
                                      : std::string("): free memory, use a machine with more, or a program with "
                                                    "smaller tensors")))
      << error;
  EXPECT_EQ(stats().dram_blocks, 0u) << "the instances' blocks are freed";
  EXPECT_LT(peak_resident(), before + (uint64_t{1} << 30));
  EXPECT_EQ(prepare_sync_models_from_bytes(*core, bytes, 2).size(), 2u);
}

// A damaged size in a readable program: output t8 of 3 GiB, 224 bytes before the end of the
// instance's block, committed whole by the device. The run is refused before a host buffer of
// that size exists.
TEST_F(Programs, AReadBackPastTheInstancesBlockIsRefusedBeforeItsBuffer) {
  auto& damaged = program.exe.low_level_ir.tensors[t(8)];
  damaged = f32_tensor(TensorShape::from_four_sizes(uint64_t{3} << 24, 4, 4, 1));
  const uint64_t size = damaged.aligned_byte_size_with(npu_config::Config::default_config());
  ASSERT_EQ(size, uint64_t{3} << 30);
  const Bytes a = bytes_of(program.device_values);
  npu_standin_script_write(0, 1, Program::kDevice, a.data(), static_cast<uint32_t>(a.size()));
  npu_standin_script_commit(0, 1, Program::kDevice, static_cast<uint32_t>(a.size()));
  npu_standin_script_commit(0, 2, Program::kSecond, static_cast<uint32_t>(size));
  auto core = ZulInner::create("npu0pe0");
  auto model = create_sync_model(*core, program.container());
  model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  const uint64_t before = peak_resident();
  EXPECT_EQ(error_of([&] { model->run(); }),
            "Model#0 [0, 672)] tensor#8 (3221225472 B at DRAM address 448) does not lie inside the model's DRAM "
            "block: the program is damaged, compile it again");
  EXPECT_LT(peak_resident(), before + (uint64_t{1} << 30));
}

// A damaged address puts a tensor the runtime writes (an input on each run, a static tensor at the
// load) past the instance's block, into the next instance's: refused before the write, so that
// instance's static tensor keeps its bytes.
TEST_F(Programs, AWritePastTheInstancesBlockIsRefusedBeforeItLands) {
  const Bytes intact = bytes_of(program.static_values);
  // The input's 128 B end on the neighbour's static tensor; the static tensor lies on it.
  for (const auto& [tensor, bytes, offset] : {std::tuple{t(0), 128, Program::kStatic - 96}, std::tuple{t(9), 32, Program::kStatic}}) {
    SCOPED_TRACE(tensor.to_string());
    npu_standin_reset();
    program.script_device();
    auto core = ZulInner::create("npu0pe0");
    // The damaged instance takes the block of one made and dropped before the neighbour.
    auto dropped = create_sync_model(*core, program.container());
    auto neighbour = create_sync_model(*core, program.container());
    dropped.reset();
    const uint64_t target = neighbour->dram_start() + Program::kStatic;
    Program damaged;
    damaged.exe.low_level_ir.address_map[tensor] = neighbour->dram_start() + offset;
    std::unique_ptr<SyncModel> model;
    const std::string loaded = error_of([&] { model = create_sync_model(*core, damaged.container()); });
    const std::string refusal = "[0, 672)] tensor#" + tensor.to_string() + " (" + std::to_string(bytes) +
                                " B at DRAM address " + std::to_string(neighbour->dram_start() + offset) +
                                ") does not lie inside the model's DRAM block: the program is damaged, compile it again";
    if (tensor == t(9)) {
      EXPECT_THAT(loaded, ::testing::EndsWith(refusal));
    } else {
      ASSERT_EQ(loaded, npu_utils::testing::kNoError);
      ASSERT_EQ(model->dram_start(), 0u);
      model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
      EXPECT_THAT(error_of([&] { model->run(); }), ::testing::EndsWith(refusal));
    }
    EXPECT_EQ(read_dram(*core->state(), target, 32), intact);
  }
}

// Sizes no device holds are refused by the load, before any buffer of them is made: beyond the
// device's DRAM, past 64 bits in bytes, or ending past 64 bits at their DRAM offset.
TEST(ProgramTensorSizes, SizesTheDeviceCannotHoldAreRefused) {
  npu_config::Config device = npu_config::Config::default_config();
  device.size_dram = uint64_t{1} << 20;
  const auto refusal = [&](TensorShape shape, uint64_t offset = 0) {
    Program p;
    auto& ir = p.exe.low_level_ir;
    ir.tensors[t(0)] = f32_tensor(std::move(shape));
    ir.address_map[t(0)] = offset;
    return error_of([&] { check_tensor_sizes(ir, device); });
  };
  EXPECT_EQ(refusal(TensorShape::from_four_sizes(1, 4, 4, 2)), npu_utils::testing::kNoError);
  EXPECT_EQ(refusal(TensorShape::from_four_sizes(1, 256, 256, 4)), npu_utils::testing::kNoError);  // the whole DRAM
  EXPECT_EQ(refusal(TensorShape::from_four_sizes(1, 256, 256, 5)),
            "tensor#0 ([1x256x256x5] NxHxWxC of f32) needs 1310720 B, more than the device's 1048576 B of DRAM");
  EXPECT_EQ(refusal(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{uint64_t{1} << 62})),
            "tensor#0 ([4611686018427387904] of f32): its size in bytes overflows 64 bits");
  EXPECT_EQ(refusal(TensorShape::from_four_sizes(1, 4, 4, 2), UINT64_MAX - 64),
            "tensor#0 ([1x4x4x2] NxHxWxC of f32) at DRAM offset 18446744073709551551 ends past 64 bits");
  device.size_dram = 0;  // no limit: only what overflows is refused
  EXPECT_EQ(refusal(TensorShape::from_four_sizes(1, 256, 256, 5)), npu_utils::testing::kNoError);
}

// A tensor the device stores comes back in one commit, whose size is 32-bit: one over 4 GiB can
// never arrive, so the run could only fail on the commit's size, saying nothing of the damage.
// Nor can an instance's block of over 4 GiB be allocated.
TEST(ProgramTensorSizes, WhatNoCommitOrAllocationCarriesIsRefusedAsDamage) {
  const npu_config::Config device = npu_config::Config::default_config();
  Program p;
  p.exe.low_level_ir.tensors[t(8)] = f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{uint64_t{1} << 30}));
  EXPECT_EQ(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, device); }),
            "tensor#8 ([1073741824] of f32) is stored by the device in one commit of at most 4294967295 B, but needs "
            "4294967296 B: the program is damaged, compile it again");
  // The commit carries the size aligned to the bulk of all slices (2048 B here): data that fits in
  // 32 bits can still need a commit that does not.
  p.exe.low_level_ir.tensors[t(8)] = f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{(uint64_t{1} << 30) - 1}));
  EXPECT_EQ(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, device); }),
            "tensor#8 ([1073741823] of f32) is stored by the device in one commit of at most 4294967295 B, but needs "
            "4294967296 B (4294967292 B of data, aligned to the device's DRAM bulk): the program is damaged, compile it again");
  p.exe.low_level_ir.tensors[t(8)] = f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{(uint64_t{1} << 30) - 512}));
  EXPECT_EQ(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, device); }), npu_utils::testing::kNoError);
  // A tagged shape aligns to the bulk alone, so a device without slices still gives it one.
  npu_config::Config no_slices = device;
  no_slices.num_slices = 0;
  p.exe.low_level_ir.tensors[t(8)] = f32_tensor(npu_ir_common::TaggedShape({{npu_ir_common::AxisTag::label("C"), (uint64_t{1} << 30) - 1}}));
  EXPECT_THAT(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, no_slices); }),
              ::testing::StartsWith("tensor#8 ("));
  EXPECT_THAT(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, no_slices); }),
              ::testing::EndsWith(" is stored by the device in one commit of at most 4294967295 B, but needs 4294967296 B "
                                  "(4294967292 B of data, aligned to the device's DRAM bulk): the program is damaged, "
                                  "compile it again"));
  // The usual stored tensor is of 8-bit codes: its type is named on the refusal's one line.
  p.exe.low_level_ir.tensors[t(8)] = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{uint64_t{1} << 32}),
                                                    npu_ir_common::ElementType::new_int8(-5, 0.25), {});
  EXPECT_EQ(error_of([&] { check_tensor_sizes(p.exe.low_level_ir, device); }),
            "tensor#8 ([4294967296] of i8 (scale 0.25, zero point -5)) is stored by the device in one commit of at "
            "most 4294967295 B, but needs 4294967296 B: the program is damaged, compile it again");
  p.exe.program_description.dram_requirement = uint64_t{1} << 32;
  EXPECT_EQ(error_of([&] { check_program_description(p.exe.program_description, device); }),
            "the program needs 4294967296 B of DRAM per model instance, more than the device allocates at once "
            "(4294967295 B): the program is damaged, compile it again");
}

// The runtime's tensor check states a wrong length on one line and leaves Tensor::verify's other
// refusals, which come before the length's, as they are.
TEST(ProgramTensorSizes, OnlyTheLengthRefusalIsRestated) {
  const auto shaped = [](ElementType type, std::vector<uint64_t> sizes, uint64_t len) {
    Tensor tensor = Tensor::from_shape(TensorShape::unlabeled_from_sizes(sizes), std::move(type));
    tensor.set_buffer_unchecked(Buffer::allocate(len));
    return tensor;
  };
  const ElementType code = ElementType::new_int8(-3, 0.5);
  const ElementType unparameterised(npu_ir_common::ElementKind::Int8, npu_ir_common::QuantizationInfo{});
  const struct {
    Tensor tensor;
    std::string error;
  } cases[] = {
      {shaped(code, {8}, 8), npu_utils::testing::kNoError},
      {shaped(code, {8}, 4), "Invalid buffer length(4 B) != (8 B) for [8] of i8 (scale 0.5, zero point -3)"},
      {shaped(unparameterised, {8}, 4), error_of([&] { shaped(unparameterised, {8}, 4).verify(); })},
      {shaped(ElementType(), {uint64_t{1} << 62}, 4), "byte size of [4611686018427387904] of f32 overflows 64 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { verify_tensor(c.tensor); }), c.error) << c.tensor.shape().to_string();
  EXPECT_THAT(cases[2].error, ::testing::StartsWith("per-tensor quantization("));
}

// Every program with one damaged byte (its checksum made right again) that the load accepts has
// model descriptions whose tensors the device can hold: the sizes the tensor arrays allocate; every
// one refused says why.
TEST(ProgramTensorSizes, NoDamagedByteGetsASizeNoDeviceHoldsPastTheLoad) {
  const npu_config::Config device = npu_config::Config::default_config();
  const auto [header, payload] = npu_ir::QuorviaIr::from_value(
      npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(Program().exe)).to_parts();
  ASSERT_TRUE(header.has_value());
  uint64_t accepted = 0, damaged = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    for (uint8_t flip : {0x01, 0x10, 0x80, 0xff}) {
      std::vector<uint8_t> bytes, damaged_payload = payload;
      damaged_payload[i] ^= flip;
      npu_ir::BinaryHeader::create("enf", damaged_payload).write_to(bytes);
      bytes.insert(bytes.end(), damaged_payload.begin(), damaged_payload.end());
      ++damaged;
      std::shared_ptr<const npu_ir::Executable> exe;
      try {
        exe = read_executable(bytes);
        check_tensor_sizes(exe->low_level_ir, device);
      } catch (const ::npu::Panic&) {
        throw;  // damaged bytes are an error, never a broken invariant
      } catch (const std::exception& e) {
        // Refused, as the sessions refuse it, with a text that says what is wrong ("io error: "
        // alone said nothing).
        EXPECT_FALSE(std::string_view(e.what()).ends_with(": ")) << i << ": " << e.what();
        continue;
      }
      const Model model(exe);
      ++accepted;
      for (uint64_t k = 0; k < model.input_num(); ++k) EXPECT_LE(model.input_desc(k)->size(), device.size_dram) << i;
      for (uint64_t k = 0; k < model.output_num(); ++k) EXPECT_LE(model.output_desc(k)->size(), device.size_dram) << i;
    }
  }
  EXPECT_GT(accepted, 0u) << "of " << damaged;
}

TEST_F(Programs, RunFaults) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    const char* timeout = nullptr;  // NPU_WAIT_FOR_COMMIT_TIMEOUT when the device opens
    std::string second = {};        // the next run's failure, where the first one ends the poll thread
  };
  const std::string again = ", so this run cannot wait for its own; create the device again (a new session, or "
                            "create_zul)";
  // The time-out ends the poll thread: after the channel's text, the run names the setting, what it
  // awaited and from which task.
  const std::string awaits = "Model#0 [0, 672)] awaits tensor#2 (DRAM offset 128), tensor#8 (DRAM offset 448) from "
                             "the device tasks it started (task 0 1)";
  const std::vector<Row> rows = {
      {"interrupt", [] { npu_standin_inject("npu_wait_for_commit", 10, 0, 1); }, "Model#0 [0, 672)] interrupted."},
      {"time-out", [] { npu_standin_inject("npu_wait_for_commit", 13, 0, 1); },
       "receiving on an empty and disconnected channel: the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 20 ms (Error: npu_wait_timeout): " + awaits +
           "; raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever",
       "20",
       "sending on a disconnected channel: the runtime stopped following the device's commits after run 1 of Model#0 "
       "[0, 672) failed (the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 20 ms (Error: npu_wait_timeout))" +
           again},
      {"commit wait", [] { npu_standin_inject("npu_wait_for_commit", 9, 0, 1); },
       "receiving on an empty and disconnected channel: the runtime no longer follows the device's commits (Error: " + std::string(npu::status_name(npu::status_from_code(9))) +
           "): " + awaits + "; create the device again (a new session, or create_zul)",
       nullptr,
       "sending on a disconnected channel: the runtime stopped following the device's commits after run 1 of Model#0 "
       "[0, 672) failed (Error: " + std::string(npu::status_name(npu::status_from_code(9))) + ")" + again},
      {"write", [] { npu_standin_inject("npu_write_to_dram", 26, 0, 1); }, "Error: write_to_dram_failed"},
      {"task start", [] { npu_standin_inject("npu_send_operand", 31, 0, 1); }, "Error: send_operand_failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    npu_standin_reset();
    program.script_device();
    if (row.timeout) setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", row.timeout, 1);
    auto core = ZulInner::create("npu0pe0");
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    auto model = create_sync_model(*core, program.container());
    model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    row.arrange();
    EXPECT_EQ(error_of([&] { model->run(); }), row.error);
    if (!row.second.empty()) {
      EXPECT_EQ(error_of([&] { model->run(); }), row.second);
    }
    model.reset();
    core.reset();
    EXPECT_EQ(stats().open_devices, 0u);
    EXPECT_EQ(stats().dram_blocks, 0u);
  }
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  // The device is free again: a fresh open runs the program.
  npu_standin_reset();
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  auto model = create_sync_model(*core, program.container());
  model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  EXPECT_NO_THROW(model->run());
  // A model that outlives its core keeps the device, but nothing follows its commits any more.
  core.reset();
  EXPECT_EQ(error_of([&] { model->run(); }),
            "sending on a disconnected channel: the runtime stopped following the device's commits when its device was "
            "destroyed (destroy_zul) while this model still existed" + again);
}

TEST_F(Programs, DirectCommitWaitsWithoutThePollThread) {
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  setenv("SINGLE_THREAD_EXECUTOR", "", 1);
  auto model = create_sync_model(*core, program.container());
  unsetenv("SINGLE_THREAD_EXECUTOR");
  EXPECT_FALSE(model->use_poll_thread());
  model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  model->run();
  EXPECT_EQ(bytes_of_tensor(model->output_tensor(0)), expected_conv(program));
  npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
  EXPECT_EQ(error_of([&] { model->run(); }), "Model#0 [0, 672)] interrupted.");
  // A time-out names the setting and what the run awaited (the status alone named neither).
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "20", 1);
  auto timed = ZulInner::create("npu0pe1");
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  setenv("SINGLE_THREAD_EXECUTOR", "", 1);
  auto waiting = create_sync_model(*timed, program.container());
  unsetenv("SINGLE_THREAD_EXECUTOR");
  waiting->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  npu_standin_inject("npu_wait_for_commit", 13, 0, 1);
  EXPECT_EQ(error_of([&] { waiting->run(); }),
            "Error: npu_wait_timeout: the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 20 ms: Model#0 [0, "
            "672)] awaits tensor#2 (DRAM offset 128), tensor#8 (DRAM offset 448) from the device tasks it started (task "
            "0 1); raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever");
}

// Instances that wait for the device's commits themselves take whatever commit comes next: the
// second one's run waits until the first's has ended. Side by side, one took the other's commits
// (or lost its own) and both waited for ever.
TEST_F(Programs, DirectWaitingRunsTakeTheDeviceInTurn) {
  npu_standin_script_sleep(0, 1, 200000);  // the first execution stays in flight while the second run starts
  DirectPair pair = direct_waiting_pair("60000");
  auto &first = pair.first, &second = pair.second;
  std::string first_error, second_error;
  // Either run's failure, a broken invariant included (a commit outside its block), as text.
  std::atomic<bool> first_ended = false;
  std::thread a([&] {
    first_error = error_of<std::exception>([&] { first->run(); });
    first_ended = true;
  });
  // Its first execution started (or its run ended without one).
  while (npu_standin_operands(nullptr, 0) == 0 && !first_ended) std::this_thread::yield();
  std::thread b([&] { second_error = error_of<std::exception>([&] { second->run(); }); });
  a.join();
  b.join();
  EXPECT_EQ(first_error, kNoError);
  EXPECT_EQ(second_error, kNoError);
  for (auto* model : {first.get(), second.get()}) {
    EXPECT_EQ(bytes_of_tensor(model->output_tensor(0)), expected_conv(program));
  }
  // The executions started in turn: both of the first run's, then both of the second's.
  std::vector<npu_standin_operand_t> sent(npu_standin_operands(nullptr, 0));
  npu_standin_operands(sent.data(), static_cast<uint32_t>(sent.size()));
  std::vector<uint16_t> handlers;
  for (const auto& o : sent) {
    if (handlers.empty() || handlers.back() != o.handler) handlers.push_back(o.handler);
  }
  EXPECT_EQ(handlers, (std::vector<uint16_t>{1, 2, 1, 2}));
}

TEST(HostScheduler, StackOrderAndOperatorsWithoutInputs) {
  std::vector<npu_ir::Operator> ops = {npu_ir::Operator("a", npu_ir::op::Reshape{t(1), t(2)}),
                                       npu_ir::Operator("b", npu_ir::op::Reshape{t(1), t(3)}),
                                       npu_ir::Operator("c", npu_ir::op::Noop{t(4), t(5)})};
  const HostOpScheduler host = HostOpScheduler::from_operators(ops);
  const RunTables tables = RunTables::of({}, {}, host, host.consumers, ops);
  RunState s(tables);
  s.reset();
  EXPECT_EQ(s.pop_ready(), std::nullopt);
  s.tensor_ready(t(9));  // waited for by nobody
  s.tensor_ready(t(1));
  EXPECT_EQ(s.pop_ready(), std::optional<uint64_t>(1)) << "the last pushed first";
  EXPECT_EQ(s.pop_ready(), std::optional<uint64_t>(0));
  s.tensor_ready(t(1));
  EXPECT_EQ(s.pop_ready(), std::nullopt) << "an operator is made ready once";
  s.reset();
  s.tensor_ready(t(1));
  EXPECT_EQ(s.pop_ready(), std::optional<uint64_t>(1)) << "each run starts from the program's tables afresh";
}

}  // namespace
}  // namespace zul

namespace zul::testing {
namespace {
// A direct-waiting run that fails while its device execution is in flight leaves that
// execution's commit on the device, and the next instance's run takes it. Below that instance's
// block it failed the run ("attempt to subtract with overflow"). The commit is not that run's, so
// it is ignored, below the block or above it, and both instances run on with their own results.
TEST_F(Programs, AFailedDirectRunLeavesNoCommitToTheNext) {
  DirectPair pair = direct_waiting_pair("10000");
  auto &first = pair.first, &second = pair.second;
  ASSERT_LT(first->dram_start(), second->dram_start());
  const Bytes want = expected_conv(program);
  // The left commit lies below the next run's block, then above it.
  for (auto [failing, next] : {std::pair{first.get(), second.get()}, std::pair{second.get(), first.get()}}) {
    SCOPED_TRACE(failing->display() + " fails");
    npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
    EXPECT_EQ(error_of([&] { failing->run(); }), failing->display() + "] interrupted.");
    for (auto* model : {next, failing}) {
      SCOPED_TRACE(model->display());
      EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(0)), want);
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values));
    }
  }
}

}  // namespace
}  // namespace zul::testing

namespace zul::testing {
namespace {
// A run that fails while its device task is in flight leaves that task's commit to come. The same
// instance's next run took it as its own and read the output before its own task had written it
// (the failed run's). It takes the owed commit first, through the poll thread or waiting itself.
TEST_F(Programs, ARunAfterAFailedOneTakesNoCommitOfItsTasks) {
  // The first task takes a while, so that a run which took the old commit read the old output.
  const auto script = [&] {
    npu_standin_reset();
    npu_standin_script_sleep(0, 1, 200'000);
    program.script_device();
  };
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "waiting itself" : "through the poll thread");
    script();
    setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "10000", 1);  // a lost commit fails the run rather than hanging it
    auto core = ZulInner::create("npu0pe0");
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    auto model = waiting_model(*core, direct);
    npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
    EXPECT_EQ(error_of([&] { model->run(); }), "Model#0 [0, 672)] interrupted.");
    for (float shift : {7.0f, -3.0f}) {
      SCOPED_TRACE(shift);
      program.device_values = ramp(32, 0.5f, shift);
      script();
      EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
      // The device's result as the run read it back (the host operator's output is zeros here).
      EXPECT_EQ(bytes_of_tensor(model->tensors()[t(2)]), bytes_of(program.device_values));
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values));
    }
    EXPECT_EQ(stats().tasks_started, 2u) << "the last run started its two tasks";
    model.reset();
    core.reset();
  }
}

// A commit that a failed run's task never makes is awaited once, up to the time-out, which names
// it; the run after that one starts its own tasks at once.
TEST_F(Programs, AnOwedCommitThatNeverComesIsAwaitedOnce) {
  npu_standin_script_sleep(0, 1, 1);  // a task that commits nothing
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "30", 1);
  auto core = ZulInner::create("npu0pe0");
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  auto model = waiting_model(*core, true);
  const std::string timeout = "Error: npu_wait_timeout: the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 30 ms: ";
  const std::string again = "; raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever";
  EXPECT_EQ(error_of([&] { model->run(); }),
            timeout + "Model#0 [0, 672)] awaits tensor#2 (DRAM offset 128), tensor#8 (DRAM offset 448) from the device "
                      "tasks it started (task 0 1)" + again);
  npu_standin_reset();
  program.script_device();
  EXPECT_EQ(error_of([&] { model->run(); }),
            timeout + "Model#0 [0, 672)] awaits the commits (DRAM offset 128) that the device tasks of its earlier "
                      "failed run still owe, before it starts its own" + again);
  EXPECT_EQ(stats().tasks_started, 0u) << "no task of its own was started";
  EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
  EXPECT_EQ(bytes_of_tensor(model->tensors()[t(2)]), bytes_of(program.device_values));
  EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values));
}

}  // namespace
}  // namespace zul::testing

namespace zul::testing {
namespace {
// An execution that stores two tensors at one DRAM offset makes one commit there, as a run that
// succeeds takes it. A run that failed with that execution in flight owes that one commit: the
// next run waited for a second that never comes (for ever, or up to the time-out, which through
// the poll thread also ended the core's commit following).
TEST_F(Programs, AnExecutionStoringTwiceAtAnOffsetOwesOneCommitThere) {
  auto& ir = program.exe.low_level_ir;
  ir.tensors.insert(t(10), f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{48})));
  ir.address_map[t(10)] = Program::kSecond;
  auto& second = ir.pe_executions[0].executions[1].instructions;
  second.insert(second.end() - 1, npu_ir::Instruction{npu_ir::Store{t(7), t(10)}});
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "waiting itself" : "through the poll thread");
    program.second_values = ramp(48, 0.25f, 3);
    npu_standin_reset();
    program.script_device();
    setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "2000", 1);  // a lost commit fails the run rather than hanging it
    auto core = ZulInner::create("npu0pe0");
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    auto model = waiting_model(*core, direct);
    // The second wait, for execution (0, 1)'s commit, is interrupted with that execution started.
    npu_standin_inject("npu_wait_for_commit", 10, 1, 1);
    EXPECT_EQ(error_of([&] { model->run(); }), "Model#0 [0, 672)] interrupted.");
    program.second_values = ramp(48, -0.5f, 1);
    npu_standin_reset();
    program.script_device();
    EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
    EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values)) << "its own task's output";
    EXPECT_EQ(stats().tasks_started, 2u);
    model.reset();
    core.reset();
  }
}

}  // namespace
}  // namespace zul::testing

namespace zul::testing {
namespace {
// Two executions that store at one DRAM offset make a commit there each; the run takes the first
// as the tensor's. The run ended on that first one, leaving the second for the instance's next run
// to take as its own, which then read the previous run's output (one commit behind from then on).
// Two such commits that came while nobody waited were kept once, so that a run owed both waited
// for the second for ever (here: up to the time-out).
class SharedOffsetPrograms : public Programs {
 protected:
  void SetUp() override {
    Programs::SetUp();
    program.exe.low_level_ir.tensors.insert(t(11), f32_tensor(TensorShape::from_four_sizes(1, 4, 4, 2)));
    add_sharing_execution();
  }
  // An execution started with (0, 0) on the model's input that stores t8 where (0, 1) does; its
  // task takes a while, so that it commits after the run has taken everything else.
  void add_sharing_execution() {
    auto& executions = program.exe.low_level_ir.pe_executions[0].executions;
    const auto handler = static_cast<uint16_t>(executions.size() + 1);
    program.exe.program_description.pair_map[{0, executions.size()}] = {0, handler, std::nullopt};
    executions.emplace_back().instructions = {npu_ir::Instruction{npu_ir::Load{t(0), t(11)}},
                                              npu_ir::Instruction{npu_ir::Store{t(11), t(8)}}};
    sharing.push_back(handler);
  }
  // Every execution that stores at the shared offset writes `second` there.
  void script(const std::vector<float>& second) {
    program.second_values = second;
    npu_standin_reset();
    program.script_device();
    const Bytes b = bytes_of(second);
    for (uint16_t handler : sharing) {
      npu_standin_script_sleep(0, handler, 100'000);
      npu_standin_script_write(0, handler, Program::kSecond, b.data(), static_cast<uint32_t>(b.size()));
      npu_standin_script_commit(0, handler, Program::kSecond, static_cast<uint32_t>(b.size()));
    }
  }
  std::vector<uint16_t> sharing;
  // A core whose lost commit fails the run after `ms` rather than hanging it.
  std::unique_ptr<ZulInner> core_with_timeout(const char* ms = "2000") {
    setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", ms, 1);
    auto core = ZulInner::create("npu0pe0");
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    return core;
  }
};

TEST_F(SharedOffsetPrograms, ARunTakesEveryCommitItsTasksMakeThere) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "waiting itself" : "through the poll thread");
    auto core = core_with_timeout();
    auto model = waiting_model(*core, direct);
    for (float shift : {3.0f, -2.0f, 5.0f}) {
      SCOPED_TRACE(shift);
      script(ramp(48, 0.25f, shift));
      EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values)) << "its own tasks' output";
      EXPECT_EQ(bytes_of_tensor(model->tensors()[t(2)]), bytes_of(program.device_values));
      EXPECT_EQ(stats().tasks_started, 3u);
    }
    model.reset();
    core.reset();
  }
}

// A run whose tensor at the shared offset came, but not the other task's commit there, says so.
TEST_F(SharedOffsetPrograms, ARunWaitingForAFurtherCommitNamesIt) {
  npu_standin_script_sleep(0, 3, 1);  // (0, 2) commits nothing
  program.script_device();
  auto core = core_with_timeout("30");
  auto model = waiting_model(*core, true);
  EXPECT_EQ(error_of([&] { model->run(); }),
            "Error: npu_wait_timeout: the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = 30 ms: Model#0 [0, "
            "672)] awaits a further commit (DRAM offset 448) from the device tasks it started (task 0 3, task 0 1, task "
            "0 2); raise NPU_WAIT_FOR_COMMIT_TIMEOUT, or unset it to wait for ever");
  EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values)) << "the tensor came";
}

// A fails with two tasks that store at the shared offset in flight; they commit while B's run
// waits, and A's next run takes both before it starts its own.
TEST_F(SharedOffsetPrograms, TwoOwedCommitsThatComeWhileNobodyWaitsAreBothTaken) {
  add_sharing_execution();
  script(ramp(48, 0.25f, 3));
  auto core = core_with_timeout();
  auto models = prepare_sync_models_from_bytes(*core, program.container(), 2);
  ASSERT_EQ(models.size(), 2u);
  for (auto& model : models) model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
  SyncModel &a = *models[0], &b = *models[1];
  // The first wait, with (0, 0), (0, 2) and (0, 3) started, is interrupted.
  npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
  EXPECT_EQ(error_of([&] { a.run(); }), a.display() + "] interrupted.");
  EXPECT_EQ(error_of<std::exception>([&] { b.run(); }), kNoError);
  EXPECT_EQ(bytes_of_tensor(b.output_tensor(1)), bytes_of(program.second_values));
  for (float shift : {-1.0f, 4.0f}) {
    SCOPED_TRACE(shift);
    script(ramp(48, 0.5f, shift));
    for (SyncModel* model : {&a, &b}) {
      SCOPED_TRACE(model->display());
      EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values)) << "its own tasks' output";
      EXPECT_EQ(bytes_of_tensor(model->tensors()[t(2)]), bytes_of(program.device_values));
    }
  }
  models.clear();
  core.reset();
}

}  // namespace
}  // namespace zul::testing

namespace zul::testing {
namespace {
// A tensor at a shared DRAM offset is read at the first commit there that its own tasks can make:
// (0, 0) stores t10 at t8's offset and commits it before (0, 1) starts. Taken as t8's, that commit
// had the run return t10's bytes as model output 1, and start t8's consumers before t8 was there.
TEST_F(Programs, AnotherTensorsCommitAtASharedOffsetIsNotTheTensors) {
  auto& ir = program.exe.low_level_ir;
  ir.tensors.insert(t(10), f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{48})));
  ir.address_map[t(10)] = Program::kSecond;
  auto& first = ir.pe_executions[0].executions[0].instructions;
  first.insert(first.end() - 1, npu_ir::Instruction{npu_ir::Store{t(1), t(10)}});
  ASSERT_EQ(expected_commits_of(ir).at(Program::kSecond), t(8)) << "(0, 1)'s store comes last";
  const Bytes other = bytes_of(ramp(48, -1.0f, 7));
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "waiting itself" : "through the poll thread");
    auto core = ZulInner::create("npu0pe0");
    auto model = waiting_model(*core, direct);
    for (float shift : {3.0f, -2.0f}) {
      SCOPED_TRACE(shift);
      program.second_values = ramp(48, 0.25f, shift);
      npu_standin_reset();
      npu_standin_script_write(0, 1, Program::kSecond, other.data(), static_cast<uint32_t>(other.size()));
      npu_standin_script_commit(0, 1, Program::kSecond, static_cast<uint32_t>(other.size()));
      program.script_device();
      EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), bytes_of(program.second_values)) << "t8, not t10";
      EXPECT_EQ(bytes_of_tensor(model->output_tensor(0)), expected_conv(program));
      EXPECT_EQ(stats().tasks_started, 2u);
    }
    model.reset();
    core.reset();
  }
}

// The taken tensor's only store lies in an execution the program never starts (none placed): the
// run takes the first commit at the offset, as before, rather than wait for it for ever.
TEST_F(Programs, ATakenTensorNoStartedTaskStoresTakesTheFirstCommit) {
  auto& ir = program.exe.low_level_ir;
  ir.tensors.insert(t(10), ir.tensors[t(8)]);  // a shape the run takes as it comes
  ir.address_map[t(10)] = Program::kSecond;
  ir.pe_executions[0].executions.emplace_back().instructions = {npu_ir::Instruction{npu_ir::Store{t(7), t(10)}}};
  ASSERT_EQ(expected_commits_of(ir).at(Program::kSecond), t(10));
  program.script_device();
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "2000", 1);
  auto core = ZulInner::create("npu0pe0");
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  auto model = waiting_model(*core, true);
  EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
  EXPECT_EQ(stats().tasks_started, 2u);
}

// Two tasks that store the same tensor at one offset: the run returns what the first commit there
// holds, though the other task writes the offset again before the run ends.
TEST_F(SharedOffsetPrograms, TheTensorIsWhatItsFirstCommitHolds) {
  const std::vector<float> earlier = ramp(48, 0.25f, 3), later = ramp(48, 0.5f, -4);
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "waiting itself" : "through the poll thread");
    auto core = core_with_timeout();
    auto model = waiting_model(*core, direct);
    // (0, 2) starts with (0, 0); (0, 1) starts after the host operators and runs after (0, 2), and
    // takes a while, so the run has read (0, 2)'s commit before (0, 1) writes.
    npu_standin_reset();
    npu_standin_script_sleep(0, 2, 500'000);
    program.second_values = later;
    program.script_device();
    const Bytes b = bytes_of(earlier);
    npu_standin_script_write(0, sharing[0], Program::kSecond, b.data(), static_cast<uint32_t>(b.size()));
    npu_standin_script_commit(0, sharing[0], Program::kSecond, static_cast<uint32_t>(b.size()));
    EXPECT_EQ(error_of<std::exception>([&] { model->run(); }), kNoError);
    EXPECT_EQ(bytes_of_tensor(model->output_tensor(1)), b) << "(0, 2)'s commit";
    EXPECT_EQ(read_dram(*core->state(), model->dram_start() + Program::kSecond, b.size()), bytes_of(later))
        << "(0, 1)'s, committed after";
    model.reset();
    core.reset();
  }
}

}  // namespace
}  // namespace zul::testing
namespace zul::testing {
namespace {
// Every commit is checked against the process's DRAM bulk, and its size follows the device's. On a
// device reporting a finer bulk (8 B against 32), a tagged tensor of 200 B loaded and its run
// stopped on a broken invariant: "invalid alignment: commit (448, 200)" where the device commits
// its own aligned size, "tensor.shape: [C=50], tensor.aligned_size_in_bytes(): 200, size: 224"
// where it commits the process's. It is refused at load; sizes both bulks give alike still run.
TEST_F(Programs, ACommitSizeTheProcesssBulkRefusesIsRefusedAtLoad) {
  const npu_config::Config process = npu_config::global_config();
  ASSERT_EQ(process.size_dram_bulk, 32u);
  npu_config::Config finer = process;
  finer.size_dram_bulk = 8;
  const auto tagged = [](uint64_t n) {
    return f32_tensor(npu_ir_common::TaggedShape({{npu_ir_common::AxisTag::label("C"), n}}));
  };
  const std::string refusal =
      "32 alignment is required.: tensor#8 ([C=50] of f32) is committed by the device in 200 B (its 200 B aligned "
      "to the device's DRAM bulk of 8 B), no multiple of the DRAM bulk of this process's hardware configuration "
      "(32 B): run with the device's hardware configuration (NPU_GLOBAL_CONFIG_PATH), or open a device of this one";
  struct Case {
    const char* what;
    Tensor t8;
    const npu_config::Config* device;
    std::string error;
  };
  const Case cases[] = {
      {"200 B on the finer device", tagged(50), &finer, refusal},
      {"200 B on a device of the process's bulk", tagged(50), &process, kNoError},
      {"224 B, a multiple of both", tagged(56), &finer, kNoError},
      {"a plain tensor, aligned to the bulk times 64 slices",
       f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{50})), &finer, kNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    npu_standin_reset();
    npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(c.device));
    program.exe.low_level_ir.tensors[t(8)] = c.t8;
    program.second_values = ramp(c.t8.byte_size() / 4, 1.0f);
    const Bytes a = bytes_of(program.device_values), b = bytes_of(program.second_values);
    npu_standin_script_write(0, 1, Program::kDevice, a.data(), static_cast<uint32_t>(a.size()));
    npu_standin_script_commit(0, 1, Program::kDevice, static_cast<uint32_t>(a.size()));
    npu_standin_script_write(0, 2, Program::kSecond, b.data(), static_cast<uint32_t>(b.size()));
    npu_standin_script_commit(0, 2, Program::kSecond, static_cast<uint32_t>(c.t8.aligned_byte_size_with(*c.device)));
    auto core = ZulInner::create("npu0pe0");
    for (const bool tasks : {false, true}) {
      SCOPED_TRACE(tasks ? "prepared instances" : "one instance");
      const uint32_t loads = stats().program_loads;
      EXPECT_EQ(error_of<std::exception>([&] {
                  auto models = tasks ? prepare_sync_models_from_bytes(*core, program.container(), 1)
                                      : std::vector<std::unique_ptr<SyncModel>>{};
                  if (!tasks) models.push_back(create_sync_model(*core, program.container()));
                  models[0]->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
                  models[0]->run();
                  EXPECT_EQ(bytes_of_tensor(models[0]->output_tensor(1)), b);
                }),
                c.error);
      if (c.error != kNoError) {
        EXPECT_EQ(stats().program_loads, loads) << "refused before the device has the program";
        EXPECT_EQ(stats().dram_blocks, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace zul::testing
