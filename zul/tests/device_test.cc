// Device names, the device wrapper over the stand-in device library, and the session errors.
#include <gtest/gtest.h>

#include "fixture.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "zul/device_id.h"
#include "zul/npu.h"
#include "zul/session_error.h"

namespace zul {
namespace {

using device_id::DeviceId;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;
using testing::RuntimeTest;
using testing::stats;

// Installs a log dispatcher that passes events up to Trace into a new sink and returns that sink.
// The caller owns `scope`, and capture lasts as long as it holds the ScopedDefault, so it must be
// declared where it outlives the calls under test.
std::shared_ptr<npu_utils::log::CaptureSink> capture_into(std::optional<npu_utils::log::ScopedDefault>& scope) {
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  scope.emplace(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::MaxLevelFilter>(npu_utils::log::LevelFilter::Trace), sink));
  return sink;
}

// Runs each name through DeviceId::parse. A row with a display text must parse, and a row without
// one must throw no_device and log its warning.
TEST(DeviceNames, ParseDisplayAndFailures) {
  // The PE count comes from the configuration, not from the name: with num_pe at 2, "npu3" expands
  // to PEs 0 and 1.
  npu_config::Config two = npu_config::Config::default_config();
  two.num_pe = 2;
  struct Row {
    std::string text;
    std::string display;             // empty: the parse fails
    // For a name that gives a PE or a range this is {0}, whichever PE it names: "npu007pe02"
    // displays as npu7pe2 and still has {0}. The device's own numbers are in `kind`.
    std::vector<uint8_t> pe_ids;
    std::string warning;             // the warn event of a failure
  };
  // The failing rows fall into three groups by warning: a range whose first PE is not below its
  // last, text that does not fit the pattern, and digits that fit it but overflow the number type.
  // In the last group the message tells whether the npu id or the pe id overflowed.
  const std::vector<Row> rows = {
      {" npu0pe0 ", "npu0pe0", {0}, ""},
      {"npu3", "npu3", {0, 1}, ""},
      {"npu0pe0-1", "npu0pe0-1", {0}, ""},
      {"npu007pe02", "npu7pe2", {0}, ""},
      {"\xe2\x80\x83npu1pe1\t", "npu1pe1", {0}, ""},
      {"npu0pe1-1", "", {}, "pe[n]-[m] must be n < m, npu0pe1-1"},
      {"npu0pe2-1", "", {}, "pe[n]-[m] must be n < m, npu0pe2-1"},
      {"", "", {}, "Failed to parse devname, "},
      {"npupe0", "", {}, "Failed to parse devname, npupe0"},
      {"npu0pe", "", {}, "Failed to parse devname, npu0pe"},
      {"npu0pe1-", "", {}, "Failed to parse devname, npu0pe1-"},
      {"npu0x", "", {}, "Failed to parse devname, npu0x"},
      {"npu0pe0-1-2", "", {}, "Failed to parse devname, npu0pe0-1-2"},
      {"npu0pe0x", "", {}, "Failed to parse devname, npu0pe0x"},
      {"NPU0PE0", "", {}, "Failed to parse devname, NPU0PE0"},
      {"npu0 pe0", "", {}, "Failed to parse devname, npu0 pe0"},
      {"npu0pe0,npu1", "", {}, "Failed to parse devname, npu0pe0,npu1"},
      {"npu99999999999999999999pe0", "", {}, "Failed to parse npu id, number too large to fit in target type"},
      {"npu0pe99999999999999999999", "", {}, "Failed to parse pe id, number too large to fit in target type"},
      {"npu0pe0-99999999999999999999", "", {}, "Failed to parse pe id, number too large to fit in target type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A fresh scope and sink for each row, so the count of exactly one event below cannot include
    // a warning from the row before.
    std::optional<npu_utils::log::ScopedDefault> scope;
    auto sink = capture_into(scope);
    if (row.display.empty()) {
      // A plain try block rather than error_of, because the status is what is checked here; the
      // detail goes to the log and not into the exception's status.
      try {
        DeviceId::parse(row.text, two);
        ADD_FAILURE() << "parsed";
      } catch (const npu::Error& e) {
        EXPECT_EQ(e.status(), npu::NpuStatus::no_device);
      }
      ASSERT_EQ(sink->events().size(), 1u);
      EXPECT_EQ(sink->events()[0].level, npu_utils::log::Level::Warn);
      EXPECT_EQ(sink->events()[0].target, "zul::device_id");
      EXPECT_EQ(sink->events()[0].message, row.warning);
    } else {
      const DeviceId id = DeviceId::parse(row.text, two);
      EXPECT_EQ(id.to_string(), row.display);
      EXPECT_EQ(id.pe_ids, row.pe_ids);
    }
  }
  // The parsed kind keeps the numbers that pe_ids drops: the NPU index, and for a range both its
  // first and last PE.
  EXPECT_EQ(DeviceId::parse(" npu0pe0 ", two).kind, device_id::DeviceKind(device_id::SinglePe{0, 0}));
  EXPECT_EQ(DeviceId::parse("npu3", two).kind, device_id::DeviceKind(device_id::WholeNpu{3, {0, 1}}));
  EXPECT_EQ(DeviceId::parse("npu0pe0-1", two).kind, device_id::DeviceKind(device_id::PeRange{0, 0, 1}));
}

// Pins the numeric codes shared with the device library as well as the names. Codes 43 and 1000
// both come back as unknown_failure, so a code without a name of its own still gives a usable
// status.
TEST(NpuStatus, NamesAndErrorForms) {
  EXPECT_EQ(npu::status_name(npu::NpuStatus::success), "success");
  EXPECT_EQ(npu::status_name(npu::NpuStatus::no_device), "no_device");
  EXPECT_EQ(static_cast<uint32_t>(npu::NpuStatus::device_busy), 32u);
  EXPECT_EQ(npu::status_name(npu::NpuStatus::unknown_failure), "unknown_failure");
  EXPECT_EQ(npu::status_from_code(43), npu::NpuStatus::unknown_failure);
  EXPECT_EQ(npu::status_from_code(1000), npu::NpuStatus::unknown_failure);
  // Code 23 is the one the open tests inject into create_npu. what() and debug() differ only in
  // form, and other tests compare both texts exactly.
  const npu::Error e(npu::status_from_code(23));
  EXPECT_STREQ(e.what(), "Error: no_device");
  EXPECT_EQ(e.debug(), "Error(no_device)");
}

class NpuWrapper : public RuntimeTest {
 protected:
  std::shared_ptr<npu::Npu> open(const char* name = "npu0pe0") {
    return npu::Npu::open(DeviceId::parse(name, npu_config::global_config()));
  }
  // Asks twice: the call with a null buffer gives only the count, and the second fills a vector of
  // that size.
  std::vector<npu_standin_operand_t> operands() {
    std::vector<npu_standin_operand_t> v(npu_standin_operands(nullptr, 0));
    npu_standin_operands(v.data(), static_cast<uint32_t>(v.size()));
    return v;
  }
};

// Walks through opening in order. A failed create_npu leaves no handle, so nothing is destroyed; a
// failure while reading the configuration comes after the handle exists, so it must be destroyed
// exactly once.
TEST_F(NpuWrapper, OpenFailuresCloseWhatWasOpened) {
  npu_standin_inject("create_npu", 23, 0, 1);
  EXPECT_EQ(error_of([&] { open(); }), "Error: no_device: the device library has no device npu0pe0: name one it has "
                                       "(NPU_DEVNAME, npu0pe0 when unset, or the session's device option)");
  EXPECT_EQ(stats().destroy_calls, 0u);
  // The create_npu fault was used up by the open above, so this open gets past creation and fails
  // at the next step.
  npu_standin_inject("npu_get_config", 1, 0, 1);
  EXPECT_EQ(error_of([&] { open(); }), "Error: invalid_config");
  EXPECT_EQ(stats().destroy_calls, 1u);
  ASSERT_TRUE(npu_standin_set_config_by_name("vantorin"));  // an NPU with a third processing element
  auto npu = open("npu007pe02");
  // The library receives the normalised name, without the leading zeros of the text that was
  // parsed.
  EXPECT_STREQ(npu_standin_last_device_name(), "npu7pe2");
  EXPECT_EQ(npu->config(), *npu_config::Config::by_name("vantorin"));
}

// The process's configuration decides how a task without an entry starts, whatever generation the
// device reports (this runs in the default process, and again as zul.vantorin).
TEST_F(NpuWrapper, RunTaskOperandsPerGeneration) {
  struct Row {
    const char* device;
    std::optional<uint32_t> entry;
  };
  const bool vantorin = npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
  const uint64_t vantorin_queue = (uint64_t{1} << 44);  // the stand-in's base of pe 0's logging queue
  // The 64-bit base address 0x1'0000'2000 travels as two 32-bit scalars, low half first: 0x2000,
  // then 1.
  std::vector<std::pair<uint32_t, uint64_t>> without_entry = {{0, 0x2000}, {0, 1}};  // (kind, value) per operand
  if (vantorin) {
    // Vantorin also needs the profile queue's address, split the same way: 1 << 44 gives a low
    // half of 0 and a high half of 4096, for four operands in all.
    without_entry.insert(without_entry.end(), {{0, vantorin_queue & 0xffffffff}, {0, vantorin_queue >> 32}});
  }
  // With an entry address the whole start fits in one operand of kind 2, whose value is the entry.
  // The base address moves into its size and extra fields, checked at the end of the loop.
  const std::vector<std::pair<uint32_t, uint64_t>> triple = {{2, 96}};
  const Row rows[] = {{"ostrel", std::nullopt}, {"vantorin", std::nullopt}, {"ostrel", 96}, {"vantorin", 96}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("a device reporting ") + row.device + (row.entry ? ", with an entry" : ""));
    // Clears what the previous row sent, since the operand count is compared exactly. The reported
    // configuration must be set after this and before open(), which reads it.
    npu_standin_reset();
    ASSERT_TRUE(npu_standin_set_config_by_name(row.device));
    auto npu = open();
    npu->run_task(0, 0x1'0000'2000, 1, row.entry);
    const auto sent = operands();
    const auto& want = row.entry ? triple : without_entry;
    ASSERT_EQ(sent.size(), want.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].kind, want[i].first);
      EXPECT_EQ(sent[i].value, want[i].second);
      EXPECT_EQ(sent[i].handler, 1);
      // Scalars fill the slots from 0 in the order they are sent, so the index doubles as the
      // expected slot.
      if (sent[i].kind == 0) { EXPECT_EQ(sent[i].slot, i); }
    }
    if (row.entry) {
      EXPECT_EQ(sent[0].size, 0x2000u);
      EXPECT_EQ(sent[0].extra, 1u);
    }
  }
}

