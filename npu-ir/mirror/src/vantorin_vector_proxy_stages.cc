// Mirror conversions of the second generation's adder and reduce trees, vector engine and
// execution context.
#include "vantorin_vector_convert.h"

// GCC takes the value-initialised members of a fresh message for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;

// The command and tensor-unit conversions reach the context through this overload, which keeps the
// conversion templates out of the units that only hold it.
msg::ExecutionContext to_mirror(ir::ExecutionContext v) {
  return cv::to_mirror<ir::ExecutionContext, msg::ExecutionContext>(std::move(v));
}
ir::ExecutionContext from_mirror(std::optional<msg::ExecutionContext> m) {
  return cv::from_mirror<ir::ExecutionContext, std::optional<msg::ExecutionContext>>(std::move(m));
}

// Throws when a record field without a message counterpart differs from its default, because
// dropping it silently would make the record read back differently.
msg::GlobalAdderTree to_mirror(ir::GlobalAdderTree v) {
  return cv::to_mirror<ir::GlobalAdderTree, msg::GlobalAdderTree>(std::move(v));
}
ir::GlobalAdderTree from_mirror(std::optional<msg::GlobalAdderTree> m) {
  return cv::from_mirror<ir::GlobalAdderTree, std::optional<msg::GlobalAdderTree>>(std::move(m));
}

msg::LocalVectorReduceTree to_mirror(ir::LocalVectorReduceTree v) {
  return cv::to_mirror<ir::LocalVectorReduceTree, msg::LocalVectorReduceTree>(std::move(v));
}
// The result is built from the message's fields only; whatever else the record has is left at its
// default.
ir::LocalVectorReduceTree from_mirror(std::optional<msg::LocalVectorReduceTree> m) {
  return cv::from_mirror<ir::LocalVectorReduceTree, std::optional<msg::LocalVectorReduceTree>>(std::move(m));
}

// Matching is by field position, so inserting a record field in the middle would shift every later
// field against the message.
msg::VectorEngine to_mirror(ir::VectorEngine v) {
  return cv::to_mirror<ir::VectorEngine, msg::VectorEngine>(std::move(v));
}
ir::VectorEngine from_mirror(std::optional<msg::VectorEngine> m) {
  return cv::from_mirror<ir::VectorEngine, std::optional<msg::VectorEngine>>(std::move(m));
}

msg::OptionGlobalAdderTree to_mirror(OptionStage<ir::GlobalAdderTree> v) {
  // The star needs an engaged optional, so a missing adder tree has to be expressed inside the
  // message.
  return *cv::to_mirror<OptionStage<ir::GlobalAdderTree>, std::optional<msg::OptionGlobalAdderTree>>(std::move(v));
}
OptionStage<ir::GlobalAdderTree> from_mirror(std::optional<msg::OptionGlobalAdderTree> m) {
  return cv::from_mirror<OptionStage<ir::GlobalAdderTree>, std::optional<msg::OptionGlobalAdderTree>>(std::move(m));
}

msg::OptionLocalVectorReduceTree to_mirror(OptionStage<ir::LocalVectorReduceTree> v) {
  return *cv::to_mirror<OptionStage<ir::LocalVectorReduceTree>, std::optional<msg::OptionLocalVectorReduceTree>>(
      std::move(v));
}
OptionStage<ir::LocalVectorReduceTree> from_mirror(std::optional<msg::OptionLocalVectorReduceTree> m) {
  return cv::from_mirror<OptionStage<ir::LocalVectorReduceTree>, std::optional<msg::OptionLocalVectorReduceTree>>(
      std::move(m));
}

msg::OptionVectorEngine to_mirror(OptionStage<ir::VectorEngine> v) {
  return *cv::to_mirror<OptionStage<ir::VectorEngine>, std::optional<msg::OptionVectorEngine>>(std::move(v));
}
// The three stage readers differ in their types alone, which have to agree with the pairs declared
// out of line in the header; a new optional stage needs an entry there as well as this pair of
// overloads.
OptionStage<ir::VectorEngine> from_mirror(std::optional<msg::OptionVectorEngine> m) {
  return cv::from_mirror<OptionStage<ir::VectorEngine>, std::optional<msg::OptionVectorEngine>>(std::move(m));
}

}  // namespace npu_ir::proxy::vantorin
