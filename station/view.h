// The console view: one line per unit (name, device, stage, percent, rate,
// time left, state or outcome), redrawn in place on a terminal (the cursor
// goes back up over the block and each line is rewritten, cut to the
// terminal's width so that none wraps and the block keeps its height). When
// standard output is not a terminal, plain lines instead, one per change a
// person follows: a start, a stage, an attempt, a wait, every tenth of the
// firmware, an end. At the end, a table of every unit's last run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace station {

struct UnitLine {
  std::string name, device, stage;
  int percent = -1;  // -1: no blocks yet
  std::string rate, left;
  std::string state;  // "waiting for the device", "running", "done", "failed: refused (20)" ...
};

struct FinalRow {
  std::string name, device;
  int runs = 0;
  std::string outcome;  // the last run's, "not run" when none
  std::string duration;
};

// Text from outside (a unit's name, a device path, duplink's words) as it may
// go to a terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 as "\xNN", so that no name can move the cursor or clear the screen.
std::string Printable(const std::string& text);
// The columns a printable text takes: one per character.
std::size_t Columns(const std::string& printable);

// The columns of the live block, padded to the widest of each.
std::vector<std::string> FormatUnitLines(const std::vector<UnitLine>& units);
std::string FormatFinalTable(const std::vector<FinalRow>& rows);

class ConsoleView {
 public:
  // fd: where the view goes (standard output); terminal: whether it is one;
  // err_fd: where the station's own messages go (standard error), and whether
  // that is the view's terminal too (then they are written only once, above
  // the block).
  ConsoleView(int fd, bool terminal, int err_fd = -1, bool err_is_view = false)
      : fd_(fd), terminal_(terminal), err_fd_(err_fd), err_is_view_(err_is_view) {}
  bool terminal() const { return terminal_; }
  // Terminal: redraws the block. Otherwise nothing (the lines say it).
  void Redraw(const std::vector<UnitLine>& units);
  // Not a terminal: one plain line. On a terminal the block says it.
  void Note(const std::string& line);
  // A message of the station's own that a person must see (a Ctrl-C's
  // answer, a summary that cannot be written): on standard error
  // ("duplink-station: " first), and in the view, where on a terminal it goes
  // above the block, which is drawn again below it, so that no redraw
  // overwrites it and no stale row is left.
  void Tell(const std::string& line);
  // The block's last state stays on the screen; the table goes below it.
  void Final(const std::vector<FinalRow>& rows);

 private:
  void Write(int fd, const std::string& text) const;
  std::string Block() const;
  int Width() const;

  int fd_;
  bool terminal_;
  int err_fd_;
  bool err_is_view_;
  std::vector<std::string> lines_;  // the block as last drawn
  int drawn_ = 0;                   // lines of the block on the screen
};

}  // namespace station
