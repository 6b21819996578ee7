// Platform settings: one TOML file read with toml++, checked as a whole before
// anything uses it. Every table and key is known; anything else, and every value
// of the wrong type, is an error "FILE:LINE: key: what" with the line toml++
// gives for the offending node. Names of devices, registry keys and values keep
// their spelling but compare without regard to case, as on the handheld.
//
// The file is opened without blocking and must be a regular file of bounded
// size (a FIFO or a device would hold the start-up for ever). Names that must
// be unique are checked through a set of their upper-cased forms, so a file of
// many entries is checked in linear time. The words of each enum setting, and
// the file's tables with their readers, are small tables of names (Named).
//
// The installed settings are kept alive for the whole process (a replaced set
// is not freed), so a reference from CurrentSettings() never dangles even when
// a test installs new settings while another thread still reads the old ones.
#include "platform/core/settings.h"
#include "platform/core/radio_transports.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <toml++/toml.h>

#include "platform/core/regular_file.h"
#include "platform/core/reset_strategy.h"
#include "platform/core/rfc2217_address.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

class Checker {
 public:
  explicit Checker(std::filesystem::path file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const toml::source_region& where, const std::string& key, const std::string& what) const {
    std::ostringstream out;
    out << file_.string() << ':' << where.begin.line << ": " << key << ": " << what;
    throw SettingsError(out.str());
  }

  std::string String(const toml::node& node, const std::string& key) const {
    const auto* s = node.as_string();
    if (s == nullptr) Fail(node.source(), key, std::string("expected a string, found ") + TypeName(node));
    NoNul(node.source(), key, s->get());
    return s->get();
  }

  // The platform's strings end at a NUL: a value or name holding one would be
  // cut short without a word.
  void NoNul(const toml::source_region& where, const std::string& key, std::string_view text) const {
    if (text.find('\0') != std::string_view::npos) Fail(where, key, "holds a NUL character");
  }

  std::int64_t Integer(const toml::node& node, const std::string& key) const {
    const auto* i = node.as_integer();
    if (i == nullptr) Fail(node.source(), key, std::string("expected an integer, found ") + TypeName(node));
    return i->get();
  }

  bool Boolean(const toml::node& node, const std::string& key) const {
    const auto* b = node.as_boolean();
    if (b == nullptr) Fail(node.source(), key, std::string("expected true or false, found ") + TypeName(node));
    return b->get();
  }

  const toml::table& Table(const toml::node& node, const std::string& key) const {
    const auto* t = node.as_table();
    if (t == nullptr) Fail(node.source(), key, std::string("expected a table, found ") + TypeName(node));
    return *t;
  }

  static const char* TypeName(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::table: return "a table";
      case toml::node_type::array: return "an array";
      case toml::node_type::string: return "a string";
      case toml::node_type::integer: return "an integer";
      case toml::node_type::floating_point: return "a floating-point number";
      case toml::node_type::boolean: return "a boolean";
      case toml::node_type::date: return "a date";
      case toml::node_type::time: return "a time";
      case toml::node_type::date_time: return "a date-time";
      default: return "nothing";
    }
  }

 private:
  std::filesystem::path file_;
};

std::string Quoted(std::string_view name) {
  // Keys with characters beyond a bare key's are shown quoted, as in the file.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
      std::string out = "\"";
      for (char d : name) {
        if (d == '\\' || d == '"') out.push_back('\\');
        out.push_back(d);
      }
      return out + '"';
    }
  return std::string(name);
}

// The entries of a table in the order of the file (toml++ keeps them sorted by
// name), so that checks meet problems, and report them, from the top down.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

// Names compare without regard to case (EqualNoCase): each is kept once in its
// upper-cased form. True when the name was new.
class NameSet {
 public:
  bool Add(std::wstring_view name) {
    std::wstring upper(name);
    for (wchar_t& ch : upper) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
    return names_.insert(std::move(upper)).second;
  }

 private:
  std::unordered_set<std::wstring> names_;
};

constexpr std::uintmax_t kMaxSettingsBytes = 16u << 20;

// The whole settings file, opened without blocking, only when it is a regular
// file of at most kMaxSettingsBytes.
std::string ReadSettingsFile(const std::filesystem::path& file) {
  const RegularFileRules rules{"settings file", "a", kMaxSettingsBytes, [](std::uintmax_t length) {
                                 return length > kMaxSettingsBytes
                                            ? "larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB"
                                            : std::string();
                               }};
  try {
    return ReadRegularFile(file, rules);
  } catch (const RegularFileError& e) {
    throw SettingsError(e.what());
  }
}

