// The "enf" payload: worked byte layouts, decode error texts, randomized round trips of every
// record, every operator kind, deterministic bytes and the checks run after reading.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "npu_ir/executable.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_isa/instruction.h"
#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

namespace cp = npu_utils::compact;
using npu_utils::testing::error_of;
using npu_ir_common::Buffer;
using npu_ir_common::BufferType;
using npu_ir_common::ElementType;
using npu_ir_common::TensorShape;
using npu_ir_common::TensorSource;
using Bytes = std::vector<uint8_t>;

TensorIndex t(uint64_t i) { return TensorIndex(i); }

template <class T>
Bytes bytes_of(const T& v) {
  return cp::to_bytes(v);
}

// Size count == written length; the reader consumes every byte and writes back the same bytes.
template <class T>
void expect_round_trip(const T& v, const std::string& what) {
  const Bytes b = cp::to_bytes(v);
  EXPECT_EQ(cp::serialized_size(v), b.size()) << what;
  cp::Reader r(b);
  const T back = cp::read<T>(r);
  EXPECT_EQ(r.remaining(), 0u) << what;
  EXPECT_EQ(cp::to_bytes(back), b) << what;
}

// Little-endian byte builder for hand-made payloads.
struct Wire {
  Bytes b;
  Wire& u8(uint8_t v) { return b.push_back(v), *this; }
  Wire& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Wire& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Wire& raw(const Bytes& more) { return b.insert(b.end(), more.begin(), more.end()), *this; }
};

TEST(Executable, EmptyIs316BytesAndReadsWithTrailingBytes) {
  const Bytes b = Executable().to_bytes();
  ASSERT_EQ(b.size(), 316u);
  EXPECT_EQ(b.capacity(), b.size());
  Bytes with_junk = b;
  with_junk.insert(with_junk.end(), {0xFF, 0x01, 0x02});
  for (const Bytes& input : {b, with_junk}) {
    const Executable e = Executable::from_bytes(input);
    EXPECT_TRUE(e.program_binary.empty());
    EXPECT_EQ(e.low_level_ir.tensors.len(), 0u);
    EXPECT_EQ(e.to_bytes(), b);
  }
  EXPECT_EQ(error_of([] { Executable::from_bytes({}); }), "io error: unexpected end of file");
  EXPECT_EQ(error_of([&] { Executable::from_bytes(std::span(b).first(315)); }), "io error: unexpected end of file");
}

