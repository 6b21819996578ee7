// How one run of `duplink --update` ended, read from its exit status: the
// status table duplink documents (0 done, 20 to 28 the failures) with the cause
// names its events use, and which of them the station runs again.
#pragma once

#include <string>

namespace station {

struct Outcome {
  int status = -1;    // the exit status, or -1 when duplink died of a signal
  int signal = 0;     // the signal that ended it, else 0
  std::string cause;  // "done", "refused", ... ; "exit-N" / "signal-N" outside the table
  bool done() const { return status == 0 && signal == 0; }
  // A module that went silent, whose line went away or whose handshake ran out
  // of attempts may well take the next try; a refused image will be refused
  // again, and the other failures need a person.
  bool retriable() const { return cause == "no-answer" || cause == "went-away" || cause == "attempts"; }
  std::string text() const;  // "done", "failed: refused (20)", "failed: killed by signal 9"
};

// From a wait status (waitpid's).
Outcome OutcomeOfWaitStatus(int wait_status);
// From an exit status.
Outcome OutcomeOfExitStatus(int status);
// The cause name of an exit status: "done", "refused" ... "unverified", else "exit-N".
std::string CauseOfStatus(int status);

}  // namespace station