// How deep keys, tables and arrays may nest. The parser descends once per
// level (a dotted key's component, a header's, an inline table, an array), so
// a small file of 32,000 dotted components would exhaust the stack; no real
// settings file goes beyond four levels.
constexpr int kMaxNesting = 64;

// Refuses a text that nests deeper than kMaxNesting, at the line where it
// goes too deep, before the parser sees it. A light scan of the syntax: it
// skips strings and comments, counts the components of keys and headers (the
// dots outside quotes) and the open brackets of values, and leaves every other
// judgement to the parser.
void CheckNesting(const std::string& text, const std::filesystem::path& file) {
  std::size_t line = 1;
  const auto tooDeep = [&] {
    throw SettingsError(file.string() + ':' + std::to_string(line) +
                        ": syntax: keys, tables and arrays nest deeper than " + std::to_string(kMaxNesting) +
                        " levels");
  };
  // The open inline tables and arrays, each with the depth of what it holds.
  struct Frame {
    bool table;
    int depth;
  };
  std::vector<Frame> open;
  int header = 0;      // the components of the last [table] header
  int keyParts = 0;    // components of the key being read
  bool inKey = true;   // reading a key (else a value)
  int valueDepth = 0;  // the depth of the value being read
  const auto base = [&] { return open.empty() ? header : open.back().depth; };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        inKey = true;
        keyParts = 0;
      }
      continue;
    }
    if (c == '#') {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string, single-line or multi-line (three quotes); only a basic
      // string has escapes.
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += multi ? 3 : 1;
      for (; i < n; ++i) {
        if (text[i] == '\n') {
          if (!multi) {
            --i;  // the parser reports the unended string; the newline is counted above
            break;
          }
          ++line;
        }
        if (c == '"' && text[i] == '\\') {
          if (i + 1 < n && text[i + 1] == '\n') ++line;
          ++i;
          continue;
        }
        if (text[i] == c && (!multi || (i + 2 < n && text[i + 1] == c && text[i + 2] == c))) {
          if (multi) i += 2;
          break;
        }
      }
      if (inKey && keyParts == 0) keyParts = 1;
      continue;
    }
    if (inKey) {
      if (c == '[' && open.empty() && keyParts == 0) {
        // A [table] or [[array of tables]] header: its components, to its end.
        int parts = 1;
        for (++i; i < n && text[i] != '\n' && text[i] != ']'; ++i) {
          if (text[i] == '.') {
            if (++parts > kMaxNesting) tooDeep();
          } else if (text[i] == '"' || text[i] == '\'') {
            const char q = text[i];
            for (++i; i < n && text[i] != q && text[i] != '\n'; ++i)
              if (q == '"' && text[i] == '\\') ++i;
            if (i < n && text[i] == '\n') break;
          }
        }
        header = parts;
        while (i + 1 < n && text[i + 1] == ']') ++i;
        if (i < n && text[i] == '\n') --i;  // the newline is counted above
        continue;
      }
      if (c == '.') {
        if (base() + ++keyParts > kMaxNesting) tooDeep();
      } else if (c == '=') {
        inKey = false;
        valueDepth = base() + std::max(keyParts, 1);
        keyParts = 0;
        if (valueDepth > kMaxNesting) tooDeep();
      } else if (c == '}' && !open.empty() && open.back().table) {
        open.pop_back();  // an empty inline table, or a trailing comma's
        inKey = false;
        valueDepth = base();
      } else if (c != ' ' && c != '\t' && c != '\r' && keyParts == 0) {
        keyParts = 1;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (valueDepth + 1 > kMaxNesting) tooDeep();
        open.push_back({c == '{', valueDepth + 1});
        valueDepth = valueDepth + 1;
        inKey = c == '{';
        keyParts = 0;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        valueDepth = base();
        break;
      case ',':
        if (!open.empty() && open.back().table) {
          inKey = true;
          keyParts = 0;
        } else {
          valueDepth = base();
        }
        break;
      default: break;
    }
  }
}

// Where the quoted string that starts at text[i] ends (its closing quote), or npos.
std::size_t QuotedEnd(std::string_view text, std::size_t i) {
  const char q = text[i];
  for (++i; i < text.size(); ++i) {
    if (q == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      return i;
    }
  }
  return std::string_view::npos;
}

