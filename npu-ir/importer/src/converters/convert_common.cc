// Helpers shared by the operator converters: architecture queries, refusals, size conversions.
#include "converter.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/onnx_operands.h"

namespace npu_ir {

namespace {
// The kind convert_noting_second_generation tries a node under; the configuration's own otherwise.
thread_local std::optional<npu_config::ArchitectureKind> tried_kind;
// Whether a converter asked the architecture since the last conversion began.
thread_local bool architecture_asked = false;
}  // namespace

// The text depends on tried_kind: while convert_noting_second_generation repeats a conversion,
// each reason is prefixed, so the log tells a refusal of the trial run from one under the
// configured architecture.
void log_refusal_reason(const std::string& message) {
  NPU_DEBUG(kOnnxLogTarget, tried_kind ? "the second NPU generation (NPU_GLOBAL_CONFIG_PATH=vantorin) would leave it "
                                         "on ONNX Runtime too: " + message
                                       : message);
}

// Converters have to ask through here. The call records that the outcome may depend on the
// architecture, and it answers with the tried kind during a trial run; reading the configuration
// directly would bypass both.
npu_config::ArchitectureKind global_architecture() {
  architecture_asked = true;
  return tried_kind ? *tried_kind : npu_config::global_config().architecture_kind();
}

// Runs the converter under the configured kind and returns its operators if it succeeds. After a
// refusal it may run the converter again as Vantorin, but only to set second_converts: the trial's
// operators are dropped and the caller still receives the first refusal. Exceptions of other types
// pass straight through without a trial.
std::vector<Operator> convert_noting_second_generation(const ConvertArgs& a, Converter convert, bool& second_converts) {
  second_converts = false;
  architecture_asked = false;
  try {
    return convert(a);
  } catch (const UncompilableOnnxNode&) {
    // The flag has to be tested first, because global_architecture() sets it. A converter that
    // never asked would refuse again in the same way, and one already running as Vantorin has no
    // other kind to try.
    if (!architecture_asked || npu_config::is_vantorin(global_architecture())) throw;
    const std::size_t size = a.tensors.size();
    tried_kind = npu_config::ArchitectureKind::Vantorin;
    try {
      (void)convert(a);
      second_converts = true;
    } catch (const std::exception&) {
      // Refused there too, or failing there: it would not move.
    }
    // Both outcomes of the trial reach this reset. If the kind stayed set, later conversions on
    // this thread would be answered Vantorin whatever the configuration says.
    tried_kind.reset();
    // Cuts the list back to its length before the trial; the operators that referred to the
    // trial's tensors are already discarded.
    a.tensors.erase(a.tensors.begin() + static_cast<std::ptrdiff_t>(size), a.tensors.end());
    // The inner handler has ended, so this rethrows the original refusal, not the trial's
    // exception.
    throw;
  }
}

// Passes during a trial run even when the configuration names another kind, since the kind comes
// from global_architecture(). Unlike refuse_logged, it throws without logging.
void require_vantorin(const NodeProto& node) {
  const npu_config::ArchitectureKind kind = global_architecture();
  if (kind != npu_config::ArchitectureKind::Vantorin) {
    throw UncompilableOnnxNode::from_node_with(
        node, "'" + node.op_type + "' cannot be accelerated by " + std::string(npu_config::debug_text(kind)) + " yet");
  }
}

std::string global_architecture_name() { return std::string(npu_config::debug_text(global_architecture())); }

bool global_is_ostrel() { return npu_config::is_ostrel_like(global_architecture()); }

// Never returns, and callers rely on that: static_dim dereferences its shape right after the check
// that calls this. The hint is logged before it is moved into the exception.
void refuse_logged(const NodeProto& node, std::string hint) {
  log_refusal_reason(hint);
  throw UncompilableOnnxNode::from_node_with(node, std::move(hint));
}

void refuse_uncomputed(const ConvertArgs& a) {
  refuse_logged(a.node, "'" + a.node.op_type + "' cannot be accelerated yet");
}

// `weight` is a position among the node's inputs, not a tensor index; QLinearConv passes 3. Both
// inputs must exist.
void refuse_mixed_code_kinds(const ConvertArgs& a, std::size_t weight) {
  const npu_ir_common::ElementKind in = a.tensor(a.input_index(0)).element_type().kind();
  const npu_ir_common::ElementKind w = a.tensor(a.input_index(weight)).element_type().kind();
  if (in == w) return;
  // A node without a name is identified by its first output.
  const std::string& name = a.node.name.empty() && !a.node.output.empty() ? a.node.output[0] : a.node.name;
  refuse_logged(a.node, a.node.op_type + " '" + name + "' takes a " + std::string(npu_ir_common::kind_name(in)) +
                            " input with " + std::string(npu_ir_common::kind_name(w)) +
                            " weights, which the NPU does not compute together");
}

void refuse_computed_quantization(const ConvertArgs& a, std::initializer_list<QuantizedOperand> operands) {
  for (const QuantizedOperand& q : operands) {
    for (const std::size_t i : {q.scale, q.zero_point}) {
      // An input that is absent, left out with an empty name, or held as an initializer is
      // acceptable. Only a name that no initializer backs counts as computed.
      if (i >= a.node.input.size() || a.node.input[i].empty() || a.ctx.initializer(a.node.input[i])) continue;
      refuse_logged(a.node, "Currently we support " + a.node.op_type +
                                " only with constant scales and zero points, but those of '" + q.tensor +
                                "' are computed by the model");
    }
  }
}

namespace {
// Refuses the node at the first of the tensors whose kind `computed` does not take, with
// "'<op>' of <kind> values cannot be accelerated yet".
void refuse_kinds_not(const ConvertArgs& a, std::initializer_list<TensorIndex> tensors,
                      bool (*computed)(npu_ir_common::ElementKind)) {
  for (TensorIndex t : tensors) {
    const npu_ir_common::ElementKind k = a.tensor(t).element_type().kind();
    if (computed(k)) continue;
    refuse_logged(a.node, "'" + a.node.op_type + "' of " + std::string(npu_ir_common::kind_name(k)) +
                              " values cannot be accelerated yet");
  }
}
}  // namespace

void refuse_uncomputed_kinds(const ConvertArgs& a, std::initializer_list<TensorIndex> tensors) {
  refuse_kinds_not(a, tensors, [](npu_ir_common::ElementKind k) {
    using npu_ir_common::ElementKind;
    // This is a list of accepted kinds, so Int32 and Float16, for example, are refused.
    return k == ElementKind::Float32 || k == ElementKind::Bfloat16 || k == ElementKind::Uint8 || k == ElementKind::Int8;
  });
}

void refuse_integer_arithmetic(const ConvertArgs& a) {
  const std::string& out = a.output(0);
  // Quantization parameters on the output mean its integers are codes for real values, so the
  // wrapping rule for plain integers does not apply.
  if (a.ctx.quantization_parameters_of(out) != nullptr) return;
  using npu_ir_common::ElementKind;
  const ElementKind k = a.tensor(a.output_index(0)).element_type().kind();
  const char* type = k == ElementKind::Uint8 ? "uint8" : k == ElementKind::Int8 ? "int8" : k == ElementKind::Int32 ? "int32" : nullptr;
  if (type == nullptr) return;
  refuse_logged(a.node, integer_arithmetic_reason(a.node.op_type, type));
}

// Only builds the text; the caller decides whether to refuse. The run value selects the ending:
// ONNX Runtime computes the node, casting through int32 helps, or another type is needed.
std::string integer_arithmetic_reason(std::string_view op_type, std::string_view type, IntegerArithmeticRun run) {
  const std::string op(op_type), t(type);
  const std::string head = "'" + op + "' computes on the model's own " + t +
                           " integers (no quantization stands for them) in integer arithmetic, which wraps on overflow "
                           "and truncates quotients; ";
  if (run == IntegerArithmeticRun::OnOnnxRuntime) {
    return head + "ONNX Runtime computes it as the model states, the NPU cannot (it rounds and saturates)";
  }
  const std::string fails = head + "the NPU cannot (it rounds and saturates), nor can the bundled ONNX Runtime 1.13.1, "
                                   "which has no " + t + " kernel of it, so a run of the graph fails at the node: ";
  // int32 results cast back wrap as the narrower type's do.
  if (run == IntegerArithmeticRun::AsInt32) {
    return fails + "Cast its " + t + " inputs to int32 before it and its output back to " + t + " after it";
  }
  return fails + "give it values of a type ONNX Runtime's CPU kernels take for " + op +
         " (its OperatorKernels.md lists them) through a Cast before it and one back after it";
}

// Refuses Float16 alone and lets every other kind through, unlike the accepted list of
// refuse_uncomputed_kinds.
void refuse_half_precision(const ConvertArgs& a, std::initializer_list<TensorIndex> tensors) {
  refuse_kinds_not(a, tensors, [](npu_ir_common::ElementKind k) { return k != npu_ir_common::ElementKind::Float16; });
}

std::vector<std::int64_t> read_index_initializer(const TensorProto& init) {
  if (init.data_type == 7) return initializer_int64s(init);
  auto v = initializer_integers(init);
  return {v.begin(), v.end()};
}

// Goes through attribute_to_sizes as a one-element list, so a single value is converted under the
// same rules as a list attribute.
std::uint64_t to_size(std::int64_t v) {
  const std::int64_t one[] = {v};
  return attribute_to_sizes(one)[0];
}

std::vector<std::uint64_t> to_sizes(const std::vector<std::int64_t>& v) { return attribute_to_sizes(v); }

std::string attr_text(const AttributeProto& attr) { return std::string(attr.s.begin(), attr.s.end()); }

}  // namespace npu_ir
