// The test build's devices by name: the table of the serial devices a test
// has added (AddSerialDevice, serial_port.cpp) and of the checks it makes fail
// (FailDeviceCheck), looked up without regard to case. OpenDevice hands
// "RIL1:" to ril.cpp and a serial device in the table to serial_port.cpp; any
// other name does not exist.
#include <cwctype>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/core/backend.h"
#include "platform/errors.h"
#include "platform/test/test_internal.h"
#include "platform/test/test_platform.h"
#include "platform/wide_utf8.h"

namespace platform::test {
namespace {
using internal::Devices;
using internal::TheDevices;
using internal::Upper;
using State = SerialDevice::State;
}  // namespace

namespace internal {

Devices& TheDevices() {
  static Devices devices;
  return devices;
}

std::wstring Upper(const std::wstring& name) {
  std::wstring u = name;
  for (auto& c : u) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return u;
}

void ResetDevices() {
  {
    Devices& d = TheDevices();
    std::lock_guard lock(d.mutex);
    d.serial.clear();
    d.failedChecks.clear();
  }
  ResetRil();
}

}  // namespace internal

void FailDeviceCheck(const std::wstring& name, DWORD error, const std::string& why) {
  Devices& d = TheDevices();
  std::lock_guard lock(d.mutex);
  d.failedChecks[Upper(name)] = {error, why};
}

}  // namespace platform::test

namespace platform::backend {

// Every device passes its check unless a test says otherwise
// (FailDeviceCheck): the update's tests script an open that fails, and reach it.
DWORD CheckDevice(const std::wstring& name) {
  using namespace platform::test;
  Devices& d = TheDevices();
  std::lock_guard lock(d.mutex);
  auto it = d.failedChecks.find(Upper(name));
  if (it == d.failedChecks.end()) return ERROR_SUCCESS;
  NoteDeviceFailure(it->second.second);
  return it->second.first;
}

std::shared_ptr<handles::Object> OpenDevice(const std::wstring& name, DWORD& error) {
  using namespace platform::test;
  if (EqualNoCase(name, L"RIL1:")) return internal::OpenRil(name, error);
  std::shared_ptr<State> state;
  {
    Devices& d = TheDevices();
    std::lock_guard lock(d.mutex);
    auto it = d.serial.find(Upper(name));
    if (it != d.serial.end()) state = it->second;
  }
  if (!state) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return internal::OpenSerial(name, std::move(state), error);
}

}  // namespace platform::backend
