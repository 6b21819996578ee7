// The serial bridge's choices (peer, log mode) and the opening of its ports.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

// The bridge's peer: a bridge_peer value, kIrda at start.
extern std::int32_t BridgePeer;
namespace bridge_peer {
inline constexpr std::int32_t kBt = 1;    // BTUART, its name from the registry
inline constexpr std::int32_t kIr = 2;    // infrared "COM5:"
inline constexpr std::int32_t kIrda = 3;  // IrDA "COM3:"
}  // namespace bridge_peer
// The open FFUART and peer ports, or INVALID_HANDLE_VALUE.
extern HANDLE FfPort;
extern HANDLE PeerPort;

// The device names ("COM1:") the two ports were opened under, empty while closed.
// Written with the handles, so they change only while no pump runs; a pump names
// its source with it when that port goes away.
inline constexpr int kBridgePortNameLength = 32;
extern WCHAR FfPortName[kBridgePortNameLength];
extern WCHAR PeerPortName[kBridgePortNameLength];

// Command handler for IDM_PEER_* and IDM_LOG_*: bridge_option::kTaken, or
// kRefused for a new peer while a bridged port is held.
int SelectBridgeOption(HWND window, int command);
namespace bridge_option {
inline constexpr int kTaken = 0;
inline constexpr int kRefused = 1;
}  // namespace bridge_option
// bridge_port::kOpen when the port is open and set up, kFailed when the open failed.
int OpenBridgePort(HWND window, LPCWSTR portName);
int OpenIrPort(HWND window);
int OpenIrdaPort(HWND window);
namespace bridge_port {
inline constexpr int kOpen = 1;
inline constexpr int kFailed = 0;
}  // namespace bridge_port
