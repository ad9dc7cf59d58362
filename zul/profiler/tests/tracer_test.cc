/*
 * Checks the path of a hardware profile record from raw word to span event: splitting the word
 * into uid and cycle, turning stored table entries into targets, converting cycles to host time,
 * and the tracer that joins these steps. The tracer tests load a small program, announce runs with
 * synchronize, feed words through process_record and read the outcome from the lines a recording
 * sink collects. Order matters in them, since a record is judged by the runs and records that came
 * before it.
 */
#include "zul/profiler/profile_target.h"
#include "zul/profiler/tracer.h"

#include <gtest/gtest.h>

#include "npu_isa/instruction.h"
#include "npu_utils/testing.h"

namespace zul::profiler {
namespace {

using npu_config::ArchitectureKind;
using std::chrono::nanoseconds;
using npu_utils::testing::error_of;

// An expected pair is the uid, then the cycle. On OstrelA0 the split is at bit 32, so (5 << 32) |
// 7 gives uid 7 and cycle 5; the other kinds split at bit 16. The all-ones word shows both widths
// at once, 16 bits of uid and 48 of cycle.
TEST(ProfileRecord, LayoutsPerArchitecture) {
  struct Case {
    ArchitectureKind arch;
    std::uint64_t word;
    ProfileRecord expected;
  };
  const std::vector<Case> cases = {
      {ArchitectureKind::OstrelA0, (5ull << 32) | 7, {7, 5}},
      // Bits 14 and 15 of the uid are ignored on this kind only.
      {ArchitectureKind::Vantorin, (5ull << 16) | 0xc007, {7, 5}},
      {ArchitectureKind::OstrelB0, (5ull << 16) | 0xc007, {0xc007, 5}},
      {ArchitectureKind::OstrelRunningOnVantorin, ~0ull, {0xffff, 0xffffffffffffull}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_profile_record(c.arch, c.word), c.expected) << c.word;
}

// A target ends in an id and then an index, the reverse of the command entries: {9, 3} becomes id
// 3 and index 9. A number the entry does not carry comes out as 0.
TEST(ProfileRecord, StoredTableEntriesBecomeTargets) {
  using T = npu_ir::ProfileTarget;
  const npu_isa::ProfileType type{};
  const std::vector<std::pair<npu_ir::ProfileEntry, ProfileTarget>> cases = {
      {{1, 2, type, T{T::Step{9}}}, {1, 2, ProfileKind::Instruction, 0, 9}},
      {{1, 2, type, T{T::CommandBegin{9, 3}}}, {1, 2, ProfileKind::AsyncLoadBegin, 3, 9}},
      {{1, 2, type, T{T::CommandEnd{9, 3}}}, {1, 2, ProfileKind::AsyncStoreBegin, 3, 9}},
      {{1, 2, type, T{T::Channel{4}}}, {1, 2, ProfileKind::AsyncIoWaitEnd, 4, 0}},
      {{0, 3, type, T{T::TaskBegin{}}}, {0, 3, ProfileKind::TaskBegin, 0, 0}},
      {{0, 3, type, T{T::TaskEnd{}}}, {0, 3, ProfileKind::TaskEnd, 0, 0}},
  };
  for (const auto& [entry, target] : cases) EXPECT_EQ(profile_target_of(entry), target);
}

// Not the epoch, so it can be told from the default SystemTime{} that the clock test passes as a
// second origin.
const SystemTime kSync{nanoseconds(5'000'000'000)};

// The constructor's argument sets the cycle length, 1000 divided by it in nanoseconds: 1000 gives
// 1 ns and 2 gives 500 ns. Host time is the host origin plus the cycles since the cycle origin
// times that length.
TEST(ProfileClock, PinnedToTheFirstTaskAndWrapping) {
  ProfileClock clock(1000);
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_EQ(error_of<npu::Panic>([&] { clock.to_host_time(1, warn); }), "Clock should be synchronized to tick");
  clock.set_host_origin(kSync);
  clock.set_cycle_origin(100);
  clock.set_host_origin(SystemTime{});  // set once
  clock.set_cycle_origin(0);
  EXPECT_EQ(clock.to_host_time(100, warn), kSync);
  EXPECT_EQ(clock.to_host_time(2600, warn), kSync + nanoseconds(2500));
  // Just below the 32-bit limit, so that the smaller cycle 5 that follows reads as a wrap. These
  // conversions must keep their order.
  EXPECT_EQ(clock.to_host_time(4294967290u, warn), kSync + nanoseconds(4294967290u - 100));
  // Backwards counts one wrap of 4294967295, not 2^32.
  EXPECT_EQ(clock.to_host_time(5, warn), kSync + nanoseconds(5 + 4294967295ull - 100));
  EXPECT_EQ(clock.wrap_count(), 1u);
  EXPECT_TRUE(warnings.empty());

  ProfileClock slow(2);  // 500 ns per cycle
  slow.set_host_origin(kSync);
  slow.set_cycle_origin(0);
  EXPECT_EQ(slow.to_host_time(3, warn), kSync + nanoseconds(1500));
  // This clock has converted nothing yet, so cycle 9 under origin 10 is an error and not a wrap.
  ProfileClock early(1000);
  early.set_host_origin(kSync);
  early.set_cycle_origin(10);
  EXPECT_EQ(error_of<npu::Panic>([&] { early.to_host_time(9, warn); }), "profiler cycle before the cycle origin");
}

// Keeps what the tracer hands the span side, one line per call.
struct Recorder final : TraceSink {
  std::vector<std::string> lines;
  // Times are nanoseconds after kSync, which keeps the expected lines to small offsets; a dash
  // means there was no earlier cycle.
  static std::string at(const RecordContext& c) {
    return " pe" + std::to_string(c.pe_index) + " run" + std::to_string(c.run) + " cycle" + std::to_string(c.cycle) +
           " last" + (c.last_cycle ? std::to_string(*c.last_cycle) : "-") + " t0=" + std::to_string((c.t0 - kSync).count()) +
           " t=" + std::to_string((c.t - kSync).count());
  }
  void task_begin(const RecordContext& c) override { lines.push_back("begin" + at(c)); }
  void task_end(const RecordContext& c) override { lines.push_back("end" + at(c)); }
  void instruction(const RecordContext& c, std::uint64_t, const ProfileInstruction& i) override {
    lines.push_back(i.name + "(" + i.inputs + ")->(" + i.outputs + ")" + at(c));
  }
  void io_wait_end(const RecordContext& c, std::uint8_t id) override { lines.push_back("iowait" + std::to_string(id) + at(c)); }
  // The kind and both numbers are dropped, so a load and a store would give the same line.
  void async_begin(const RecordContext& c, ProfileKind, std::uint64_t, std::uint8_t) override {
    lines.push_back("async" + at(c));
  }
  // Warnings share the list with the events, so an unexpected one breaks the comparison of lines.
  void warning(const std::string& m) override { lines.push_back(m); }
};

// uid 0 TaskBegin, 1 Add, 2 Load, 3 async load, 4 io wait, 5 TaskEnd, all on PE 0 execution 0.
ProfileProgram program() {
  ProfileProgram p;
  p.pe_count = 1;
  p.plan = {{{{"Add", "1, 2", "3"}, {"Load", "64", "7"}}}};
  // The position in this list is the uid, so reordering it changes what every word() call means.
  // For an instruction the last field picks from the plan: 0 is Add, 1 is Load.
  p.targets = {{0, 0, ProfileKind::TaskBegin, 0, 0},      {0, 0, ProfileKind::Instruction, 0, 0},
               {0, 0, ProfileKind::Instruction, 0, 1},    {0, 0, ProfileKind::AsyncLoadBegin, 2, 1},
               {0, 0, ProfileKind::AsyncIoWaitEnd, 2, 0}, {0, 0, ProfileKind::TaskEnd, 0, 0}};
  return p;
}

std::uint64_t word(std::uint32_t uid, std::uint64_t cycle) { return (cycle << 32) | uid; }  // OstrelA0

TEST(Tracer, RecordsOfOneTask) {
  Recorder r;
  Tracer t(npu_config::ostrel(), "npu0", r);
  // Refused without a program, and the refused run 1 is not kept: the first task below reports
  // run11.
  EXPECT_EQ(t.synchronize(1, kSync), ProfilerError::ProgramNotFound);
  t.set_program(program());
  EXPECT_EQ(error_of<npu::Panic>([&] { t.set_program(program()); }), "Tracer accepts one program");
  // Before the first Sync every record waits; a TaskBegin without a pending run waits too and
  // is accepted once the Sync has come.
  EXPECT_EQ(t.process_record(word(0, 1000)), ProfilerError::ProfilerNotSynchronized);
  EXPECT_EQ(t.synchronize(11, kSync), std::nullopt);
  // Takes the pending run 11 and makes cycle 1000 the cycle origin, hence t=0 in its line.
  EXPECT_EQ(t.process_record(word(0, 1000)), std::nullopt);
  EXPECT_EQ(t.process_record(word(0, 1000)), ProfilerError::ProfilerNotSynchronized);  // no second run yet
  EXPECT_EQ(t.process_record(word(1, 1500)), std::nullopt);
  EXPECT_EQ(t.process_record(word(3, 1700)), std::nullopt);  // does not move the last time
  EXPECT_EQ(t.process_record(word(2, 3500)), std::nullopt);
  EXPECT_EQ(t.process_record(word(4, 3600)), std::nullopt);
  EXPECT_EQ(t.process_record(word(5, 4000)), std::nullopt);
  EXPECT_EQ(t.process_record(word(4, 4100)), ProfilerError::ProfilerNotSynchronized);  // its run ended
  // The program has six targets, so uid 9 names none.
  EXPECT_EQ(t.process_record(word(9, 4100)), ProfilerError::ProgramNotFound);
  // For the records inside the task t0 is the time of the last cycle: Load at 3500 with last1500
  // spans 1500 - 1000 = 500 to 3500 - 1000 = 2500. The io wait does move the last cycle, as
  // last3600 in the end line shows.
  const std::vector<std::string> expected = {
      "begin pe0 run11 cycle1000 last- t0=0 t=0",
      "Add(1, 2)->(3) pe0 run11 cycle1500 last1000 t0=0 t=500",
      "async pe0 run11 cycle1700 last1500 t0=500 t=700",
      "Load(64)->(7) pe0 run11 cycle3500 last1500 t0=500 t=2500",
      "iowait2 pe0 run11 cycle3600 last3500 t0=2500 t=2600",
      "end pe0 run11 cycle4000 last3600 t0=2600 t=3000",
  };
  EXPECT_EQ(r.lines, expected);
}

TEST(Tracer, RecordsBeforeTheirTaskOrOutsideOne) {
  Recorder r;
  Tracer t(npu_config::ostrel(), "npu0", r);
  t.set_program(program());
  t.synchronize(1, kSync);
  // A pending run alone does not place a record in time; the cycle origin comes with the first
  // TaskBegin.
  EXPECT_EQ(error_of<npu::Panic>([&] { t.process_record(word(1, 10)); }), "Clock should be synchronized to tick");
  t.synchronize(2, kSync);
  t.process_record(word(0, 10));
  t.process_record(word(5, 20));
  // A TaskEnd without an open task and a record whose run is gone emit nothing.
  EXPECT_EQ(t.process_record(word(5, 30)), ProfilerError::ProfilerNotSynchronized);
  t.process_record(word(0, 40));  // the second run
  t.process_record(word(5, 50));
  t.process_record(word(5, 60));
  ASSERT_EQ(r.lines.size(), 4u);
  // The cycle origin stays at 10 across runs, so 40 - 10 = 30. The last cycle also carries over
  // from the first run's end, yet a begin has t0 equal to t.
  EXPECT_EQ(r.lines[2], "begin pe0 run2 cycle40 last20 t0=30 t=30");
}

}  // namespace
}  // namespace zul::profiler
