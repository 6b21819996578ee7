// Bridge ports and selection.
//
// How it works: the peer choice and the log mode are plain program-wide values
// set by the command handler below; the peer choice is frozen while either port
// is held. The four ways of opening a bridged port (FFUART and BTUART found
// through a registry index, infrared and IrDA under fixed names) are rows of one
// table, and one procedure opens a row: find the device name, open it
// exclusively, show the row's text, record the handle (and the name) and, for
// the UART rows, set the line to 115200 8N1 without flow control with a 1 ms
// read time-out. Everything here runs on the user-interface thread.
#include "bridge/bridge_ports.h"

#include <cwchar>

#include "common/pane.h"
#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "resources/resource_ids.h"

std::int32_t BridgePeer = bridge_peer::kIrda;
HANDLE FfPort = INVALID_HANDLE_VALUE;
HANDLE PeerPort = INVALID_HANDLE_VALUE;
WCHAR FfPortName[kBridgePortNameLength] = {};
WCHAR PeerPortName[kBridgePortNameLength] = {};

namespace {

// ---- the peer and log commands ----

enum class OptionKind { Peer, Log };

struct BridgeOption {
  int command;
  OptionKind kind;
  std::int32_t value;
};

constexpr BridgeOption kBridgeOptions[] = {
    {IDM_PEER_BT, OptionKind::Peer, bridge_peer::kBt},
    {IDM_PEER_IR, OptionKind::Peer, bridge_peer::kIr},
    {IDM_PEER_IRDA, OptionKind::Peer, bridge_peer::kIrda},
    {IDM_LOG_NONE, OptionKind::Log, log_mode::kNone},
    {IDM_LOG_PEER_TO_FF, OptionKind::Log, log_mode::kPeerToFf},
    {IDM_LOG_FF_TO_PEER, OptionKind::Log, log_mode::kFfToPeer},
    {IDM_LOG_BOTH, OptionKind::Log, log_mode::kBoth},
};

constexpr LPCWSTR kReleaseFirstText = L"COMs should be released first";

// ---- the bridged ports ----

struct PortSide {
  LPCWSTR registryKey;  // below HKEY_LOCAL_MACHINE, value "Index"; null: fixed name
  LPCWSTR fixedName;
  bool lineSetUp;
  LPCWSTR successText;
  LPCWSTR failureText;
  HANDLE* record;
  WCHAR* recordName;
};

const PortSide kFfSide = {L"Drivers\\BuiltIn\\Serial", nullptr, true,      L"%s opened\r\n",
                          L"Open FF(%s) failed.\r\n",  &FfPort, FfPortName};
const PortSide kBtSide = {L"Drivers\\BuiltIn\\Serial2", nullptr,   true,        L"%s opened\r\n",
                          L"Open BT(%s) failed.\r\n",   &PeerPort, PeerPortName};
const PortSide kIrSide = {nullptr,   L"COM5:",    false, L"%s (IR)opened\r\n", L"Open IR(%s) failed.\r\n",
                          &PeerPort, PeerPortName};
const PortSide kIrdaSide = {nullptr,   L"COM3:",    false, L"IRDA(%s) opened\r\n", L"Open IRDA(%s) failed.\r\n",
                            &PeerPort, PeerPortName};

// The registry key is released on every path out of the lookup.
struct RegistryKeyHold {
  HKEY key = nullptr;
  RegistryKeyHold() = default;
  RegistryKeyHold(const RegistryKeyHold&) = delete;
  RegistryKeyHold& operator=(const RegistryKeyHold&) = delete;
  ~RegistryKeyHold() {
    if (key != nullptr) RegCloseKey(key);
  }
};

// "COM%d:" from the key's "Index" when it reads and is below 10; otherwise the
// name stays empty, which makes the open fail with an empty name in its text.
void DeviceNameFromRegistry(LPCWSTR keyPath, WCHAR (&name)[kBridgePortNameLength]) {
  RegistryKeyHold hold;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &hold.key) != ERROR_SUCCESS) {
    hold.key = nullptr;
    return;
  }
  DWORD index = 0;
  DWORD size = sizeof index;
  // The value's type is not looked at: any value that fits 4 bytes is the index.
  if (RegQueryValueExW(hold.key, L"Index", nullptr, nullptr, reinterpret_cast<BYTE*>(&index), &size) != ERROR_SUCCESS)
    return;
  if (index < 10) wsprintfW(name, L"COM%d:", static_cast<int>(index));
}

// 115200 8N1, no parity check, zero bytes kept, no XON/XOFF; everything else as
// the driver has it. Reads give up 1 ms after they start; writes never time out.
// The results are not looked at: the port counts as set up whatever took effect.
void SetUpUartLine(HANDLE port) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = 0;
  dcb.fNull = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  SetCommState(port, &dcb);
  PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 1;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  SetCommTimeouts(port, &timeouts);
}

int OpenSide(HWND window, const PortSide& side) {
  WCHAR name[kBridgePortNameLength] = {};
  if (side.registryKey != nullptr)
    DeviceNameFromRegistry(side.registryKey, name);
  else
    wsprintfW(name, L"%s", side.fixedName);

  HANDLE port = INVALID_HANDLE_VALUE;
  if (name[0] != L'\0') port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    // The handle field keeps whatever it held: a port that the bridge already
    // holds fails here and stays recorded.
    wsprintfW(MessageText, side.failureText, name);
    AppendToPane(window, MessageText);
    return bridge_port::kFailed;
  }

  wsprintfW(MessageText, side.successText, name);
  AppendToPane(window, MessageText);
  *side.record = port;
  std::wcsncpy(side.recordName, name, kBridgePortNameLength - 1);
  side.recordName[kBridgePortNameLength - 1] = L'\0';
  if (side.lineSetUp) SetUpUartLine(port);
  return bridge_port::kOpen;
}

}  // namespace

int SelectBridgeOption(HWND window, int command) {
  for (const BridgeOption& option : kBridgeOptions) {
    if (option.command != command) continue;
    if (option.kind == OptionKind::Log) {
      // Taken at any time: the pumps read it afresh for every chunk.
      LogMode.store(option.value);
      return bridge_option::kTaken;
    }
    if (FfPort != INVALID_HANDLE_VALUE || PeerPort != INVALID_HANDLE_VALUE) {
      MessageBoxW(window, kReleaseFirstText, nullptr, MB_ICONHAND);
      return bridge_option::kRefused;
    }
    BridgePeer = option.value;
    return bridge_option::kTaken;
  }
  return bridge_option::kTaken;
}

int OpenBridgePort(HWND window, LPCWSTR portName) {
  // Exactly "FFUART" (case-sensitive) is the module's side; any other name the BT side.
  const bool ffSide = portName != nullptr && std::wcscmp(portName, L"FFUART") == 0;
  return OpenSide(window, ffSide ? kFfSide : kBtSide);
}

int OpenIrPort(HWND window) { return OpenSide(window, kIrSide); }

int OpenIrdaPort(HWND window) { return OpenSide(window, kIrdaSide); }
