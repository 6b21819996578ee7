// The device reboot and the processor's GPIO register block.
#pragma once

#include "platform/wintypes.h"

// The GPIO register block while mapped (or only reserved after a failed mapping), else null.
extern void* GpioBlock;

// 0 when the reboot request was accepted, 1 on failure.
int RebootDevice(HWND window);
bool MapGpioBlock();
void UnmapGpioBlock();
