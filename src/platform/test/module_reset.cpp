// The test build's GPIO and command reset pulses: recorded, not carried out;
// FailCall("PulseResetLine", code) makes one fail.
#include <mutex>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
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

namespace platform::backend {

DWORD PulseResetLine(const ModuleResetSettings& reset) {
  if (FaultInjected("PulseResetLine")) return GetLastError();
  auto& p = test::ThePulses();
  std::lock_guard lock(p.mutex);
  p.done.push_back(reset.line == ResetLine::Gpio ? "gpio" : "command");
  return ERROR_SUCCESS;
}

// The test build's commands are not carried out: none can be left.
void EndResetCommands() {}

}  // namespace platform::backend
