// Random second-generation commands, operation units and tensor units through their mirror
// messages: sizes equal written lengths, and each reads back to the same record and bytes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_proxy.h"
#include "npu_utils/compact.h"
#include "vantorin_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace v = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;
namespace vm = proxy::vantorin;
using Bytes = std::vector<uint8_t>;
template <class T>
using Stage = tu_ops::OptionStage<T>;

template <class IR, class M>
IR from(M m) {
  return vm::from_mirror<IR, std::optional<M>>(std::optional<M>(std::move(m)));
}
template <class IR, class M>
auto to(IR v) {
  return vm::to_mirror<IR, M>(std::move(v));
}

// Writes a record to its message and bytes, reads it back and writes it again. kOptional is for
// records whose conversion yields an optional message; the message inside is then the one encoded.
template <class IR, class M, bool kOptional = false>
void round_trip(const IR& value, int round, const char* what) {
  using Out = std::conditional_t<kOptional, std::optional<M>, M>;
  const Out out = to<IR, Out>(value);
  // Binds to the message without copying it, so out must stay alive as long as msg is used.
  const M& msg = [&]() -> const M& {
    if constexpr (kOptional) return *out;
    else return out;
  }();
  const Bytes bytes = pb::encode_to_vec(msg);
  // The computed length must agree with what the encoder really writes.
  EXPECT_EQ(pb::encoded_len(msg), bytes.size()) << what << " round " << round;
  const IR back = from<IR>(pb::decode<M>(bytes));
  // On a mismatch this leaves the helper, not the calling test, so the remaining rounds still run.
  ASSERT_EQ(compact::to_bytes(back), compact::to_bytes(value)) << what << " round " << round;
  // A second write must give identical bytes.
  const Out again = to<IR, Out>(back);
  if constexpr (kOptional) EXPECT_EQ(pb::encode_to_vec(*again), bytes) << what << " round " << round;
  else EXPECT_EQ(pb::encode_to_vec(again), bytes) << what << " round " << round;
}

// One generator serves all rounds; the round number just labels a failure.
TEST(VantorinCommandMirror, RandomRoundTrip) {
  mirror_testing::VantorinRandom rnd;
  for (int round = 0; round < 150; ++round) {
    round_trip<v::Command, vp::Command>(rnd.vantorin_command(), round, "command");
    round_trip<v::TensorUnit, vp::TensorUnit>(rnd.tensor_unit(), round, "tensor unit");
    // The unit is wrapped as a present stage, so an empty stage is not drawn here.
    round_trip<Stage<v::OperationUnit>, vp::OptionOperationUnit, true>(Stage<v::OperationUnit>(rnd.operation_unit()),
                                                                     round, "operation unit");
  }
}

}  // namespace
}  // namespace npu_ir
