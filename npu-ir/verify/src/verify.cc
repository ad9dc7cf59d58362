// The verification frame: common rules, dispatch over the kind table, final output-shape rule,
// and the shared checks over pairs of tensors.
#include "npu_ir/verify.h"

#include <string>

#include "npu_ir/operator.h"
#include "npu_utils/text.h"
#include "rules.h"

namespace npu_ir {

using namespace verify_detail;

namespace {

// A projection or buffer shape passes this common test even where a kind accepts only a lowered
// activation; that narrower demand is left to the kind's own rule.
bool is_lowered_kind(const TensorShape& s) {
  return s.is_lowered_activation() || s.is_projection() || s.is_buffer_shape();
}

void low_level_rule(const OperatorOption& option, const TensorMap& t) {
  // Whether a kind is low level can depend on the configured architecture, so the option is asked
  // and the kind is not compared here.
  if (!option.is_low_level()) return;
  // The lowering DMA kinds still need input 0 and output 0 to exist.
  const bool test_shapes = !option.is_lowering_dma();
  const Tensor& input = get(t, option.first_input());
  // The input is judged before the output is looked up, so a wrong input is reported ahead of a
  // missing output.
  if (test_shapes && !is_lowered_kind(input.shape())) fail_report("low level operators should use lowered tensors");
  const Tensor& output = get(t, option.first_output());
  if (test_shapes && !is_lowered_kind(output.shape())) fail_report("low level operators should use lowered tensors");
}

// Applies to plain and lowered kinds alike. One output that carries data is enough to refuse the
// operator.
void empty_buffer_rule(const OperatorOption& option, const TensorMap& t) {
  for (TensorIndex i : option.outputs()) {
    const Tensor& tensor = get(t, i);
    if (tensor.buffer().len() != 0) {
      fail_report("output tensor(" + npu_utils::display_string(tensor) + ") should have the empty buffer");
    }
  }
}

// Compares the declared output with the shape computed from the operator's other tensors and
// parameters. Kinds in neither branch pass untouched.
void final_output_shape_rule(const OperatorOption& option, const TensorMap& t) {
  if (option.is_average_pool2d() || option.is_max_pool2d() || option.is_conv2d_transpose() ||
      option.is_conv2d() || option.is_depthwise_conv2d()) {
    TensorIndex out = option.first_output();
    // The output's groups are merged first, so that both sides of the comparison are in the same
    // form. An unlabeled output is reported by as_labeled() before any sizes are compared.
    const npu_ir_common::LabeledShape merged = get(t, out).shape().as_labeled().into_implicit_groups_shape();
    const npu_ir_common::LabeledShape expected = option.conv2d_output_shape(t);
    if (!(merged == expected)) {
      fail_report("output shape(" + merged.to_string() + ") should be " + expected.to_string());
    }
  } else if (option.is_conv() || option.is(OperatorKind::ConvTranspose)) {
    // General convolutions work on unlabeled tensors, so there are no axis names and the size
    // lists are compared position by position.
    const std::vector<uint64_t>& actual = get(t, option.first_output()).shape().as_unlabeled().sizes;
    const std::vector<uint64_t> expected = option.general_conv_output_shape(t).sizes;
    if (actual != expected) {
      fail_report("output shape(" + sizes_text(actual) + ") should be " + sizes_text(expected));
    }
  }
}

}  // namespace

// The first rule that fails ends the run, so the order decides which message a user sees. The
// common rules go first, and the output shape is computed only after the kind's own rule has
// accepted the operator.
void verify_operator(const Operator& op, const TensorMap& tensors) {
  try {
    const OperatorOption& option = op.option;
    low_level_rule(option, tensors);
    empty_buffer_rule(option, tensors);
    // visit() passes the concrete kind struct, and overload resolution picks its rule. A new kind
    // therefore needs its own rule() overload that is visible here.
    option.visit([&](const auto& k) { verify_detail::rule(k, tensors); });
    final_output_shape_rule(option, tensors);
  } catch (const npu::Panic& p) {
    // A value a check cannot evaluate ends verification with a report, never a stop.
    throw npu_utils::ErrorReport(p.what());
  }
}

// ---------------------------------------------------------------- shared checks

void verify_same_dimension(const TensorMap& t, TensorIndex a, TensorIndex b) {
  const Tensor& ta = get(t, a);
  // Two dynamic shapes are accepted without comparison, even with different ranks. If just one is
  // dynamic, the sizes are asked for, and an undetermined shape then ends in an error.
  if (ta.shape().is_dynamic() && get(t, b).shape().is_dynamic()) return;
  const std::vector<uint64_t> sa = sizes(ta.shape());
  const std::vector<uint64_t> sb = sizes(get(t, b).shape());
  if (sa == sb) return;
  fail_report("tensor" + std::to_string(a.value) + "(" + sizes_text(sa) + ") should have a same dimension with that of tensor" +
       std::to_string(b.value) + "(" + sizes_text(sb) + ")");
}

// Demands full equality, quantization parameters included; verify_same_element_kind is the looser
// form that ignores them.
void verify_same_type(const TensorMap& t, TensorIndex a, TensorIndex b) {
  const ElementType& ea = get(t, a).element_type();
  const ElementType& eb = get(t, b).element_type();
  if (ea == eb) return;
  fail_report("tensor" + std::to_string(a.value) + "(" + et_debug(ea) + ") should have the same type with that of tensor" +
       std::to_string(b.value) + "(" + et_debug(eb) + ")");
}

void verify_element_type(const TensorMap& t, TensorIndex a, const ElementType& expected) {
  const ElementType& ea = get(t, a).element_type();
  if (ea == expected) return;
  fail_report("tensor" + std::to_string(a.value) + "(" + et_debug(ea) + ") should have " + et_short(expected) + " type");
}

void verify_same_element_kind(const TensorMap& t, TensorIndex a, TensorIndex b) {
  const ElementType& ea = get(t, a).element_type();
  const ElementType& eb = get(t, b).element_type();
  // Relies on the order of the enumerators: only kinds numbered up to Bool qualify. Two i16
  // tensors are refused although their kinds are equal, so inserting or moving an enumerator
  // changes what this accepts.
  const bool plain = static_cast<unsigned>(ea.kind()) <= static_cast<unsigned>(ElementKind::Bool);
  if (plain && ea.kind() == eb.kind()) return;
  fail_report("tensors " + std::to_string(a.value) + " and " + std::to_string(b.value) +
       " must have the same element type except for quantization parameters: " + et_debug(ea) + " and " +
       et_debug(eb));
}

}  // namespace npu_ir
