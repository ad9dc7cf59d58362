// The stand-in device's shared state: settings and scripts that tests set, and the open devices.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libnpu/standin.h"
#include "npu_config/config.h"
#include "npu_utils/log.h"

namespace libnpu {

// One scripted step of a task.
struct Action {
  enum class Kind { Write, Commit, Sleep } kind = Kind::Write;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  uint32_t size = 0;  // commit size, or sleep microseconds
};

// The steps of one task, shared: a started task takes its script without copying the bytes.
struct Script {
  std::vector<Action> actions;
  bool has_sleep = false;
};
using ScriptMap = std::map<std::pair<uint16_t, uint16_t>, std::shared_ptr<const Script>>;

// `script` with `a` appended (a new script: started tasks keep the one they took).
std::shared_ptr<const Script> appended(const std::shared_ptr<const Script>& script, Action a);

// A status to report for some calls of one function.
struct Fault {
  std::string call;
  uint32_t status = 0;
  uint32_t after = 0;  // successful calls still to let through
  uint32_t times = 0;  // 0: every later call
  bool from_file = false;
};

// Operands kept for npu_standin_operands: a long run keeps sending, and its record must not grow
// without bound.
constexpr size_t kOperandRecords = size_t{1} << 16;

// Settings and records shared by every handle (guarded by `mu`).
struct Settings {
  std::mutex mu;
  // What npu_get_config reports when a test or script named none: the process's configuration, as
  // the platform's library reports the hardware the process is configured for.
  std::optional<npu_config::Config> config;
  uint64_t dram_origin = 0;
  ScriptMap scripts;
  ScriptMap file_scripts;  // from the script file
  std::vector<Fault> faults;
  std::map<std::string, uint32_t, std::less<>> calls;  // calls made of each fallible function, by name
  std::map<uint16_t, uint32_t> pcs;
  std::map<std::pair<uint16_t, uint32_t>, std::deque<uint64_t>> profile_records;
  uint32_t pop_report = 0;
  std::vector<std::string> open_names;
  std::vector<npu_device*> devices;  // open handles
  std::vector<npu_standin_operand_t> operands;  // the first kOperandRecords sent
  uint32_t operands_sent = 0;
  std::string last_name;
  std::string last_error;  // why the last create_npu refused the script file
  std::string commit_timeout_warned;  // the NPU_WAIT_FOR_COMMIT_TIMEOUT value last warned of
  npu_standin_stats_t stats{};

  // The injected status for this call of `call`, or 0; counts the call, and counts it against
  // the faults.
  uint32_t take_fault(std::string_view call);
  // The script a task started on (pe, handler) runs, or null.
  std::shared_ptr<const Script> script_of(uint16_t pe, uint16_t handler) const;
};

Settings& settings();

// A line "libnpu stand-in: LEVEL: TEXT" on standard error: a device library's status names no
// file or line, so this is how the stand-in tells its user. NPU_LOG filters it as the runtime's
// log (target "libnpu"): "off", "error" for errors alone, "libnpu=off", ... Whether it was written.
bool report(npu_utils::log::Level level, const std::string& text);

// Warns (report) when NPU_WAIT_FOR_COMMIT_TIMEOUT holds anything but an unsigned 64-bit number of
// milliseconds (empty is left alone), saying what it holds (negative, too large, no number): the
// runtime takes such a value as unset and says nothing, so that a run waits for ever where its
// user meant it to time out. Once for a value, not at every open.
void check_commit_timeout_setting();

// Reads the script file at `path` in place of the one read before, warning of tasks without a
// commit line; "" or why it cannot be read or parsed (nothing changed then).
std::string load_script_file(const std::string& path);

// The first line of a program binary that declares its tasks' commits (see standin.h).
inline constexpr const char* kDeclaredProgram = "# stand-in program\n";
// The commits `binary` declares by task, into `out` (empty for a binary that declares none);
// false when it starts as a declaration but does not read as one.
bool read_declared_program(const uint8_t* binary, uint32_t length, ScriptMap& out);

}  // namespace libnpu
