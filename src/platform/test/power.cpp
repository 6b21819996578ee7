// The test build's power status: the AC line the test set (SetPowerStatus,
// default offline), no battery, or a read that fails (FailPowerStatus) until
// the next SetPowerStatus. It is a field of the test record (test_internal.h),
// which Reset puts back.
#include <mutex>

#include "platform/core/backend.h"
#include "platform/power.h"
#include "platform/test/test_internal.h"
#include "platform/test/test_platform.h"

namespace platform {
namespace {
using test::internal::S;
using test::internal::TestState;
}  // namespace

namespace backend {

bool ReadPowerStatus(SYSTEM_POWER_STATUS_EX2& status, DWORD& error, bool /*fresh*/) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  if (s.powerFails) {
    error = s.powerError;
    return false;
  }
  status = SYSTEM_POWER_STATUS_EX2{};
  status.ACLineStatus = s.acLine;
  status.BatteryFlag = 0xFF;
  status.BatteryLifePercent = 0xFF;
  return true;
}

}  // namespace backend

namespace test {

void SetPowerStatus(BYTE acLineStatus) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.powerFails = false;
  s.acLine = acLineStatus;
}

void FailPowerStatus(DWORD error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.powerFails = true;
  s.powerError = error;
}

}  // namespace test
}  // namespace platform
