// Both YAML configurations: the hardware configuration and the compiler settings.
#include <string_view>

#include "harness.h"
#include "npu_compiler/compile/config.h"
#include "npu_config/config.h"

// An even first byte selects the hardware configuration, an odd one the compiler settings. The
// remaining bytes are viewed in place as text, with no terminator and possibly NUL bytes inside.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = npu_fuzz::select(data, size, 2);
  std::string_view text(reinterpret_cast<const char*>(in.rest.data()), in.rest.size());
  npu_fuzz::refuse_or_read([&] {
    if (in.choice == 0)
      npu_config::Config::from_yaml_str(text);
    else
      npu_compiler::compile::config::Config::from_yaml_str(text);
  });
  return 0;
}