// toml++'s message for a key or table defined twice garbles a quoted key
// ('"COCOM1:" ' for "COM1:"), so the key is shown as the file's line writes
// it: a header's between its brackets, else the key before the '=' that the
// parser's column follows (after an inline table's '{' or ',').
std::string RedefinitionShown(const std::string& description, const std::string& text, std::size_t line,
                              std::size_t column) {
  const auto at = description.find("cannot redefine existing ");
  const auto open = at == std::string::npos ? at : description.find('\'', at);
  if (open == std::string::npos) return description;
  auto close = description.rfind("' as ");
  if (close == std::string::npos || close <= open) close = description.rfind('\'');
  if (close <= open) return description;
  std::size_t begin = 0;
  for (std::size_t n = 1; n < line && begin != std::string::npos; ++n)
    if ((begin = text.find('\n', begin)) != std::string::npos) ++begin;
  if (begin == std::string::npos) return description;
  const std::string_view whole(text);
  const std::string_view row = whole.substr(begin, whole.find('\n', begin) - begin);
  std::size_t from = 0, to = std::min(row.size(), column > 0 ? column - 1 : 0);
  if (description.find("table header") != std::string::npos) {
    if ((from = row.find('[')) == std::string_view::npos) return description;
    while (from < row.size() && row[from] == '[') ++from;
    for (to = from; to < row.size() && row[to] != ']'; ++to)
      if ((row[to] == '"' || row[to] == '\'') && (to = QuotedEnd(row, to)) == std::string_view::npos)
        return description;
  } else {
    while (to > 0 && (row[to - 1] == ' ' || row[to - 1] == '\t')) --to;
    if (to == 0 || row[to - 1] != '=') return description;
    --to;
    for (std::size_t i = 0; i < to; ++i) {
      if (row[i] == '"' || row[i] == '\'') {
        if ((i = QuotedEnd(row, i)) == std::string_view::npos || i >= to) return description;
      } else if (row[i] == '{' || row[i] == ',') {
        from = i + 1;
      }
    }
  }
  std::string_view key = row.substr(from, to - from);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.empty()) return description;
  return description.substr(0, open + 1) + std::string(key) + description.substr(close);
}

constexpr std::wstring_view kRoot = L"HKEY_LOCAL_MACHINE\\";

// "RIL1:" is one of the radio interface backends: "unix:PATH" (a service on a
// Unix-domain socket), "bench" (no driver owns the module) or "modemmanager".
void CheckRadioInterface(const Checker& c, const toml::node& node, const std::string& path, const std::string& target) {
  if (RadioTransportOf(target)) return;
  c.Fail(node.source(), path,
         "the radio interface is \"unix:PATH\" (a Unix-domain socket), \"bench\" or \"modemmanager\", found \"" +
             target + "\"");
}

// One name of a setting's small table: an enum setting's words, the top-level
// tables' readers.
template <typename T>
struct Named {
  std::string_view name;
  T value;
};

template <typename T, std::size_t N>
const T* Find(const Named<T> (&names)[N], std::string_view name) {
  for (const Named<T>& n : names)
    if (n.name == name) return &n.value;
  return nullptr;
}

// The value named by the string at `node`; any other string fails with the
// names in the table's order: expected "dtr", "rts", "gpio" or "command", found "x".
template <typename T, std::size_t N>
T OneOf(const Checker& c, const toml::node& node, const std::string& path, const Named<T> (&names)[N]) {
  const std::string given = c.String(node, path);
  if (const T* value = Find(names, given)) return *value;
  std::string expected = "expected ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += i + 1 == N ? " or " : ", ";
    expected += "\"" + std::string(names[i].name) + "\"";
  }
  c.Fail(node.source(), path, expected + ", found \"" + given + "\"");
}

constexpr Named<ResetMethod> kResetMethods[] = {
    {"refuse", ResetMethod::Refuse}, {"simulated", ResetMethod::Simulated}, {"systemd", ResetMethod::Systemd}};

std::int64_t IntegerIn(const Checker& c, const toml::node& node, const std::string& path, std::int64_t low,
                       std::int64_t high) {
  const std::int64_t v = c.Integer(node, path);
  if (v < low || v > high)
    c.Fail(node.source(), path, "must be " + std::to_string(low) + " to " + std::to_string(high));
  return v;
}

