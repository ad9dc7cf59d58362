// Compact binary form of operators: reading.
#include "operator_compact_codec.h"

namespace npu_ir {

using namespace compact_codec;

namespace {

template <class K>
OperatorOption read_kind(compact::Reader& r) {
  K k{};
  fields::for_each_role_field(k, [&](FieldRole, std::string_view, auto& v) {
    v = dec<std::decay_t<decltype(v)>>(r);
  });
  return OperatorOption(std::move(k));
}

using KindReader = OperatorOption (*)(compact::Reader&);
constexpr KindReader kKindReaders[] = {
#define NPU_OP_READER(Name, ...) &read_kind<op::Name>,
    NPU_OPERATOR_KINDS(NPU_OP_READER)
#undef NPU_OP_READER
};

}  // namespace

OperatorOption OperatorOption::deserialize(compact::Reader& r) {
  compact::Reader::Nest nest(r);
  uint32_t index = r.read_variant_index(static_cast<uint32_t>(kOperatorKindCount));
  return kKindReaders[index](r);
}

Operator Operator::deserialize(compact::Reader& r) {
  std::string name = r.read_string();
  return Operator(std::move(name), OperatorOption::deserialize(r));
}

}  // namespace npu_ir
