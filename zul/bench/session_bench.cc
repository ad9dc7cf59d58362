// One synchronous run of a one-operator program on the stand-in device, and the throughput of a
// queue session with 1, 2, 4 and 8 workers. Through the C interface, the fixed costs of tiny
// programs: a load, one run and the destroy, and one run in the steady state, on the one-operator
// program (argument 1) and the runtime tests' program of three operators (3: a device task, two
// host operators, a second device task). The load of a program of N host operators in a chain.
#include <benchmark/benchmark.h>

#include "fixture.h"
#include "npu_ir/executable.h"
#include "npu_ir/quorvia_ir.h"
#include "zul/async_session.h"
#include "zul/core.h"
#include "zul/program.h"
#include "zul.h"
#include "zul/session.h"

namespace zul {
namespace {

using namespace zul::testing;

// The device copies its input to its output: one device task, no host operator.
Bytes one_operator_program() {
  npu_ir::Executable exe;
  npu_ir::LowLevelIr& ir = exe.low_level_ir;
  const TensorShape x = TensorShape::from_four_sizes(1, 4, 4, 2);
  ir.tensors.insert(t(0), f32_tensor(x));
  ir.tensors.insert(t(1), f32_tensor(x));
  ir.tensors.insert(t(2), f32_tensor(x));
  ir.inputs = {t(0)};
  ir.outputs = {t(2)};
  ir.address_map = {{t(0), 0}, {t(2), 128}};
  ir.pe_executions.resize(1);
  ir.pe_executions[0].executions.emplace_back().instructions = {npu_ir::Instruction{npu_ir::Load{t(0), t(1)}},
                                                                npu_ir::Instruction{npu_ir::Store{t(1), t(2)}}};
  exe.program_description.dram_requirement = 256;
  exe.program_description.config = npu_config::Config::default_config();
  exe.program_description.pair_map[{0, 0}] = {0, 1, std::nullopt};
  exe.program_binary = {1, 2, 3, 4};
  const Bytes out = bytes_of(ramp(32, 0.5f));
  npu_standin_reset();
  npu_standin_script_write(0, 1, 128, out.data(), static_cast<uint32_t>(out.size()));
  npu_standin_script_commit(0, 1, 128, static_cast<uint32_t>(out.size()));
  return npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(exe)).to_bytes();
}

void BM_SyncRun(benchmark::State& state) {
  const Bytes bytes = one_operator_program();
  auto s = BlockingSession::create(bytes, SessionOptions());
  const Model& m = *s->model();
  std::vector<Tensor> in{m.input_desc(0)->new_tensor()}, out{m.output_desc(0)->new_tensor()};
  for (auto _ : state) s->run(in, out);
}
BENCHMARK(BM_SyncRun)->UseRealTime();

void BM_AsyncThroughput(benchmark::State& state) {
  const Bytes bytes = one_operator_program();
  SessionOptions o;
  o.set_worker_num(static_cast<uint64_t>(state.range(0)));
  auto [s, q] = AsyncSession::create(bytes, o);
  std::vector<Tensor> in{s->model()->input_desc(0)->new_tensor()};
  constexpr int kBatch = 256;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) s->submit(static_cast<uintptr_t>(i), in);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q->next());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncThroughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// The program of the argument, its device scripted.
Bytes tiny_program(int64_t ops) {
  if (ops == 1) return one_operator_program();
  npu_standin_reset();
  Program p;
  p.script_device();
  return p.container();
}

struct CSession {
  explicit CSession(const Bytes& bytes) {
    if (zul_session_create(bytes.data(), bytes.size(), nullptr, &s) != 0) throw ::npu::Error(zul_last_error_message());
    const zul_model_t* m = zul_session_get_model(s);
    in = zul_tensor_array_allocate_inputs(m);
    out = zul_tensor_array_allocate_outputs(m);
  }
  ~CSession() {
    zul_tensor_array_destroy(in);
    zul_tensor_array_destroy(out);
    zul_session_destroy(s);
  }
  void run() const {
    if (zul_session_run(s, in, out) != 0) throw ::npu::Error(zul_last_error_message());
  }
  zul_session_t* s = nullptr;
  zul_tensor_array_t* in = nullptr;
  zul_tensor_array_t* out = nullptr;
};

void BM_CLoadRunDestroy(benchmark::State& state) {
  const Bytes bytes = tiny_program(state.range(0));
  for (auto _ : state) CSession(bytes).run();
}
BENCHMARK(BM_CLoadRunDestroy)->Arg(1)->Arg(3)->UseRealTime();

void BM_CSteadyRun(benchmark::State& state) {
  const Bytes bytes = tiny_program(state.range(0));
  CSession c(bytes);
  c.run();
  for (auto _ : state) c.run();
}
BENCHMARK(BM_CSteadyRun)->Arg(1)->Arg(3)->UseRealTime();

// The load's tables of a chain of host Reshapes, input t0 to output tN, with no device task.
void BM_LoadHostOperators(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  npu_ir::LowLevelIr lir;
  const TensorShape x = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8});
  for (uint64_t i = 0; i <= n; ++i) lir.tensors.insert(t(i), f32_tensor(x));
  lir.inputs = {t(0)};
  lir.outputs = {t(n)};
  for (uint64_t i = 0; i < n; ++i) {
    lir.external_operators.emplace_back("r" + std::to_string(i), npu_ir::op::Reshape{t(i), t(i + 1)});
  }
  const auto shared = std::make_shared<const npu_ir::LowLevelIr>(std::move(lir));
  npu_ir::ProgramDescription d;
  d.config = npu_config::Config::default_config();
  npu_standin_reset();
  auto core = ZulInner::create("npu0pe0");
  const Bytes binary{0};
  for (auto _ : state) benchmark::DoNotOptimize(load_program(*core->state(), shared, d, binary));
}
BENCHMARK(BM_LoadHostOperators)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zul

BENCHMARK_MAIN();
