// The C interface away from its defaults: every session option at its edge values, device names,
// bounded queues of depth one under many runs, several sessions and loads of one program destroyed
// in every order, and tensors whose lent buffers sit at odd addresses. Each case says whether the
// call is right or refused with its status and text; the fixture checks that no device, DRAM block
// or thread is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "npu_config/config.h"
#include "zul.h"

namespace zul {
namespace {

using namespace zul::testing;

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

class CEdges : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    program.script_device();
    bytes = program.container();
    second = bytes_of(program.second_values);
  }
  // Output 1 of an output array, which the scripted device writes.
  Bytes second_of(zul_tensor_array_t* out) const {
    const uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(out, 1));
    return Bytes(b, b + second.size());
  }
  Program program;
  Bytes bytes;
  Bytes second;
};

// Submits `runs` runs to an async session and takes every result: each arrives once, with its own
// context and the device's bytes. Returns what went wrong, or "".
std::string run_async(zul_async_session_t* s, zul_completion_queue_t* q, int runs, const Bytes& want) {
  const zul_model_t* m = zul_async_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  std::string failure;
  std::vector<int> seen(runs + 1, 0);
  // The receiver runs beside the submitter: with a results queue of one, the submitter would wait
  // for ever on a full queue that nobody reads.
  std::thread receiver([&] {
    for (int i = 0; i < runs; ++i) {
      void* ctx = nullptr;
      zul_tensor_array_t* out = nullptr;
      zul_error_code_t code = 99;
      if (!zul_completion_queue_next_timeout(q, 60'000, &ctx, &out, &code) || code != 0) {
        failure = "result " + std::to_string(i) + ": code " + std::to_string(code) + " " + zul_last_error_message();
        return;
      }
      const auto c = reinterpret_cast<uintptr_t>(ctx);
      if (c == 0 || c > uintptr_t(runs)) {
        failure = "context " + std::to_string(c);
      } else {
        ++seen[c];
      }
      const uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(out, 1));
      if (Bytes(b, b + want.size()) != want) failure = "wrong output of run " + std::to_string(c);
      zul_tensor_array_destroy(out);
    }
  });
  for (uintptr_t c = 1; c <= uintptr_t(runs); ++c) {
    if (zul_async_session_run(s, reinterpret_cast<void*>(c), in) != 0) {
      failure = std::string("submit: ") + zul_last_error_message();
      break;
    }
  }
  receiver.join();
  zul_tensor_array_destroy(in);
  if (failure.empty() && std::count(seen.begin() + 1, seen.end(), 1) != runs) failure = "a result missing or twice";
  return failure;
}

