// The radio interface driver's five control codes, as the backends of "RIL1:"
// that carry the requests out themselves (bench, modem manager) know them.
#pragma once

#include "platform/wintypes.h"

namespace platform {
inline constexpr DWORD kRilSuspend = 0x03001F80;
inline constexpr DWORD kRilResume = 0x03001F84;
inline constexpr DWORD kRilReset = 0x03001F88;
inline constexpr DWORD kRilHardwareReset = 0x03001FE8;
inline constexpr DWORD kRilHangUpAll = 0x030001FC;
}  // namespace platform
