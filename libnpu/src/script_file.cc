// The script file of the stand-in device (format in libnpu/standin.h).
#include <cstdlib>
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

}  // namespace

bool load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::map<std::pair<uint16_t, uint16_t>, Script> scripts;
  std::vector<Fault> faults;
  std::optional<std::string> config_name;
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
    } else if (word == "write" || word == "commit" || word == "sleep") {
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
      Script& script = scripts[*task];
      script.has_sleep = script.has_sleep || a.kind == Action::Kind::Sleep;
      script.actions.push_back(std::move(a));
    } else if (word == "fault") {
      Fault f;
      if (!(words >> f.call >> f.status)) return false;
      words >> f.after >> f.times;
      f.from_file = true;
      faults.push_back(f);
    } else if (word == "config") {
      std::string name;
      if (!(words >> name) || npu_config::Config::by_name(name) == nullptr) return false;
      config_name = name;
    } else {
      return false;
    }
  }
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  s.file_scripts.clear();
  for (auto& [task_key, script] : scripts) s.file_scripts.emplace(task_key, std::make_shared<const Script>(std::move(script)));
  std::erase_if(s.faults, [](const Fault& f) { return f.from_file; });
  s.faults.insert(s.faults.end(), faults.begin(), faults.end());
  if (config_name) s.config = *npu_config::Config::by_name(*config_name);
  return true;
}

}  // namespace libnpu
