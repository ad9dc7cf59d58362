// Test support of the runtime: a fresh stand-in device per test and the small "enf" program of
// test_program.h, whose device tasks the stand-in scripts and whose host operators the host
// executor computes. The bodies live in fixture.cc, built once for every test program that uses
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "libnpu/standin.h"
#include "test_program.h"

namespace zul::testing {

// The process's threads but the shared pool's workers: those start on demand (a loaded machine may
// start one late) and live as long as the process, so they are no thread a run leaves behind.
uint32_t thread_count();
// The process's open file descriptors.
uint32_t fd_count();
// The thread count once the threads that ended are gone, waiting up to two seconds for it to come
// down to `expected`: a joined thread can stay listed for a moment while the kernel finishes its
// exit, which a loaded machine makes visible.
uint32_t settled_thread_count(uint32_t expected);
// The shared pool starts its workers on first demand and keeps them for the process: they are
// no thread a run leaves behind. Every worker is made to join one piece of work once, so that
// the count before a test already holds them.
void start_pool_workers();

inline npu_standin_stats_t stats() {
  npu_standin_stats_t s{};
  npu_standin_stats(&s);
  return s;
}

// Resets the stand-in before and after; checks that a test leaves no device, block or thread.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  uint32_t threads_ = 0;
};

}  // namespace zul::testing
