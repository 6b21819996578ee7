// The executable's path for GetModuleFileNameW: /proc/self/exe.
#include "platform/core/backend.h"

namespace platform::backend {

std::wstring ExecutablePath(DWORD& error) { return ProcSelfExe(error); }

}  // namespace platform::backend
