// Random vector pass programs and first-generation tensor-unit commands for the mirror tests:
// every variant and optional part reachable, every value the messages can carry.
// The generators are defined in random_records.cc (build cost); the first-generation records are
// only named here, so that a test of pass programs does not parse them (build cost).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/tu_units/command_fwd.h"
#include "proxy_chain.h"

namespace npu_ir_common {
class Buffer;
struct BufferShape;
class ElementType;
struct TaggedShape;
}  // namespace npu_ir_common

namespace npu_ir::tu_ops {
struct Sequencer;
namespace ostrel {
struct FetchNetwork;
struct LoadRegisterFile;
}  // namespace ostrel
}  // namespace npu_ir::tu_ops

namespace npu_ir::mirror_testing {

struct ProgramRandom {
  std::mt19937_64 rng{20261217};

  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool coin() { return below(2) != 0; }
  // Small values and values up to the 32-bit limit, which the messages hold.
  std::uint32_t u32() { return coin() ? static_cast<std::uint32_t>(below(8)) : static_cast<std::uint32_t>(rng()); }
  std::uint64_t u64() { return coin() ? below(8) : rng(); }
  template <class E>
  E pick(std::uint64_t count) {
    return static_cast<E>(below(count));
  }
  template <class T, class F>
  std::vector<T> list(F&& make, std::uint64_t most = 3) {
    std::vector<T> out;
    for (std::uint64_t i = below(most + 1); i > 0; --i) out.push_back(make());
    return out;
  }
  std::vector<std::uint64_t> u32_list();
  std::vector<std::uint64_t> u64_list();

  npu_ir_common::BufferShape shape();
  npu_ir_common::ElementType element_type();
  npu_ir_common::TaggedShape tagged_shape();

  // ---- pass programs ----

  pass_ops::PoValue po_value();
  pass_ops::InputCmp input_cmp();
  pass_ops::BranchDecl branch_decl();
  pass_ops::RhsAllocType alloc_type();
  pass_ops::RhsId rhs_id();
  pass_ops::Tile tile();
  pass_ops::ValidBranchIds valid_branch_ids();
  pass_ops::RhsValue rhs_value();
  pass_ops::Branch branch();
  pass_ops::PassOp pass_op();
  pass_ops::BranchLogger branch_logger();
  pass_ops::Pass pass();
  pass_ops::PassOps pass_ops();

  // ---- first-generation commands ----

  tu_ops::Sequencer sequencer();
  std::optional<npu_ir_common::Buffer> buffer();
  std::optional<std::uint64_t> maybe_u64();
  tu_ops::ostrel::FetchNetwork fetch_network();
  tu_ops::ostrel::LoadRegisterFile load_register_file();
  tu_ops::ostrel::CommandTuExec tu_exec();
  tu_ops::ostrel::Command command();
};

}  // namespace npu_ir::mirror_testing
