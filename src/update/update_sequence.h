// The update sequence: the start check, the update worker and the 0x55 caster.
#pragma once

#include "platform/wintypes.h"

// 1 when the update worker has been started, 0 when the start was refused.
int StartUpdate(HWND window);