void ReadModuleReset(const Checker& c, const toml::table& table, Settings& s) {
  ModuleResetSettings& r = s.moduleReset;
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "module_reset." + Quoted(key.str());
    if (key.str() == "line") {
      // The words are the reset strategies' (reset_strategy.h).
      const std::string given = c.String(node, path);
      const ResetKind* kind = FindResetKind(given);
      if (kind == nullptr) c.Fail(node.source(), path, "expected " + ResetKindWords() + ", found \"" + given + "\"");
      r.line = kind->line;
    } else if (key.str() == "active_low") {
      r.activeLow = c.Boolean(node, path);
    } else if (key.str() == "width_ms") {
      r.widthMs = static_cast<DWORD>(IntegerIn(c, node, path, 1, 60000));
    } else if (key.str() == "chip") {
      r.gpioChip = c.String(node, path);
      if (r.gpioChip.empty()) c.Fail(node.source(), path, "the chip is empty");
    } else if (key.str() == "gpio_line") {
      if (node.is_integer()) {
        r.gpioOffset = static_cast<unsigned>(IntegerIn(c, node, path, 0, 65535));
      } else if (node.is_string()) {
        r.gpioName = node.as_string()->get();
        if (r.gpioName.empty()) c.Fail(node.source(), path, "the line name is empty");
      } else {
        c.Fail(node.source(), path,
               std::string("expected an offset (integer) or a line name (string), found ") + Checker::TypeName(node));
      }
    } else if (key.str() == "command") {
      const auto* list = node.as_array();
      if (list == nullptr)
        c.Fail(node.source(), path, std::string("expected an array of strings, found ") + Checker::TypeName(node));
      r.command.clear();
      for (const toml::node& arg : *list) r.command.push_back(c.String(arg, path));
      if (r.command.empty() || r.command.front().empty()) c.Fail(node.source(), path, "the command names no program");
    } else if (key.str() == "timeout_ms") {
      // Two minutes cover a relay or a hub port's power cycle many times over.
      r.commandTimeoutMs = static_cast<DWORD>(IntegerIn(c, node, path, 1, 120000));
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
  const ResetKind* kind = FindResetKind(r.line);
  if (kind == nullptr) c.Fail(table.source(), "module_reset.line", "missing: " + ResetKindWords());
  if (kind->complete != nullptr && !kind->complete(r)) c.Fail(table.source(), kind->neededKey, kind->neededText);
}

void ReadModemManager(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "modemmanager." + Quoted(key.str());
    std::string* target = key.str() == "modem"  ? &s.modemManager.modem
                          : key.str() == "port" ? &s.modemManager.port
                                                : nullptr;
    if (target == nullptr) c.Fail(key.source(), path, "unknown key");
    *target = c.String(node, path);
    if (target->empty()) c.Fail(node.source(), path, "empty");
  }
  if (!s.modemManager.modem.empty() && !s.modemManager.port.empty())
    c.Fail(table.source(), "modemmanager", "name the modem by its UID or by its port, not both");
}

void ReadImages(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "images." + Quoted(key.str());
    if (key.str() == "stand_ins") {
      s.imagesStandIns = c.Boolean(node, path);
      continue;
    }
    if (key.str() != "dir" && key.str() != "keys") c.Fail(key.source(), path, "unknown key");
    const std::string d = c.String(node, path);
    if (d.empty())
      c.Fail(node.source(), path,
             key.str() == "dir" ? "the directory is empty; leave the key out for the built-in images"
                                : "the key folder is empty; leave the key out for sets that need no signature");
    (key.str() == "dir" ? s.imagesDir : s.imagesKeys) = d;
  }
}

void ReadInstance(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "instance." + Quoted(key.str());
    if (key.str() != "name") c.Fail(key.source(), path, "unknown key");
    const std::string name = c.String(node, path);
    if (!ValidInstanceName(name))
      c.Fail(node.source(), path,
             "\"" + name + "\": 1 to " + std::to_string(kMaxInstanceName) +
                 " letters, digits, '.', '_' or '-', not starting with '.'");
    s.instanceName = name;
  }
}

