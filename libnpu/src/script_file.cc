// The settings the stand-in device reads when a device opens (the script file, the commit
// time-out), and the stand-in program a loaded binary may declare (formats in libnpu/standin.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model.h"
#include "npu_utils/log.h"
#include "npu_utils/parse_unsigned.h"
#include "npu_utils/text.h"

namespace libnpu {
namespace {

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string two = text.substr(i, 2);
    unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

struct Parsed {
  std::map<std::pair<uint16_t, uint16_t>, Script> scripts;
  std::map<std::pair<uint16_t, uint16_t>, size_t> task_lines;  // where each task was first named
  std::vector<Fault> faults;
  std::optional<std::string> config_name;
};

// The lines of `in`; a program declaration (`declared`) holds task and commit lines only. Returns
// "" or, for the first line that does not read, "line N: 'TEXT': expected ...".
std::string parse(std::istream& in, bool declared, Parsed& out) {
  std::optional<std::pair<uint16_t, uint16_t>> task;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::string text = line;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    const auto refused = [&](const std::string& expected) {
      return "line " + std::to_string(number) + ": '" + text + "': expected " + expected;
    };
    if (word == "task") {
      unsigned pe = 0, handler = 0;
      if (!(words >> pe >> handler)) return refused("'task PE HANDLER' (two numbers)");
      task = {static_cast<uint16_t>(pe), static_cast<uint16_t>(handler)};
      out.task_lines.emplace(*task, number);
      out.scripts[*task];
    } else if (word == "commit" || (!declared && (word == "write" || word == "sleep"))) {
      if (!task) return refused("a 'task PE HANDLER' line before the first " + word + " line");
      Action a;
      if (word == "write") {
        std::string hex;
        if (!(words >> a.offset >> hex) || !parse_hex(hex, a.bytes)) {
          return refused("'write OFFSET HEX' (a number, then an even count of hexadecimal digits)");
        }
      } else if (word == "commit") {
        a.kind = Action::Kind::Commit;
        if (!(words >> a.offset >> a.size)) return refused("'commit OFFSET SIZE' (two numbers)");
      } else {
        a.kind = Action::Kind::Sleep;
        if (!(words >> a.size)) return refused("'sleep MICROSECONDS' (a number)");
      }
      Script& script = out.scripts[*task];
      script.has_sleep = script.has_sleep || a.kind == Action::Kind::Sleep;
      script.actions.push_back(std::move(a));
    } else if (word == "fault" && !declared) {
      Fault f;
      if (!(words >> f.call >> f.status)) return refused("'fault CALL STATUS [AFTER [TIMES]]'");
      words >> f.after >> f.times;
      f.from_file = true;
      out.faults.push_back(f);
    } else if (word == "config" && !declared) {
      std::string name;
      if (!(words >> name) || npu_config::Config::by_name(name) == nullptr) {
        return refused("'config NAME' with a built-in configuration's name (such as ostrel or vantorin)");
      }
      out.config_name = name;
    } else {
      return refused(declared ? "a task or commit line (a program declares its tasks' commits only)"
                              : "a task, write, commit, sleep, fault or config line");
    }
  }
  return "";
}

ScriptMap shared(std::map<std::pair<uint16_t, uint16_t>, Script>& scripts) {
  ScriptMap out;
  for (auto& [task_key, script] : scripts) out.emplace(task_key, std::make_shared<const Script>(std::move(script)));
  return out;
}

}  // namespace

bool report(npu_utils::log::Level level, const std::string& text) {
  // NPU_LOG is read as the runtime's log reads it, for the target "libnpu".
  if (!npu_utils::log::env_enabled(level, "libnpu")) return false;
  const char* name = level == npu_utils::log::Level::Error ? "error" : "warning";
  std::fprintf(stderr, "libnpu stand-in: %s: %s\n", name, text.c_str());
  return true;
}

void check_commit_timeout_setting() {
  const char* value = std::getenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  // An empty value is the usual way to clear a variable: unset, as meant.
  if (value == nullptr || *value == '\0' || npu_utils::parse_unsigned<uint64_t>(value)) return;
  const std::string text = value;
  Settings& s = settings();
  {
    // Said once: every device the process opens reads the same variable.
    std::lock_guard lock(s.mu);
    if (s.commit_timeout_warned == text) return;
  }
  // What the runtime makes of it: a sign, digits and nothing else is a number all the same.
  const std::string_view digits = std::string_view(text).substr(text[0] == '-' || text[0] == '+' ? 1 : 0);
  const bool number =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string what = "is not a whole number of milliseconds";
  if (number && text[0] == '-') {
    what = digits.find_first_not_of('0') == std::string_view::npos
               ? "has a minus sign, and the runtime takes only unsigned numbers of milliseconds"
               : "is negative, and the runtime takes only numbers of milliseconds from 0 up";
  } else if (number) {
    what = "is more than " + std::to_string(UINT64_MAX) + ", the most milliseconds the runtime takes";
  }
  if (report(npu_utils::log::Level::Warn, "NPU_WAIT_FOR_COMMIT_TIMEOUT='" + npu_utils::escape_non_utf8(value) + "' " +
                                              what + ", so it counts as unset: commit waits have no time-out (give a "
                                              "number such as 5000, or unset it to wait for ever)")) {
    std::lock_guard lock(s.mu);
    s.commit_timeout_warned = text;
  }
}

std::string load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "NPU_STANDIN_SCRIPT names '" + path + "', which cannot be read (" + std::strerror(errno) + ")";
  Parsed parsed;
  if (std::string error = parse(in, false, parsed); !error.empty()) {
    return "NPU_STANDIN_SCRIPT '" + path + "', " + error;
  }
  // The device waits for ever for a commit by default: a task that never makes one would hang
  // its run without a word, so the script says so when it is read.
  for (const auto& [task, script] : parsed.scripts) {
    const bool commits = std::any_of(script.actions.begin(), script.actions.end(),
                                     [](const Action& a) { return a.kind == Action::Kind::Commit; });
    if (commits) continue;
    report(npu_utils::log::Level::Warn, "NPU_STANDIN_SCRIPT '" + path + "', line " + std::to_string(parsed.task_lines.at(task)) + ": task " +
         std::to_string(task.first) + " " + std::to_string(task.second) +
         " has no commit line: a run that waits for its commit waits for ever (or until "
         "NPU_WAIT_FOR_COMMIT_TIMEOUT)");
  }
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.file_scripts = shared(parsed.scripts);
  std::erase_if(s.faults, [](const Fault& f) { return f.from_file; });
  s.faults.insert(s.faults.end(), parsed.faults.begin(), parsed.faults.end());
  if (parsed.config_name) s.config = *npu_config::Config::by_name(*parsed.config_name);
  return "";
}

bool read_declared_program(const uint8_t* binary, uint32_t length, ScriptMap& out) {
  out.clear();
  const size_t header = std::strlen(kDeclaredProgram);
  if (length < header || std::memcmp(binary, kDeclaredProgram, header) != 0) return true;
  std::istringstream in(std::string(reinterpret_cast<const char*>(binary), length));
  Parsed parsed;
  if (!parse(in, true, parsed).empty()) return false;
  out = shared(parsed.scripts);
  return true;
}

}  // namespace libnpu
