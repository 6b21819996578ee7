// Device names to Linux devices: the settings' [devices] entry (or the default
// "COMn:" -> /dev/ttyS(n-1)); "unix:PATH" is the radio interface socket,
// "bench" and "modemmanager" the radio interface backends of a real bench and a
// real handheld, "rfc2217://HOST:PORT" a serial port behind an RFC 2217 access
// server, anything else a tty. A name without a mapping does not exist.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/core/backend.h"
#include "platform/core/module_reset.h"
#include "platform/core/radio_transports.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"

namespace platform::backend {

namespace {
constexpr const char* kNotInTheSettings = "no such device in the platform settings ([devices])";
}  // namespace

std::shared_ptr<handles::Object> OpenDevice(const std::wstring& name, DWORD& error) {
  const std::string path = DevicePathFor(name);
  if (path.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    NoteDeviceFailure(kNotInTheSettings);
    return nullptr;
  }
  if (const auto transport = RadioTransportOf(path)) {
    switch (*transport) {
      case RadioTransport::Socket: return linuxdev::OpenRilSocket(name, RadioSocketPath(path), error);
      case RadioTransport::Bench: return OpenBenchRil();
      case RadioTransport::ModemManager: return linuxdev::OpenModemManagerRil(error);
    }
  }
  if (IsRfc2217(path)) return linuxdev::OpenRfc2217(name, path, error);
  return linuxdev::OpenSerial(name, path, error);
}

DWORD CheckDevice(const std::wstring& name) {
  const std::string path = DevicePathFor(name);
  if (path.empty()) {
    NoteDeviceFailure(kNotInTheSettings);
    return ERROR_FILE_NOT_FOUND;
  }
  const auto transport = RadioTransportOf(path);
  if (transport == RadioTransport::Socket) {
    // The service is not asked: a socket file that exists may have nobody
    // behind it, which only the open finds.
    struct stat st {};
    if (::stat(RadioSocketPath(path).c_str(), &st) != 0) {
      const int err = errno;
      const DWORD code = DeviceErrorFromErrno(name, path, "stat", err);
      NoteDeviceFailure(path + ": " + std::generic_category().message(err));
      return code;
    }
    if (!S_ISSOCK(st.st_mode))
      return DeviceRefused(name, path + ": not a socket (" + linuxdev::FileKind(st.st_mode) + ")", ERROR_DEV_NOT_EXIST);
    return ERROR_SUCCESS;
  }
  if (transport) return ERROR_SUCCESS;  // the bench and the modem manager are found by their open
  // A port over the network cannot be looked at without connecting, which is
  // the open's to do (the settings have checked the address's form).
  if (IsRfc2217(path)) return ERROR_SUCCESS;
  return linuxdev::CheckSerialPath(name, path);
}

}  // namespace platform::backend
