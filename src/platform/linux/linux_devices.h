// The Linux build's device opens, used by its OpenDevice.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/core/handles.h"
#include "platform/events.h"

namespace platform {
struct Settings;
}

namespace platform::linuxdev {
// A tty as a serial port ("COMn:" mapped to `path`).
std::shared_ptr<handles::Object> OpenSerial(const std::wstring& name, const std::string& path, DWORD& error);
// A serial port behind an RFC 2217 access server (`target` "rfc2217://HOST:PORT").
std::shared_ptr<handles::Object> OpenRfc2217(const std::wstring& name, const std::string& target, DWORD& error);
// Which of the line settings `dcb` the access server at `target` confirms
// (`duplink --check --connect`): it is connected to, given the settings, and
// let go again. The settings in words ("115200 baud", "DTR on"), those not
// confirmed with why ("1.5 stop bits (no answer, 2 stop bits in their place:
// confirmed)"); `failure` is the open's reason when it could not connect.
struct Rfc2217Confirmations {
  std::string failure;
  std::string server;  // its signature
  std::vector<std::string> confirmed;
  std::vector<std::string> unconfirmed;
  bool wrong = false;             // a speed, data size or parity answered with another value
  bool dtr = false, rts = false;  // DTR, RTS confirmed
};
Rfc2217Confirmations ConfirmRfc2217(const std::wstring& name, const std::string& target, const DCB& dcb);
// What keeps such a port's address from being reached, found without
// connecting: the address's form and its host name's resolution, as the open
// does them (with the open's time limit). Empty when both are good.
std::string Rfc2217AddressProblem(const std::string& target);
// The radio interface driver (`name`) over a Unix-domain stream socket at `socketPath`.
std::shared_ptr<handles::Object> OpenRilSocket(const std::wstring& name, const std::string& socketPath, DWORD& error);
// The same on a socket already connected to the service (takes `fd`): the
// greeting, then the device. The fuzz target feeds the answers through it.
std::shared_ptr<handles::Object> OpenRilOnSocket(int fd, DWORD& error);
// The radio interface through the system's modem manager ("modemmanager").
std::shared_ptr<handles::Object> OpenModemManagerRil(DWORD& error);

// serial_checks.cpp: whether the kernel has a tty driver for the character
// device `device`; none when it cannot tell.
std::optional<bool> TtyDriverFor(dev_t device);
// What a file is, in words ("a FIFO", "a regular file").
const char* FileKind(mode_t mode);
// The other processes that have the device node `node` (as stat gives it)
// open, seen through /proc ("socat (pid 4242), screen (pid 17)"): the same
// device number on the same filesystem, so another devpts instance's pty of
// the same number is not it. Empty when none is seen. The far end of a pty
// (the holder of its master) is not one.
std::string PortHolders(const struct stat& node);
// `path` as "COMn:" `name` would be opened, checked without opening it: it
// exists, is a tty, and this user may read and write it. ERROR_SUCCESS, or the
// code with the reason traced and noted as the device failure.
DWORD CheckSerialPath(const std::wstring& name, const std::string& path);

// device_check.cpp, `duplink --check`: writes each device the program may open
// with its path, where it came from and whether it could be used, and how the
// reset line stands, to `out`; each problem also to `problems`. The number of
// problems. The settings must be installed (the checks read them).
// With `connect`, a port over the network (rfc2217://) is connected to and
// told with the update's line settings that its server confirms.
int CheckSetup(const Settings& settings, std::ostream& out, std::ostream& problems, bool connect = false);

// `path` with its stable names (the by-id and by-path links to it, the USB
// serial number where sysfs has one).
events::DeviceNames StableNames(const std::string& path);
}  // namespace platform::linuxdev