TEST(Executable, RecordLayouts) {
  // An empty execution: six u64 counts of zero.
  EXPECT_EQ(bytes_of(Execution()), Bytes(48, 0));
  struct Row {
    std::string name;
    Bytes got;
    Bytes want;
  };
  // An enf execution holds the low-level IR's instructions (operator, load, store, barrier, each
  // behind its u32 variant index), not bare operators: the executable carries the same records
  // as the "lir" container.
  Execution two;
  two.instructions = {Instruction{Barrier{}}};
  const std::vector<Row> rows = {
      {"Load", bytes_of(Instruction{Load{t(1), t(2)}}), Wire().u32(1).u64(1).u64(2).b},
      {"Store", bytes_of(Instruction{Store{t(3), t(4)}}), Wire().u32(2).u64(3).u64(4).b},
      {"Barrier", bytes_of(Instruction{Barrier{}}), Wire().u32(3).b},
      {"Operator", bytes_of(Instruction{Operator("n", op::Noop{t(5), t(6)})}),
       Wire().u32(0).raw(bytes_of(Operator("n", op::Noop{t(5), t(6)}))).b},
      {"PeExecution with two executions",
       bytes_of(PeExecution{{Execution(), two}, {}}),
       Wire().u64(2).raw(Bytes(48, 0)).raw(bytes_of(two)).u64(0).b},
      {"address maps: u64 key, u32 value",
       bytes_of(PeExecution{{}, UnitAddressMap{{t(9), 7}}}), Wire().u64(0).u64(1).u64(9).u32(7).b},
      {"profile entry", bytes_of(ProfileEntry{1, 2, npu_isa::ProfileType{30}, ProfileTarget{ProfileTarget::CommandEnd{3, 4}}}),
       Wire().u64(1).u64(2).u32(30).u32(2).u64(3).u8(4).b},
      {"pair map value with its optional",
       bytes_of(PairMap{{{1, 2}, {3, 4, 5u}}}), Wire().u64(1).u64(1).u64(2).u8(3).u8(4).u8(1).u32(5).b},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
  EXPECT_EQ(cp::serialized_size(Instruction{Load{t(1), t(2)}}), 20u);
  EXPECT_EQ(cp::serialized_size(Instruction{Barrier{}}), 4u);
  EXPECT_EQ(bytes_of(npu_config::Config::default_config()).size(), 212u);
}

TEST(Executable, DecodeErrorTexts) {
  struct Row {
    std::string name;
    std::function<void()> read;
    std::string error;
  };
  auto from = [](Bytes b, auto tag) {
    return [b = std::move(b)] { cp::from_bytes<typename decltype(tag)::type>(b); };
  };
  const std::vector<Row> rows = {
      {"string longer than the input", from(Wire().u64(10).u32(0).b, std::type_identity<std::string>{}),
       "io error: a string of 10 B at byte 0 runs past the end of the input (4 B remain)"},
      {"bad utf-8", from(Wire().u64(2).u8(0x61).u8(0xFF).b, std::type_identity<std::string>{}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"bool 2", from(Bytes{2}, std::type_identity<bool>{}), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", from(Bytes{2}, std::type_identity<std::optional<uint32_t>>{}),
       "tag for enum is not valid, found 2"},
      {"tensor source 3", from(Wire().u32(3).b, std::type_identity<TensorSource>{}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"tensor source 4294967295", from(Wire().u32(0xFFFFFFFF).b, std::type_identity<TensorSource>{}),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
      {"instruction 4", from(Wire().u32(4).b, std::type_identity<Instruction>{}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"profile type 31", from(Wire().u64(0).u64(0).u32(31).u32(4).b, std::type_identity<ProfileEntry>{}),
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"profile target 6", from(Wire().u64(0).u64(0).u32(0).u32(6).b, std::type_identity<ProfileEntry>{}),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"byte list count beyond the input", from(Wire().u64(UINT64_MAX).u8(1).u8(2).u8(3).b, std::type_identity<Bytes>{}),
       "io error: unexpected end of file"},
      {"operator kind 130", from(Wire().u64(0).u32(130).b, std::type_identity<Operator>{}),
       "invalid value: integer `130`, expected variant index 0 <= i < 130"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(row.read), row.error) << row.name;
}

TEST(Executable, TensorMapEntriesLaterIndexWins) {
  const Bytes a = bytes_of(Tensor().with_name("a"));
  const Bytes b = bytes_of(Tensor().with_name("b"));
  const Bytes c = bytes_of(Tensor().with_name("c"));
  const TensorMap m = cp::from_bytes<TensorMap>(Wire().u64(3).u64(5).raw(a).u64(2).raw(b).u64(5).raw(c).b);
  ASSERT_EQ(m.len(), 2u);
  EXPECT_EQ(m[t(2)].name(), "b");
  EXPECT_EQ(m[t(5)].name(), "c");
}

// A random executable whose every reference is valid.
struct Random {
  std::mt19937_64 rng{20261217};
  uint64_t below(uint64_t n) { return rng() % n; }

  Instruction instruction(uint64_t tensors) {
    switch (below(5)) {
      case 0: return Instruction{Load{t(below(tensors)), t(below(tensors))}};
      case 1: return Instruction{Store{t(below(tensors)), t(below(tensors))}};
      case 2: return Instruction{Barrier{}};
      case 3: return Instruction{Operator("add", op::Add{t(below(tensors)), t(below(tensors)), t(below(tensors))})};
      default: return Instruction{Operator("", op::TensorDmaGather{t(below(tensors)), t(below(tensors)), t(0)})};
    }
  }
  UnitAddressMap unit_map(uint64_t tensors) {
    UnitAddressMap m;
    for (uint64_t i = below(4); i > 0; --i) m[t(below(tensors))] = static_cast<uint32_t>(below(1u << 30));
    return m;
  }
  Executable executable() {
    Executable e;
    for (uint64_t i = below(40); i > 0; --i) e.program_binary.push_back(static_cast<uint8_t>(rng()));
    ProgramDescription& d = e.program_description;
    d.dram_requirement = rng();
    d.sram_requirement = rng();
    auto fill = [&](auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, npu_config::Version>) {
        field = {static_cast<uint32_t>(rng()), 2, static_cast<uint32_t>(rng())};
      } else {
        field = static_cast<F>(rng());
      }
    };
#define NPU_RANDOM_FIELD(type, name) fill(d.config.name);
    NPU_CONFIG_FIELDS(NPU_RANDOM_FIELD)
#undef NPU_RANDOM_FIELD
    for (uint64_t i = below(4); i > 0; --i) d.triple_map[{rng(), rng(), rng()}] = rng();
    for (uint64_t i = below(5); i > 0; --i) {
      ProfileTarget target;
      switch (below(6)) {
        case 0: target.inner = ProfileTarget::Step{rng()}; break;
        case 1: target.inner = ProfileTarget::CommandBegin{rng(), static_cast<uint8_t>(rng())}; break;
        case 2: target.inner = ProfileTarget::CommandEnd{rng(), static_cast<uint8_t>(rng())}; break;
        case 3: target.inner = ProfileTarget::Channel{static_cast<uint8_t>(rng())}; break;
        case 4: target.inner = ProfileTarget::TaskBegin{}; break;
        default: target.inner = ProfileTarget::TaskEnd{}; break;
      }
      d.entries.emplace_back(rng(), rng(), npu_isa::ProfileType{static_cast<uint8_t>(below(31))}, target);
    }
    LowLevelIr& ir = e.low_level_ir;
    const uint64_t tensors = 1 + below(6);
    for (uint64_t i = 0; i < tensors; ++i) {
      Tensor tensor = Tensor().with_name("t" + std::to_string(i));
      if (below(2)) tensor = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2}), ElementType(), Buffer::from_slice(std::span<const uint8_t>(Bytes(8, 7))));
      if (below(2)) tensor = std::move(tensor).with_buffer_type(BufferType::Sram);
      ir.tensors.insert(t(i), std::move(tensor));
    }
    for (auto* list : {&ir.inputs, &ir.outputs, &ir.static_tensors}) {
      for (uint64_t i = below(3); i > 0; --i) list->push_back(t(below(tensors)));
    }
    for (uint64_t i = below(3); i > 0; --i) ir.address_map[t(below(tensors))] = rng();
    ir.pe_executions.resize(below(3));
    for (PeExecution& p : ir.pe_executions) {
      p.executions.resize(below(3));
      for (Execution& x : p.executions) {
        for (uint64_t i = below(5); i > 0; --i) x.instructions.push_back(instruction(tensors));
        for (auto* m : {&x.address_map, &x.trf_address_map, &x.vrf_address_map, &x.acc_address_map, &x.vacc_address_map}) {
          *m = unit_map(tensors);
        }
      }
      p.static_tensors = unit_map(tensors);
    }
    for (uint64_t pe = 0; pe < ir.pe_executions.size(); ++pe) {
      for (uint64_t x = 0; x < ir.pe_executions[pe].executions.size(); ++x) {
        if (below(2)) {
          std::optional<uint32_t> extra;
          if (below(2)) extra = static_cast<uint32_t>(rng());
          d.pair_map[{pe, x}] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), extra};
        }
      }
    }
    for (uint64_t i = below(3); i > 0; --i) ir.external_operators.emplace_back("ext", op::Noop{t(0), t(below(tensors))});
    return e;
  }
};

