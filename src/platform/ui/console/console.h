// The console renderer and the termination signals, for the program's entry.
//
// Standard output carries exactly the log pane's text as it is appended, with
// "\r\n" written as "\n". Message boxes and dialogs go to standard error as
// their caption (title), text and "[OK]"; each is answered by one line on
// standard input, at once with --yes, and at once when standard input has
// ended, so nobody waits for an answer that cannot come. Task progress is one
// updating line on standard error, and only when standard error is a terminal.
#pragma once

#include <chrono>
#include <memory>

#include "platform/ui/renderer.h"

namespace platform::ui::console {

struct Options {
  bool yes = false;  // answer every box and dialog at once
};

// Creates the console renderer; install it with SetRenderer.
std::unique_ptr<Renderer> MakeRenderer(Options options);

// SIGINT and SIGTERM close the main window (WM_CLOSE). In a run that makes a
// main window (ExpectWindow), one that comes before the window exists waits
// for it, so that the run ends as any closed run does, with its final line
// and event (at most kWindowWait: a start that never gets there ends as the
// signal would). Further signals while the close is under way are the same
// close (`timeout` sends its signal to the program and again to its group);
// one that comes kCloseGrace after the close was asked for, or one in a run
// without a window, ends the process as the signal would. Block() must run
// before the process starts any thread, so that every thread inherits the
// blocked mask and the signals reach the watcher only.
class TerminationSignals {
 public:
  static constexpr std::chrono::seconds kWindowWait{10};
  static constexpr std::chrono::seconds kCloseGrace{5};

  static void Block();
  TerminationSignals();  // starts the watcher
  ~TerminationSignals();
  // This run makes a main window: a signal before it exists waits for it
  // (the default, while the command line is read).
  void ExpectWindow();
  // This run makes none (--check, --command): a signal ends it at once.
  void NoWindow();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui::console
