#include "run_failure.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "toml_file.h"

namespace station {

namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// duplink's key path ("devices.\"COM1:\"", "module_reset.command[1]") as its
// components, unquoted, array indices dropped; the text after it (": what")
// in `rest`. Empty when the text does not start with a key path.
std::vector<std::string> KeyPath(const std::string& text, std::string& rest) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string part;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        part += text[i];
      }
      if (i == text.size()) return {};
      ++i;
    } else {
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
        part += text[i++];
      if (part.empty()) return {};
    }
    parts.push_back(part);
    while (i < text.size() && text[i] == '[') {
      const auto close = text.find(']', i);
      if (close == std::string::npos) return {};
      i = close + 1;
    }
    if (text.compare(i, 2, ": ") == 0) {
      rest = text.substr(i);
      return parts;
    }
    if (i >= text.size() || text[i] != '.') return {};
    ++i;
  }
  return {};
}

// The line of the deepest node along `parts` in `t` (keys compared exactly,
// else without regard to case, as duplink compares device and registry names);
// 0 when not even the first is there.
std::size_t LineOf(const toml::table& t, const std::vector<std::string>& parts) {
  std::size_t line = 0;
  const toml::table* at = &t;
  for (std::size_t i = 0; i < parts.size() && at; ++i) {
    const toml::node* n = at->get(parts[i]);
    if (!n)
      for (const auto& [k, v] : *at)
        if (Upper(std::string(k.str())) == Upper(parts[i])) n = &v;
    if (!n) break;
    line = n->source().begin.line;
    at = n->as_table();
  }
  return line;
}

std::string At(const std::string& file, std::size_t line) {
  return line > 0 ? file + ":" + std::to_string(line) : file;
}

}  // namespace

std::optional<std::string> InUsersFile(const std::string& line, const SettingsOrigin& o) {
  std::string text = line;
  if (text.rfind("duplink: ", 0) == 0) text.erase(0, 9);
  if (o.copy.empty() || text.rfind(o.copy + ":", 0) != 0) return std::nullopt;
  std::size_t i = o.copy.size() + 1;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (text.compare(i, 2, ": ") != 0) return std::nullopt;
  const std::string after = text.substr(i + 2);
  std::string rest;
  const auto parts = KeyPath(after, rest);
  const std::string key = parts.empty() ? std::string() : after.substr(0, after.size() - rest.size());
  if (parts.empty()) return o.base + ": " + after;  // about the file as a whole
  if (parts[0] == "instance" && o.name_line > 0) return At(o.station, o.name_line) + ": " + key + rest;
  if (parts[0] == "devices" && parts.size() > 1 && Upper(parts[1]) == "COM1:" && o.device_line > 0)
    return At(o.station, o.device_line) + ": " + key + rest;
  if (parts[0] == "module_reset" && o.module_reset_line > 0) {
    const auto it = parts.size() > 1 ? o.module_reset_lines.find(parts[1]) : o.module_reset_lines.end();
    return At(o.station, it != o.module_reset_lines.end() ? it->second : o.module_reset_line) + ": " + key + rest;
  }
  // The base's own: its line, read again from the file (a file changed since
  // the copy was made is told as it is now).
  std::size_t l = 0;
  try {
    l = LineOf(ReadTomlFile(o.base, "settings file"), parts);
  } catch (const StationFileError&) {
  }
  return At(o.base, l) + ": " + key + rest;
}

std::string FailureFromConsole(const std::string& console_text, const SettingsOrigin& origin) {
  std::istringstream in(console_text);
  std::string line, update_failed, complaint;
  while (std::getline(in, line)) {
    if (line.rfind("Update failed: ", 0) == 0) update_failed = line;
    if (complaint.empty() && line.rfind("duplink: ", 0) == 0) complaint = line;
  }
  if (!update_failed.empty()) return update_failed;
  if (complaint.empty()) return {};
  if (auto mine = InUsersFile(complaint, origin)) return *mine;
  return complaint.substr(9);
}

}  // namespace station
