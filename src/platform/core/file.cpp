// Devices by name: CreateFileW asks the build's backend for the device object
// ("COMn:" serial ports, "RIL1:") and puts it in the handle table; the transfer
// and control calls find the object behind the handle and hand over.
#include "platform/file.h"

#include <utility>

#include "platform/core/backend.h"
#include "platform/core/control_device.h"
#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/core/serial_port.h"
#include "platform/errors.h"

namespace {
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD /*desiredAccess*/, DWORD /*shareMode*/, void* /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  platform::NoteDeviceFailure({});  // the words of this open's failure, if it fails
  if (platform::FaultInjected("CreateFileW")) return INVALID_HANDLE_VALUE;
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Devices exist or not; they are never created. Every device is held
  // exclusively, whatever the share mode says (serial ports are on the handheld too).
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::handles::Object> device = platform::backend::OpenDevice(name, error);
  if (!device) {
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return platform::handles::Insert(std::move(device));
}

BOOL ProbeDevice(LPCWSTR name) {
  platform::NoteDeviceFailure({});
  if (name == nullptr || *name == L'\0') return Fail(ERROR_INVALID_PARAMETER);
  const DWORD error = platform::backend::CheckDevice(name);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  if (bytesRead) *bytesRead = 0;
  if (platform::FaultInjected("ReadFile")) return FALSE;
  if (overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::handles::Lookup(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto port = std::dynamic_pointer_cast<platform::SerialPort>(std::move(object));
  if (!port) return Fail(ERROR_INVALID_FUNCTION);
  return port->Read(buffer, bytesToRead, bytesRead);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  if (platform::FaultInjected("WriteFile")) return FALSE;
  if (overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::handles::Lookup(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto port = std::dynamic_pointer_cast<platform::SerialPort>(std::move(object));
  if (!port) return Fail(ERROR_INVALID_FUNCTION);
  return port->Write(buffer, bytesToWrite, bytesWritten);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  if (bytesReturned) *bytesReturned = 0;
  if (platform::FaultInjected("DeviceIoControl")) return FALSE;
  if (overlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  auto object = platform::handles::Lookup(device);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto control = std::dynamic_pointer_cast<platform::ControlDevice>(std::move(object));
  if (!control) return Fail(ERROR_INVALID_FUNCTION);
  return control->Control(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, bytesReturned);
}

BOOL CloseHandle(HANDLE object) {
  if (platform::FaultInjected("CloseHandle")) return FALSE;
  auto removed = platform::handles::Remove(object);
  if (!removed) return Fail(ERROR_INVALID_HANDLE);
  removed->Closing();
  return TRUE;
}
