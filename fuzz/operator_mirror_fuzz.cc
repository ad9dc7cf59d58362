// The protobuf mirror of operators: operator groups and the two operator-set messages.
#include "harness.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/operator_sets_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = npu_fuzz::select(data, size, 3);
  npu_fuzz::refuse_or_read([&] {
    switch (in.choice) {
      case 0: npu_ir::proxy::operator_::operator_group_from_bytes(in.rest); break;
      case 1: npu_ir::aten_from_bytes(in.rest); break;
      default: npu_ir::primitive_from_bytes(in.rest); break;
    }
  });
  return 0;
}
