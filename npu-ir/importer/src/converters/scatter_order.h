// The ordering key of the scatter converter's plan search, shared with its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_utils/checked.h"

namespace npu_ir::scatter {

// The longest run of consecutive +1 steps in p that a different step ends (a run still open at the
// end of the list does not count); 0 for fewer than two elements. npu::Error "attempt to add with
// overflow" for a run of more than 65535 steps.
std::uint64_t run_length(const std::vector<std::uint64_t>& p);

// The candidate with its cost set to the sum of the piece counts of its two evaluations (npu::Error
// "attempt to add with overflow" past 64 bits); every other field passes through.
template <class Candidate>
Candidate total_importer_candidate(Candidate c, std::uint64_t updates_pieces, std::uint64_t data_pieces) {
  c.cost = npu_utils::fail_checked::add<std::uint64_t>(updates_pieces, data_pieces);
  return c;
}

}  // namespace npu_ir::scatter
