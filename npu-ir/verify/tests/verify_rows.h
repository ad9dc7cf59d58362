// The verification table: each row names a valid record of one kind, or that record with one
// change, and the exact report text verify_operator gives for it. The families of kinds live in
// their own files so that no one of them is costly to compile.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "npu_utils/testing.h"
#include "verify_fixture.h"

namespace npu_ir::testing {

using T = TensorIndex;

struct Row {
  std::string name;   // the record and what the row changes in it
  std::string error;  // empty: accepted; a trailing "..." compares the start only
  OperatorOption (*make)(Tensors&);
};

// A record accepted as built.
#define VALID(record) ::npu_ir::testing::Row{#record, "", [](Tensors& t) -> OperatorOption { return record(t); }}
// The valid `record` as `k`, after the statements that follow the error text.
#define EDIT(record, change, error, ...)                                  \
  ::npu_ir::testing::Row{#record ": " change, error, [](Tensors& t) -> OperatorOption { \
    auto k = record(t);                                                    \
    __VA_ARGS__;                                                           \
    return k;                                                              \
  }}

// Unary and binary kinds over their tensors. Braced tensor lists keep the tensors' creation order
// (function arguments would not).
template <class K>
K unary(std::array<T, 2> io) {
  K k;
  k.input = io[0];
  k.output = io[1];
  return k;
}
template <class K>
K binary(std::array<T, 3> io) {
  K k;
  k.lhs = io[0];
  k.rhs = io[1];
  k.output = io[2];
  return k;
}

// The rows of each family.
std::vector<Row> pooling_and_convolution_rows();
std::vector<Row> elementwise_rows();
std::vector<Row> layout_rows();
std::vector<Row> data_movement_rows();
std::vector<Row> reduction_and_normalization_rows();
std::vector<Row> tensor_unit_rows();

// Every row gives its result: no error for the valid records, the row's text for the others.
void expect_rows(const std::vector<Row>& rows);

// The report verification gives one operator, or a report reading "passed" when it accepts it.
inline npu_utils::ErrorReport report_of(const OperatorOption& option, const TensorMap& map) {
  try {
    verify_operator(Operator("op", option), map);
  } catch (const npu_utils::ErrorReport& r) {
    return r;
  }
  return npu_utils::ErrorReport("passed");
}

}  // namespace npu_ir::testing
