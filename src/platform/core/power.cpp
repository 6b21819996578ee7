// Power status and the power manager's reset, over the build's backend: the
// record comes from backend::ReadPowerStatus, a reset request goes to the one
// device-reset path (backend::DeviceReset) that the kernel's reboot uses too.
#include "platform/power.h"

#include <cstring>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
#include "platform/errors.h"

DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* status, DWORD length, BOOL update) {
  if (platform::FaultInjected("GetSystemPowerStatusEx2")) return 0;
  if (status == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // FALSE: the backend's kept record, as long as nothing has changed it
  // (linux/power.cpp); TRUE: read the supplies now.
  SYSTEM_POWER_STATUS_EX2 record{};
  DWORD error = ERROR_SUCCESS;
  if (!platform::backend::ReadPowerStatus(record, error, update != FALSE)) {
    SetLastError(error);
    return 0;
  }
  const DWORD n = length < sizeof record ? length : static_cast<DWORD>(sizeof record);
  std::memcpy(status, &record, n);
  return n;
}

DWORD SetSystemPowerState(LPCWSTR /*systemState*/, DWORD stateFlags, DWORD /*options*/) {
  if (platform::FaultInjected("SetSystemPowerState")) return GetLastError();
  if (stateFlags != POWER_STATE_RESET) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  const DWORD result = platform::backend::DeviceReset("power-reset");
  SetLastError(result);
  return result;
}
