// The serial bridge's start, stop and its two pump threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

extern std::atomic<std::int32_t> BridgeRunning;

// 1 when after the opens a port is not open, else 0.
int StartBridge(HWND window);
// Always 0; with `report` the pane gets "COMs released, R/W threads stopped\r\n".
int StopBridge(HWND window, bool report);
DWORD PumpFfToPeer(LPVOID window);
DWORD PumpPeerToFf(LPVOID window);