// Every option at 0, 1, the largest legal value and one past it, on both kinds of session: the
// status of creation and, when it is made, runs whose results are the device's. The number of model
// instances (one DRAM block each) shows the worker count the session took.
TEST_F(CEdges, SessionOptionsAtTheirEdges) {
  const uint64_t depth = npu_config::global_config().operand_queue_depth;
  using Set = std::function<void(zul_session_option_t*)>;
  struct Row {
    const char* what;
    Set set;
    zul_error_code_t blocking, async;
    uint64_t instances;      // made by a session that is created
    const char* async_text;  // the async refusal's text
  } rows[] = {
      {"defaults", [](zul_session_option_t*) {}, 0, 0, 1, ""},
      {"worker_num 0", [](zul_session_option_t* o) { zul_session_option_set_worker_num(o, 0); }, 0, 0, 1, ""},
      {"worker_num 1", [](zul_session_option_t* o) { zul_session_option_set_worker_num(o, 1); }, 0, 0, 1, ""},
      {"worker_num max", [&](zul_session_option_t* o) { zul_session_option_set_worker_num(o, depth); }, 0, 0, depth, ""},
      {"worker_num max+1", [&](zul_session_option_t* o) { zul_session_option_set_worker_num(o, depth + 1); }, 0, 0,
       depth, ""},
      {"worker_num 2^64-1", [](zul_session_option_t* o) { zul_session_option_set_worker_num(o, kHuge); }, 0, 0, depth,
       ""},
      {"batch_size 0", [](zul_session_option_t* o) { zul_session_option_set_batch_size(o, 0); }, 0, 0, 1, ""},
      {"batch_size 2^64-1", [](zul_session_option_t* o) { zul_session_option_set_batch_size(o, kHuge); }, 0, 0, 1, ""},
      {"input_queue_size 0", [](zul_session_option_t* o) { zul_session_option_set_input_queue_size(o, 0); }, 21, 21, 0,
       "invalid session options: input_queue_size must be a positive integer"},
      {"output_queue_size 0", [](zul_session_option_t* o) { zul_session_option_set_output_queue_size(o, 0); }, 21, 21,
       0, "invalid session options: output_queue_size must be a positive integer"},
      {"both queue sizes 0, input named first",
       [](zul_session_option_t* o) {
         zul_session_option_set_output_queue_size(o, 0);
         zul_session_option_set_input_queue_size(o, 0);
       },
       21, 21, 0, "invalid session options: input_queue_size must be a positive integer"},
      {"queue sizes 1",
       [](zul_session_option_t* o) {
         zul_session_option_set_input_queue_size(o, 1);
         zul_session_option_set_output_queue_size(o, 1);
       },
       0, 0, 1, ""},
      {"queue sizes 1, workers max",
       [&](zul_session_option_t* o) {
         zul_session_option_set_input_queue_size(o, 1);
         zul_session_option_set_output_queue_size(o, 1);
         zul_session_option_set_worker_num(o, depth);
       },
       0, 0, depth, ""},
      {"queue sizes 2^64-1",
       [](zul_session_option_t* o) {
         zul_session_option_set_input_queue_size(o, kHuge);
         zul_session_option_set_output_queue_size(o, kHuge);
       },
       0, 0, 1, ""},
      {"a zero size set again to 1",
       [](zul_session_option_t* o) {
         zul_session_option_set_input_queue_size(o, 0);
         zul_session_option_set_input_queue_size(o, 1);
       },
       0, 0, 1, ""},
      {"compiler settings",
       [](zul_session_option_t* o) {
         EXPECT_EQ(zul_session_option_set_compiler_config(o, "{}"), 0u);
         EXPECT_EQ(zul_session_option_set_compiler_config(o, "[unclosed"), 16u);  // keeps "{}"
         zul_session_option_set_compiler_log_path(o, "");
         zul_session_option_enable_compiler_hints(o, true);
       },
       0, 0, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zul_session_option_t* o = zul_session_option_create();
    r.set(o);
    const uint32_t blocks = stats().dram_blocks;

    zul_session_t* b = reinterpret_cast<zul_session_t*>(uintptr_t{1});
    const zul_error_code_t bc = zul_session_create(bytes.data(), bytes.size(), o, &b);
    EXPECT_EQ(bc, r.blocking) << zul_last_error_message();
    if (bc == 0) {
      EXPECT_EQ(stats().dram_blocks - blocks, r.instances);
      const zul_model_t* m = zul_session_get_model(b);
      zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
      zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(zul_session_run(b, in, out), 0u) << zul_last_error_message();
        EXPECT_EQ(second_of(out), second);
      }
      zul_tensor_array_destroy(in);
      zul_tensor_array_destroy(out);
      zul_session_destroy(b);
    } else {
      EXPECT_EQ(b, reinterpret_cast<zul_session_t*>(uintptr_t{1})) << "a refused creator leaves its out-parameter";
    }

    zul_async_session_t* s = nullptr;
    zul_completion_queue_t* q = nullptr;
    const zul_error_code_t ac = zul_async_session_create(bytes.data(), bytes.size(), o, &s, &q);
    EXPECT_EQ(ac, r.async) << zul_last_error_message();
    if (ac == 0) {
      EXPECT_EQ(stats().dram_blocks - blocks, r.instances);
      // The options are only read at creation: the caller may drop them at once.
      zul_session_option_destroy(o);
      o = nullptr;
      EXPECT_EQ(run_async(s, q, 40, second), "");
      zul_async_session_destroy(s);
      void* ctx = nullptr;
      zul_tensor_array_t* out = nullptr;
      zul_error_code_t code = 0;
      EXPECT_FALSE(zul_completion_queue_next(q, &ctx, &out, &code));
      EXPECT_EQ(code, 22u);
      zul_completion_queue_destroy(q);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(q, nullptr);
      EXPECT_EQ(std::string(zul_last_error_message()), r.async_text);
    }
    if (o != nullptr) zul_session_option_destroy(o);
    EXPECT_EQ(stats().open_devices, 0u);
    EXPECT_EQ(stats().dram_blocks, blocks);
  }
}

