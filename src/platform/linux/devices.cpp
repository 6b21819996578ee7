// Device names to Linux devices: the settings' [devices] entry (or the default
// "COMn:" -> /dev/ttyS(n-1)); "unix:PATH" is the radio interface socket,
// "bench" and "modemmanager" the radio interface backends of a real bench and a
// real handheld, "rfc2217://HOST:PORT" a serial port behind an RFC 2217 access
// server, anything else a tty. A name without a mapping does not exist.
#include "platform/backend.h"
#include "platform/errors.h"
#include "platform/linux/linux_devices.h"
#include "platform/module_reset.h"
#include "platform/rfc2217_address.h"
#include "platform/settings.h"

namespace platform::backend {

std::shared_ptr<handles::Object> OpenDevice(const std::wstring& name, DWORD& error) {
  const std::string path = DevicePathFor(name);
  if (path.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (path.rfind("unix:", 0) == 0) return linuxdev::OpenRilSocket(name, path.substr(5), error);
  if (path == "bench") return OpenBenchRil();
  if (path == "modemmanager") return linuxdev::OpenModemManagerRil(error);
  if (IsRfc2217(path)) return linuxdev::OpenRfc2217(name, path, error);
  return linuxdev::OpenSerial(name, path, error);
}

}  // namespace platform::backend