void ReadUpdate(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "update." + Quoted(key.str());
    if (key.str() == "auto_start") {
      s.autoStart = c.Boolean(node, path);
    } else if (key.str() == "identify") {
      const std::string how = c.String(node, path);
      if (how != "at" && how != "off") c.Fail(node.source(), path, "\"" + how + "\": expected \"at\" or \"off\"");
      s.identifyAt = how == "at";
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
}

// What the chosen radio interface needs from the other tables.
void CheckRadioBackendNeeds(const Checker& c, const toml::table& root, const Settings& s) {
  const toml::node* ril = nullptr;
  if (const auto* devices = root["devices"].as_table())
    for (auto&& [key, node] : *devices)
      if (EqualNoCase(FromUtf8(key.str()), L"RIL1:")) ril = &node;
  if (ril == nullptr || !ril->is_string()) return;
  const std::string target = ril->as_string()->get();
  const std::string path = "devices.\"RIL1:\"";
  const auto transport = RadioTransportOf(target);
  if (transport && NeedsOwnReset(*transport) && s.moduleReset.line == ResetLine::None)
    c.Fail(ril->source(), path, "\"" + target + "\" needs a [module_reset] table: how to reset the module");
  if (transport == RadioTransport::ModemManager && s.modemManager.modem.empty() && s.modemManager.port.empty())
    c.Fail(ril->source(), path, "\"modemmanager\" needs a [modemmanager] table naming the modem (modem or port)");
}

// The names a settings file may give: the devices the program opens and the
// registry values it reads. Anything else is refused, with the names that are
// valid: a name that matches nothing would be ignored in silence, and the
// program would open the default in its place ("COM1" without its colon leaves
// "COM1:" on /dev/ttyS0).
//
// Devices are spelt as the program opens them: "COM0:" to "COM9:" (the bridge's
// ports come from registry indices below 10, the update's is "COM1:") and the
// radio interface "RIL1:", upper case with the colon.
bool IsDeviceName(std::string_view name) {
  if (name == "RIL1:") return true;
  return name.size() == 5 && name.substr(0, 3) == "COM" && name[3] >= '0' && name[3] <= '9' && name[4] == ':';
}
constexpr const char* kDeviceNames = "\"COM0:\" to \"COM9:\" and \"RIL1:\" (upper case, with the colon)";

// The driver keys of the serial ports whose "Index" names their port, with the
// values such a key holds on the handheld; the program reads only "Index".
constexpr std::wstring_view kSerialKeys[] = {L"Drivers\\BuiltIn\\Serial", L"Drivers\\BuiltIn\\Serial2"};
constexpr std::string_view kSerialKeyValues[] = {"Index", "Prefix", "Dll", "Order", "FriendlyName"};

// Edits (insert, delete, replace, case aside) between two short names, for the
// "did you mean" of a refused one.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same =
          std::toupper(static_cast<unsigned char>(a[i - 1])) == std::toupper(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean \"X\"?)" for the nearest of `names` within two edits, else "".
template <typename Names>
std::string DidYouMean(std::string_view name, const Names& names) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const auto& candidate : names) {
    const std::size_t d = Distance(name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(candidate);
    }
  }
  return best.empty() ? std::string() : " (did you mean \"" + best + "\"?)";
}

std::vector<std::string> DeviceNames() {
  std::vector<std::string> names;
  for (char n = '0'; n <= '9'; ++n) names.push_back(std::string("COM") + n + ':');
  names.emplace_back("RIL1:");
  return names;
}

void ReadDevices(const Checker& c, const toml::table& table, Settings& s) {
  NameSet seen;
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "devices." + Quoted(key.str());
    c.NoNul(key.source(), path, key.str());
    if (!IsDeviceName(key.str()))
      c.Fail(key.source(), path,
             "not a device name" + DidYouMean(key.str(), DeviceNames()) + "; the devices are " + kDeviceNames);
    std::string target = c.String(node, path);
    const std::wstring name = FromUtf8(key.str());
    if (target.empty()) c.Fail(node.source(), path, "the device path is empty");
    if (name == L"RIL1:") CheckRadioInterface(c, node, path, target);
    if (target.rfind("unix:", 0) == 0 && target.size() == 5)
      c.Fail(node.source(), path, "no socket path after \"unix:\"");
    if (IsRfc2217(target)) {
      Rfc2217Address address;
      std::string why;
      if (!ParseRfc2217(target, address, why)) c.Fail(node.source(), path, "\"" + target + "\": " + why);
    }
    if (!seen.Add(name)) c.Fail(key.source(), path, "device named twice");
    s.deviceLines.emplace(name, key.source().begin.line);
    s.devices.emplace(name, std::move(target));
  }
}

