// The 8-bit Conv2d steps over a few positions, computed from the engine plan a run holds per step.
// Steps aside as kept_products.h says.
#include "kept_products.h"

#include <optional>
#include <utility>

#include "../kernels/convolution/conv_engines.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/cpu_level.h"
#include "step_plan.h"

namespace npu_executor_common::calculate::graph {

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;

}  // namespace

// What planning fixed for one served step, read by every later run without being changed. Only
// tensor indexes are kept, so each run looks its tensors up again in the graph it is given.
struct KeptProducts::Step {
  std::size_t slot = 0;
  TensorIndex input, filter, bias, output;
  TensorShape input_shape, output_shape;  // the graph's, fixed
  // Taken from the planned shapes. With one byte a code, the input holds positions * channels
  // bytes and the output positions * out_channels: 4 positions of 16 channels giving 8 make 64
  // bytes in and 32 out.
  std::uint64_t positions = 0, channels = 0, out_channels = 0;
  bool is_signed = false;
  std::optional<ElementType> clip_keeps;  // where the step clips: the output type the clip keeps
};

// A plan together with everything it depends on, const once published. compute() compares the
// call's tensors with these fields before it uses the plan.
struct KeptProducts::Held {
  std::shared_ptr<const kernels::detail::EnginePlan> plan;
  Buffer filter, bias;  // the storage the plan was found for (shared: a write elsewhere copies)
  ElementType input_type, filter_type, output_type;
  TensorShape filter_shape, bias_shape;
};

// A step that fails a test keeps -1 in index_, which serves() reads as not taken. Only what the
// graph fixes is tested here; the plan itself is found at run time by held().
KeptProducts::KeptProducts(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                           const StepPlans& plans)
    : index_(order.size(), -1) {
  const npu_ir_common::TensorMap& tensors = graph.tensors();
  for (std::size_t step = 0; step < order.size(); ++step) {
    const auto* c = graph.operator_at(order[step]).option.get_if<npu_ir::op::Conv2d>();
    if (c == nullptr || c->groups != 1 || !c->padding.is_zero() || c->stride.height != 1 || c->stride.width != 1 ||
        c->dilation.height == 0 || c->dilation.width == 0)
      continue;
    // Checked before the try_get calls below, which take the tensors as present.
    if (!tensors.contains(c->input) || !tensors.contains(c->filter) || !tensors.contains(c->bias) ||
        !tensors.contains(c->output))
      continue;
    const Tensor &input = tensors.try_get(c->input), &filter = tensors.try_get(c->filter),
                 &bias = tensors.try_get(c->bias), &output = tensors.try_get(c->output);
    const ElementKind kind = input.element_type().kind();
    // Only the kinds are compared here. The full element types are recorded when a plan is held
    // and compared at each call.
    if ((kind != ElementKind::Int8 && kind != ElementKind::Uint8) || filter.element_type().kind() != kind ||
        output.element_type().kind() != kind || bias.element_type().kind() != ElementKind::Int32)
      continue;
    // Filter and bias must already hold data, since the held plan is tied to their storage; input
    // and output must not, being values each run makes.
    if (!filter.has_data() || !bias.has_data() || input.has_data() || output.has_data() ||
        input.shape().is_dynamic() || output.shape().is_dynamic())
      continue;
    const auto in = kernels::detail::position_channels(input.shape()),
               out = kernels::detail::position_channels(output.shape());
    if (!in || !out || in->first == 0 || in->first > kernels::detail::kFewPositions || out->first != in->first) continue;
    const OperandPlan& operands = plans.operands(step);
    // A clip with no output type known to leave the codes alone would need work after the
    // convolution, which compute() does not do.
    if (operands.clipping && !operands.clip_keeps) continue;
    try {
      // byte_size() can throw, and the constructor must not, so a throw drops the step like any
      // failed test. A size other than one byte per position and channel drops it too.
      if (input.byte_size() != in->first * in->second || output.byte_size() != out->first * out->second) continue;
    } catch (const npu::Error&) {
      continue;
    }
    // Read before the push_back, so the size is the place the new step is about to take; its slot
    // gets the same number.
    index_[step] = static_cast<std::int32_t>(steps_.size());
    steps_.push_back({steps_.size(), c->input, c->filter, c->bias, c->output, input.shape(), output.shape(), in->first,
                      in->second, out->second, kind == ElementKind::Int8,
                      operands.clipping ? operands.clip_keeps : std::nullopt});
  }
  // Allocated once the number of steps is known, as atomics cannot be moved by a growing vector.
  slots_ = std::make_unique<std::atomic<const Held*>[]>(steps_.size());
  for (std::size_t k = 0; k < steps_.size(); ++k) slots_[k].store(nullptr, std::memory_order_relaxed);
}

// Defined here, where Step and Held are complete types; the header only declares them.
KeptProducts::~KeptProducts() = default;

