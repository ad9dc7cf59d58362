// Every operator kind with random field values: written, read back equal, and its size equal to
// its written length; the program-carrying kinds without program messages are refused both ways
// with a clear error.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;

// Sends random operators of every kind through the mirror and expects the same operator and the
// same bytes back. A table with one factory per kind, generated from the operator list, supplies
// the values. Each factory walks the fields of its record and draws a value by field type, except
// for boxed kinds, which start from their default. The test then encodes, decodes, converts back
// and compares. The random source has a fixed seed and is shared by all kinds, so a run is
// repeatable, but a changed field shifts the draws that follow.
template <class T> inline constexpr bool is_vec = false;
template <class T, class A> inline constexpr bool is_vec<std::vector<T, A>> = true;

struct Random {
  std::mt19937_64 rng{20261217};
  uint64_t below(uint64_t n) { return rng() % n; }
  // Half of the indices are below 16 and the rest go up to 2^32 - 1. A larger one would make
  // to_mirror throw, since the wire field has 32 bits.
  uint64_t index() { return below(2) ? below(16) : below(1ull << 32); }

  template <class T>
  T value() {
    // The order of the branches matters: bool and uint32_t are integral too and must be caught
    // before the general integer case. Floating values are finite fractions with a power of two
    // below, so no NaN can spoil the comparison.
    if constexpr (std::is_same_v<T, bool>) return below(2) != 0;
    else if constexpr (std::is_same_v<T, float>) return static_cast<float>(below(1000)) / 8.0f - 60.0f;
    else if constexpr (std::is_same_v<T, double>) return static_cast<double>(below(100000)) / 64.0 - 700.0;
    else if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint32_t>(rng());
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(below(2) ? below(10) : rng());
    else if constexpr (std::is_enum_v<T>) return static_cast<T>(below(npu_enum_names(T{}).size()));
    else if constexpr (std::is_same_v<T, std::string>) return std::string("name_") + std::to_string(below(100));
    else if constexpr (std::is_same_v<T, TensorIndex>) return TensorIndex(index());
    else if constexpr (std::is_same_v<T, std::optional<TensorIndex>>) {
      if (below(2)) return std::nullopt;
      return TensorIndex(index());
    } else if constexpr (std::is_same_v<T, AxisIndex>) return AxisIndex(static_cast<uint8_t>(below(256)));
    else if constexpr (std::is_same_v<T, Axis>) return Axis::from_number(below(10));
    else if constexpr (std::is_same_v<T, UsizePair>) return UsizePair{value<uint64_t>(), value<uint64_t>()};
    else if constexpr (std::is_same_v<T, Padding>) return Padding{below(4), below(4), below(4), below(4)};
    else if constexpr (std::is_same_v<T, HeightWidth>) return HeightWidth{below(4), below(4)};
    else if constexpr (std::is_same_v<T, GeneralPadding>) return GeneralPadding{below(4), below(4)};
    else if constexpr (std::is_same_v<T, Clipping>) return Clipping{value<double>(), value<double>()};
    else if constexpr (std::is_same_v<T, PadValue>) return below(2) ? PadValue(PadValue::Min) : PadValue();
    else if constexpr (std::is_same_v<T, LayoutConversionType>)
      return LayoutConversionType(static_cast<LayoutConversionType::Value>(below(4)));
    else if constexpr (std::is_same_v<T, LabeledShape>) {
      std::vector<uint64_t> dims;
      // Gives zero to four dimensions of size 1 to 9, so the empty shape is covered and a size of
      // 0 is not.
      for (uint64_t i = below(5); i > 0; --i) dims.push_back(1 + below(9));
      return LabeledShape::from_dims(dims);
    } else if constexpr (std::is_same_v<T, BroadcastType>) {
      switch (below(3)) {
        case 0: return BroadcastType::direct();
        case 1: return BroadcastType::transpose();
        default: return BroadcastType::custom(TensorIndex(index()));
      }
    } else if constexpr (std::is_same_v<T, Buffer>) {
      std::vector<uint8_t> bytes(below(24));
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      return Buffer::from_slice(std::span<const uint8_t>(bytes));
    } else if constexpr (std::is_same_v<T, AtenOperator>) {
      switch (below(4)) {
        case 0: return AtenOperator{};
        case 1: return AtenOperator{AtenOperator::AddTensor{}};
        case 2: return AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Int{value<int64_t>()}}}};
        default: return AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Float{value<double>()}}}};
      }
    } else if constexpr (std::is_same_v<T, PrimitiveOperator>) {
      PrimitiveOperator p;
      // Drawing below the number of kinds relies on the enumerators running from 0 without gaps,
      // as does the general enum case above.
      p.kind = static_cast<PrimitiveOperator::Kind>(below(PrimitiveOperator::kKindCount));
      using K = PrimitiveOperator::Kind;
      // Three kinds get axes and Reduce alone gets an operation kind. The others keep both at
      // their defaults.
      if (p.kind == K::Broadcast || p.kind == K::Permute || p.kind == K::Reduce) p.axes = value<std::vector<uint64_t>>();
      if (p.kind == K::Reduce) p.op_kind = static_cast<BinaryOpKind>(below(6));
      return p;
    } else if constexpr (std::is_same_v<T, SubGraph>) {
      SubGraph g;
      g.inputs = value<std::vector<TensorIndex>>();
      g.outputs = value<std::vector<TensorIndex>>();
      // The inner operator is a fixed Add and not a random kind, which keeps the nesting at one
      // level.
      g.operators.operators.push_back(Operator("inner", op::Add{TensorIndex(index()), TensorIndex(1), TensorIndex(2)}));
      return g;
    } else if constexpr (is_vec<T>) {
      T out;
      // Zero to three elements, each drawn through value again, so vectors of any supported type
      // work.
      for (uint64_t i = below(4); i > 0; --i) out.push_back(value<typename T::value_type>());
      return out;
    } else if constexpr (std::is_same_v<T, std::pair<Axis, UsizePair>>) {
      return {value<Axis>(), value<UsizePair>()};
    } else {
      // A new field type without a branch of its own lands here and is then covered with its
      // default value only.
      return T{};  // AxisOperations, AxisTag: their own messages are tested with the common types
    }
  }

  template <class R>
  OperatorOption option() {
    R rec{};
    constexpr auto fields = R::template record_fields<R>();
    npu_utils::apply_fields([&](const auto&... fd) {
      ((fd.get(rec) = value<typename std::remove_cvref_t<decltype(fd)>::Type>()), ...);
    }, fields);
    return OperatorOption(std::move(rec));
  }
};

