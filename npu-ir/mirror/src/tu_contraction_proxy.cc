// Conversions of the tensor-unit contraction to and from its mirror message, driven by the two
// field lists.
#include "npu_ir/tu_contraction_proxy.h"

#include "npu_ir/tu_ops/contraction.h"
#include "record_convert.h"

namespace npu_ir::proxy::convert {

// A level's axes: a failing axis is named "axes" inside the level's name.
template <>
struct Conv<std::vector<tu_ops::TuContractionAxis>, std::vector<tu_contraction::TuContractionAxis>> {
  using Plain = std::vector<tu_ops::TuContractionAxis>;
  using Mirror = std::vector<tu_contraction::TuContractionAxis>;
  static Mirror to(Plain&& v) {
    return named("axes", [&] {
      Mirror out;
      out.reserve(v.size());
      for (auto& a : v) out.push_back(record_to<tu_ops::TuContractionAxis, tu_contraction::TuContractionAxis>(std::move(a)));
      return out;
    });
  }
  static Plain from(Mirror&& m) {
    return named("axes", [&] {
      Plain out;
      out.reserve(m.size());
      for (auto& a : m) out.push_back(record_from<tu_ops::TuContractionAxis, tu_contraction::TuContractionAxis>(std::move(a)));
      return out;
    });
  }
};

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::tu_contraction {

TuContraction to_mirror(npu_ir::tu_ops::TuContraction contraction) {
  return convert::to_mirror<npu_ir::tu_ops::TuContraction, TuContraction>(std::move(contraction));
}

npu_ir::tu_ops::TuContraction from_mirror(TuContraction m) {
  return convert::from_mirror<npu_ir::tu_ops::TuContraction, TuContraction>(std::move(m));
}

}  // namespace npu_ir::proxy::tu_contraction
