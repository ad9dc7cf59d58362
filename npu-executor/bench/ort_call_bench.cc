// The fixed cost of one ONNX Runtime call on a tiny kept session (Sub of 16 floats, the attention
// block's Softmax of 64), by session option and by way of calling: the raw Run over values made
// once, Run over values made per call, a binding made once, and the executor's own kept-session
// calls around it (the plain one and the planned group's call into handed-over buffers).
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

// Softmax over the last axis of 1 x 8 x 8 floats: the attention block's scores.
std::vector<std::uint8_t> softmax_model() {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 13});
  GraphProto g;
  NodeProto n;
  n.op_type = "Softmax";
  n.input = {"x"};
  n.output = {"y"};
  AttributeProto axis;
  axis.name = "axis";
  axis.type = AttributeType::Int;
  axis.i = -1;
  n.attribute.push_back(axis);
  g.node.push_back(n);
  g.input.push_back(float_value("x", {1, 8, 8}));
  g.output.push_back(float_value("y", {1, 8, 8}));
  m.graph = std::move(g);
  return m.encode_to_vec();
}

// Session option bits: 1 no graph optimisation, 2 no spinning, 4 no prepacking, 8 no memory
// pattern, 16 no arena, 32 environment allocators.
// The model of a benchmark: 0 the Sub, 1 the Softmax; the Sub's output of an open dimension at 2.
struct Model {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> dims;
  std::size_t count = 0;
};
Model model_of(std::int64_t which) {
  if (which == 1) return {softmax_model(), {1, 8, 8}, 64};
  return {sub_model(which == 2), {1, 16}, 16};
}

ort::UniqueSession make(const ort::Env& env, int bits, const std::vector<std::uint8_t>& model) {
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
  OrtSession* s = nullptr;
  ort::check(a.CreateSessionFromArray(env.get(), model.data(), model.size(), o.get(), &s));
  return ort::UniqueSession(s);
}

const ort::Env& env() {
  static const ort::Env e("", ORT_LOGGING_LEVEL_ERROR);
  return e;
}

// Raw Run over values made once; range(0) the option bits, range(1): 0 Run with fresh outputs,
// 1 into pre-made outputs, 2 pre-made run options too, 3 a binding made once with pre-made run
// options, 4 values made per call, 5 the same over a fresh output buffer, 6 a binding made once
// without run options; range(2) the model.
void BM_OrtCallRaw(benchmark::State& state) {
  const OrtApi& a = ort::api();
  const Model model = model_of(state.range(2));
  ort::UniqueSession s = make(env(), static_cast<int>(state.range(0)), model.bytes);
  const int way = static_cast<int>(state.range(1));
  const std::size_t bytes = model.count * sizeof(float);
  std::vector<float> x(model.count, 1.0f), y(model.count);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i % 7) - 3.0f;
  const std::int64_t* dims = model.dims.data();
  const std::size_t rank = model.dims.size();
  ort::UniqueMemoryInfo info = ort::cpu_memory_info();
  OrtValue* raw = nullptr;
  ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), x.data(), bytes, dims, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
  ort::UniqueValue xv(raw);
  ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), y.data(), bytes, dims, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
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
    } else if (way == 3 || way == 6) {
      ort::check(a.RunWithBinding(s.get(), way == 3 ? run_options.get() : nullptr, binding));
    } else {
      // Values made per call, over a fresh output buffer at 5.
      npu_ir_common::Buffer fresh = npu_ir_common::Buffer::allocate(way == 5 ? bytes : 0);
      void* out_data = way == 5 ? static_cast<void*>(fresh.as_bytes_mut().data()) : y.data();
      OrtValue* in_v = nullptr;
      OrtValue* out_v = nullptr;
      ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), x.data(), bytes, dims, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in_v));
      ort::check(a.CreateTensorWithDataAsOrtValue(info.get(), out_data, bytes, dims, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &out_v));
      const OrtValue* fresh_ins[] = {in_v};
      ort::check(a.Run(s.get(), nullptr, in_names, fresh_ins, 1, out_names, 1, &out_v));
      a.ReleaseValue(in_v);
      a.ReleaseValue(out_v);
    }
    benchmark::DoNotOptimize(y.data());
  }
  a.ReleaseIoBinding(binding);
}
BENCHMARK(BM_OrtCallRaw)->ArgsProduct({{0, 1, 2, 4, 8, 16, 32, 63}, {1}, {0, 1}});
BENCHMARK(BM_OrtCallRaw)->ArgsProduct({{0, 8}, {0, 2, 3, 4, 5, 6}, {0, 1}});

// The executor's call on its kept session of the model (range(0)), as a planned run makes it, over
// one input tensor, or (range(1) = 1) over a fresh input buffer each call, as a planned run's
// producer hands it.
void BM_OrtCallKept(benchmark::State& state) {
  namespace c = npu_executor_common::calculate;
  c::OnnxRuntimeSessions sessions;
  const Model model = model_of(state.range(0));
  const bool fresh = state.range(1) != 0;
  std::vector<std::uint64_t> sizes(model.dims.begin(), model.dims.end());
  std::vector<float> values(model.count);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 7) - 3.0f;
  auto t = npu_ir_common::Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(sizes),
                                         npu_ir_common::ElementType::float32(),
                                         npu_ir_common::Storage::from_vec(values));
  std::shared_ptr<const c::ModelSession> s = sessions.session(model.bytes);
  const bool into = state.range(2) != 0;
  for (auto _ : state) {
    if (fresh) t.set_buffer_unchecked(npu_ir_common::Storage::from_vec(values));
    const c::SessionInput in{0, &t.buffer(), &t, s.get(), 0};
    if (into) {
      // As a planned run's group calls it: into buffers it hands over, let go before the next call.
      npu_ir_common::Buffer out;
      if (!c::run_kept_session_into(*s, std::span(&in, 1), std::span(&out, 1))) state.SkipWithError("not run so");
      benchmark::DoNotOptimize(out);
    } else {
      benchmark::DoNotOptimize(c::run_kept_session(*s, std::span(&in, 1)));
    }
  }
}
// range(2): 0 the plain kept call, 1 the call into handed-over buffers (fixed outputs only).
BENCHMARK(BM_OrtCallKept)->ArgsProduct({{0, 1, 2}, {0, 1}, {0}});
BENCHMARK(BM_OrtCallKept)->ArgsProduct({{0, 1}, {0, 1}, {1}});

}  // namespace
