// Soak of the asynchronous sessions: several threads, each with its own session on its own
// stand-in device, keep a window of inferences in flight while device calls fail at random.
// A failed inference, or one still queued when its session lost every worker, is submitted
// again in a new session; in the end each inference has succeeded exactly once with the right
// outputs, no result came twice or unasked, and the resident memory stayed flat.
// NPU_SOAK_THREADS and NPU_SOAK_RUNS (inferences per thread) change the size.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "fixture.h"
#include "npu_utils/parallel.h"
#include "zul.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUL_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUL_SOAK_SANITIZED 1
#endif
#endif

namespace zul {
namespace {

// A sanitizer keeps freed memory in quarantine and records every allocation's stack: resident
// memory then says nothing about the code's own.
#ifdef ZUL_SOAK_SANITIZED
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

using testing::Bytes;
using testing::Program;
using testing::stats;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The faults thrown at the sessions: calls of creation and of runs, with their statuses.
struct Injected {
  const char* call;
  uint32_t status;
};
constexpr Injected kFaults[] = {
    {"npu_write_to_dram", NPU_WRITE_TO_DRAM_FAILED},   {"npu_read_from_dram", NPU_READ_FROM_DRAM_FAILED},
    {"npu_send_operand", NPU_SEND_OPERAND_FAILED},     {"npu_wait_for_commit", NPU_INTERRUPTED},
    {"npu_wait_for_commit", NPU_WAIT_TIMEOUT},         {"npu_dram_alloc", NPU_DRAM_ALLOCATION_FAILED},
    {"npu_program_binary", NPU_PROGRAM_BINARY_FAILED}, {"create_npu", NPU_NO_DEVICE},
    {"npu_get_config", NPU_UNKNOWN_FAILURE},
};

struct Totals {
  std::atomic<uint64_t> attempts{0}, failed_runs{0}, requeued{0}, sessions{0}, refused_sessions{0};
  std::mutex mu;
  std::vector<std::string> problems;  // lost, duplicated, unasked or wrong results

  void problem(std::string p) {
    std::lock_guard lock(mu);
    if (problems.size() < 20) problems.push_back(std::move(p));
  }
};

// One thread's share: `runs` inferences on device `device`, `window` of them in flight.
void soak_thread(unsigned index, uint64_t runs, const Bytes& program, const Bytes& expected0, const Bytes& expected1,
                 Totals& totals) {
  constexpr size_t kWindow = 6;
  const std::string device = "npu" + std::to_string(index) + "pe0";
  std::vector<uint8_t> done(runs, 0);
  std::vector<uint64_t> again;  // inferences to submit once more
  uint64_t next = 0, succeeded = 0, attempt = 0;
  while (succeeded < runs) {
    zul_session_option_t* options = zul_session_option_create();
    zul_session_option_set_device(options, device.c_str());
    zul_session_option_set_worker_num(options, 2);
    zul_async_session_t* session = nullptr;
    zul_completion_queue_t* queue = nullptr;
    const uint32_t created = zul_async_session_create(program.data(), program.size(), options, &session, &queue);
    zul_session_option_destroy(options);
    if (created != 0) {
      ++totals.refused_sessions;
      continue;
    }
    ++totals.sessions;
    const zul_model_t* model = zul_async_session_get_model(session);
    zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(model);
    std::memset(zul_tensor_buffer(zul_tensor_array_get(in, 0)), 0, zul_tensor_size(zul_input_desc(model, 0)));
    std::unordered_map<uintptr_t, uint64_t> in_flight;  // context -> inference
    bool usable = true;
    while (succeeded < runs) {
      while (usable && in_flight.size() < kWindow && (!again.empty() || next < runs)) {
        uint64_t which;
        if (!again.empty()) {
          which = again.back();
          again.pop_back();
        } else {
          which = next++;
        }
        // Every attempt has its own context, so that a result delivered twice shows.
        const uintptr_t context = (uintptr_t{index} << 48) | ++attempt;
        ++totals.attempts;
        if (zul_async_session_run(session, reinterpret_cast<void*>(context), in) != 0) {
          again.push_back(which);  // no worker left: the session is spent
          usable = false;
          break;
        }
        in_flight.emplace(context, which);
      }
      if (in_flight.empty()) break;
      void* context = nullptr;
      zul_tensor_array_t* out = nullptr;
      uint32_t code = 0;
      const bool ok = zul_completion_queue_next(queue, &context, &out, &code);
      if (!ok && code == 22) {
        // Closed: every worker ended, and what was still queued never ran.
        for (const auto& [c, which] : in_flight) again.push_back(which);
        totals.requeued += in_flight.size();
        in_flight.clear();
        break;
      }
      auto it = in_flight.find(reinterpret_cast<uintptr_t>(context));
      if (it == in_flight.end()) {
        totals.problem(device + ": a result for context " + std::to_string(reinterpret_cast<uintptr_t>(context)) +
                       " that is not in flight");
        if (ok) zul_tensor_array_destroy(out);
        continue;
      }
      const uint64_t which = it->second;
      in_flight.erase(it);
      if (!ok) {
        // A failed run ends its worker; the session goes on with the others.
        ++totals.failed_runs;
        again.push_back(which);
        continue;
      }
      auto bytes_of = [&](uint64_t i) {
        const uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(out, i));
        return Bytes(b, b + zul_tensor_buffer_size(zul_tensor_array_get(out, i)));
      };
      if (bytes_of(0) != expected0 || bytes_of(1) != expected1) {
        totals.problem(device + ": inference " + std::to_string(which) + " gave wrong outputs");
      }
      zul_tensor_array_destroy(out);
      if (done[which]++ != 0) totals.problem(device + ": inference " + std::to_string(which) + " succeeded twice");
      ++succeeded;
    }
    zul_tensor_array_destroy(in);
    zul_async_session_destroy(session);
    // Results still queued after the session went would be read here; every one was taken.
    zul_completion_queue_destroy(queue);
    for (const auto& [c, which] : in_flight) {
      totals.problem(device + ": inference " + std::to_string(which) + " in flight when its session ended");
    }
  }
  const uint64_t missing = static_cast<uint64_t>(std::count(done.begin(), done.end(), 0));
  if (missing != 0) totals.problem(device + ": " + std::to_string(missing) + " inferences never succeeded");
}

// Every device is closed, every DRAM block freed and no commit wait left blocked. Threads are
// counted in the test itself, with room for the libraries' pools.
class Soak : public ::testing::Test {
 protected:
  void SetUp() override { npu_standin_reset(); }
  void TearDown() override {
    EXPECT_EQ(stats().open_devices, 0u) << "a device was left open";
    EXPECT_EQ(stats().dram_blocks, 0u) << "a DRAM block was left allocated";
    EXPECT_EQ(stats().commit_waits_blocked, 0u) << "a commit wait was left blocked";
    npu_standin_reset();
  }
};

TEST_F(Soak, AsyncInferencesUnderRandomDeviceFaults) {
  const unsigned threads = static_cast<unsigned>(env_or("NPU_SOAK_THREADS", 8));
  const uint64_t runs = env_or("NPU_SOAK_RUNS", 100000);
  const Program program;
  program.script_device();
  const Bytes bytes = program.container();

  // The outputs of a run without faults are what every run must give.
  Bytes expected0, expected1;
  {
    zul_session_t* s = nullptr;
    ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
    const zul_model_t* m = zul_session_get_model(s);
    zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
    zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
    std::memset(zul_tensor_buffer(zul_tensor_array_get(in, 0)), 0, zul_tensor_size(zul_input_desc(m, 0)));
    ASSERT_EQ(zul_session_run(s, in, out), 0u);
    const uint8_t* a = zul_tensor_buffer(zul_tensor_array_get(out, 0));
    const uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(out, 1));
    expected0.assign(a, a + zul_tensor_size(zul_output_desc(m, 0)));
    expected1.assign(b, b + zul_tensor_size(zul_output_desc(m, 1)));
    zul_tensor_array_destroy(in);
    zul_tensor_array_destroy(out);
    zul_session_destroy(s);
  }
  ASSERT_EQ(expected1, testing::bytes_of(program.second_values));

