// The shared work-stealing data-parallel pool (oneTBB behind a small interface).
#pragma once

#include <cstddef>
#include <functional>

namespace npu_utils::parallel {

// Runs body(begin, end) over pieces that cover [0, n) exactly once, on the shared pool, and
// returns when every piece is done. The first exception a piece throws is rethrown here. Pieces
// are at least `grain` long (the last may be shorter). Results that must not depend on the number
// of workers should be written per index and combined in index order afterwards.
void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& body);

// Runs `first` on the calling thread and `second` on the pool beside it, and returns when both
// are done; with one worker, `first` and then `second` on the calling thread. For two pieces of
// work that share nothing they write. Both always run to the end (or fail); the failure of
// `first` is rethrown before that of `second`.
void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second);

// Runs f with the pool limited to `workers` threads (at least 1): for benchmarks and for tests
// that check that results do not depend on the number of workers.
void with_workers(std::size_t workers, const std::function<void()>& f);

// The number of threads the pool may use from the calling context.
std::size_t worker_count();

}  // namespace npu_utils::parallel
