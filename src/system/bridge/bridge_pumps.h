// The serial bridge's start, stop and its two pump threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

extern std::atomic<std::int32_t> BridgeRunning;

// bridge_run::kNotOpen when after the opens a port is not open, else kStarted.
int StartBridge(HWND window);
// Always bridge_run::kStopped; with `report` the pane gets "COMs released, R/W threads stopped\r\n".
int StopBridge(HWND window, bool report);
DWORD PumpFfToPeer(LPVOID window);
DWORD PumpPeerToFf(LPVOID window);
namespace bridge_run {
inline constexpr int kStarted = 0;
inline constexpr int kNotOpen = 1;
inline constexpr int kStopped = 0;
}  // namespace bridge_run
