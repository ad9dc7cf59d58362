// protoc as oracle: it parses the mirror's bytes, raw for every kind and for random programs,
// and against test-only schemas of a few members and of part of the pass program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "npu_ir/operator.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_utils/list_option.h"
#include "vantorin_random.h"

namespace npu_ir {
namespace {

namespace fs = std::filesystem;
namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;

// Runs protoc with the bytes on its standard input; its exit status and output.
std::pair<int, std::string> protoc(const std::string& args, const pb::Bytes& bytes) {
  // popen gives a pipe in one direction only, here for the output, so the input goes through a
  // file. The process id in its name keeps test processes that run side by side apart; calls
  // within one process reuse the name, so they must run one after another.
  fs::path in = fs::temp_directory_path() / ("mirror_oracle_" + std::to_string(::getpid()) + ".bin");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the command reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The file name is quoted for the shell here, but args goes in as it is, so callers quote their
  // own paths. Error output joins normal output, so a failed check can print what protoc
  // complained about.
  std::string cmd = "protoc " + args + " < " + npu_utils::shell_word(in.string()) + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // This is the wait status, not the plain exit code: on Linux an exit code of 1 arrives as 256.
  // Compare it with 0 only.
  int rc = ::pclose(p);
  fs::remove(in);
  return {rc, out};
}

// A shell that can't find the program returns a nonzero status, so a missing protoc reads as false
// and the tests skip instead of failing.
bool have_protoc() { return std::system("protoc --version > /dev/null 2>&1") == 0; }

TEST(ProtocOracle, EveryKindDecodesRaw) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  mirror::OperatorGroup group;
  // Casting the counter to the kind relies on the kinds being numbered from 0 without gaps. The
  // name "k" plus the number lets a reader find the operator in the raw output.
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    group.operators.push_back(mirror::to_mirror(Operator("k" + std::to_string(k), OperatorOption::default_of(static_cast<OperatorKind>(k)))));
  }
  // Raw decoding needs no schema, so it proves that the bytes are well-formed messages but says
  // nothing about member names or types.
  auto [rc, out] = protoc("--decode_raw", pb::encode_to_vec(group));
  EXPECT_EQ(rc, 0) << out;
}

TEST(ProtocOracle, SchemaDecodesMembers) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  const fs::path dir = fs::path(NPU_SOURCE_DIR) / "npu-ir/mirror/tests/data";
  SubGraph body;
  // The largest 32-bit index sits inside the nested graph, so finding it in the output shows both
  // that the nesting decodes and that the member is unsigned; a signed 32-bit one would print as
  // -1.
  body.operators.operators.push_back(Operator("in", op::Equal{TensorIndex(1), TensorIndex(2), TensorIndex(4294967295)}));
  std::vector<Operator> ops{
      Operator("s", op::Softmax{TensorIndex(3), TensorIndex(4), 1.0f, 1}),
      Operator("g", op::Gemm{TensorIndex(0), TensorIndex(1), TensorIndex(2), TensorIndex(3), 1.5f, 0.0f, false, true}),
      Operator("p", op::Pad{TensorIndex(1), TensorIndex(2), {{1, 2}, {0, 0}}, PadValue(PadValue::Min)}),
      Operator("t", op::LowLevelTranspose{TensorIndex(0), TensorIndex(1), BroadcastType::custom(TensorIndex(7)),
                                          {{Axis::from_number(2), {1, 3}}}, {}, {Axis::from_number(1)}}),
      Operator("sg", op::SubGraph{{TensorIndex(1)}, {TensorIndex(2)}, body}),
      Operator("a", op::Aten{{TensorIndex(5)}, TensorIndex(6), {}}),
  };
  auto [rc, out] = protoc("-I" + npu_utils::shell_word(dir.string()) + " --decode=npu_ir.operator.OperatorGroup operator_subset.proto",
                          mirror::operator_group_to_bytes(ops));
  ASSERT_EQ(rc, 0) << out;
  // The search takes a match anywhere in the text, so it does not tie a value to its operator.
  // Softmax gives the beta and the axis, Gemm the alpha and trans_b, and Aten the input 5.
  for (const char* expected : {"beta: 1", "axis: 1", "alpha: 1.5", "trans_b: true", "first: 1", "second: 2",
                               "snoop_bitmap: 7", "output: 4294967295", "inputs: 5", "name: \"sg\""}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

TEST(ProtocOracle, RandomProgramsDecodeRaw) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  mirror_testing::VantorinRandom rnd;
  mirror::OperatorGroup group;
  // Four operators a round make 160 in one group, so a single protoc run covers them all.
  for (int i = 0; i < 40; ++i) {
    group.operators.push_back(mirror::to_mirror(Operator("p", op::LowLevelPassOps{{}, TensorIndex(1), {}, rnd.pass_ops()})));
    group.operators.push_back(mirror::to_mirror(Operator("c", op::OstrelCommand{{}, {}, TensorIndex(2), rnd.command()})));
    op::VantorinCommand v;
    v.inner = rnd.vantorin_command();
    group.operators.push_back(mirror::to_mirror(Operator("v", std::move(v))));
    group.operators.push_back(mirror::to_mirror(Operator("u", op::LowLevelTuOps{{}, TensorIndex(3), {rnd.tensor_unit()}})));
  }
  auto [rc, out] = protoc("--decode_raw", pb::encode_to_vec(group));
  EXPECT_EQ(rc, 0) << out;
}

TEST(ProtocOracle, SchemaDecodesAPassProgram) {
  if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  const fs::path dir = fs::path(NPU_SOURCE_DIR) / "npu-ir/mirror/tests/data";
  PassOps ops;
  // The boundary 1.5 has an exact binary form, so its printed text is predictable.
  ops.branches = {{7, {pass_ops::InputCmp::Kind::GreaterOrEqual, pass_ops::PoValue::from_f32(1.5f)}}};
  ops.input_types = {pass_ops::PoType::Float32, pass_ops::PoType::Int32};
  ops.input_alloc_types = {pass_ops::RhsAllocType::custom(4096)};
  ops.const_vectors = {{pass_ops::PoValue::from_i32(-3)}};
  auto [rc, out] = protoc("-I" + npu_utils::shell_word(dir.string()) + " --decode=npu_ir.pass_ops.PassOps pass_ops_subset.proto",
                          pb::encode_to_vec(proxy::pass_ops::to_mirror(ops)));
  ASSERT_EQ(rc, 0) << out;
  // Both input types are expected, the one numbered 0 included: proto3 leaves out a zero in a
  // single member but keeps it as an element of a repeated one.
  for (const char* expected : {"id: 7", "greater_or_equal", "v: 1.5", "input_types: 1", "input_types: 0", "base: 4096",
                               "v: -3"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

}  // namespace
}  // namespace npu_ir
