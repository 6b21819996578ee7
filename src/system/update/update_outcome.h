// How an update ended: its outcome, the exit status that says so, and the
// cause name the event stream (docs/events.schema.json) and the final
// "Update failed: " line on standard error carry.
//
// Statuses 20..29 are the same whether the update was a one-shot run
// (`--update`) or one started from the window and then interrupted; scripts
// and the station branch on the number or the name, so neither ever changes
// meaning. The program's other statuses (its start, the command channel) are
// the platform's (platform/exit_status.h); none shares a number with these.
#pragma once

#include <array>
#include <optional>
#include <string_view>

// How an update ended; the value is the exit status (WinMain's result).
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
  Unverified = 29,   // after the accepted firmware the module reported another revision than the set's, or none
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