// Device names as the options carry them: the canonical forms and their spellings open the device;
// the others are refused with code 1 and the name, and leave no device open.
TEST_F(CEdges, DeviceNames) {
  struct Row {
    const char* device;
    zul_error_code_t code;
  } rows[] = {
      {"npu0pe0", 0},
      {"  npu0pe0\t", 0},  // trimmed
      {"npu00pe000", 0},   // leading zeros: the same element
      {"npu0pe1", 0},
      {"npu0pe0-1", 0},
      {"npu0", 0},
      {"", 1},
      {"npu", 1},
      {"NPU0PE0", 1},
      {"npu0 pe0", 1},
      {"npu0pe1-1", 1},
      {"npu0pe2-1", 1},
      {"npu0pe", 1},
      {"npu18446744073709551616pe0", 1},  // 2^64
      {"npu0pe18446744073709551616", 1},
      {"npu0pe0-18446744073709551616", 1},
      {"npu0pe0\xff", 1},  // read leniently: U+FFFD is no digit
      {"gpu0", 1},
      // Well formed, but no device of the stand-in (npu0 to npu7, two elements each here).
      {"npu9pe0", 1},
      {"npu0pe2", 1},
      {"npu7pe0-2", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("device '") + r.device + "'");
    zul_session_option_t* o = zul_session_option_create();
    zul_session_option_set_device(o, r.device);
    zul_session_t* s = nullptr;
    const zul_error_code_t code = zul_session_create(bytes.data(), bytes.size(), o, &s);
    EXPECT_EQ(code, r.code) << zul_last_error_message();
    if (code == 0) {
      const zul_model_t* m = zul_session_get_model(s);
      zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
      zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
      EXPECT_EQ(zul_session_run(s, in, out), 0u) << zul_last_error_message();
      zul_tensor_array_destroy(in);
      zul_tensor_array_destroy(out);
      zul_session_destroy(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(std::string(zul_last_error_message()).rfind("fail to initialize npu '", 0), 0u)
          << zul_last_error_message();
    }
    zul_session_option_destroy(o);
    EXPECT_EQ(stats().open_devices, 0u);
  }
}

// Sessions of one program on several devices, and one program loaded twice on one device in a row,
// destroyed in every order: each session runs right while the others live, and the last destroy
// leaves nothing open. An async session's queue may go before or after its session.
TEST_F(CEdges, SessionsOfOneProgramDestroyedInEveryOrder) {
  const char* devices[] = {"npu0pe0", "npu0pe1", "npu1pe0"};
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    zul_session_t* blocking[2] = {};
    zul_async_session_t* async = nullptr;
    zul_completion_queue_t* queue = nullptr;
    for (int k = 0; k < 2; ++k) {
      zul_session_option_t* o = zul_session_option_create();
      zul_session_option_set_device(o, devices[k]);
      ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), o, &blocking[k]), 0u) << zul_last_error_message();
      zul_session_option_destroy(o);
    }
    zul_session_option_t* o = zul_session_option_create();
    zul_session_option_set_device(o, devices[2]);
    ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), o, &async, &queue), 0u);
    // The same element again is busy while its session lives.
    zul_session_t* again = nullptr;
    EXPECT_EQ(zul_session_create(bytes.data(), bytes.size(), o, &again), 23u);
    EXPECT_EQ(again, nullptr);
    zul_session_option_destroy(o);
    EXPECT_EQ(stats().open_devices, 3u);

    bool alive[3] = {true, true, true};
    for (int gone : order) {
      for (int k = 0; k < 2; ++k) {
        if (!alive[k]) continue;
        const zul_model_t* m = zul_session_get_model(blocking[k]);
        zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
        zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
        EXPECT_EQ(zul_session_run(blocking[k], in, out), 0u) << zul_last_error_message();
        EXPECT_EQ(second_of(out), second);
        zul_tensor_array_destroy(in);
        zul_tensor_array_destroy(out);
      }
      if (alive[2]) {
        EXPECT_EQ(run_async(async, queue, 3, second), "");
      }
      if (gone < 2) {
        zul_session_destroy(blocking[gone]);
      } else if (order[0] == 2) {
        // The queue first: the session's later results have nowhere to go and are dropped.
        zul_completion_queue_destroy(queue);
        zul_async_session_destroy(async);
      } else {
        zul_async_session_destroy(async);
        zul_completion_queue_destroy(queue);
      }
      alive[gone] = false;
    }
    EXPECT_EQ(stats().open_devices, 0u);
    EXPECT_EQ(stats().dram_blocks, 0u);

    // A second load of the program on the element the first one left.
    zul_session_t* s = nullptr;
    ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
    zul_session_destroy(s);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Runs queued beyond a results queue of one, then the session destroyed without reading them, and