void ReadRegistry(const Checker& c, const toml::table& table, Settings& s) {
  NameSet keys;
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "registry." + Quoted(key.str());
    c.NoNul(key.source(), path, key.str());
    const toml::table& values = c.Table(node, path);
    const std::wstring full = FromUtf8(key.str());
    if (full.size() <= kRoot.size() || !EqualNoCase(std::wstring_view(full).substr(0, kRoot.size()), kRoot))
      c.Fail(key.source(), path, "a key must be \"HKEY_LOCAL_MACHINE\\\\<path>\"");
    const std::wstring keyPath = full.substr(kRoot.size());
    if (!keys.Add(keyPath)) c.Fail(key.source(), path, "key named twice");
    std::map<std::wstring, RegistryValue> out;
    NameSet valueNames;
    const bool serialKey = std::any_of(std::begin(kSerialKeys), std::end(kSerialKeys),
                                       [&](std::wstring_view known) { return EqualNoCase(keyPath, known); });
    for (auto [valueKeyp, valueNodep] : InFileOrder(values)) {
      const toml::key& valueKey = *valueKeyp;
      const toml::node& valueNode = *valueNodep;
      const std::string valuePath = path + "." + Quoted(valueKey.str());
      c.NoNul(valueKey.source(), valuePath, valueKey.str());
      if (serialKey && std::find(std::begin(kSerialKeyValues), std::end(kSerialKeyValues), valueKey.str()) ==
                           std::end(kSerialKeyValues))
        c.Fail(valueKey.source(), valuePath,
               "not a value of this key" + DidYouMean(valueKey.str(), kSerialKeyValues) +
                   "; its values are Index (the port's number, the one the program reads), Prefix, Dll, Order "
                   "and FriendlyName");
      const std::wstring valueName = FromUtf8(valueKey.str());
      if (!valueNames.Add(valueName)) c.Fail(valueKey.source(), valuePath, "value named twice");
      RegistryValue v;
      if (valueNode.is_integer()) {
        const std::int64_t n = valueNode.as_integer()->get();
        if (n < 0 || n > 0xFFFFFFFFll)
          c.Fail(valueNode.source(), valuePath, "a REG_DWORD value must be 0 to 4294967295");
        v.type = 4;  // REG_DWORD
        v.number = static_cast<DWORD>(n);
      } else if (valueNode.is_string()) {
        v.type = 1;  // REG_SZ
        v.text = FromUtf8(c.String(valueNode, valuePath));
      } else {
        c.Fail(
            valueNode.source(), valuePath,
            std::string("expected an integer (REG_DWORD) or a string (REG_SZ), found ") + Checker::TypeName(valueNode));
      }
      s.registryLines.emplace(keyPath + L"\\" + valueName, valueKey.source().begin.line);
      out.emplace(valueName, std::move(v));
    }
    s.registry.emplace(keyPath, std::move(out));
  }
}

