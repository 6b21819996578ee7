#include "view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace station {

namespace {

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()), 0);
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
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

std::vector<std::string> FormatUnitLines(const std::vector<UnitLine>& units) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& u : units)
    rows.push_back({u.name, u.device, u.stage.empty() ? "-" : u.stage,
                    u.percent < 0 ? "" : std::to_string(u.percent) + "%", u.rate,
                    u.left.empty() ? "" : u.left + " left", u.state});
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
  for (const auto& r : rows) t.push_back({r.name, r.device, std::to_string(r.runs), r.outcome, r.duration});
  return Table(t);
}

void ConsoleView::Write(const std::string& text) const {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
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

void ConsoleView::Redraw(const std::vector<UnitLine>& units) {
  if (!terminal_) return;
  const auto width = static_cast<std::size_t>(std::max(1, Width() - 1));
  std::string out;
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
  for (auto line : FormatUnitLines(units)) {
    if (line.size() > width) line.resize(width);
    out += "\r\x1b[2K" + line + "\n";
  }
  drawn_ = static_cast<int>(units.size());
  Write(out);
}

void ConsoleView::Note(const std::string& line) {
  if (!terminal_) Write(line + "\n");
}

void ConsoleView::Final(const std::vector<FinalRow>& rows) { Write((terminal_ ? "\n" : "") + FormatFinalTable(rows)); }

}  // namespace station
