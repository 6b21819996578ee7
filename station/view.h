// The console view: one line per unit (name, device, stage, percent, rate,
// time left, state or outcome), redrawn in place on a terminal (the cursor
// goes back up over the block and each line is rewritten, cut to the
// terminal's width so that none wraps and the block keeps its height). When
// standard output is not a terminal, plain lines instead, one per change a
// person follows: a start, a stage, an attempt, a wait, every tenth of the
// firmware, an end. At the end, a table of every unit's last run.
#pragma once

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

// The columns of the live block, padded to the widest of each.
std::vector<std::string> FormatUnitLines(const std::vector<UnitLine>& units);
std::string FormatFinalTable(const std::vector<FinalRow>& rows);

class ConsoleView {
 public:
  // fd: where the view goes (standard output); terminal: whether it is one.
  ConsoleView(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}
  bool terminal() const { return terminal_; }
  // Terminal: redraws the block. Otherwise nothing (the lines say it).
  void Redraw(const std::vector<UnitLine>& units);
  // Not a terminal: one plain line. On a terminal the block says it.
  void Note(const std::string& line);
  // The block's last state stays on the screen; the table goes below it.
  void Final(const std::vector<FinalRow>& rows);

 private:
  void Write(const std::string& text) const;
  int Width() const;

  int fd_;
  bool terminal_;
  int drawn_ = 0;  // lines of the block on the screen
};

}  // namespace station