// the queue destroyed while results are still in it: both release everything.
TEST_F(CEdges, UnreadResultsAreReleasedWithTheirQueue) {
  zul_session_option_t* o = zul_session_option_create();
  zul_session_option_set_output_queue_size(o, 1);
  zul_async_session_t* s = nullptr;
  zul_completion_queue_t* q = nullptr;
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), o, &s, &q), 0u);
  zul_session_option_destroy(o);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(zul_async_session_get_model(s));
  for (uintptr_t c = 1; c <= 4; ++c) ASSERT_EQ(zul_async_session_run(s, reinterpret_cast<void*>(c), in), 0u);
  zul_tensor_array_destroy(in);
  // One result: the worker waits on the full queue with the second.
  void* ctx = nullptr;
  zul_tensor_array_t* out = nullptr;
  zul_error_code_t code = 99;
  ASSERT_TRUE(zul_completion_queue_next_timeout(q, 60'000, &ctx, &out, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ctx, reinterpret_cast<void*>(uintptr_t{1}));
  zul_tensor_array_destroy(out);
  zul_async_session_destroy(s);
  zul_completion_queue_destroy(q);
  // The worker ends once it finds nobody to deliver to; the fixture checks its thread is gone.
}

// The receive's time-out at 0, 1 and the largest value: with nothing there 0 and 1 give code 11;
// the largest waits for each result, and ends when the queue closes (22), not at once through a
// time-out that overflowed.
TEST_F(CEdges, CompletionTimeoutsAtTheirEdges) {
  zul_async_session_t* s = nullptr;
  zul_completion_queue_t* q = nullptr;
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), nullptr, &s, &q), 0u);
  void* ctx = nullptr;
  zul_tensor_array_t* out = nullptr;
  zul_error_code_t code = 99;
  for (const uint64_t ms : {uint64_t{0}, uint64_t{1}}) {
    EXPECT_TRUE(zul_completion_queue_next_timeout(q, ms, &ctx, &out, &code)) << ms;
    EXPECT_EQ(code, 11u) << ms;
    EXPECT_EQ(out, nullptr);
  }
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(zul_async_session_get_model(s));
  for (uintptr_t c = 1; c <= 2; ++c) ASSERT_EQ(zul_async_session_run(s, reinterpret_cast<void*>(c), in), 0u);
  zul_tensor_array_destroy(in);
  for (uintptr_t c = 1; c <= 2; ++c) {
    code = 99;
    ASSERT_TRUE(zul_completion_queue_next_timeout(q, kHuge, &ctx, &out, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ctx, reinterpret_cast<void*>(c));
    EXPECT_EQ(second_of(out), second);
    zul_tensor_array_destroy(out);
  }
  zul_async_session_destroy(s);
  EXPECT_FALSE(zul_completion_queue_next_timeout(q, kHuge, &ctx, &out, &code));
  EXPECT_EQ(code, 22u);
  zul_completion_queue_destroy(q);
}

