// Verification never stops the program: every kind, over tensors of every shape kind (as a
// stored graph may carry them), either passes or reports an npu::Error.
#include <gtest/gtest.h>

#include <typeinfo>

#include "npu_ir/operator.h"
#include "npu_ir_common/shape_kinds.h"
#include "verify_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_ir_common::DynamicShape;

// One shape of each kind, including empty and degenerate ones.
std::vector<std::pair<std::string, TensorShape>> shapes() {
  // The string beside each shape is used only in the failure message, to tell which shape a kind
  // stopped on.
  std::vector<std::pair<std::string, TensorShape>> s;
  s.emplace_back("labeled NHWC", labeled("NHWC", {1, 8, 8, 3}));
  s.emplace_back("labeled empty", TensorShape());
  s.emplace_back("unlabeled [2, 3]", TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 3}));
  s.emplace_back("unlabeled []", TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{}));
  // Rank 5 with every size zero, for rules that index a fixed number of axes or divide by a size.
  s.emplace_back("unlabeled [0, 0, 0, 0, 0]", TensorShape::unlabeled_from_sizes(std::vector<uint64_t>(5, 0)));
  s.emplace_back("lowered", npu_ir_common::LoweredActivationShape::from_sizes_hcw(1, 8, 8, 4, 8, 32));
  s.emplace_back("lowered empty", npu_ir_common::LoweredActivationShape{});
  s.emplace_back("lowered filter empty", npu_ir_common::LoweredFilterShape{});
  s.emplace_back("lowered bias empty", npu_ir_common::LoweredBiasShape{});
  s.emplace_back("lowered table empty", npu_ir_common::LoweredTableShape{});
  s.emplace_back("dynamic undetermined", DynamicShape{DynamicShape::Undetermined{2}});
  s.emplace_back("dynamic determined", DynamicShape{DynamicShape::Determined{{2, 3}}});
  s.emplace_back("projection empty", npu_ir_common::ProjectionShape{});
  s.emplace_back("buffer empty", npu_ir_common::BufferShape{});
  s.emplace_back("tagged empty", npu_ir_common::TaggedShape{});
  s.emplace_back("strided empty", npu_ir_common::StridedShape{});
  return s;
}

// The default option of a kind with every tensor field naming tensor 0 and two-entry lists.
OperatorOption option_of(OperatorKind kind) {
  // The `requires` tests below are settled at compile time for each kind, so a kind without an
  // `inputs` or `outputs` list skips that assignment and still compiles.
  OperatorOption o = OperatorOption::default_of(kind);
  o.visit([](auto& k) {
    if constexpr (requires { k.inputs.push_back(TensorIndex(0)); }) k.inputs = {TensorIndex(0), TensorIndex(0)};
    if constexpr (requires { k.outputs.push_back(TensorIndex(0)); }) k.outputs = {TensorIndex(0), TensorIndex(1)};
  });
  return o;
}

TEST(VerifySweep, EveryKindOverEveryShapeKindEndsInAnErrorOrSuccess) {
  // Replaces the subgraph check with one that accepts everything, so the sweep exercises the
  // operator rules themselves.
  set_subgraph_checker([](const SubGraph&) {});
  for (const auto& [name, shape] : shapes()) {
    // Plain floats, one quantization for the whole tensor, and two separate ranges. With 16 shapes
    // this makes 48 rounds over all the kinds.
    for (const ElementType& e : {f32(), u8(128, 0.5), quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {0})}) {
      Tensors t;
      // Two equal tensors are needed because `option_of` names indices 0 and 1. Each round starts
      // from a new `Tensors`, so the numbering starts over.
      t.add(shape, e);
      t.add(shape, e);
      for (size_t i = 0; i < kOperatorKindCount; ++i) {
        // The cast relies on the kinds being numbered from 0 to `kOperatorKindCount` - 1 without
        // gaps.
        const auto kind = static_cast<OperatorKind>(i);
        const Operator op("sweep", option_of(kind));
        try {
          verify_operator(op, t.map);
        } catch (const npu::Error&) {
        } catch (const std::exception& x) {
          // An `npu::Error` is caught first and counts as a pass; another standard exception lands
          // here. The failure is not fatal, so the sweep goes on and lists every kind that stops
          // this way.
          ADD_FAILURE() << kind_name(kind) << " over " << name << " (" << e.fmt_debug() << ") stopped with "
                        << typeid(x).name() << ": " << x.what();
        }
      }
    }
  }
}

}  // namespace
}  // namespace npu_ir