void ReadPower(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "power." + Quoted(key.str());
    if (key.str() == "supply_dir") {
      s.powerSupplyDir = c.String(node, path);
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
}

void ReadDeviceReset(const Checker& c, const toml::table& table, Settings& s) {
  const toml::node* methodNode = nullptr;
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "device_reset." + Quoted(key.str());
    if (key.str() == "method") {
      s.resetMethod = OneOf(c, node, path, kResetMethods);
      methodNode = &node;
    } else if (key.str() == "record") {
      s.resetRecord = c.String(node, path);
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
  // Only a method read from this table is "simulated": methodNode is set then.
  if (s.resetMethod == ResetMethod::Simulated && s.resetRecord.empty())
    c.Fail(methodNode != nullptr ? methodNode->source() : table.source(), "device_reset.method",
           "\"simulated\" needs device_reset.record (the record file)");
}

void ReadGpio(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "gpio." + Quoted(key.str());
    if (key.str() == "device") {
      const std::string d = c.String(node, path);
      if (d.empty()) c.Fail(node.source(), path, "the device path is empty");
      s.gpioDevice = d;
    } else if (key.str() == "base") {
      const std::int64_t b = c.Integer(node, path);
      if (b < 0) c.Fail(node.source(), path, "a physical address cannot be negative");
      s.gpioBase = static_cast<std::uint64_t>(b);
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
}

// Small enough for a test, large enough for the lines around a failure.
constexpr std::int64_t kMinTraceMaxBytes = 65536;

void ReadTrace(const Checker& c, const toml::table& table, Settings& s) {
  for (auto [keyp, nodep] : InFileOrder(table)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string path = "trace." + Quoted(key.str());
    if (key.str() == "file") {
      const std::string f = c.String(node, path);
      if (f.empty()) c.Fail(node.source(), path, "empty; \"-\" is standard error, leave the key out for no trace");
      s.traceFile = f;
    } else if (key.str() == "bytes") {
      s.traceBytes = c.Boolean(node, path);
    } else if (key.str() == "record") {
      const std::string f = c.String(node, path);
      if (f.empty()) c.Fail(node.source(), path, "empty; leave the key out for no recording");
      s.recordFile = f;
    } else if (key.str() == "record_failed") {
      const std::string d = c.String(node, path);
      if (d.empty()) c.Fail(node.source(), path, "the directory is empty; leave the key out to keep no recording");
      s.recordFailedDir = d;
    } else if (key.str() == "record_failed_keep") {
      const std::int64_t n = c.Integer(node, path);
      if (n < 1 || n > 10000) c.Fail(node.source(), path, "expected 1 to 10000 recordings");
      s.recordFailedKeep = static_cast<unsigned>(n);
    } else if (key.str() == "record_limit_kib") {
      const std::int64_t n = c.Integer(node, path);
      if (n < 64 || n > 16 * 1024 * 1024) c.Fail(node.source(), path, "expected 64 to 16777216 KiB");
      s.recordLimitKib = static_cast<std::uint64_t>(n);
    } else if (key.str() == "max_size") {
      const std::int64_t n = c.Integer(node, path);
      if (n < kMinTraceMaxBytes) c.Fail(node.source(), path, "below the smallest trace file size, 65536 bytes");
      s.traceMaxBytes = static_cast<std::uint64_t>(n);
    } else {
      c.Fail(key.source(), path, "unknown key");
    }
  }
}

struct Installed {
  std::mutex mutex;
  std::deque<std::unique_ptr<const Settings>> all;  // never shrinks: see the note at the top
  const Settings* current = nullptr;
};

Installed& TheInstalled() {
  static Installed installed;
  return installed;
}

// The file's tables, each read by its own reader.
using TableReader = void (*)(const Checker& c, const toml::table& table, Settings& s);
constexpr Named<TableReader> kTableReaders[] = {
    {"devices", ReadDevices},
    {"registry", ReadRegistry},
    {"power", ReadPower},
    {"device_reset", ReadDeviceReset},
    {"gpio", ReadGpio},
    {"trace", ReadTrace},
    {"module_reset", ReadModuleReset},
    {"modemmanager", ReadModemManager},
    {"images", ReadImages},
    {"instance", ReadInstance},
    {"update", ReadUpdate},
};

}  // namespace

// An instance name becomes part of file names (the command channel's socket
// and lock): a short word of letters, digits, '.', '_' and '-', not starting
// with '.'.
bool ValidInstanceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxInstanceName || name.front() == '.') return false;
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (!(std::isalnum(b) != 0 || ch == '.' || ch == '_' || ch == '-')) return false;
  }
  return true;
}

Settings LoadSettings(const std::filesystem::path& file) {
  const std::string text = ReadSettingsFile(file);
  CheckNesting(text, file);
  toml::table root;
  try {
    root = toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << file.string() << ':' << e.source().begin.line << ": "
        << "syntax: "
        << RedefinitionShown(std::string(e.description()), text, e.source().begin.line, e.source().begin.column);
    throw SettingsError(out.str());
  }

  Checker c(file);
  Settings s;
  s.source = file;
  for (auto [keyp, nodep] : InFileOrder(root)) {
    const toml::key& key = *keyp;
    const toml::node& node = *nodep;
    const std::string name(key.str());
    const std::string path = Quoted(name);
    if (const TableReader* read = Find(kTableReaders, name))
      (*read)(c, c.Table(node, path), s);
    else
      c.Fail(key.source(), path, node.is_table() ? "unknown table" : "unknown key");
  }
  CheckRadioBackendNeeds(c, root, s);
  return s;
}

Settings LoadDefaultSettings() {
  if (const char* named = std::getenv("DUPLINK_PLATFORM"); named != nullptr && *named != '\0')
    return LoadSettings(named);
  const std::filesystem::path system = "/etc/duplink/platform.toml";
  std::error_code ec;
  if (std::filesystem::exists(system, ec)) return LoadSettings(system);
  return Settings{};
}

const Settings& CurrentSettings() {
  Installed& in = TheInstalled();
  std::lock_guard lock(in.mutex);
  if (in.current == nullptr) {
    in.all.push_back(std::make_unique<const Settings>());
    in.current = in.all.back().get();
  }
  return *in.current;
}

