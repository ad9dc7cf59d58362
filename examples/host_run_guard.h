// The guard of the host run's speed-ups, shared by the eval tests of the demo model and of the
// block models.
#pragma once

#include <vector>

#include "npu_eval.h"

namespace npu_eval {

// Expects the planned run (reused working graphs, sessions kept, several samples side by side)
// to give every tensor of `graph` the bytes of the plain, unplanned path (a fresh copy of the graph
// and its order per sample), digested in the same process, on 1, 2 and 8 workers, with and without
// the profile watching. Returns the number of tensors a run digests.
std::size_t expect_planned_run_gives_plain_bytes(const npu_ir::Graph& graph, const FloatModel& model,
                                                 const std::vector<Sample>& samples);

}  // namespace npu_eval
