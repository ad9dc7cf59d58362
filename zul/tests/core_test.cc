// The runtime core: opening by device text, the poll thread's routing of commits, the commit
// time-out setting and the DRAM bookkeeping.
#include <gtest/gtest.h>

#include "fixture.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "zul/core.h"
#include "zul/session_error.h"

namespace zul {
namespace {

using npu_utils::testing::error_of;
using testing::RuntimeTest;
using testing::stats;

// Sends a wait for [start, end) and returns the reply's receiving end.
Receiver<CommitEvent> wait_for(ZulInner& core, uint64_t start, uint64_t end) {
  auto [reply, receive] = make_channel<CommitEvent>();
  core.state()->requests.send(WaitForCommit{start, end, std::move(reply)});
  return std::move(receive);
}

// Blocks until the poll thread sits in the device's commit wait. The bound only ends a hung run:
// on a loaded machine the poll thread can take seconds to get there.
void until_waiting() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stats().commit_waits_blocked == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stats().commit_waits_blocked, 1u);
}

class Core : public RuntimeTest {};

TEST_F(Core, OpensTheLastNameOfAListAndParsesEveryPiece) {
  { auto core = ZulInner::create("npu0pe0,npu1pe0"); }
  EXPECT_STREQ(npu_standin_last_device_name(), "npu1pe0");
  EXPECT_EQ(error_of([] { ZulInner::create("gpu0,npu1pe0"); }).rfind("Error: no_device: 'gpu0' is no device name: ", 0),
            0u);
  EXPECT_EQ(stats().create_calls, 1u);
  unsetenv("NPU_DEVNAME");
  { auto core = ZulInner::from_env(); }
  EXPECT_STREQ(npu_standin_last_device_name(), "npu0pe0");
  setenv("NPU_DEVNAME", "npu1pe1", 1);
  { auto core = ZulInner::from_env(); }
  EXPECT_STREQ(npu_standin_last_device_name(), "npu1pe1");
  setenv("NPU_DEVNAME", "npu1\xffpe1", 1);
  { auto core = ZulInner::from_env(); }
  unsetenv("NPU_DEVNAME");
  EXPECT_STREQ(npu_standin_last_device_name(), "npu0pe0") << "a name that is not UTF-8 reads as unset";
  auto whole = ZulInner::create("npu0");
  EXPECT_EQ(whole->state()->pes, (std::vector<uint8_t>{0, 1}));
}

TEST_F(Core, OpenFaultsAndTheNextOpenWorks) {
  auto first = ZulInner::create("npu0pe0");
  try {
    ZulInner::create("npu0pe0");
    ADD_FAILURE() << "a second open of one device succeeded";
  } catch (const npu::Error& e) {
    EXPECT_STREQ(SessionError::fail_to_initialize_npu("npu0pe0", e).what(), "Npu (npu0pe0) is busy");
  }
  first.reset();
  npu_standin_inject("create_npu", 23, 0, 1);
  EXPECT_EQ(error_of([] { ZulInner::create("npu0pe0"); }),
            "Error: no_device: the device library has no device npu0pe0: name one it has (NPU_DEVNAME, npu0pe0 when "
            "unset, or the session's device option)");
  EXPECT_NE(ZulInner::create("npu0pe0"), nullptr);
}

TEST_F(Core, MissingDeviceLibraryIsAnInitialisationError) {
  setenv("ZUL_LIBNPU_PATH", "/nonexistent/libnpu.so", 1);
  std::string text;
  try {
    ZulInner::create("npu0pe0");
  } catch (const ::npu::Error& e) {
    text = SessionError::fail_to_initialize_npu("npu0pe0", e).what();
  }
  unsetenv("ZUL_LIBNPU_PATH");
  EXPECT_TRUE(text.starts_with("fail to initialize npu 'npu0pe0': cannot load the device library /nonexistent/libnpu.so: "))
      << text;
  EXPECT_NE(ZulInner::create("npu0pe0"), nullptr);
}

TEST_F(Core, PollThreadRoutesCommitsToTheirRanges) {
  auto core = ZulInner::create("npu0pe0");
  // Early: a commit before any wait is kept and answers a later wait whose range holds it.
  auto first = wait_for(*core, 0, 64);
  until_waiting();
  npu_standin_emit_commit(1024, 32);
  npu_standin_emit_commit(0, 32);
  EXPECT_EQ(first.recv(), CommitEvent(npu::Commit{0, 32}));
  EXPECT_EQ(wait_for(*core, 1024, 2048).recv(), CommitEvent(npu::Commit{1024, 32}));
  EXPECT_EQ(stats().commit_waits_blocked, 0u) << "the stored commit needed no device wait";

  // Two waits and a commit inside the second: only the second is answered.
  auto low = wait_for(*core, 0, 64), high = wait_for(*core, 64, 128);
  until_waiting();
  npu_standin_emit_commit(96, 32);
  EXPECT_EQ(high.recv(), CommitEvent(npu::Commit{96, 32}));
  EXPECT_FALSE(low.try_recv().has_value());

  // An interrupted wait answers every waiter with Interrupted; the core goes on.
  auto other = wait_for(*core, 128, 192);
  until_waiting();
  npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
  npu_standin_emit_commit(4096, 32);  // wakes the wait, which then reports the interrupt next time
  auto again = wait_for(*core, 4096, 4128);
  EXPECT_EQ(again.recv(), CommitEvent(npu::Commit{4096, 32}));
  EXPECT_EQ(low.recv(), CommitEvent(npu::Interrupted{}));
  EXPECT_EQ(other.recv(), CommitEvent(npu::Interrupted{}));
}

