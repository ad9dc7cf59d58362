// The ordering key of the scatter converter's plan search, shared with its tests.
#pragma once

#include <cstdint>
#include <vector>

namespace npu_ir::scatter {

// The longest run of consecutive +1 steps in p that a different step ends (a run still open at the
// end of the list does not count); 0 for fewer than two elements. npu::Error "attempt to add with
// overflow" for a run of more than 65535 steps.
std::uint64_t run_length(const std::vector<std::uint64_t>& p);

}  // namespace npu_ir::scatter
