// The options of the graph compile step, copied from the compiler configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu_compiler::compile {

struct DfgCompileOptions {
  // One permutation per graph input; empty: no input is permuted.
  std::vector<std::vector<std::uint64_t>> permute_input;
  bool allow_precision_error = false;
  // Where permute_input was read, as the permutation pass's refusals name it (from_config: the
  // compiler configuration and its file); empty: the options were made in code.
  std::string permute_input_origin = {};

  // Copies permute_input and allow_precision_error from the process-wide compiler
  // configuration, and says where it was read. Errors: the configuration's start-up failure.
  static DfgCompileOptions from_config();
};

}  // namespace npu_compiler::compile
