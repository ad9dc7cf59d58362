// The row and table kernels of 8-bit codes, differentially: the first byte picks a family
// (code_rows_cases.h), the rest draws a legal case, and every route's bytes and error text are
// compared with the family's scalar reference at the process's vector level (run it under
// NPU_CPU_LEVEL for the others), with the pool's loops cut as for one to four workers (the input
// picks), all on this thread. A difference is a finding: it is printed and thrown as a panic.
// NPU_FUZZ_STATS=1 prints at exit how many Slices the group slices family ran and how many of
// them a planned run looked up from their member's table, and what the conv steps family's graphs
// reached (steps from a held plan, results laid out channels last, Reshapes left out), and what the
// layer norm rows family's cases reached (rows past the last four, NaN and infinities, each route
// over codes), the permutes family's (served, byte splits of the vector steps) and the batch norm
// codes family's (by the table, refused).
// NPU_FUZZ_FAMILY=N draws every input from family N (the first byte then draws too), so that a
// run spends its time on one family.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "code_rows_cases.h"
#include "harness.h"
#include "one_thread.h"

namespace {

void print_stats() {
  const npu_code_rows::GroupSliceReach r = npu_code_rows::group_slice_reach();
  std::fprintf(stderr, "code_rows: group slices: %llu runs, %llu Slices, %llu looked up from a table\n",
               static_cast<unsigned long long>(r.runs), static_cast<unsigned long long>(r.slices),
               static_cast<unsigned long long>(r.looked_up));
  const npu_code_rows::ConvStepReach c = npu_code_rows::conv_step_reach();
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "code_rows: conv steps: %llu graphs, %llu convolutions, %llu from a held plan over a few positions, "
               "%llu results channels last (%llu read by a pointwise reader over channels in 64s), %llu Reshapes "
               "left out, %llu runs with results, %llu variants (%llu of a held plan's step)\n",
               u(c.graphs), u(c.convolutions), u(c.products), u(c.channels_last), u(c.pointwise_channels_last),
               u(c.unread_forwards), u(c.runs), u(c.variants), u(c.product_variants));
  const npu_code_rows::LayerNormReach l = npu_code_rows::layer_norm_reach();
  std::fprintf(stderr,
               "code_rows: layer norm rows: %llu row cases (%llu with rows past the last four, %llu with NaN or "
               "infinities), %llu over codes (%llu by the route over codes, %llu left to the general route, %llu "
               "refused)\n",
               u(l.rows), u(l.remainders), u(l.specials), u(l.codes), u(l.taken), u(l.left), u(l.refused));
  const npu_code_rows::PermuteReach p = npu_code_rows::permute_reach();
  std::fprintf(stderr, "code_rows: permutes: %llu cases, %llu served, %llu byte splits of the vector steps\n",
               u(p.cases), u(p.served), u(p.vector_splits));
  const npu_code_rows::BatchNormReach b = npu_code_rows::batch_norm_reach();
  std::fprintf(stderr, "code_rows: batch norm codes: %llu cases, %llu by the table of codes and channels, %llu refused\n",
               u(b.cases), u(b.tables), u(b.refused));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool stats = [] {
    const bool on = npu_fuzz::stats_setting() == "1";
    if (on) std::atexit(print_stats);
    return on;
  }();
  (void)stats;
  static const int pinned = npu_fuzz::pinned_family(npu_code_rows::kFamilies);
  const npu_fuzz::Selected s = npu_fuzz::select_family(data, size, npu_code_rows::kFamilies, pinned);
  const std::size_t pieces = npu_fuzz::pieces_for({data, size});
  npu_code_rows::Draw draw(s.rest);
  std::string finding;
  npu_fuzz::on_one_thread(pieces, [&] { finding = npu_code_rows::check(s.choice, draw); });
  if (!finding.empty()) {
    std::fprintf(stderr, "code_rows: %s: %s (loops cut for %zu workers)\n", npu_code_rows::family_name(s.choice),
                 finding.c_str(), pieces);
    throw npu::Panic("code_rows: " + std::string(npu_code_rows::family_name(s.choice)) + ": " + finding);
  }
  return 0;
}
