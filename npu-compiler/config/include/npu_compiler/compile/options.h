// The options of the graph compile step, copied from the compiler configuration.
#pragma once

#include <cstdint>
#include <vector>

namespace npu_compiler::compile {

struct DfgCompileOptions {
  // One permutation per graph input; empty: no input is permuted.
  std::vector<std::vector<std::uint64_t>> permute_input;
  bool allow_precision_error = false;

  // Copies permute_input and allow_precision_error from the process-wide compiler
  // configuration. Errors: the configuration's start-up failure.
  static DfgCompileOptions from_config();
};

}  // namespace npu_compiler::compile
