#include "toml_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "fd.h"

namespace station {

namespace {

std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (const char* name = ::strerrorname_np(err)) reason += std::string(" (") + name + ")";
  return reason;
}

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// Where a quoted string that starts at `i` of `s` ends (its closing quote), or npos.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  const char q = s[i];
  for (++i; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The key a "cannot redefine existing ..." error is about, as the file writes
// it: the header's on a header line, else the key before the '=' that the
// error's column follows.
std::string RedefinedKeyAsWritten(std::string_view line, std::size_t column, bool header) {
  std::size_t from = 0, to = std::min(line.size(), column > 0 ? column - 1 : 0);
  if (header) {
    from = line.find('[');
    if (from == std::string_view::npos) return {};
    while (from < line.size() && line[from] == '[') ++from;
    to = from;
    for (; to < line.size() && line[to] != ']'; ++to)
      if ((line[to] == '"' || line[to] == '\'') && (to = StringEnd(line, to)) == std::string_view::npos) return {};
    return Trimmed(line.substr(from, to - from));
  }
  std::string_view prefix = line.substr(0, to);
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.remove_suffix(1);
  if (prefix.empty() || prefix.back() != '=') return {};
  prefix.remove_suffix(1);
  // The key starts after the last '{' or ',' outside quotes (an inline table's), else at the line's start.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '"' || prefix[i] == '\'') {
      i = StringEnd(prefix, i);
      if (i == std::string_view::npos) return {};
    } else if (prefix[i] == '{' || prefix[i] == ',') {
      from = i + 1;
    }
  }
  return Trimmed(prefix.substr(from));
}

}  // namespace

std::string RedefinitionMessage(const std::string& description, const std::string& text, std::size_t line,
                                std::size_t column) {
  constexpr std::string_view kRedefine = "cannot redefine existing ";
  const auto at = description.find(kRedefine);
  const auto open = at == std::string::npos ? at : description.find('\'', at);
  if (open == std::string::npos) return description;
  auto close = description.rfind("' as ");
  if (close == std::string::npos || close <= open) close = description.rfind('\'');
  if (close <= open) return description;
  std::size_t begin = 0;
  for (std::size_t n = 1; n < line && begin != std::string::npos; ++n) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) ++begin;
  }
  if (begin == std::string::npos) return description;
  const std::string_view whole(text);
  const std::string_view line_text = whole.substr(begin, whole.find('\n', begin) - begin);
  const std::string key =
      RedefinedKeyAsWritten(line_text, column, description.find("table header") != std::string::npos);
  if (key.empty()) return description;
  return description.substr(0, open + 1) + key + description.substr(close);
}

std::string ReadRegularFile(const std::string& path, const std::string& kind) {
  const auto fail = [&](const std::string& why) { return StationFileError(path + ": " + why); };
  const auto cannot_read = [&](int err) { return fail("cannot read the " + kind + ": " + Reason(err)); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) throw fail("no such " + kind);
    throw cannot_read(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw cannot_read(errno);
  if (S_ISDIR(st.st_mode)) throw fail("is a directory, not a " + kind);
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file (a FIFO, socket or device), so not a " + kind);
  const auto too_large = [&] { return fail("larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB"); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) throw too_large();
  // One byte past the bound tells a file that grew meanwhile.
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (text.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxFileBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw cannot_read(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxFileBytes) throw too_large();
  return text;
}

void CheckNesting(const std::string& text, const std::string& path) {
  std::size_t line = 1;
  const auto check = [&](int depth) {
    if (depth > kMaxNesting)
      throw StationFileError(path + ":" + std::to_string(line) + ": keys, tables and arrays nest deeper than " +
                             std::to_string(kMaxNesting) + " levels");
  };
  struct Open {
    bool table;  // an inline table (else an array)
    int depth;   // of what it holds
  };
  std::vector<Open> open;
  int header = 0;      // components of the last [table] header
  int key_parts = 0;   // components of the key being read
  bool in_key = true;  // reading a key, else a value
  int value_depth = 0;
  const auto base = [&] { return open.empty() ? header : open.back().depth; };
  // Skips the string that starts at i (basic or literal, one line or three
  // quotes), leaving i on its last character.
  const auto skip_string = [&](std::size_t& i) {
    const char q = text[i];
    const bool multi = text.compare(i, 3, std::string(3, q)) == 0;
    for (i += multi ? 3 : 1; i < text.size(); ++i) {
      if (text[i] == '\n') {
        if (!multi) {
          --i;  // an unended string is the parser's to report; the newline is counted by the caller
          return;
        }
        ++line;
      } else if (q == '"' && text[i] == '\\') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
        ++i;
      } else if (text[i] == q && (!multi || text.compare(i, 3, std::string(3, q)) == 0)) {
        if (multi) i += 2;
        return;
      }
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        in_key = true;
        key_parts = 0;
      }
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      skip_string(i);
      if (in_key && key_parts == 0) key_parts = 1;
    } else if (in_key) {
      if (c == '[' && open.empty() && key_parts == 0) {
        // A [table] or [[array of tables]] header, to its end.
        int parts = 1;
        for (++i; i < text.size() && text[i] != '\n' && text[i] != ']'; ++i) {
          if (text[i] == '.') {
            check(++parts);
          } else if (text[i] == '"' || text[i] == '\'') {
            skip_string(i);
          }
        }
        header = parts;
        while (i + 1 < text.size() && text[i + 1] == ']') ++i;
        if (i < text.size() && text[i] == '\n') --i;
      } else if (c == '.') {
        check(base() + ++key_parts);
      } else if (c == '=') {
        in_key = false;
        value_depth = base() + std::max(key_parts, 1);
        key_parts = 0;
        check(value_depth);
      } else if (c == '}' && !open.empty() && open.back().table) {
        open.pop_back();  // an empty inline table, or one with a trailing comma
        in_key = false;
        value_depth = base();
      } else if (c != ' ' && c != '\t' && c != '\r' && key_parts == 0) {
        key_parts = 1;
      }
    } else if (c == '{' || c == '[') {
      check(value_depth + 1);
      open.push_back({c == '{', ++value_depth});
      in_key = c == '{';
      key_parts = 0;
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      value_depth = base();
    } else if (c == ',') {
      if (!open.empty() && open.back().table) {
        in_key = true;
        key_parts = 0;
      } else {
        value_depth = base();
      }
    }
  }
}

toml::table ParseTomlText(const std::string& text, const std::string& path) {
  CheckNesting(text, path);
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw StationFileError(path + ":" + std::to_string(where.line) + ": " +
                           RedefinitionMessage(std::string(e.description()), text, where.line, where.column));
  }
}

toml::table ReadTomlFile(const std::string& path, const std::string& kind) {
  return ParseTomlText(ReadRegularFile(path, kind), path);
}

}  // namespace station
