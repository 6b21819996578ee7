// Interface: the program's exit statuses and the update outcomes' cause names.
//   exit_status::k...     the statuses of the start and the command channel
//   UpdateOutcome         how an update ended; its value is the exit status
//   ExitStatusOf          the status of an outcome
//   CauseName             the cause name of an outcome ("no-answer")
//   OutcomeOfStatus       the outcome that a status stands for, if any
// Reports: constants and pure functions only.
//
// The program's exit statuses, in one place for the entry (which ends the
// process) and the system (whose WinMain returns them).
//
// Statuses 0..16 and 255 are the program's start and its command channel.
// Statuses 20..29 say how an update ended: the same numbers whether the update
// was a one-shot run (`--update`) or one started from the window and then
// interrupted. Each update outcome has a cause name, which the event stream
// (docs/events.schema.json) and the final "Update failed: " line on standard
// error carry; scripts and the station branch on the number or the name, so
// neither ever changes meaning.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace platform {

namespace exit_status {
inline constexpr int kNormal = 0;           // the window was closed; --command delivered; --help, --version
inline constexpr int kNoWindowClass = 1;    // the window class could not be registered
inline constexpr int kUsage = 2;            // bad command line, settings, image or trace file
inline constexpr int kNoInstance = 3;       // --command: no running copy answered
inline constexpr int kNoAnswer = 4;         // --command: the running copy did not answer in time
inline constexpr int kNoMainWindow = 16;    // the main window could not be created
inline constexpr int kAlreadyRunning = -1;  // WinMain's value; the process ends with 255
}  // namespace exit_status

// How an update ended; the value is the exit status.
enum class UpdateOutcome : int {
  Done = 0,          // the module accepted the firmware
  Refused = 20,      // the firmware verdict was not 0xA5 within its limit, bytes having come
  NoAnswer = 21,     // the module stopped answering within a stage's time limit
  WentAway = 22,     // the module's line went away
  NoAc = 23,         // no AC power (within --wait-ac)
  Radio = 24,        // the radio interface could not be opened, or refused the hang-up or the suspend
  Port = 25,         // "COM1:" could not be opened
  Attempts = 26,     // --attempts handshake attempts ended without an accepted second loader
  Reset = 27,        // the module reset request failed on every attempt
  Interrupted = 28,  // the program was closed, or got SIGINT or SIGTERM, while an update ran
  Unverified = 29,   // after the accepted firmware the module still reported its old revision, or none
};

struct UpdateOutcomeName {
  UpdateOutcome outcome;
  std::string_view name;
};

inline constexpr std::array<UpdateOutcomeName, 11> kUpdateOutcomeNames = {{
    {UpdateOutcome::Done, "done"},
    {UpdateOutcome::Refused, "refused"},
    {UpdateOutcome::NoAnswer, "no-answer"},
    {UpdateOutcome::WentAway, "went-away"},
    {UpdateOutcome::NoAc, "no-ac"},
    {UpdateOutcome::Radio, "radio"},
    {UpdateOutcome::Port, "port"},
    {UpdateOutcome::Attempts, "attempts"},
    {UpdateOutcome::Reset, "reset"},
    {UpdateOutcome::Interrupted, "interrupted"},
    {UpdateOutcome::Unverified, "unverified"},
}};

constexpr int ExitStatusOf(UpdateOutcome outcome) { return static_cast<int>(outcome); }

// The cause name of an outcome ("no-answer").
constexpr std::string_view CauseName(UpdateOutcome outcome) {
  for (const auto& row : kUpdateOutcomeNames)
    if (row.outcome == outcome) return row.name;
  return "unknown";
}

// The outcome that ends the process with `status`, if any.
constexpr std::optional<UpdateOutcome> OutcomeOfStatus(int status) {
  for (const auto& row : kUpdateOutcomeNames)
    if (ExitStatusOf(row.outcome) == status) return row.outcome;
  return std::nullopt;
}

}  // namespace platform
