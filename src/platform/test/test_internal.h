// Pieces of the test platform that its own files share.
//
// TestState is the one record, under one mutex, of what test_platform.cpp
// (injected failures, the trace), power.cpp, device_reset.cpp and memory.cpp
// keep; Reset (test_platform.cpp) puts all of it back at once. Devices is the
// table of the serial devices a test has added and of the checks it makes
// fail, which devices.cpp opens by name and serial_port.cpp adds to.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/handles.h"
#include "platform/power.h"
#include "platform/test/test_platform.h"
#include "platform/wintypes.h"

namespace platform::test::internal {

struct Fault {
  DWORD error;
  int remaining;  // -1: always
};

struct TestState {
  std::mutex mutex;
  std::map<std::string, Fault> faults;
  std::map<std::string, int> counts;
  std::vector<std::wstring> trace;
  bool powerFails = false;
  DWORD powerError = 0;
  BYTE acLine = AC_LINE_OFFLINE;
  std::vector<std::string> resets;
  std::map<const void*, std::pair<std::unique_ptr<std::byte[]>, std::size_t>> reservations;
  std::map<const void*, bool> mapped;
  std::vector<std::function<void()>> resetHooks;
};

// The record (test_platform.cpp).
TestState& S();

struct Devices {
  std::mutex mutex;
  std::map<std::wstring, std::shared_ptr<SerialDevice::State>> serial;  // upper-cased names
  // Names whose check (ProbeDevice) fails, with the code and the reason.
  std::map<std::wstring, std::pair<DWORD, std::string>> failedChecks;
};

// The table (devices.cpp), and the upper-cased name it is kept under.
Devices& TheDevices();
std::wstring Upper(const std::wstring& name);

void ResetDevices();  // serial devices and "RIL1:" (ResetRil)
void ResetRil();
// "RIL1:" as the test set it up (ril.cpp): null with `error` set when it
// is absent, refused or already open.
std::shared_ptr<handles::Object> OpenRil(const std::wstring& name, DWORD& error);
// The serial device `state` (one of TheDevices) opened as a port
// (serial_port.cpp): null with `error` set when it is open already.
std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, std::shared_ptr<SerialDevice::State> state,
                                            DWORD& error);

}  // namespace platform::test::internal
