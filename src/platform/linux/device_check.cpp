// `duplink --check`: the devices the settings give, where each came from,
// and whether each could be used, found without using it. A serial port is
// checked as the update checks "COM1:" before it starts (it exists, is a tty,
// this user may read and write it), never opened, since a tty's open moves
// its modem lines and may reset a module wired to one. The reset line is
// checked as far as it can be without a pulse: a modem line needs a device
// that has them (a pty has none), a GPIO line its chip and line, a command
// its program on PATH. A port over the network (rfc2217://) is not connected
// to either: the access server opens its device for each connection, which
// moves that device's modem lines; its host name must resolve, no more.
#include <gpiod.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/rfc2217_address.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/linux/linux_devices.h"
#include "platform/wide_utf8.h"

namespace platform::linuxdev {
namespace {

// Unix98 pty slaves: majors 136 to 143.
bool IsPty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (::access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

struct ChipCloser {
  void operator()(gpiod_chip* c) const { gpiod_chip_close(c); }
};

// What keeps the reset line from working; empty when nothing seen does.
std::string ResetLineProblem(const ModuleResetSettings& r, const std::string& com1) {
  switch (r.line) {
    case ResetLine::None: return {};
    case ResetLine::Dtr:
    case ResetLine::Rts:
      if (IsPty(com1))
        return std::string("module_reset.line \"") + (r.line == ResetLine::Dtr ? "dtr" : "rts") + "\": COM1: " + com1 +
               " is a pty, which has no modem lines";
      return {};
    case ResetLine::Gpio: {
      std::unique_ptr<gpiod_chip, ChipCloser> chip(gpiod_chip_open_lookup(r.gpioChip.c_str()));
      if (!chip) return "module_reset.chip: cannot open GPIO chip " + r.gpioChip + ": " + std::strerror(errno);
      if (r.gpioOffset) {
        const unsigned lines = gpiod_chip_num_lines(chip.get());
        if (*r.gpioOffset >= lines)
          return "module_reset.gpio_line: GPIO chip " + r.gpioChip + " has " + std::to_string(lines) +
                 " lines, no line " + std::to_string(*r.gpioOffset);
      } else if (gpiod_chip_find_line(chip.get(), r.gpioName.c_str()) == nullptr) {
        return "module_reset.gpio_line: GPIO chip " + r.gpioChip + " has no line named \"" + r.gpioName + "\"";
      }
      return {};
    }
    case ResetLine::Command:
      if (!OnPath(r.command.front()))
        return "module_reset.command: \"" + r.command.front() + "\" is not an executable program on PATH";
      return {};
  }
  return {};
}

// The verdict on a port over the network, and whether it is a problem.
std::string NetworkPortVerdict(const std::string& target, bool& bad) {
  std::string problem = Rfc2217AddressProblem(target);
  bad = !problem.empty();
  if (bad) return problem;
  return "the host resolves; not connected (a connection opens the access server's port, as the update does)";
}

}  // namespace

int CheckSetup(const Settings& settings, std::ostream& out, std::ostream& problems) {
  int bad = 0;
  std::string com1;
  for (const DeviceOrigin& d : DeviceOrigins(settings)) {
    if (d.name == L"COM1:") com1 = d.path;
    std::string verdict = "not checked: the settings do not name it";
    if ((d.given || d.name == L"COM1:") && IsRfc2217(d.path)) {
      bool problem = false;
      verdict = NetworkPortVerdict(d.path, problem);
      if (problem) {
        problems << "duplink: " << ToUtf8(d.name) << " " << d.path << ": " << verdict << "\n";
        ++bad;
      }
    } else if (d.given || d.name == L"COM1:") {
      if (ProbeDevice(d.name.c_str())) {
        verdict = "ok";
      } else {
        verdict = ToUtf8(LastDeviceFailure());
        problems << "duplink: " << ToUtf8(d.name) << " " << verdict << "\n";
        ++bad;
      }
    } else if (d.name == L"RIL1:") {
      verdict = "the update is refused at its hang-up";
    }
    out << DeviceOriginLine(d) << ": " << verdict << "\n";
  }
  if (const std::string problem = ResetLineProblem(settings.moduleReset, com1); !problem.empty()) {
    out << "module reset: " << problem << "\n";
    problems << "duplink: " << problem << "\n";
    ++bad;
  } else if (settings.moduleReset.line != ResetLine::None) {
    out << "module reset: ok\n";
  }
  return bad;
}

}  // namespace platform::linuxdev
