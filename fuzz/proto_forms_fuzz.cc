// Protobuf forms of shapes, element types, tensors and tensor maps, decoded and converted.
#include "harness.h"
#include "npu_ir_common/shape_proto.h"
#include "npu_ir_common/tensor_proto.h"

namespace pb = npu_utils::proto;
using namespace npu_ir_common;

// One input byte picks among four readers and the rest is the payload. The case numbers must stay
// in step with the selectors make_seeds.cc writes: 0 shape, 1 element type, 2 tensor, 3 map.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = npu_fuzz::select(data, size, 4);
  npu_fuzz::refuse_or_read([&] {
    switch (in.choice) {
      case 0: tensor_shape_from_proxy(pb::decode<proxy::TensorShape>(in.rest)); break;
      case 1: ElementType::from_bytes({in.rest.begin(), in.rest.end()}); break;
      case 2: tensor_from_proxy(pb::decode<proxy::Tensor>(in.rest)); break;
      default: tensor_map_from_bytes(in.rest); break;
    }
  });
  return 0;
}
