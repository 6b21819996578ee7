// The module's reset line, as the "bench" and "modemmanager" radio interfaces
// pulse it for the reset and hardware reset requests ([module_reset]).
#pragma once

#include "platform/settings.h"
#include "platform/wintypes.h"

namespace platform::linuxdev {
// One reset pulse by the settings; ERROR_SUCCESS, or the platform code of what
// failed, with a trace line that names the cause.
DWORD PulseModuleReset(const ModuleResetSettings& reset);
}  // namespace platform::linuxdev