// A configuration with fewer operand slots than a task start without an entry fills refuses it by
// the key, before any operand is sent, whatever the device reports; a start with an entry sends its
// one triple all the same. Runs as zul.vantorin_two_operand_slots and zul.ostrel_one_operand_slot.
TEST_F(NpuWrapper, RunTaskNeedsItsOperandSlots) {
  const npu_config::Config& global = npu_config::global_config();
  if (global.num_operands > 2) GTEST_SKIP() << "run with a configuration of fewer than 4 operand slots";
  // The expected texts spell out num_operands as 2 for architecture_id 1 and as 1 otherwise, so
  // the test matches only configurations with those values.
  const std::string refusal =
      global.architecture_id == 1
          ? "the hardware configuration (NPU_GLOBAL_CONFIG_PATH, else KRT_CONFIG_PATH) gives num_operands 2, and a "
            "task started without an entry address on architecture_id 1 (Vantorin) takes operand slots 0 to 3 (its "
            "base address and its profile queue's): give num_operands at least 4 (a power of two), or run a program "
            "whose tasks have entry addresses"
          : "the hardware configuration (NPU_GLOBAL_CONFIG_PATH, else KRT_CONFIG_PATH) gives num_operands 1, and a "
            "task started without an entry address on architecture_id 0 takes operand slots 0 and 1 (its base "
            "address): give num_operands at least 2 (a power of two), or run a program whose tasks have entry "
            "addresses";
  for (const char* device : {"ostrel", "vantorin"}) {
    SCOPED_TRACE(std::string("a device reporting ") + device);
    npu_standin_reset();
    ASSERT_TRUE(npu_standin_set_config_by_name(device));
    auto npu = open();
    EXPECT_EQ(error_of([&] { npu->run_task(0, 0x1'0000'2000, 1, std::nullopt); }), refusal);
    // Nothing may have been sent, not even the operands that would have fitted. The count of 1
    // after the next start relies on this too.
    EXPECT_TRUE(operands().empty());
    npu->run_task(0, 0x1'0000'2000, 1, 96);
    EXPECT_EQ(operands().size(), 1u);
  }
}

