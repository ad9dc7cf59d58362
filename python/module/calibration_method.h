// The value held by a CalibrationMethod member: 0 to 9, in the order of the members.
#pragma once

#include <cstdint>

namespace quorvia_quantizer::py_module {

struct CalibrationMethodValue {
  uint8_t value = 0;
};

}  // namespace quorvia_quantizer::py_module
