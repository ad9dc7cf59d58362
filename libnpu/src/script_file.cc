// The script file of the stand-in device, and the stand-in program a loaded binary may declare
// (formats in libnpu/standin.h).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model.h"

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
  std::vector<Fault> faults;
  std::optional<std::string> config_name;
};

// The lines of `in`; a program declaration (`declared`) holds task and commit lines only.
bool parse(std::istream& in, bool declared, Parsed& out) {
  std::optional<std::pair<uint16_t, uint16_t>> task;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "task") {
      unsigned pe = 0, handler = 0;
      if (!(words >> pe >> handler)) return false;
      task = {static_cast<uint16_t>(pe), static_cast<uint16_t>(handler)};
    } else if (word == "commit" || (!declared && (word == "write" || word == "sleep"))) {
      if (!task) return false;
      Action a;
      if (word == "write") {
        std::string hex;
        if (!(words >> a.offset >> hex) || !parse_hex(hex, a.bytes)) return false;
      } else if (word == "commit") {
        a.kind = Action::Kind::Commit;
        if (!(words >> a.offset >> a.size)) return false;
      } else {
        a.kind = Action::Kind::Sleep;
        if (!(words >> a.size)) return false;
      }
      Script& script = out.scripts[*task];
      script.has_sleep = script.has_sleep || a.kind == Action::Kind::Sleep;
      script.actions.push_back(std::move(a));
    } else if (word == "fault" && !declared) {
      Fault f;
      if (!(words >> f.call >> f.status)) return false;
      words >> f.after >> f.times;
      f.from_file = true;
      out.faults.push_back(f);
    } else if (word == "config" && !declared) {
      std::string name;
      if (!(words >> name) || npu_config::Config::by_name(name) == nullptr) return false;
      out.config_name = name;
    } else {
      return false;
    }
  }
  return true;
}

ScriptMap shared(std::map<std::pair<uint16_t, uint16_t>, Script>& scripts) {
  ScriptMap out;
  for (auto& [task_key, script] : scripts) out.emplace(task_key, std::make_shared<const Script>(std::move(script)));
  return out;
}

}  // namespace

bool load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  Parsed parsed;
  if (!parse(in, false, parsed)) return false;
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.file_scripts = shared(parsed.scripts);
  std::erase_if(s.faults, [](const Fault& f) { return f.from_file; });
  s.faults.insert(s.faults.end(), parsed.faults.begin(), parsed.faults.end());
  if (parsed.config_name) s.config = *npu_config::Config::by_name(*parsed.config_name);
  return true;
}

bool read_declared_program(const uint8_t* binary, uint32_t length, ScriptMap& out) {
  out.clear();
  const size_t header = std::strlen(kDeclaredProgram);
  if (length < header || std::memcmp(binary, kDeclaredProgram, header) != 0) return true;
  std::istringstream in(std::string(reinterpret_cast<const char*>(binary), length));
  Parsed parsed;
  if (!parse(in, true, parsed)) return false;
  out = shared(parsed.scripts);
  return true;
}

}  // namespace libnpu
