// Declarations of the text forms shared by the axis and shape types.
#pragma once

#include <string>

namespace npu_utils {
class Formatter;
}

// Declares the text forms of a shape-model type: the debug form (`fmt_debug`, through the
// structural debug writer, plain or alternate) and its string, plus the display form.
#define NPU_SHAPE_DEBUG_FORM                          \
  void fmt_debug(npu_utils::Formatter& f) const;      \
  std::string debug(bool alternate = false) const;
#define NPU_SHAPE_TEXT_FORMS \
  NPU_SHAPE_DEBUG_FORM       \
  void fmt_display(npu_utils::Formatter& f) const;