TEST_F(NpuWrapper, OperandsPopsAndCommitWaits) {
  auto npu = open();
  // Two kinds of failure are told apart: an operand type the call does not take is an npu::Error,
  // while a slot index out of range is a Panic.
  EXPECT_EQ(error_of([&] { npu->send_operand(0, 1, 0, npu::DataOperand{{1, 2}}); }), "Error: invalid_operand_type");
  EXPECT_TRUE(operands().empty()) << "a data operand reaches no library call";
  EXPECT_EQ(error_of<::npu::Panic>([&] { npu->send_operand(0, 1, 4, npu::ScalarOperand{1}); }),
            "invalid operand index: 4");

  std::vector<uint64_t> buffer(8192);
  std::optional<npu_utils::log::ScopedDefault> scope;
  auto sink = capture_into(scope);
  // One more than was requested. Such a count must be refused, as trusting it would mean reading
  // past the 8192 elements of the buffer.
  npu_standin_set_pop_report(8193);
  EXPECT_EQ(error_of([&] { npu->timtestamp_queue_pop(0, npu::ProfileMode::logging, buffer, 8192); }),
            "Error: profile_queue_pop_failed");
  EXPECT_EQ(sink->messages().back(), "'npu_profile_queue_pop' returned 8193 elements, but requested 8192");
  // The false report applied to a single pop; this one finds the queue empty and returns 0 rather
  // than an error.
  EXPECT_EQ(npu->timtestamp_queue_pop(0, npu::ProfileMode::logging, buffer, 8192), 0u);
  const uint64_t records[2] = {5, 6};
  // Pushed to PE 1 under mode 1, which is the queue that the sampling pop below reads.
  npu_standin_push_profile(1, 1, records, 2);
  EXPECT_EQ(npu->timtestamp_queue_pop(1, npu::ProfileMode::sampling, buffer, 8192), 2u);
  EXPECT_EQ(buffer[1], 6u);

  sink->clear();
  npu_standin_emit_commit(64, 32);
  EXPECT_EQ(npu->wait_for_commit(std::nullopt), npu::CommitEvent(npu::Commit{64, 32}));
  EXPECT_EQ(sink->messages().back(), "Npu::wait_for_commit successfully (64, 32, -1) exits.");
  // The only commit was consumed above, so a bounded wait has nothing to return and runs out.
  EXPECT_EQ(error_of([&] { npu->wait_for_commit(5); }), "Error: npu_wait_timeout");
  // Status 10 is turned into an Interrupted event instead of an exception, which lets a caller
  // carry on waiting.
  npu_standin_inject("npu_wait_for_commit", 10, 0, 1);
  EXPECT_EQ(npu->wait_for_commit(std::nullopt), npu::CommitEvent(npu::Interrupted{}));
  // Addresses the library hands back off the DRAM alignment are broken invariants.
  npu_standin_emit_commit(65, 32);
  EXPECT_EQ(error_of<::npu::Panic>([&] { npu->wait_for_commit(std::nullopt); }), "invalid alignment: commit (65, 32)");
  npu_standin_set_pc(1, 1u << 20);
  EXPECT_EQ(error_of<::npu::Panic>([&] { npu->read_pc(1); }), "invalid instruction address: 1048576");
}

