// The console renderer and the termination signals, for the program's entry.
//
// Standard output carries exactly the log pane's text as it is appended, with
// "\r\n" written as "\n". Message boxes and dialogs go to standard error as
// their caption (title), text and "[OK]"; each is answered by one line on
// standard input, at once with --yes, and at once when standard input has
// ended, so nobody waits for an answer that cannot come. Task progress is one
// updating line on standard error, and only when standard error is a terminal.
#pragma once

#include <memory>

#include "platform/ui/renderer.h"

namespace platform::ui::console {

struct Options {
  bool yes = false;  // answer every box and dialog at once
};

// Creates the console renderer; install it with SetRenderer.
std::unique_ptr<Renderer> MakeRenderer(Options options);

// SIGINT and SIGTERM close the main window (WM_CLOSE); a second one, or one
// that comes while there is no main window, ends the process as the signal
// would. Block() must run before the process starts any thread, so that every
// thread inherits the blocked mask and the signals reach the watcher only.
class TerminationSignals {
 public:
  static void Block();
  TerminationSignals();  // starts the watcher
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui::console
