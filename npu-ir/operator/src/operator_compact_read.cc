// Compact binary form of operators: reading. The boxed kinds' records: operator_compact_read_tu.cc.
#include "operator_compact_codec.h"

namespace npu_ir {

using namespace compact_codec;

namespace {

using KindReader = OperatorOption (*)(compact::Reader&);
// Indexed by the stored kind number, so the order of NPU_OPERATOR_KINDS has to match the values of
// OperatorKind.
constexpr KindReader kKindReaders[] = {
#define NPU_OP_READER(Name, ...) &read_kind<op::Name>,
    NPU_OPERATOR_KINDS(NPU_OP_READER)
#undef NPU_OP_READER
};

}  // namespace

OperatorOption OperatorOption::deserialize(compact::Reader& r) {
  compact::Reader::Nest nest(r);
  // The bound equals the number of readers, as the index goes straight into the table.
  uint32_t index = r.read_variant_index(static_cast<uint32_t>(kOperatorKindCount));
  return kKindReaders[index](r);
}

Operator Operator::deserialize(compact::Reader& r) {
  // Read in its own statement, since enc puts the name before the option.
  std::string name = r.read_string();
  return Operator(std::move(name), OperatorOption::deserialize(r));
}

}  // namespace npu_ir