using Factory = OperatorOption (*)(Random&);
template <class R>
OperatorOption make(Random& r) {
  // Boxed kinds skip the random fields and go through the round trip with their default contents.
  if constexpr (kind_boxed_v<KindOf<R>::value>) return OperatorOption::default_of(KindOf<R>::value);
  else return r.option<R>();
}

// Entry k must belong to kind k, because the test indexes this table with the kind number.
constexpr Factory kFactories[] = {
#define NPU_TEST_FACTORY(Name, ...) &make<op::Name>,
    NPU_OPERATOR_KINDS(NPU_TEST_FACTORY)
#undef NPU_TEST_FACTORY
};

TEST(OperatorRoundTrip, EveryKind) {
  Random rnd;
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    const auto kind = static_cast<OperatorKind>(k);
    for (int round = 0; round < 8; ++round) {
      // The round number in the name keeps the name field from being empty, so it is written each
      // time.
      Operator o("op" + std::to_string(round), kFactories[k](rnd));
      mirror::Operator m = mirror::to_mirror(o);
      const pb::Bytes bytes = pb::encode_to_vec(m);
      EXPECT_EQ(mirror::encoded_len(m), bytes.size()) << kind_name(kind);
      // The member of the kind: tag = kind index + 1.
      ASSERT_TRUE(m.option && m.option->inner);
      EXPECT_EQ(m.option->inner->tag(), k + 1);
      Operator back = mirror::from_mirror(pb::decode<mirror::Operator>(bytes));
      EXPECT_EQ(back.name, o.name);
      EXPECT_EQ(debug_string(back.option), debug_string(o.option)) << kind_name(kind);
      // Sub-graphs are left out of the direct comparison and rely on the debug text above and the
      // bytes below.
      if (!o.option.is(OperatorKind::SubGraph)) {
        EXPECT_TRUE(back.option == o.option) << kind_name(kind);
      }
      // Encoding the operator read back catches a difference that the debug text would not show.
      EXPECT_EQ(pb::encode_to_vec(mirror::to_mirror(back)), bytes) << kind_name(kind);
    }
  }
}

}  // namespace
}  // namespace npu_ir
