// Conversions of the first generation's tensor-unit commands to and from their mirror messages:
// the field lists drive them; the stages whose mirror departs from their record are below.
#include "npu_ir/ostrel_proxy.h"

#include "npu_ir/tu_units/ostrel.h"
#include "tu_convert.h"

namespace npu_ir::proxy::operator_::detail {
NPU_ENUM_PATH("crate :: proxy :: tu_ops :: ostrel :: global_adder_tree :: ", tu_ops::ostrel::, ContractionMode)
}  // namespace npu_ir::proxy::operator_::detail

namespace npu_ir::proxy::convert {

namespace ir = npu_ir::tu_ops;
namespace m = npu_ir::proxy::ostrel;

inline constexpr std::string_view kRegisterFileTypePath =
    "crate :: proxy :: tu_ops :: ostrel :: load_register_file :: RegisterFileType";

// The write record is shared with the second generation, but a bad register-file number names
// this generation's enum.
template <>
struct Conv<ir::ostrel::WriteToRegisterFile, m::WriteToRegisterFile> {
  static m::WriteToRegisterFile to(ir::ostrel::WriteToRegisterFile&& v) { return v.to_proxy(); }
  static ir::ostrel::WriteToRegisterFile from(m::WriteToRegisterFile&& msg) {
    if (static_cast<std::uint32_t>(msg.register_file_type) >= 2) {
      throw ProxyError::try_from_error("register_file_type",
                                       ProxyError::invalid_ident(std::string(kRegisterFileTypePath)));
    }
    return ir::ostrel::WriteToRegisterFile::try_from_proxy(msg);
  }
};

// The fetch sequencer has no field list of its own (its compact form is hand-written); the
// buffer holder is always written, an absent padding is left out.
template <>
struct Conv<ir::ostrel::FetchSequencer, m::FetchSequencer> {
  using Padding = std::optional<ir::ostrel::FetchPadding>;
  static m::FetchSequencer to(ir::ostrel::FetchSequencer&& v) {
    m::FetchSequencer out;
    out.sequencer = named("sequencer", [&] { return to_mirror<ir::Sequencer, std::optional<m::Sequencer>>(std::move(v.sequencer)); });
    out.buffer = ir::OptionBuffer(std::move(v.buffer)).to_proxy();
    if (v.padding) {
      out.padding = named("padding", [&] { return to_mirror<Padding, std::optional<m::FetchPadding>>(std::move(v.padding)); });
    }
    return out;
  }
  static ir::ostrel::FetchSequencer from(m::FetchSequencer&& msg) {
    ir::ostrel::FetchSequencer out;
    out.sequencer = named("sequencer", [&] { return ir::Sequencer::try_from_proxy(msg.sequencer); });
    out.buffer = named("buffer", [&] { return ir::OptionBuffer::try_from_proxy(std::move(msg.buffer)).inner; });
    out.padding = named("padding", [&] { return from_mirror<Padding, std::optional<m::FetchPadding>>(std::move(msg.padding)); });
    return out;
  }
};

template <>
struct Conv<ir::ostrel::InitialOperation, m::InitialOperation>
    : InitialOperationConv<ir::ostrel::InitialOperation, ir::ostrel::Slice, m::InitialOperation> {};

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::ostrel {

Command to_mirror(npu_ir::tu_ops::ostrel::Command command) {
  return convert::to_mirror<npu_ir::tu_ops::ostrel::Command, Command>(std::move(command));
}

npu_ir::tu_ops::ostrel::Command from_mirror(std::optional<Command> m) {
  return convert::from_mirror<npu_ir::tu_ops::ostrel::Command, std::optional<Command>>(std::move(m));
}

}  // namespace npu_ir::proxy::ostrel
