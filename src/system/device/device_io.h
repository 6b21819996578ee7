// The device reboot and the processor's GPIO register block.
#pragma once

#include "platform/wintypes.h"

// The GPIO register block while mapped (or only reserved after a failed mapping), else null.
extern void* GpioBlock;

// reboot_request::kAccepted when the reboot request was accepted, kFailed on failure.
int RebootDevice(HWND window);
namespace reboot_request {
inline constexpr int kAccepted = 0;
inline constexpr int kFailed = 1;
}  // namespace reboot_request
bool MapGpioBlock();
void UnmapGpioBlock();