TEST(Executable, RandomRoundTripsOfEveryRecord) {
  Random rnd;
  for (int round = 0; round < 60; ++round) {
    const Executable e = rnd.executable();
    const std::string what = "round " + std::to_string(round);
    expect_round_trip(e, what);
    expect_round_trip(e.program_description, what);
    expect_round_trip(e.low_level_ir, what);
    for (const PeExecution& p : e.low_level_ir.pe_executions) {
      expect_round_trip(p, what);
      for (const Execution& x : p.executions) {
        expect_round_trip(x, what);
        for (const Instruction& i : x.instructions) expect_round_trip(i, what);
      }
    }
    for (const ProfileEntry& entry : e.program_description.entries) expect_round_trip(entry, what);
    // The record reader alone: these random operators are not meant to pass verification.
    const Executable back = cp::from_bytes<Executable>(e.to_bytes());
    EXPECT_EQ(back.program_description.config, e.program_description.config) << what;
    EXPECT_EQ(back.program_binary, e.program_binary) << what;
    EXPECT_EQ(back.low_level_ir.inputs, e.low_level_ir.inputs) << what;
    EXPECT_EQ(back.low_level_ir.address_map, e.low_level_ir.address_map) << what;
    EXPECT_EQ(back.low_level_ir.tensors, e.low_level_ir.tensors) << what;
    EXPECT_EQ(back.program_description.pair_map, e.program_description.pair_map) << what;
    EXPECT_EQ(back.program_description.triple_map, e.program_description.triple_map) << what;
  }
}

TEST(Executable, EveryOperatorKindRoundTrips) {
  Executable e;
  e.low_level_ir.tensors.insert(t(0), Tensor());
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    e.low_level_ir.external_operators.emplace_back("k" + std::to_string(k),
                                                   OperatorOption::default_of(static_cast<OperatorKind>(k)));
  }
  const Bytes b = e.to_bytes();
  EXPECT_EQ(cp::serialized_size(e), b.size());
  // Default options name tensor 0 everywhere, which no kind's rule accepts: this is the record
  // reader's round trip; the checks run after reading have their own tests.
  cp::Reader r(b);
  const Executable back = cp::read<Executable>(r);
  EXPECT_EQ(r.remaining(), 0u);
  ASSERT_EQ(back.low_level_ir.external_operators.size(), kOperatorKindCount);
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    EXPECT_TRUE(back.low_level_ir.external_operators[k].option.is(static_cast<OperatorKind>(k))) << k;
  }
  EXPECT_EQ(back.to_bytes(), b);
}