TEST_F(Core, FailedCommitWaitEndsThePollThreadAndClosesReplies) {
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "+20", 1);
  auto core = ZulInner::create("npu0pe0");
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  EXPECT_EQ(core->state()->commit_timeout, std::optional<uint64_t>(20));
  auto reply = wait_for(*core, 0, 64);
  EXPECT_EQ(error_of([&] { reply.recv(); }), "receiving on an empty and disconnected channel");
  EXPECT_EQ(error_of([&] { wait_for(*core, 0, 64); }), "sending on a disconnected channel");
}

// Time-outs too long for the device's clock wait as having none: they timed out at once.
TEST_F(Core, AHugeCommitTimeoutStillWaitsForTheCommit) {
  for (const char* value : {"9223372036854775", "9223372036854775807", "18446744073709551615", "+100000000000"}) {
    SCOPED_TRACE(value);
    {
      setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", value, 1);
      auto core = ZulInner::create("npu0pe0");
      unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
      auto reply = wait_for(*core, 0, 64);
      until_waiting();
      npu_standin_emit_commit(0, 32);
      EXPECT_EQ(reply.recv(), CommitEvent(npu::Commit{0, 32}));
    }
    npu_standin_reset();  // the next value's wait is counted from none
  }
}

// A channel that is never drained, fed and read alike, keeps its order; close drops what is queued.
TEST(Channel, KeepsOrderWhileNeverDrained) {
  auto [tx, rx] = make_channel<std::string>();
  uint64_t sent = 0, received = 0;
  for (int round = 0; round < 200; ++round) {
    for (int k = 0; k < 3; ++k) tx.send(std::to_string(sent++));
    for (int k = 0; k < 2; ++k) ASSERT_EQ(rx.recv(), std::to_string(received++));
  }
  while (auto item = rx.try_recv()) ASSERT_EQ(*item, std::to_string(received++));
  EXPECT_EQ(received, sent);
  tx.send("left");
  rx.close();
  EXPECT_THROW(tx.send("late"), SendError);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(CommitTimeout, OnlyPlainUnsignedDecimals) {
  EXPECT_EQ(parse_commit_timeout("+15"), std::optional<uint64_t>(15));
  EXPECT_EQ(parse_commit_timeout("15"), std::optional<uint64_t>(15));
  for (const char* bad : {"15 ", "-1", "", "+", "0x10", "18446744073709551616"}) {
    EXPECT_EQ(parse_commit_timeout(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_commit_timeout(nullptr), std::nullopt);
}

// A value that is not a number means no time-out, and the runtime logs nothing for it; the stand-in
// device, which reads the same variable when it opens, says so on standard error.
TEST_F(Core, ACommitTimeoutThatIsNoNumberIsSaidByTheDeviceNotTheRuntime) {
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), sink));
  struct Row {
    const char* value;
    std::string standard_error;
  };
  const auto warned = [](const std::string& shown, const std::string& what = "is not a whole number of milliseconds") {
    return "libnpu stand-in: warning: NPU_WAIT_FOR_COMMIT_TIMEOUT='" + shown + "' " + what +
           ", so it counts as unset: commit waits have no time-out (give a number such as 5000, or unset it to wait "
           "for ever)\n";
  };
  const std::vector<Row> rows = {
      {"abc", warned("abc")},
      {"15 ", warned("15 ")},
      {"-1", warned("-1", "is negative, and the runtime takes only numbers of milliseconds from 0 up")},
      {"\xff", warned("\\xff")},
      {"18446744073709551616",
       warned("18446744073709551616", "is more than 18446744073709551615, the most milliseconds the runtime takes")},
      {"", ""},
      {"+250", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    sink->clear();
    setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", row.value, 1);
    ::testing::internal::CaptureStderr();
    auto core = ZulInner::create("npu0pe0");
    const std::string standard_error = ::testing::internal::GetCapturedStderr();
    unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
    EXPECT_EQ(core->state()->commit_timeout, parse_commit_timeout(row.value));
    for (const std::string& m : sink->messages()) EXPECT_EQ(m.find("NPU_WAIT_FOR_COMMIT_TIMEOUT"), std::string::npos) << m;
    EXPECT_EQ(standard_error, row.standard_error);
  }
}

TEST_F(Core, DramBlocksAreRecordedAndFreedWithTheState) {
  auto core = ZulInner::create("npu0pe0");
  const uint64_t a = core->allocate_buffer(64), b = core->allocate_buffer(32);
  EXPECT_EQ(stats().dram_blocks, 2u);
  core->free_buffer(a, a);  // empty: nothing
  EXPECT_EQ(stats().dram_blocks, 2u);
  core->free_buffer(a, a + 64);
  EXPECT_EQ(core->state()->allocated, std::set<uint64_t>{b});
  npu_standin_inject("npu_dram_alloc", 18, 0, 1);
  EXPECT_EQ(error_of([&] { core->allocate_buffer(32); }), "Error: dram_allocation_failed");
  EXPECT_EQ(core->state()->allocated.size(), 1u);
  core.reset();  // the last holder of the state frees what is left
  EXPECT_EQ(stats().dram_blocks, 0u);
}

}  // namespace
}  // namespace zul
