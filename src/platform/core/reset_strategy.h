// The ways of resetting the module ([module_reset] line), one strategy per
// kind behind one interface, created from one table by the settings' word.
// The table gives the settings their words and their error text, what each
// kind needs in the settings, and the strategy that pulses the line and tells
// `--check` what keeps it from working.
//
// Each build's backend supplies every kind's factory (backend::MakeDtrReset
// ...): a kind the backend lacks fails the link, and a kind that is in the
// enum but not in the table fails the static_assert below. The DTR and RTS
// pulse itself is the core's (PulseModemLine, module_reset.h), shared by both
// builds.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/settings.h"
#include "platform/wintypes.h"

namespace platform {

class ResetStrategy {
 public:
  virtual ~ResetStrategy() = default;
  // One pulse by the settings: ERROR_SUCCESS, or the platform code of what
  // failed, with a trace line that names the cause. Runs on the calling
  // thread (PulseModuleReset keeps the windows going around it).
  virtual DWORD Pulse(const ModuleResetSettings& reset) const = 0;
  // What keeps the line from working, found without a pulse (`--check`):
  // "module_reset.KEY: why", or empty when nothing seen does. `com1` is the
  // device "COM1:" stands for.
  virtual std::string Problem(const ModuleResetSettings& reset, const std::string& com1) const = 0;
};

namespace backend {
// One per kind, in each build's backend (linux/module_reset.cpp, test/module_reset.cpp).
std::unique_ptr<ResetStrategy> MakeDtrReset();
std::unique_ptr<ResetStrategy> MakeRtsReset();
std::unique_ptr<ResetStrategy> MakeGpioReset();
std::unique_ptr<ResetStrategy> MakeCommandReset();
}  // namespace backend

struct ResetKind {
  std::string_view word;  // the settings' word for it
  ResetLine line;
  // What the settings must give beside the word, else the key and the text
  // of the refusal (complete is null for a kind that needs nothing more).
  bool (*complete)(const ModuleResetSettings& reset);
  const char* neededKey;
  const char* neededText;
  std::unique_ptr<ResetStrategy> (*make)();
};

inline constexpr ResetKind kResetKinds[] = {
    {"dtr", ResetLine::Dtr, nullptr, nullptr, nullptr, backend::MakeDtrReset},
    {"rts", ResetLine::Rts, nullptr, nullptr, nullptr, backend::MakeRtsReset},
    {"gpio", ResetLine::Gpio, [](const ModuleResetSettings& r) { return r.gpioOffset || !r.gpioName.empty(); },
     "module_reset.gpio_line", "\"gpio\" needs the line's offset or name", backend::MakeGpioReset},
    {"command", ResetLine::Command, [](const ModuleResetSettings& r) { return !r.command.empty(); },
     "module_reset.command", "\"command\" needs the command's argument list", backend::MakeCommandReset},
};

// Every kind but None has its row, in the enum's order.
constexpr bool EveryResetLineHasItsKind() {
  int next = static_cast<int>(ResetLine::None) + 1;
  for (const ResetKind& kind : kResetKinds)
    if (static_cast<int>(kind.line) != next++) return false;
  return next == static_cast<int>(ResetLine::Command) + 1;
}
static_assert(EveryResetLineHasItsKind(), "each ResetLine but None needs its row in kResetKinds");

// The row of a settings word, or of a line; null when there is none (None).
const ResetKind* FindResetKind(std::string_view word);
const ResetKind* FindResetKind(ResetLine line);
// The words for an error text: "\"dtr\", \"rts\", \"gpio\" or \"command\"".
std::string ResetKindWords();
// The strategy for the settings' line; null when none is set.
std::unique_ptr<ResetStrategy> MakeResetStrategy(const ModuleResetSettings& reset);

}  // namespace platform
