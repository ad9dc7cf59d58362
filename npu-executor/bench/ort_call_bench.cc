// The fixed cost of one ONNX Runtime call on a tiny kept session (Sub of 16 floats), by session
// option and by way of calling: the raw Run over values made once, Run over values made per call,
// a binding made once, and the executor's own kept-session call around it.
//   taskset -c 13 build/npu-executor/npu_executor_bench --benchmark_filter=OrtCall
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "npu_executor_common/calculate/sub_models.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/ort_session.h"

namespace {

using namespace npu_onnx;

ValueInfoProto float_value(std::string name, std::vector<std::int64_t> dims) {
  TensorShapeProto shape;
  for (auto d : dims) {
    Dimension dim;
    if (d >= 0) dim.value = d;
    else dim.value = std::string("n");  // a named, open dimension
    shape.dim.push_back(dim);
  }
  TypeProto t;
  t.value = npu_onnx::Tensor{static_cast<std::int32_t>(DataType::Float), shape};
  return ValueInfoProto{std::move(name), std::move(t), ""};
}

// Sub of 16 floats; with `open`, its output of an open first dimension (no fixed output).
std::vector<std::uint8_t> sub_model(bool open = false) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 13});
  GraphProto g;
  NodeProto n;
  n.op_type = "Sub";
  n.input = {"x", "c"};
  n.output = {"y"};
  g.node.push_back(n);
  TensorProto c;
  c.name = "c";
  c.data_type = static_cast<std::int32_t>(DataType::Float);
  c.dims = {1, 16};
  c.raw_data.assign(16 * 4, 0);
  g.initializer.push_back(c);
  g.input.push_back(float_value("x", {1, 16}));
  g.output.push_back(float_value("y", {open ? -1 : 1, 16}));
  m.graph = std::move(g);
  return m.encode_to_vec();
}

// Session option bits: 1 no graph optimisation, 2 no spinning, 4 no prepacking, 8 no memory
// pattern, 16 no arena, 32 environment allocators.
ort::UniqueSession make(const ort::Env& env, int bits) {
  const OrtApi& a = ort::api();
  OrtSessionOptions* raw = nullptr;
  ort::check(a.CreateSessionOptions(&raw));
  ort::UniqueSessionOptions o(raw);
  ort::check(a.SetIntraOpNumThreads(o.get(), 1));
  ort::check(a.SetInterOpNumThreads(o.get(), 1));
  if (bits & 1) ort::check(a.SetSessionGraphOptimizationLevel(o.get(), ORT_DISABLE_ALL));
  if (bits & 2) {
    ort::check(a.AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
    ort::check(a.AddSessionConfigEntry(o.get(), "session.inter_op.allow_spinning", "0"));
  }
  if (bits & 4) ort::check(a.AddSessionConfigEntry(o.get(), "session.disable_prepacking", "1"));
  if (bits & 8) ort::check(a.DisableMemPattern(o.get()));
  if (bits & 16) ort::check(a.DisableCpuMemArena(o.get()));
  if (bits & 32) ort::check(a.AddSessionConfigEntry(o.get(), "session.use_env_allocators", "1"));
  const std::vector<std::uint8_t> model = sub_model();
  OrtSession* s = nullptr;
  ort::check(a.CreateSessionFromArray(env.get(), model.data(), model.size(), o.get(), &s));
  return ort::UniqueSession(s);
}

const ort::Env& env() {
  static const ort::Env e("", ORT_LOGGING_LEVEL_ERROR);
  return e;
}

// Raw Run over values made once; range(0) the option bits, range(1): 0 Run with fresh outputs,
// 1 into pre-made outputs, 2 pre-made run options too, 3 a binding made once.
void BM_OrtCallRaw(benchmark::State& state) {
  const OrtApi& a = ort::api();
  ort::UniqueSession s = make(env(), static_cast<int>(state.range(0)));
  const int way = static_cast<int>(state.range(1));
  std::vector<float> x(16, 1.0f), y(16);
  const std::int64_t dims[] = {1, 16};
  ort::UniqueMemoryInfo info = ort::cpu_memory_info();
  OrtValue* raw = nullptr;
  ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), x.data(), 64, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
  ort::UniqueValue xv(raw);
  ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), y.data(), 64, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
  ort::UniqueValue yv(raw);
  OrtRunOptions* ro = nullptr;
  ort::check(a.CreateRunOptions(&ro));
  ort::UniqueRunOptions run_options(ro);
  OrtIoBinding* binding = nullptr;
  ort::check(a.CreateIoBinding(s.get(), &binding));
  ort::check(a.BindInput(binding, "x", xv.get()));
  ort::check(a.BindOutput(binding, "y", yv.get()));
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  const OrtValue* ins[] = {xv.get()};
  for (auto _ : state) {
    if (way == 0) {
      OrtValue* out = nullptr;
      ort::check(a.Run(s.get(), nullptr, in_names, ins, 1, out_names, 1, &out));
      a.ReleaseValue(out);
    } else if (way == 1 || way == 2) {
      OrtValue* out = yv.get();
      ort::check(a.Run(s.get(), way == 2 ? run_options.get() : nullptr, in_names, ins, 1, out_names, 1, &out));
    } else if (way == 3) {
      ort::check(a.RunWithBinding(s.get(), run_options.get(), binding));
    } else {
      // Values made per call, over a fresh output buffer at 5.
      npu_ir_common::Buffer fresh = npu_ir_common::Buffer::allocate(way == 5 ? 64 : 0);
      void* out_data = way == 5 ? static_cast<void*>(fresh.as_bytes_mut().data()) : y.data();
      OrtValue* in_v = nullptr;
      OrtValue* out_v = nullptr;
      ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), x.data(), 64, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in_v));
      ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), out_data, 64, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &out_v));
      const OrtValue* fresh_ins[] = {in_v};
      ort::check(a.Run(s.get(), nullptr, in_names, fresh_ins, 1, out_names, 1, &out_v));
      a.ReleaseValue(in_v);
      a.ReleaseValue(out_v);
    }
    benchmark::DoNotOptimize(y.data());
  }
  a.ReleaseIoBinding(binding);
}
BENCHMARK(BM_OrtCallRaw)->ArgsProduct({{0, 1, 2, 4, 8, 16, 32, 63}, {1}});
BENCHMARK(BM_OrtCallRaw)->ArgsProduct({{0}, {0, 2, 3, 4, 5}});

// The executor's call on its kept session of the same model, as a planned run makes it; 1: its
// output of an open dimension.
void BM_OrtCallKept(benchmark::State& state) {
  namespace c = npu_executor_common::calculate;
  c::OnnxRuntimeSessions sessions;
  const std::vector<std::uint8_t> model = sub_model(state.range(0) != 0);
  auto t = npu_ir_common::Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{1, 16}),
                                         npu_ir_common::ElementType::float32(),
                                         npu_ir_common::Storage::from_vec(std::vector<float>(16, 1.0f)));
  std::shared_ptr<const c::ModelSession> s = sessions.session(model);
  const c::SessionInput in{0, &t.buffer(), &t, s.get(), 0};
  for (auto _ : state) benchmark::DoNotOptimize(c::run_kept_session(*s, std::span(&in, 1)));
}
BENCHMARK(BM_OrtCallKept)->Arg(0)->Arg(1);

}  // namespace
