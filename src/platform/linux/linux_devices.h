// The Linux build's device opens, used by its OpenDevice.
#pragma once

#include <memory>
#include <string>

#include "platform/handles.h"

namespace platform::linuxdev {
// A tty as a serial port ("COMn:" mapped to `path`).
std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, const std::string& path, DWORD& error);
// The radio interface driver (`name`) over a Unix-domain stream socket at `socketPath`.
std::shared_ptr<handles::Object> OpenRilSocket(const std::wstring& name, const std::string& socketPath, DWORD& error);
}  // namespace platform::linuxdev
