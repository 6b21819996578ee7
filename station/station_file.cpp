#include "station_file.h"

#include "unit_settings.h"

#include <cctype>
#include <map>
#include <set>

namespace station {

namespace {

// The program's own default for a "COM1:" that the settings do not name.
constexpr const char* kDefaultCom1 = "/dev/ttyS0";

std::string Where(const std::string& path, const toml::node& node, const std::string& key) {
  return path + ":" + std::to_string(node.source().begin.line) + ": " + key + ": ";
}

[[noreturn]] void Fail(const std::string& path, const toml::node& node, const std::string& key,
                       const std::string& what) {
  throw StationFileError(Where(path, node, key) + what);
}

const char* TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
  }
}

std::string String(const std::string& path, const toml::node& n, const std::string& key) {
  const auto* s = n.as_string();
  if (!s) Fail(path, n, key, std::string("expected a string, found ") + TypeName(n));
  const std::string& v = s->get();
  if (v.empty()) Fail(path, n, key, "must not be empty");
  if (v.find('\0') != std::string::npos) Fail(path, n, key, "holds a NUL character");
  return v;
}

long long Integer(const std::string& path, const toml::node& n, const std::string& key, long long lo, long long hi) {
  const auto* i = n.as_integer();
  if (!i) Fail(path, n, key, std::string("expected an integer, found ") + TypeName(n));
  if (i->get() < lo || i->get() > hi) Fail(path, n, key, "must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return i->get();
}

// A string or an array of strings.
std::vector<std::string> Strings(const std::string& path, const toml::node& n, const std::string& key) {
  if (n.is_string()) return {String(path, n, key)};
  const auto* a = n.as_array();
  if (!a) Fail(path, n, key, std::string("expected a string or an array of strings, found ") + TypeName(n));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a->size(); ++i)
    out.push_back(String(path, *a->get(i), key + "[" + std::to_string(i) + "]"));
  return out;
}

const toml::table& Table(const std::string& path, const toml::node& n, const std::string& key) {
  const auto* t = n.as_table();
  if (!t) Fail(path, n, key, std::string("expected a table, found ") + TypeName(n));
  return *t;
}

bool IsSafeName(const std::string& name) { return name != "." && name != ".." && name.find('/') == std::string::npos; }

UnitSpec ParseUnit(const std::string& path, const toml::table& t, const std::string& key) {
  UnitSpec u;
  for (const auto& [k, v] : t) {
    const std::string name(k.str());
    const std::string full = key + "." + name;
    if (name == "name") {
      u.name = String(path, v, full);
      u.name_line = v.source().begin.line;
      if (!IsSafeName(u.name)) Fail(path, v, full, "must not hold '/' nor be \".\" or \"..\"");
    } else if (name == "platform") {
      u.platform = String(path, v, full);
    } else if (name == "device") {
      u.device = String(path, v, full);
      u.device_line = v.source().begin.line;
    } else if (name == "module_reset") {
      u.module_reset = Table(path, v, full);
      u.module_reset_line = v.source().begin.line;
      for (const auto& [rk, rv] : *v.as_table()) u.module_reset_lines[std::string(rk.str())] = rv.source().begin.line;
    } else {
      Fail(path, v, full, "unknown key");
    }
  }
  if (u.name.empty()) Fail(path, t, key, "a unit needs a name");
  if (u.platform.empty() == u.device.empty())
    Fail(path, t, key,
         "unit \"" + u.name + "\" needs either platform (its settings file) or device (over the template)");
  if (!u.platform.empty() && u.module_reset)
    Fail(path, t, key, "unit \"" + u.name + "\": module_reset goes with device; a platform file has its own");
  return u;
}

}  // namespace

