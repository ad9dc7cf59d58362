// Builders of small ONNX models for the importer tests (defined once, in onnx_fixture.cc).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_ir::testing {

using namespace npu_onnx;

constexpr std::int32_t kFloat = 1, kUint8 = 2, kInt8 = 3, kUint16 = 4, kInt32 = 6, kInt64 = 7, kBool = 9,
                       kDouble = 11;

// A dimension: a fixed size, or a parameter name.
using Dim = std::variant<std::int64_t, std::string>;

ValueInfoProto vi(std::string name, std::int32_t elem, std::vector<Dim> dims);

// A description with a tensor type but no shape.
ValueInfoProto vi_unshaped(std::string name, std::int32_t elem);

AttributeProto attr_i(std::string name, std::int64_t v);
AttributeProto attr_f(std::string name, float v);
AttributeProto attr_s(std::string name, std::string v);
AttributeProto attr_ints(std::string name, std::vector<std::int64_t> v);

NodeProto node(std::string op, std::vector<std::string> in, std::vector<std::string> out,
               std::vector<AttributeProto> attrs = {}, std::string name = {});

TensorProto init_f(std::string name, std::vector<std::int64_t> dims, std::vector<float> v);
// A float initializer of normally distributed values (mean 0, the given deviation) from a seed.
TensorProto init_normal(std::string name, std::vector<std::int64_t> dims, std::uint64_t seed, float stddev);
// An integer initializer in int32_data (UINT8, INT8, INT32, UINT16, BOOL ...).
TensorProto init_i(std::string name, std::int32_t type, std::vector<std::int64_t> dims,
                   std::vector<std::int32_t> v);
TensorProto init_i64(std::string name, std::vector<std::int64_t> dims, std::vector<std::int64_t> v);
TensorProto init_raw(std::string name, std::int32_t type, std::vector<std::int64_t> dims,
                     std::vector<std::uint8_t> raw);

// Cases name only the parts their model needs; the rest start empty.
struct ModelSpec {
  std::vector<NodeProto> nodes = {};
  std::vector<ValueInfoProto> inputs = {};
  std::vector<ValueInfoProto> outputs = {};
  std::vector<TensorProto> initializers = {};
  std::vector<ValueInfoProto> value_infos = {};
  std::int64_t opset = 13;
};

ModelProto model(ModelSpec s);

}  // namespace npu_ir::testing
