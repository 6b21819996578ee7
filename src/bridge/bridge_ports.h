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

// The device names ("COM1:") the two ports were opened under, empty while closed.
// Written with the handles, so they change only while no pump runs; a pump names
// its source with it when that port goes away.
inline constexpr int kBridgePortNameLength = 32;
extern WCHAR FfPortName[kBridgePortNameLength];
extern WCHAR PeerPortName[kBridgePortNameLength];

// Command handler for ids 110 to 116: 0 when done, 1 when refused.
int SelectBridgeOption(HWND window, int command);
// 1 when the port is open and set up, 0 when the open failed.
int OpenBridgePort(HWND window, LPCWSTR portName);
int OpenIrPort(HWND window);
int OpenIrdaPort(HWND window);
