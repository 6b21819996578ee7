// Interface: the program's exit statuses of its start and command channel.
//   exit_status::k...     the statuses of the start and the command channel
// Reports: constants only.
//
// The program's exit statuses, in one place for the entry (which ends the
// process) and the system (whose WinMain returns them).
//
// Statuses 0..17 and 255 are the program's start, its window and its command
// channel.
// Statuses 20..28 say how an update ended (the update's own table, beside
// its cause names); the entry ends the process with whatever WinMain returns.
#pragma once

namespace platform {

namespace exit_status {
inline constexpr int kNormal = 0;           // the window was closed; --command delivered; --help, --version
inline constexpr int kNoWindowClass = 1;    // the window class could not be registered
inline constexpr int kUsage = 2;            // bad command line, settings, image or trace file
inline constexpr int kNoInstance = 3;       // --command: no running copy answered
inline constexpr int kNoAnswer = 4;         // --command: the running copy did not answer in time
inline constexpr int kNoMainWindow = 16;    // the main window could not be created
inline constexpr int kDisplayGone = 17;     // the window's display went away while no update ran
inline constexpr int kAlreadyRunning = -1;  // WinMain's value; the process ends with 255
}  // namespace exit_status

// How an update ended, and the statuses 20..28 that say so, are the update's
// (src/update/update_outcome.h); WinMain returns them like any other status.

}  // namespace platform
