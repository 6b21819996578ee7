// Requests to the radio interface driver "RIL1:" and the AC-power check.
#pragma once

#include <string>

#include "platform/wintypes.h"

// Control codes of the radio interface driver (device type 0x0300, buffered, any access).
inline constexpr DWORD IOCTL_RIL_SUSPEND = 0x03001F80;
inline constexpr DWORD IOCTL_RIL_RESUME = 0x03001F84;
inline constexpr DWORD IOCTL_RIL_RESET_MODULE = 0x03001F88;
inline constexpr DWORD IOCTL_RIL_HARDWARE_RESET = 0x03001FE8;
inline constexpr DWORD IOCTL_RIL_HANGUP_ALL = 0x030001FC;

bool IsAcOnline();
// hang_up::kAccepted when the driver accepted the hang-up, kRefused otherwise.
int HangUpAll(HWND window);
namespace hang_up {
inline constexpr int kAccepted = 1;
inline constexpr int kRefused = 0;
}  // namespace hang_up
// The other requests: radio_request::kDone on success, kFailed on failure. A
// null window shows nothing.
namespace radio_request {
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
}  // namespace radio_request
int SuspendRadio(HWND window);
int ResumeRadio(HWND window);
// ResumeRadio for a request that follows another at once: the driver takes one
// client at a time and may not have let the last one go yet, so an open refused
// as shared is tried again for a moment before it counts (and shows) as failed.
int ResumeRadioWhenFree(HWND window);
int ResetModule(HWND window);
int HardwareResetModule(HWND window);

// Why the calling thread's last request failed, in words for the user: the
// driver's side and the system's reason where the platform gave them ("radio
// interface: unix:/run/ril.sock: connect: No such file or directory", "radio
// interface: no modem with port ttyUSB7 among the 1 the manager holds"), else
// the request and its error code. Empty after a request that succeeded.
const std::wstring& LastRadioFailure();
