// Conversions shared by both generations' tensor-unit mirrors: the common stage records that
// carry their own conversions, and optional stages travelling like optional values.
#pragma once

#include <optional>
#include <utility>

#include "npu_ir/tu_ops/option_buffer.h"
#include "npu_ir/tu_ops/proxy.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir/tu_units/option_stage.h"
#include "record_convert.h"

namespace npu_ir::proxy::convert {

template <>
struct Conv<tu_ops::Sequencer, std::optional<tu_ops::proxy::Sequencer>> {
  static std::optional<tu_ops::proxy::Sequencer> to(tu_ops::Sequencer&& v) { return v.to_proxy(); }
  static tu_ops::Sequencer from(std::optional<tu_ops::proxy::Sequencer>&& msg) {
    return tu_ops::Sequencer::try_from_proxy(msg);
  }
};

template <>
struct Conv<tu_ops::OptionBuffer, std::optional<tu_ops::proxy::OptionBuffer>> {
  static std::optional<tu_ops::proxy::OptionBuffer> to(tu_ops::OptionBuffer&& v) { return v.to_proxy(); }
  static tu_ops::OptionBuffer from(std::optional<tu_ops::proxy::OptionBuffer>&& msg) {
    return tu_ops::OptionBuffer::try_from_proxy(std::move(msg));
  }
};

// An optional stage travels like an optional value.
template <class T, class M>
struct Conv<tu_ops::OptionStage<T>, std::optional<M>> {
  using Plain = Conv<std::optional<T>, std::optional<M>>;
  static std::optional<M> to(tu_ops::OptionStage<T>&& v) { return Plain::to(static_cast<std::optional<T>&&>(v)); }
  static tu_ops::OptionStage<T> from(std::optional<M>&& msg) { return tu_ops::OptionStage<T>(Plain::from(std::move(msg))); }
};

}  // namespace npu_ir::proxy::convert
