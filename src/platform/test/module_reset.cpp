// The test build's reset strategies: DTR and RTS pulsed by the core on the
// scripted "COM1:"; GPIO and command pulses recorded, not carried out
// (FailCall("PulseResetLine", code) makes one fail).
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
#include "platform/core/module_reset.h"
#include "platform/core/reset_strategy.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/test/test_platform.h"

namespace platform::test {
namespace {

struct Pulses {
  std::mutex mutex;
  std::vector<std::string> done;
};
Pulses& ThePulses() {
  static Pulses pulses;
  return pulses;
}
const bool kResetHooked = [] {
  OnReset([] {
    std::lock_guard lock(ThePulses().mutex);
    ThePulses().done.clear();
  });
  return true;
}();

}  // namespace

std::vector<std::string> ResetLinePulses() {
  (void)kResetHooked;
  std::lock_guard lock(ThePulses().mutex);
  return ThePulses().done;
}

}  // namespace platform::test

namespace platform::test {
namespace {

// A GPIO line or a command: the pulse recorded by its word.
class RecordedReset final : public ResetStrategy {
 public:
  explicit RecordedReset(const char* word) : word_(word) {}
  DWORD Pulse(const ModuleResetSettings&) const override {
    if (FaultInjected("PulseResetLine")) return GetLastError();
    auto& p = ThePulses();
    std::lock_guard lock(p.mutex);
    p.done.emplace_back(word_);
    return ERROR_SUCCESS;
  }
  // The test build has no --check.
  std::string Problem(const ModuleResetSettings&, const std::string&) const override { return {}; }

 private:
  const char* word_;
};

// DTR or RTS: pulsed by the core on the scripted "COM1:", which records it.
class ModemLineReset final : public ResetStrategy {
 public:
  DWORD Pulse(const ModuleResetSettings& reset) const override { return PulseModemLine(reset); }
  std::string Problem(const ModuleResetSettings&, const std::string&) const override { return {}; }
};

}  // namespace
}  // namespace platform::test

namespace platform::backend {

std::unique_ptr<ResetStrategy> MakeDtrReset() { return std::make_unique<test::ModemLineReset>(); }
std::unique_ptr<ResetStrategy> MakeRtsReset() { return std::make_unique<test::ModemLineReset>(); }
std::unique_ptr<ResetStrategy> MakeGpioReset() { return std::make_unique<test::RecordedReset>("gpio"); }
std::unique_ptr<ResetStrategy> MakeCommandReset() { return std::make_unique<test::RecordedReset>("command"); }

// The test build's commands are not carried out: none can be left.
void EndResetCommands() {}

}  // namespace platform::backend