// The DRAM alignment of what the library hands back is the process's, whatever bulk the device
// reports: a coarser device's copy refused aligned commits, a finer one let misaligned ones through.
TEST_F(NpuWrapper, AddressesAreCheckedAgainstTheProcesssBulk) {
  const uint32_t bulk = npu_config::global_config().size_dram_bulk;
  // Keeps bulk / 4 above 1, so that it is still a real alignment and a real offset below.
  ASSERT_GE(bulk, 8u);
  // One finer and one coarser device. With a bulk of 32 they report 8 and 4096: the commit at 64
  // is aligned for 32 but not for 4096, and the one at 40 is aligned for 8 but not for 32. Each
  // device would therefore get one of the two checks wrong if its own value were used.
  for (const uint32_t reported : {bulk / 4, bulk * 128}) {
    SCOPED_TRACE("a device reporting size_dram_bulk " + std::to_string(reported));
    npu_standin_reset();
    npu_config::Config config = npu_config::global_config();
    config.size_dram_bulk = reported;
    // The cast relies on Config having the same memory layout as the library's record.
    npu_standin_set_config(reinterpret_cast<const npu_config_record_t*>(&config));
    auto npu = open();
    // Confirms that the wrapper really holds the differing value; without that the checks below
    // would prove nothing.
    ASSERT_EQ(npu->config().size_dram_bulk, reported);
    npu_standin_emit_commit(2 * bulk, bulk);
    EXPECT_EQ(npu->wait_for_commit(std::nullopt), npu::CommitEvent(npu::Commit{2 * bulk, bulk}));
    npu_standin_emit_commit(bulk + bulk / 4, bulk);
    EXPECT_EQ(error_of<::npu::Panic>([&] { npu->wait_for_commit(std::nullopt); }),
              "invalid alignment: commit (" + std::to_string(bulk + bulk / 4) + ", " + std::to_string(bulk) + ")");
  }
}

