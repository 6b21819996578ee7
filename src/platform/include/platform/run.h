// Interface: how this run was asked for, and the termination request.
//   CurrentRunOptions / InstallRunOptions   the run's options (the entry installs them)
//   RequestTermination                      a termination was asked for
//   TerminationRequested                    whether it was
//   SleepUnlessTerminating                  sleep, cut short by a request
//   ForgetTermination                       back to no request (tests)
//   NoteCloseReason / CloseReason           why the program is being closed, when not by its user
// Reports: the options and the request; SleepUnlessTerminating false when cut short.
//
// How this run of the program was asked for, and whether it is being ended.
//
// The entry fills RunOptions from the command line and the settings before
// WinMain; the system reads them (a one-shot update, its AC wait and attempt
// limit, whether AC alone starts an update, the instance's name).
//
// A termination request (SIGINT, SIGTERM) is told to the system twice: as a
// WM_CLOSE posted to the main window, which its thread handles when it next
// looks at its queue, and as a flag that a long wait on that thread watches,
// so that the close is not held up by the wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/wintypes.h"

namespace platform {

struct RunOptions {
  bool oneShotUpdate = false;                  // --update: one update, then the program ends
  std::optional<std::chrono::seconds> waitAc;  // --wait-ac: how long the one-shot run waits for AC
  int attempts = 0;                            // --attempts: handshake attempts per update; 0: no limit
  bool resumeRadioAtEnd = false;               // --resume-radio: a one-shot run gives the radio interface back
  bool autoStart = true;                       // [update] auto_start: the AC check may start an update
  bool identifyAt = false;                     // [update] identify = "at": ask the module's identity on COM1
  std::string instance = "default";            // [instance] name
};

const RunOptions& CurrentRunOptions();
void InstallRunOptions(RunOptions options);

// A termination was asked for (the signal watcher calls it before it posts WM_CLOSE).
void RequestTermination();
bool TerminationRequested();
// Sleeps `milliseconds` on the platform clock, or less once a termination is
// requested; false when it was cut short (or had been requested before).
bool SleepUnlessTerminating(DWORD milliseconds);
// Back to no request and no close reason (tests that run the program several
// times in one process).
void ForgetTermination();

// Why the main window is being closed when the cause is not the user at it:
// "the display went away", a close sent from another process. The first
// reason noted stays; the interrupted update's report ends with it. Empty
// when none was noted.
void NoteCloseReason(std::wstring reason);
std::wstring CloseReason();

}  // namespace platform
