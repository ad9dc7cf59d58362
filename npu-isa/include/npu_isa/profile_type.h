// The profile type of a program's profile entries, apart from the instruction records so that the
// program description can hold it by value without including them.
#pragma once

#include <cstdint>

#include "npu_utils/compact_fwd.h"

namespace npu_utils {
class Formatter;
}  // namespace npu_utils

namespace npu_isa {

// ProfileType: 31 values, held as the index.
struct ProfileType {
  std::uint8_t value = 0;
  static ProfileType deserialize(npu_utils::compact::Reader& r);
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(ProfileType, ProfileType) = default;
};

}  // namespace npu_isa