TEST(Executable, EqualHashMapsGiveEqualBytes) {
  Executable a;
  Executable b;
  a.low_level_ir.tensors.insert(t(0), Tensor());
  b.low_level_ir.tensors = a.low_level_ir.tensors;
  a.low_level_ir.pe_executions.resize(1);
  b.low_level_ir.pe_executions.resize(1);
  // The same entries inserted in opposite orders, with a rehash in between for one of them.
  for (uint64_t k = 0; k < 64; ++k) a.low_level_ir.address_map[t(k)] = k * 64;
  for (uint64_t k = 64; k-- > 0;) b.low_level_ir.address_map[t(k)] = k * 64;
  b.low_level_ir.address_map.rehash(1000);
  for (uint64_t k = 0; k < 20; ++k) a.program_description.triple_map[{k, 1, 2}] = k;
  for (uint64_t k = 20; k-- > 0;) b.program_description.triple_map[{k, 1, 2}] = k;
  for (uint64_t k = 0; k < 20; ++k) a.low_level_ir.pe_executions[0].static_tensors[t(k)] = 1;
  for (uint64_t k = 20; k-- > 0;) b.low_level_ir.pe_executions[0].static_tensors[t(k)] = 1;
  EXPECT_EQ(a.to_bytes(), b.to_bytes());
}

TEST(Executable, ReadingChecksWhatTheProgramNames) {
  struct Row {
    std::string name;
    std::function<void(Executable&)> spoil;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"an input outside the map", [](Executable& e) { e.low_level_ir.inputs.push_back(t(3)); },
       "the low-level IR names tensor 3, which is not in its tensor map"},
      {"a Load of a missing tensor",
       [](Executable& e) { e.low_level_ir.pe_executions[0].executions[0].instructions.push_back(Instruction{Load{t(0), t(9)}}); },
       "the low-level IR names tensor 9, which is not in its tensor map"},
      {"an address map key", [](Executable& e) { e.low_level_ir.pe_executions[0].executions[0].vacc_address_map[t(4)] = 1; },
       "the low-level IR names tensor 4, which is not in its tensor map"},
      {"an external operator", [](Executable& e) { e.low_level_ir.external_operators.emplace_back("x", op::Noop{t(0), t(5)}); },
       "the low-level IR names tensor 5, which is not in its tensor map"},
      {"a pair map PE past the list", [](Executable& e) { e.program_description.pair_map[{1, 0}] = {}; },
       "index out of bounds: the len is 1 but the index is PeIndex(1)"},
      {"a pair map execution past the list", [](Executable& e) { e.program_description.pair_map[{0, 1}] = {}; },
       "index out of bounds: the len is 1 but the index is ExecutionIndex(1)"},
      {"a tensor whose buffer does not fit its shape",
       [](Executable& e) {
         Tensor bad = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2}), ElementType(), Buffer::allocate(8));
         bad.set_buffer_unchecked(Buffer::allocate(3));
         e.low_level_ir.tensors.insert(t(0), bad);
       },
       ""},
  };
  for (const Row& row : rows) {
    Executable e;
    e.low_level_ir.tensors.insert(t(0), Tensor());
    e.low_level_ir.pe_executions.resize(1);
    e.low_level_ir.pe_executions[0].executions.resize(1);
    EXPECT_EQ(error_of([&] { Executable::from_bytes(e.to_bytes()); }), npu_utils::testing::kNoError) << row.name;
    row.spoil(e);
    const std::string got = error_of([&] { Executable::from_bytes(e.to_bytes()); });
    if (row.error.empty()) {
      EXPECT_NE(got, npu_utils::testing::kNoError) << row.name;
    } else {
      EXPECT_EQ(got, row.error) << row.name;
    }
  }
}

TEST(Executable, NestedSubGraphsAreBounded) {
  // Sub-graphs nested far deeper than any program are refused while reading, not by a crash.
  Operator op("leaf", op::Noop{t(0), t(0)});
  for (int depth = 0; depth < 300; ++depth) {
    op::SubGraph g;
    g.inner.operators.operators.push_back(std::move(op));
    op = Operator("nest", std::move(g));
  }
  const Bytes b = bytes_of(op);
  EXPECT_EQ(error_of([&] { cp::from_bytes<Operator>(b); }), "recursion limit exceeded");
}

}  // namespace
}  // namespace npu_ir
