// `duplink --check`: the devices the settings give, where each came from,
// and whether each could be used, found without using it. A serial port is
// checked as the update checks "COM1:" before it starts (it exists, is a tty,
// this user may read and write it), never opened, since a tty's open moves
// its modem lines and may reset a module wired to one. The reset line is
// checked as far as it can be without a pulse: a modem line needs a device
// that has them (a pty has none), a GPIO line its chip and line, a command
// its program on PATH. A port over the network (rfc2217://) is not connected
// to either: the access server opens its device for each connection, which
// moves that device's modem lines; its host name must resolve, no more. Only
// when asked (`--check --connect`) is it connected to and given the update's
// line settings, to tell which of them its server confirms.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/reset_strategy.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/serial_port.h"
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

// The line settings the update asks for on "COM1:" (the module link's):
// 115200 baud, 8 data bits, no parity, 1.5 stop bits, no flow control, DTR
// and RTS raised.
DCB UpdateLine() {
  DCB d = DriverDefaultDcb();
  d.BaudRate = 115200;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONE5STOPBITS;
  d.fOutxCtsFlow = 0;
  d.fOutX = 0;
  d.fInX = 0;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  return d;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : ", ") + w;
  return s;
}

// The verdict on a port over the network connected to: its server and what
// it confirmed. `bad` when it cannot be used for the update.
std::string ConnectedVerdict(const std::wstring& name, const std::string& target, bool& bad, Rfc2217Confirmations& c) {
  c = ConfirmRfc2217(name, target, UpdateLine());
  bad = !c.failure.empty() || c.wrong;
  if (!c.failure.empty()) return c.failure;
  std::string v = "connected";
  if (!c.server.empty()) v += " to \"" + c.server + "\"";
  v += "; confirmed " + (c.confirmed.empty() ? std::string("nothing") : Joined(c.confirmed));
  if (!c.unconfirmed.empty()) v += "; not confirmed " + Joined(c.unconfirmed);
  return v;
}

}  // namespace

int CheckSetup(const Settings& settings, std::ostream& out, std::ostream& problems, bool connect) {
  int bad = 0;
  // Each problem on standard error where the settings gave it: the entry's
  // FILE:LINE, else the file (a default the file left in place), else none
  // (the built-in settings).
  const std::string file = settings.source.empty() ? std::string() : settings.source.string();
  const auto tell = [&](const std::string& where, const std::string& what) {
    problems << "duplink: " << (where.empty() ? std::string() : where + ": ") << what << "\n";
    ++bad;
  };
  std::string com1;
  std::optional<Rfc2217Confirmations> com1Line;
  for (const DeviceOrigin& d : DeviceOrigins(settings)) {
    if (d.name == L"COM1:") com1 = d.path;
    const std::string where = d.given ? d.origin : file;
    std::string verdict = "not checked: the settings do not name it";
    if ((d.given || d.name == L"COM1:") && IsRfc2217(d.path)) {
      bool problem = false;
      if (connect) {
        Rfc2217Confirmations c;
        verdict = ConnectedVerdict(d.name, d.path, problem, c);
        if (d.name == L"COM1:") com1Line = c;
      } else {
        verdict = NetworkPortVerdict(d.path, problem);
      }
      if (problem) tell(where, ToUtf8(d.name) + " " + d.path + ": " + verdict);
    } else if (d.given || d.name == L"COM1:") {
      if (ProbeDevice(d.name.c_str())) {
        verdict = "ok";
      } else {
        verdict = ToUtf8(LastDeviceFailure());
        tell(where, ToUtf8(d.name) + " " + verdict);
      }
    } else if (d.name == L"RIL1:") {
      // An update asks the radio interface to hang up first: without one it
      // is refused there, as surely as without "COM1:".
      verdict = "the update is refused at its hang-up (give \"unix:PATH\", \"bench\" or \"modemmanager\")";
      tell(where, DeviceOriginLine(d) + ": " + verdict);
    }
    out << DeviceOriginLine(d) << ": " << verdict << "\n";
  }
  for (const SettingsProblem& p : BridgeIndexProblems(settings)) {
    out << p.what << "\n";
    tell(p.where, p.what);
  }
  if (const std::string problem = ResetLineProblem(settings.moduleReset, com1); !problem.empty()) {
    out << "module reset: " << problem << "\n";
    tell(file, problem);
  } else if (const bool dtr = settings.moduleReset.line == ResetLine::Dtr;
             com1Line && com1Line->failure.empty() && (dtr || settings.moduleReset.line == ResetLine::Rts) &&
             !(dtr ? com1Line->dtr : com1Line->rts)) {
    // The pulse's edges would fail as the open's raising of the line did.
    const std::string unconfirmed = std::string(dtr ? "DTR" : "RTS") + " not confirmed by " + com1;
    out << "module reset: " << unconfirmed << "\n";
    tell(file, "module reset: " + unconfirmed);
  } else if (settings.moduleReset.line != ResetLine::None) {
    out << "module reset: ok\n";
  }
  return bad;
}

}  // namespace platform::linuxdev