TEST(SessionErrors, TextsPositionsAndConstructors) {
  // Positions are pinned as numbers, so adding or reordering kinds before InvalidCompilerConfig
  // shows up here.
  EXPECT_EQ(SessionError::make(SessionError::Kind::ChannelBroken).position(), 0u);
  EXPECT_EQ(SessionError::make(SessionError::Kind::InvalidCompilerConfig, "x").position(), 20u);
  EXPECT_STREQ(SessionError::make(SessionError::Kind::NoApiKey).what(),
               "QUORVIA_ACCESS_KEY_ID, QUORVIA_SECRET_ACCESS_KEY must be set");
  EXPECT_STREQ(SessionError::npu_error(npu::NpuStatus::device_busy).what(), "Npu error: device_busy");
  EXPECT_EQ(SessionError::npu_error(npu::NpuStatus::device_busy).debug(), "NpuError { error: device_busy }");

  std::optional<npu_utils::log::ScopedDefault> scope;
  auto sink = capture_into(scope);
  // Building this error also logs it, so the constructor function has a side effect beyond the
  // returned value.
  const SessionError missing = SessionError::tensor_name_not_found("input_0");
  EXPECT_STREQ(missing.what(), "tensor name not found in the model: input_0");
  EXPECT_EQ(sink->messages().back(), "No tensor name: input_0");
  EXPECT_EQ(sink->events().back().target, "zul::async_zul::error");

  // A busy device gets its own kind and a short text. Any other cause, such as no_device below,
  // keeps the device name and the cause's text in FailToInitializeNpu.
  const SessionError busy = SessionError::fail_to_initialize_npu("npu0pe0", npu::Error(npu::NpuStatus::device_busy));
  EXPECT_EQ(busy.kind(), SessionError::Kind::DeviceBusy);
  EXPECT_STREQ(busy.what(), "Npu (npu0pe0) is busy");
  EXPECT_EQ(sink->messages().back(), "Failed to initialize npu: Error: device_busy");
  const SessionError other = SessionError::fail_to_initialize_npu("npu0pe0", npu::Error(npu::NpuStatus::no_device));
  EXPECT_STREQ(other.what(), "fail to initialize npu 'npu0pe0': Error: no_device");
  EXPECT_EQ(other.debug(), "FailToInitializeNpu { device: \"npu0pe0\", cause: \"Error: no_device\" }");
}

}  // namespace
}  // namespace zul