  Totals totals;
  std::atomic<bool> running{true};
  const uint64_t total = uint64_t{threads} * runs;
  // One fault about every 400 attempts, at a random later call of a random kind.
  std::thread faults([&] {
    std::mt19937_64 rng(55);
    uint64_t last = 0;
    while (running.load()) {
      const uint64_t now = totals.attempts.load();
      if (now >= last + 400) {
        last = now;
        const Injected& f = kFaults[rng() % std::size(kFaults)];
        npu_standin_inject(f.call, f.status, static_cast<uint32_t>(rng() % 64), 1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Resident memory, sampled while the soak runs.
  std::vector<std::pair<uint64_t, uint64_t>> samples;  // (attempts, bytes)
  std::thread sampler([&] {
    while (running.load()) {
      samples.emplace_back(totals.attempts.load(), rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const uint32_t threads_before = testing::thread_count();
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] { soak_thread(i, runs, bytes, expected0, expected1, totals); });
  }
  for (auto& w : workers) w.join();
  running = false;
  faults.join();
  sampler.join();
  npu_standin_clear_faults();
  // oneTBB's pool keeps what it started, and oneTBB replaces workers it let go,
  // to at most about three pools' worth in all; hundreds of sessions that each left one thread
  // behind would be far more.
  EXPECT_LE(testing::thread_count(), threads_before + 3 * npu_utils::parallel::worker_count())
      << "threads were left running";

  for (const std::string& p : totals.problems) ADD_FAILURE() << p;
  std::printf("%llu inferences in %llu attempts: %llu failed runs, %llu requeued, %llu sessions (%llu refused)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(totals.attempts.load()),
              static_cast<unsigned long long>(totals.failed_runs.load()),
              static_cast<unsigned long long>(totals.requeued.load()),
              static_cast<unsigned long long>(totals.sessions.load()),
              static_cast<unsigned long long>(totals.refused_sessions.load()));
  EXPECT_GT(totals.failed_runs.load(), 0u) << "no fault reached a run";
  // Flat memory: the peak of the last fifth of the soak stays within 32 MiB of the peak of its
  // second tenth (the first tenth fills the allocator's caches).
  uint64_t early = 0, late = 0;
  for (const auto& [attempts, bytes] : samples) {
    if (attempts >= total / 10 && attempts < total / 5) early = std::max(early, bytes);
    if (attempts >= total - total / 5) late = std::max(late, bytes);
  }
  if (early != 0 && late != 0) {
    std::printf("resident memory: %llu MiB early, %llu MiB late\n", static_cast<unsigned long long>(early >> 20),
                static_cast<unsigned long long>(late >> 20));
    if (kMemoryIsMeaningful) { EXPECT_LE(late, early + (uint64_t{32} << 20)) << "resident memory grew"; }
  }
}

}  // namespace
}  // namespace zul