void InstallSettings(Settings settings) {
  Installed& in = TheInstalled();
  std::lock_guard lock(in.mutex);
  in.all.push_back(std::make_unique<const Settings>(std::move(settings)));
  in.current = in.all.back().get();
}

std::string DevicePathFor(const std::wstring& deviceName) {
  const Settings& s = CurrentSettings();
  for (const auto& [name, target] : s.devices)
    if (EqualNoCase(name, deviceName)) return target;
  // "COMn:" without an entry: the n-th 8250-style port, /dev/ttyS(n-1).
  if (deviceName.size() >= 5 && EqualNoCase(std::wstring_view(deviceName).substr(0, 3), L"COM") &&
      deviceName.back() == L':') {
    const std::wstring digits = deviceName.substr(3, deviceName.size() - 4);
    if (digits.empty() || digits.size() > 3) return {};
    unsigned n = 0;
    for (wchar_t d : digits) {
      if (d < L'0' || d > L'9') return {};
      n = n * 10 + static_cast<unsigned>(d - L'0');
    }
    if (n == 0) return {};
    return "/dev/ttyS" + std::to_string(n - 1);
  }
  return {};
}

std::vector<DeviceOrigin> DeviceOrigins(const Settings& settings) {
  std::vector<std::wstring> names = {L"COM1:"};
  for (std::wstring_view key : kSerialKeys) {
    for (const auto& [keyPath, values] : settings.registry) {
      if (!EqualNoCase(keyPath, key)) continue;
      auto index = values.find(L"Index");
      if (index != values.end() && index->second.type == 4 && index->second.number < 10)
        names.push_back(L"COM" + std::to_wstring(index->second.number) + L":");
    }
  }
  names.insert(names.end(), {L"COM3:", L"COM5:", L"RIL1:"});
  for (const auto& [name, path] : settings.devices) names.push_back(name);
  std::vector<DeviceOrigin> out;
  for (const std::wstring& name : names) {
    if (std::any_of(out.begin(), out.end(), [&](const DeviceOrigin& d) { return d.name == name; })) continue;
    DeviceOrigin d;
    d.name = name;
    auto given = settings.devices.find(name);
    if (given != settings.devices.end()) {
      d.path = given->second;
      d.given = true;
      auto line = settings.deviceLines.find(name);
      d.origin =
          settings.source.string() + ":" + (line != settings.deviceLines.end() ? std::to_string(line->second) : "?");
    } else if (name != L"RIL1:") {
      // The default mapping, as DevicePathFor gives it, without the installed settings.
      // The names here are "COMn:" with one digit (IsDeviceName, the indices below 10).
      const wchar_t digit = name.size() == 5 ? name[3] : L'0';
      const int n = digit >= L'1' && digit <= L'9' ? digit - L'0' : 0;
      d.path = n > 0 ? "/dev/ttyS" + std::to_string(n - 1) : std::string();
      d.origin = d.path.empty() ? "no [devices] entry and no default" : "built-in default";
    } else {
      d.origin = "no [devices] entry";
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<SettingsProblem> BridgeIndexProblems(const Settings& settings) {
  std::vector<SettingsProblem> out;
  for (std::wstring_view key : kSerialKeys) {
    for (const auto& [keyPath, values] : settings.registry) {
      if (!EqualNoCase(keyPath, key)) continue;
      for (const auto& [name, value] : values) {
        if (!EqualNoCase(name, L"Index")) continue;
        std::string what;
        if (value.type != 4)
          what = "a string (REG_SZ), which the bridge cannot take as its port's number: give an integer, 0 to 9";
        else if (value.number >= 10)
          what =
              std::to_string(value.number) + " is out of range: the bridge's ports are \"COM0:\" to \"COM9:\" (0 to 9)";
        if (what.empty()) continue;
        const auto line = settings.registryLines.find(keyPath + L"\\" + name);
        const std::string where =
            settings.source.string() +
            (line != settings.registryLines.end() ? ":" + std::to_string(line->second) : std::string());
        out.push_back({where, "registry." + Quoted("HKEY_LOCAL_MACHINE\\" + ToUtf8(keyPath)) + "." +
                                  Quoted(ToUtf8(name)) + ": " + what});
      }
    }
  }
  return out;
}

std::string DeviceOriginLine(const DeviceOrigin& device) {
  return ToUtf8(device.name) + " " + (device.path.empty() ? std::string("none") : device.path) + " (" + device.origin +
         ")";
}

}  // namespace platform