StationFile ParseStationFile(const std::string& text, const std::string& path) {
  const toml::table root = ParseTomlText(text, path);
  StationFile f;
  f.path = path;
  bool has_match = false;
  for (const auto& [k, v] : root) {
    const std::string name(k.str());
    if (name == "station") {
      for (const auto& [sk, sv] : Table(path, v, name)) {
        const std::string key(sk.str());
        const std::string full = "station." + key;
        if (key == "template") {
          f.template_path = String(path, sv, full);
        } else if (key == "summary") {
          f.summary = String(path, sv, full);
        } else if (key == "logs") {
          f.logs = String(path, sv, full);
        } else if (key == "retries") {
          f.retries = static_cast<int>(Integer(path, sv, full, 0, 100));
        } else if (key == "retry_wait") {
          f.retry_wait = std::chrono::seconds(Integer(path, sv, full, 0, 86400));
        } else if (key == "duplink") {
          f.duplink = String(path, sv, full);
        } else if (key == "duplink_args") {
          const auto* a = sv.as_array();
          if (!a) Fail(path, sv, full, std::string("expected an array of strings, found ") + TypeName(sv));
          for (std::size_t i = 0; i < a->size(); ++i)
            f.duplink_args.push_back(String(path, *a->get(i), full + "[" + std::to_string(i) + "]"));
        } else {
          Fail(path, sv, full, "unknown key");
        }
      }
    } else if (name == "unit") {
      const auto* units = v.as_array();
      if (!units) Fail(path, v, name, "expected [[unit]] tables, found " + std::string(TypeName(v)));
      for (std::size_t i = 0; i < units->size(); ++i) {
        const std::string key = "unit[" + std::to_string(i) + "]";
        f.units.push_back(ParseUnit(path, Table(path, *units->get(i), key), key));
      }
    } else if (name == "match") {
      has_match = true;
      for (const auto& [mk, mv] : Table(path, v, name)) {
        const std::string key(mk.str());
        if (key != "devices") Fail(path, mv, "match." + key, "unknown key");
        for (auto& g : Strings(path, mv, "match.devices")) {
          if (g.front() != '/') Fail(path, mv, "match.devices", "\"" + g + "\" must be an absolute path pattern");
          f.match.push_back(std::move(g));
        }
      }
      f.match_line = v.source().begin.line;
      if (f.match.empty()) Fail(path, v, "match", "needs devices, e.g. \"/dev/serial/by-path/*-port0\"");
    } else {
      Fail(path, v, name, "unknown table");
    }
  }

  // Each unit's name becomes its instance name and log folder (InstanceName):
  // two names that map to one would share the folder, the settings file and
  // the lock, so they are told apart after the mapping, not only as written.
  std::set<std::string> names;
  std::map<std::string, std::size_t> instances;  // instance name -> the unit that has it
  for (std::size_t i = 0; i < f.units.size(); ++i) {
    const auto& u = f.units[i];
    const auto& node = *root["unit"].as_array()->get(i);
    const auto& name_node = *node.as_table()->get("name");
    const std::string name_key = "unit[" + std::to_string(i) + "].name";
    if (!names.insert(u.name).second) Fail(path, name_node, name_key, "\"" + u.name + "\" is named twice");
    const std::string instance = InstanceName(u.name);
    const auto [it, fresh] = instances.emplace(instance, i);
    if (!fresh) {
      const auto& other = f.units[it->second];
      const auto& other_node = *root["unit"].as_array()->get(it->second)->as_table()->get("name");
      Fail(path, name_node, name_key,
           "\"" + u.name + "\" and \"" + other.name + "\" (line " + std::to_string(other_node.source().begin.line) +
               ") both become the instance and log folder name \"" + instance +
               "\": name them apart in letters, digits, '.', '-' or '_'");
    }
    if (!u.device.empty() && f.template_path.empty())
      Fail(path, node, "unit[" + std::to_string(i) + "]",
           "unit \"" + u.name + "\" has a device, so [station] template must name the settings it starts from");
  }
  if (has_match && f.template_path.empty())
    Fail(path, *root["match"].node(), "match", "matched units need [station] template");
  if (f.units.empty() && f.match.empty())
    throw StationFileError(path + ": no units: list them as [[unit]] tables or match them with [match] devices");

  // A listed unit's own settings are read now, so that a broken one stops the
  // start rather than one unit's run.
  for (auto& u : f.units)
    if (!u.platform.empty()) u.device = Com1DeviceOf(u.platform, &u.device_line);
  if (!f.template_path.empty()) (void)ReadTomlFile(f.template_path, "settings template");
  return f;
}

StationFile LoadStationFile(const std::string& path) {
  return ParseStationFile(ReadRegularFile(path, "station file"), path);
}

std::string Com1DeviceOf(const std::string& platform_path, std::size_t* line) {
  const toml::table t = ReadTomlFile(platform_path, "platform settings file");
  if (line) *line = 0;
  if (const auto* devices = t["devices"].as_table()) {
    for (const auto& [k, v] : *devices) {
      std::string key(k.str());
      for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (key == "COM1:" && v.is_string()) {
        if (line) *line = v.source().begin.line;
        return v.as_string()->get();
      }
    }
  }
  return kDefaultCom1;
}

}  // namespace station