const KeptProducts::Held* KeptProducts::held(const Step& s, const npu_ir::Graph& graph) const {
  // The acquire pairs with the release store below, so a run that sees the pointer also sees the
  // whole Held behind it.
  if (const Held* h = slots_[s.slot].load(std::memory_order_acquire)) return h;
  const npu_ir_common::TensorMap& tensors = graph.tensors();
  const Tensor &input = tensors.try_get(s.input), &filter = tensors.try_get(s.filter), &bias = tensors.try_get(s.bias),
               &output = tensors.try_get(s.output);
  // Made by the entry's first call of these tensors (kept across calculators of one filter).
  std::shared_ptr<const kernels::detail::EnginePlan> plan = kernels::detail::kept_engine_plan(input, filter, bias, output);
  // Nothing is stored on a refusal, so a later call of the step looks again, for instance once the
  // entry has made its plan.
  if (!plan || plan->cg != s.channels || plan->co != s.out_channels) return nullptr;
  // The member the entry picks by kinds, as planned.
  const ElementKind kind = s.is_signed ? ElementKind::Int8 : ElementKind::Uint8;
  if (input.element_type().kind() != kind || filter.element_type().kind() != kind ||
      output.element_type().kind() != kind || bias.element_type().kind() != ElementKind::Int32)
    return nullptr;
  if (s.clip_keeps && !(output.element_type() == *s.clip_keeps)) return nullptr;
  // Taken only after the look-up, so two runs may both find a plan; the second sees the first's
  // pointer under the lock and drops its own.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const Held* h = slots_[s.slot].load(std::memory_order_acquire)) return h;  // another run held one meanwhile
  // Each Held has its own allocation, so the pointers in slots_ stay valid when held_ grows.
  held_.push_back(std::make_unique<const Held>(Held{std::move(plan), filter.buffer(), bias.buffer(), input.element_type(),
                                                    filter.element_type(), output.element_type(), filter.shape(),
                                                    bias.shape()}));
  slots_[s.slot].store(held_.back().get(), std::memory_order_release);
  return held_.back().get();
}

// Every test comes before the output is touched, so each false leaves the graph for the entry as
// it was.
bool KeptProducts::compute(std::size_t step, npu_ir::Graph& graph) const {
  if (!serves(step)) return false;
  const Step& s = steps_[static_cast<std::size_t>(index_[step])];
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  if (!tensors.contains(s.input) || !tensors.contains(s.filter) || !tensors.contains(s.bias) ||
      !tensors.contains(s.output))
    return false;
  const Tensor& input = tensors.try_get(s.input);
  // Data, as the entry's readiness test and its route find it.
  if (input.buffer().len() != s.positions * s.channels || !(input.shape() == s.input_shape)) return false;
  const Tensor& output = tensors.try_get(s.output);
  if (!(output.shape() == s.output_shape)) return false;
  const Held* h = held(s, graph);
  if (h == nullptr) return false;
  const Tensor &filter = tensors.try_get(s.filter), &bias = tensors.try_get(s.bias);
  // Shared storage stands in for comparing bytes: equal constants in other storage are turned away
  // too.
  if (!filter.buffer().shares_storage_with(h->filter) || filter.buffer().len() != h->filter.len() ||
      !bias.buffer().shares_storage_with(h->bias) || bias.buffer().len() != h->bias.len() ||
      !(filter.shape() == h->filter_shape) || !(bias.shape() == h->bias_shape) ||
      !(input.element_type() == h->input_type) || !(filter.element_type() == h->filter_type) ||
      !(output.element_type() == h->output_type))
    return false;
  // Left unfilled: the routine writes every code. Nothing where the memory is not there: the
  // entry then meets the shortage and reports it.
  std::optional<Buffer> codes = Buffer::try_allocate_unfilled(s.positions * s.out_channels);
  if (!codes) return false;
  const std::uint8_t* x = input.buffer().as_bytes().data();
  std::uint8_t* out = codes->as_bytes_mut().data();
  const npu_utils::CpuLevel level = npu_utils::cpu_level();
  const bool done =
      s.is_signed ? kernels::detail::quantized_conv2d_one_position_into<std::int8_t>(
                        *h->plan, reinterpret_cast<const std::int8_t*>(x), level, s.positions,
                        reinterpret_cast<std::int8_t*>(out))
                  : kernels::detail::quantized_conv2d_one_position_into<std::uint8_t>(*h->plan, x, level, s.positions, out);
  // The partly written codes are simply dropped, as the output tensor has not been given them yet.
  if (!done) return false;
  // Of the planned shape and type: the buffer its check accepts (a clip keeps every code of it).
  tensors.try_get_mut(s.output).set_buffer_unchecked(*std::move(codes));
  return true;
}

}  // namespace npu_executor_common::calculate::graph
