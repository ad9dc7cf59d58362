// An optional pipeline stage of a tensor-unit command: present or absent like std::optional, but
// stored as an enum of its own (u32 variant index 0 None, 1 Some followed by the stage).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "npu_utils/compact.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

template <class T>
class OptionStage : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  OptionStage() = default;
  OptionStage(std::optional<T> v) : std::optional<T>(std::move(v)) {}  // NOLINT: same value

  // Compact form: u32 0, or u32 1 and the stage.
  void serialize(npu_utils::compact::Writer& w) const {
    w.put_u32(this->has_value() ? 1 : 0);
    if (this->has_value()) npu_utils::compact::write(w, **this);
  }
  void serialized_size(npu_utils::compact::SizeCounter& s) const {
    s.add(4);
    if (this->has_value()) npu_utils::compact::add_size(s, **this);
  }
  // DecodeError for a variant index above 1 or missing bytes.
  static OptionStage deserialize(npu_utils::compact::Reader& r) {
    if (r.read_variant_index(2) == 0) return OptionStage();
    npu_utils::compact::Reader::Nest nest(r);
    return OptionStage(npu_utils::compact::read<T>(r));
  }

  // "None" or "Some(<stage>)".
  void fmt_debug(npu_utils::Formatter& f) const {
    if (this->has_value()) {
      npu_utils::DebugTuple(f, "Some").field(**this).finish();
    } else {
      f.write("None");
    }
  }

  friend bool operator==(const OptionStage& a, const OptionStage& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
};

}  // namespace npu_ir::tu_ops
