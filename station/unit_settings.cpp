#include "unit_settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "toml_file.h"

namespace station {

std::string InstanceName(const std::string& unit_name) {
  std::string out;
  for (const char c : unit_name) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // duplink's instance names do not start with '.' and have at most 64 characters;
  // a longer name keeps its start and a hash of the whole, so two stay apart.
  if (out.empty() || out.front() == '.') out = "unit" + out;
  constexpr std::size_t kMax = 64;
  if (out.size() > kMax) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "-%08zx", std::hash<std::string>{}(unit_name)&0xffffffffu);
    out = out.substr(0, kMax - std::strlen(hash)) + hash;
  }
  return out;
}

std::string UnitSettings(const std::string& base_path, const std::string& device,
                         const std::optional<toml::table>& module_reset, const std::string& instance,
                         const std::string& kind, const std::string& recordings) {
  toml::table t = ReadTomlFile(base_path, kind);
  if (!device.empty()) {
    if (!t["devices"].is_table()) t.insert_or_assign("devices", toml::table{});
    auto& devices = *t["devices"].as_table();
    // Device names match without regard to case, and naming one twice is an
    // error to duplink: the base's own spelling of COM1 goes first.
    std::vector<std::string> com1;
    for (const auto& [k, v] : devices) {
      std::string key(k.str());
      for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (key == "COM1:") com1.emplace_back(k.str());
    }
    for (const auto& k : com1) devices.erase(k);
    devices.insert_or_assign("COM1:", device);
  }
  if (module_reset) t.insert_or_assign("module_reset", *module_reset);
  t.insert_or_assign("instance", toml::table{{"name", instance}});
  if (!recordings.empty()) {
    if (!t["trace"].is_table()) t.insert_or_assign("trace", toml::table{});
    auto& trace = *t["trace"].as_table();
    if (!trace.contains("record_failed")) trace.insert_or_assign("record_failed", recordings);
  }
  std::ostringstream out;
  out << "# Written by duplink-station for instance \"" << instance << "\" from " << base_path << "\n" << t << "\n";
  return out.str();
}

}  // namespace station
