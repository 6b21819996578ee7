#include "view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace station {

namespace {

std::string Pad(const std::string& s, std::size_t width) {
  const std::size_t have = Columns(s);
  return have >= width ? s : s + std::string(width - have, ' ');
}

// The first `columns` characters of a printable text.
std::string Cut(const std::string& s, std::size_t columns) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == columns) return s.substr(0, i);
  }
  return s;
}

// The length of the UTF-8 sequence at s[i] that is a printable character, or 0.
std::size_t PrintableSequence(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c >= 0x20 && c < 0x7F) return 1;
  std::size_t len = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;  // a control character, DEL, or not the start of a sequence
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool bad = overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F);
  return bad ? 0 : len;
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()), 0);
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], Columns(r[i]));
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? Pad(r[i], width[i] + 2) : r[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t len = PrintableSequence(text, i)) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i++]));
    out += hex;
  }
  return out;
}

std::size_t Columns(const std::string& printable) {
  std::size_t n = 0;
  for (const char c : printable) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> FormatUnitLines(const std::vector<UnitLine>& units) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& u : units)
    rows.push_back({Printable(u.name), Printable(u.device), u.stage.empty() ? "-" : Printable(u.stage),
                    u.percent < 0 ? "" : std::to_string(u.percent) + "%", u.rate,
                    u.left.empty() ? "" : u.left + " left", Printable(u.state)});
  std::vector<std::string> lines;
  const std::string text = Table(rows);
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

std::string FormatFinalTable(const std::vector<FinalRow>& rows) {
  std::vector<std::vector<std::string>> t{{"UNIT", "DEVICE", "RUNS", "LAST RUN", "TIME"}};
  for (const auto& r : rows)
    t.push_back({Printable(r.name), Printable(r.device), std::to_string(r.runs), Printable(r.outcome), r.duration});
  return Table(t);
}

void ConsoleView::Write(int fd, const std::string& text) const {
  std::size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console must not stop the station
    done += static_cast<std::size_t>(n);
  }
}

int ConsoleView::Width() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The block at the cursor, each line cut to the width so that none wraps (the
// block keeps its height), then the rest of the screen cleared (a "^C" that
// the terminal echoed under it).
std::string ConsoleView::Block() const {
  const auto width = static_cast<std::size_t>(std::max(1, Width() - 1));
  std::string out;
  for (const auto& line : lines_) out += "\r\x1b[2K" + Cut(line, width) + "\n";
  return out + "\x1b[J";
}

void ConsoleView::Redraw(const std::vector<UnitLine>& units) {
  if (!terminal_) return;
  lines_ = FormatUnitLines(units);
  std::string out;
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
  out += Block();
  drawn_ = static_cast<int>(lines_.size());
  Write(fd_, out);
}

void ConsoleView::Note(const std::string& line) {
  if (!terminal_) Write(fd_, Printable(line) + "\n");
}

void ConsoleView::Tell(const std::string& line) {
  const std::string text = "duplink-station: " + Printable(line) + "\n";
  if (!(terminal_ && err_is_view_)) Write(err_fd_, text);
  if (!terminal_) {
    Write(fd_, Printable(line) + "\n");
    return;
  }
  // Over the block's first line, then the block again below the message.
  std::string out;
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
  out += "\r\x1b[J" + text + Block();
  drawn_ = static_cast<int>(lines_.size());
  Write(fd_, out);
}

void ConsoleView::Final(const std::vector<FinalRow>& rows) {
  Write(fd_, (terminal_ ? "\n" : "") + FormatFinalTable(rows));
}

}  // namespace station
