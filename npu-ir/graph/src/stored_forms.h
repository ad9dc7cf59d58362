// Shared pieces of the stored graph forms: field-named conversion errors, index narrowing,
// operator groups through the mirror's codec, and the reference check of bodies read from bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir::stored {

// Runs a field conversion; any failure becomes ProxyError TryFromError named after the field.
template <class F>
auto field(std::string_view name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const npu_utils::ProxyError& e) {
    throw npu_utils::ProxyError::try_from_error(name, e);
  } catch (const npu::Error& e) {
    throw npu_utils::ProxyError::try_from_error_boxed(std::string(name), npu::Error(e.what()));
  }
}

// The indexes as 32-bit message values. Errors: TryFromError `name` over the integer conversion.
std::vector<uint32_t> narrow(const std::vector<TensorIndex>& list, std::string_view name);
std::vector<TensorIndex> widen(const std::vector<uint32_t>& list);

// The bytes of an OperatorGroup message (empty for no operators). Errors: the mirror's
// conversion errors (TryFromError "operators").
std::vector<uint8_t> operator_group_bytes(const std::vector<Operator>& operators);
// The operators of an OperatorGroup message (none for no bytes). Errors: the decode error and
// the mirror's conversion errors.
std::vector<Operator> operators_of_group(std::span<const uint8_t> bytes);

// Every index the body names must be a tensor of the body: a hostile file gets an error here
// instead of a panic in the index build or a later pass.
// Error: "{where} names tensor {i}, which the graph does not hold".
void check_references(const TensorMap& tensors, const std::vector<TensorIndex>& inputs,
                      const std::vector<TensorIndex>& outputs, const std::vector<Operator>& operators);

// check_references over a graph read from bytes, then the whole-graph check (Graph::verify).
void check_read_graph(const Graph& g);

}  // namespace npu_ir::stored
