// The module's reset line, as the "bench" and "modemmanager" radio interfaces
// pulse it for the reset and hardware reset requests ([module_reset]), and the
// "bench" radio interface itself.
//
// DTR and RTS of "COM1:" are pulsed here, through the platform's own serial
// calls (so both builds do it alike: the test build's devices record every
// EscapeCommFunction); a GPIO line and a command are the backend's
// strategies (reset_strategy.h).
#pragma once

#include <memory>

#include "platform/core/handles.h"
#include "platform/core/settings.h"
#include "platform/wintypes.h"

namespace platform {
// One reset pulse by the settings; ERROR_SUCCESS, or the platform code of what
// failed, with a trace line that names the cause.
// On a thread with windows it runs beside that thread, which goes on carrying
// out its windows' messages (ui::RunKeepingWindows); a WM_QUIT meanwhile ends a
// command at once (ERROR_OPERATION_ABORTED).
DWORD PulseModuleReset(const ModuleResetSettings& reset);
// The DTR or RTS pulse of "COM1:" (the "dtr" and "rts" strategies of both
// builds), on the calling thread.
DWORD PulseModemLine(const ModuleResetSettings& reset);
// Ends every reset command still running and whatever any of them started
// (also what left its process group): called on every way the program ends.
void EndResetCommands();
// "RIL1:" = "bench".
std::shared_ptr<handles::Object> OpenBenchRil();
}  // namespace platform