// Tensors on the caller's memory at every alignment: inputs are read and outputs replaced as with
// the runtime's own page-aligned buffers, and each lent buffer is released once, by its owner.
TEST_F(CEdges, LentBuffersAtOddAddresses) {
  zul_session_t* s = nullptr;
  zul_session_option_t* o = zul_session_option_create();
  zul_session_option_set_device(o, "npu0pe0");
  ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), o, &s), 0u) << zul_last_error_message();
  zul_async_session_t* async = nullptr;
  zul_completion_queue_t* queue = nullptr;
  zul_session_option_set_device(o, "npu0pe1");
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), o, &async, &queue), 0u) << zul_last_error_message();
  zul_session_option_destroy(o);
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* own_in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* own_out = zul_tensor_array_allocate_outputs(m);
  for (uint64_t i = 0; i < zul_input_num(m); ++i) {
    uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(own_in, i));
    const uint64_t n = zul_tensor_size(zul_input_desc(m, i));
    for (uint64_t k = 0; k < n; ++k) b[k] = uint8_t(k * 7 + i);
  }
  ASSERT_EQ(zul_session_run(s, own_in, own_out), 0u) << zul_last_error_message();
  const Bytes want0(zul_tensor_buffer(zul_tensor_array_get(own_out, 0)),
                    zul_tensor_buffer(zul_tensor_array_get(own_out, 0)) + zul_tensor_size(zul_output_desc(m, 0)));

  static int released = 0;
  const zul_release_fn release = [](uint8_t*, uint64_t) { ++released; };
  for (const uint64_t offset : {1u, 2u, 3u, 5u, 63u, 4095u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    released = 0;
    std::vector<std::vector<uint8_t>> mem;
    zul_tensor_array_t* in = zul_tensor_array_create_inputs(m);
    ASSERT_EQ(zul_tensor_array_len(in), zul_input_num(m));
    for (uint64_t i = 0; i < zul_input_num(m); ++i) {
      const uint64_t n = zul_tensor_size(zul_input_desc(m, i));
      mem.emplace_back(n + offset);
      uint8_t* at = mem.back().data() + offset;
      std::memcpy(at, zul_tensor_buffer(zul_tensor_array_get(own_in, i)), n);
      ASSERT_EQ(tensor_set_buffer(zul_tensor_array_get(in, i), at, n, release), 0u);
    }
    zul_tensor_array_t* out = zul_tensor_array_create_outputs(m);
    for (uint64_t i = 0; i < zul_output_num(m); ++i) {
      const uint64_t n = zul_tensor_size(zul_output_desc(m, i));
      mem.emplace_back(n + offset, 0xee);
      ASSERT_EQ(tensor_set_buffer(zul_tensor_array_get(out, i), mem.back().data() + offset, n, release), 0u);
    }
    ASSERT_EQ(zul_session_run(s, in, out), 0u) << zul_last_error_message();
    EXPECT_EQ(second_of(out), second);
    const uint8_t* o0 = zul_tensor_buffer(zul_tensor_array_get(out, 0));
    EXPECT_EQ(Bytes(o0, o0 + want0.size()), want0);
    // The run gave the outputs their results' buffers, letting go of the lent ones.
    EXPECT_EQ(released, int(zul_output_num(m)));
    zul_tensor_array_destroy(out);

    // The same lent inputs as an async run's: read alike, and once its result is taken the
    // runtime holds none of them, so dropping them is what releases them.
    void* ctx = nullptr;
    zul_tensor_array_t* async_out = nullptr;
    zul_error_code_t code = 99;
    ASSERT_EQ(zul_async_session_run(async, reinterpret_cast<void*>(offset), in), 0u) << zul_last_error_message();
    ASSERT_TRUE(zul_completion_queue_next_timeout(queue, kHuge, &ctx, &async_out, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ctx, reinterpret_cast<void*>(offset));
    EXPECT_EQ(second_of(async_out), second);
    const uint8_t* a0 = zul_tensor_buffer(zul_tensor_array_get(async_out, 0));
    EXPECT_EQ(Bytes(a0, a0 + want0.size()), want0);
    zul_tensor_array_destroy(async_out);
    EXPECT_EQ(released, int(zul_output_num(m)));
    zul_tensor_array_destroy(in);
    EXPECT_EQ(released, int(zul_output_num(m) + zul_input_num(m)));

    // A lone tensor on an odd address.
    const uint64_t n0 = zul_tensor_size(zul_input_desc(m, 0));
    zul_tensor_t* lone = zul_tensor_create_with_buffer(zul_input_desc(m, 0), mem[0].data() + offset, n0, release);
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(zul_tensor_buffer(lone), mem[0].data() + offset);
    zul_tensor_destroy(lone);
  }
  zul_tensor_array_destroy(own_in);
  zul_tensor_array_destroy(own_out);
  zul_async_session_destroy(async);
  zul_completion_queue_destroy(queue);
  zul_session_destroy(s);
}

}  // namespace
}  // namespace zul
