// The graph compile step's options from the compiler configuration.
#include "npu_compiler/compile/options.h"

#include "npu_compiler/compile/config.h"

namespace npu_compiler::compile {

DfgCompileOptions DfgCompileOptions::from_config() {
  const config::Config& c = config::global_compiler_config();
  const std::string& file = config::global_compiler_config_file();
  return DfgCompileOptions{c.permute_input.inner, c.allow_precision_error,
                           "the compiler configuration's permute_input" + (file.empty() ? "" : " (" + file + ")")};
}

}  // namespace npu_compiler::compile
