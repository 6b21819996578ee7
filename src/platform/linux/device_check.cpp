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
#include <memory>
#include <string>
#include <vector>

#include "platform/core/reset_strategy.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/linux/linux_devices.h"
#include "platform/wide_utf8.h"

namespace platform::linuxdev {
namespace {

// What keeps the reset line from working, by its kind's strategy; empty when
// nothing seen does (or no line is set).
std::string ResetLineProblem(const ModuleResetSettings& r, const std::string& com1) {
  const std::unique_ptr<ResetStrategy> strategy = MakeResetStrategy(r);
  return strategy ? strategy->Problem(r, com1) : std::string();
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
