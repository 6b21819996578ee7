// The serial bridge's choices (peer, log mode) and the opening of its ports.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

// 1 BTUART, 2 infrared "COM5:", 3 IrDA "COM3:"; 3 at start.
extern std::int32_t BridgePeer;
// The open FFUART and peer ports, or INVALID_HANDLE_VALUE.
extern HANDLE FfPort;
extern HANDLE PeerPort;

// Command handler for ids 110 to 116: 0 when done, 1 when refused.
int SelectBridgeOption(HWND window, int command);
// 1 when the port is open and set up, 0 when the open failed.
int OpenBridgePort(HWND window, LPCWSTR portName);
int OpenIrPort(HWND window);
int OpenIrdaPort(HWND window);
