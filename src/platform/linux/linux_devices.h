// The Linux build's device opens, used by its OpenDevice.
#pragma once

#include <memory>
#include <string>

#include "platform/events.h"
#include "platform/handles.h"

namespace platform::linuxdev {
// A tty as a serial port ("COMn:" mapped to `path`).
std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, const std::string& path, DWORD& error);
// The radio interface driver (`name`) over a Unix-domain stream socket at `socketPath`.
std::shared_ptr<handles::Object> OpenRilSocket(const std::wstring& name, const std::string& socketPath, DWORD& error);
// The same on a socket already connected to the service (takes `fd`): the
// greeting, then the device. The fuzz target feeds the answers through it.
std::shared_ptr<handles::Object> OpenRilOnSocket(int fd, DWORD& error);
// The radio interface through the system's modem manager ("modemmanager").
std::shared_ptr<handles::Object> OpenModemManagerRil(DWORD& error);
// `path` with its stable names (the by-id and by-path links to it, the USB
// serial number where sysfs has one).
events::DeviceNames StableNames(const std::string& path);
}  // namespace platform::linuxdev
