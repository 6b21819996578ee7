// The module's reset pulse: the strategy of the settings' kind
// (reset_strategy.h), with DTR and RTS of "COM1:" pulsed here for both
// builds, a GPIO line or a command in the backend.
//
// DTR and RTS: the pulse goes through the "COM1:" port this process already
// holds (the update's module link holds it exclusively while it resets the
// module; on Linux TIOCEXCL would refuse a second open), else through a port
// opened for the pulse and closed after it. Either way it is the platform's own
// EscapeCommFunction on a handle of that port. On Linux, opening a tty raises
// DTR and RTS, so a module wired to DTR may reset whenever a program opens the
// port. Closing does not drop them: every port is set up without HUPCL
// (linux/termios_map.h), so a close leaves the lines as they are, and the tty
// keeps -hupcl after the program has ended, for every later user of the
// device (`stty -F DEVICE hupcl` sets it back). A pty has no modem lines:
// TIOCMBIS fails with ENOTTY (error 1), which the request reports. A port
// over the network fails the call when its server does not confirm the line,
// with the words of why (errors.h), which the request reports in their place;
// its width counts from the confirmed edge, so the line is held at least that
// long at the server.
#include "platform/core/module_reset.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/comm.h"
#include "platform/core/backend.h"
#include "platform/core/reset_strategy.h"
#include "platform/core/rfc2217_address.h"
#include "platform/core/serial_port.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/failure_note.h"
#include "platform/file.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

constexpr ServiceTrace kTrace{"module reset"};

std::string Hex(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return hex;
}

// A handle of the "COM1:" port for the pulse: a second handle of the port this
// process holds (taken out of the table again without closing the port), or
// the handle of a port opened for the pulse (closed).
class ModulePortHandle {
 public:
  ModulePortHandle() {
    auto held = handles::FindIf([](const handles::Object& o) {
      const auto* port = dynamic_cast<const SerialPort*>(&o);
      return port != nullptr && EqualNoCase(port->Name(), L"COM1:");
    });
    if (held) {
      handle_ = handles::Insert(std::move(held));
      borrowed_ = true;
    } else {
      handle_ = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle_ == INVALID_HANDLE_VALUE) error_ = GetLastError();
    }
  }
  ~ModulePortHandle() {
    if (borrowed_)
      handles::Remove(handle_);
    else if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  ModulePortHandle(const ModulePortHandle&) = delete;
  ModulePortHandle& operator=(const ModulePortHandle&) = delete;
  HANDLE get() const { return handle_; }
  DWORD error() const { return error_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool borrowed_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

DWORD PulseModemLine(const ModuleResetSettings& r) {
  const bool dtr = r.line == ResetLine::Dtr;
  const char* name = dtr ? "DTR" : "RTS";
  const DWORD set = dtr ? SETDTR : SETRTS, clear = dtr ? CLRDTR : CLRRTS;
  const DWORD drive = r.activeLow ? clear : set, rest = r.activeLow ? set : clear;
  const ModulePortHandle port;
  if (port.get() == INVALID_HANDLE_VALUE) {
    kTrace(std::string("cannot open COM1: for its ") + name + " line, error " + Hex(port.error()));
    return port.error();
  }
  NoteDeviceFailure({});
  if (!EscapeCommFunction(port.get(), drive)) {
    const DWORD e = GetLastError();
    // A port over the network says why itself: its server did not confirm
    // the line ("DTR not confirmed by rfc2217://...").
    const std::string why = IsRfc2217(DevicePathFor(L"COM1:")) ? ToUtf8(LastDeviceFailure()) : std::string();
    if (!why.empty()) {
      kTrace(std::string("COM1: cannot drive ") + name + ", error " + Hex(e) + ": " + why);
      // The server may have carried the edge out unanswered: the line is asked
      // back to its resting level all the same.
      EscapeCommFunction(port.get(), rest);
    } else {
      kTrace(std::string("COM1: cannot drive ") + name + " (" + (r.activeLow ? "TIOCMBIC" : "TIOCMBIS") + "), error " +
             Hex(e) + (e == ERROR_INVALID_FUNCTION ? ": the device has no modem lines (a pty?)" : ""));
    }
    // For the update's progress display, which tells a failed reset as it happens.
    NoteFailure(!why.empty()                  ? why
                : e == ERROR_INVALID_FUNCTION ? "no modem lines on " + DevicePathFor(L"COM1:")
                                              : std::string("cannot drive ") + name + " of COM1:, error " + Hex(e));
    return e;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(r.widthMs));
  if (!EscapeCommFunction(port.get(), rest)) {
    const DWORD e = GetLastError();
    const std::string why = IsRfc2217(DevicePathFor(L"COM1:")) ? ToUtf8(LastDeviceFailure()) : std::string();
    kTrace(std::string("COM1: cannot release ") + name + ", error " + Hex(e) + (why.empty() ? "" : ": " + why));
    if (!why.empty()) NoteFailure(why);
    return e;
  }
  kTrace(std::string(name) + " of COM1: " + (r.activeLow ? "negated" : "asserted") + " for " +
         std::to_string(r.widthMs) + " ms");
  return ERROR_SUCCESS;
}

const ResetKind* FindResetKind(std::string_view word) {
  for (const ResetKind& kind : kResetKinds)
    if (kind.word == word) return &kind;
  return nullptr;
}

const ResetKind* FindResetKind(ResetLine line) {
  for (const ResetKind& kind : kResetKinds)
    if (kind.line == line) return &kind;
  return nullptr;
}

std::string ResetKindWords() {
  std::string words;
  const std::size_t n = std::size(kResetKinds);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) words += i + 1 == n ? " or " : ", ";
    words += "\"" + std::string(kResetKinds[i].word) + "\"";
  }
  return words;
}

std::unique_ptr<ResetStrategy> MakeResetStrategy(const ModuleResetSettings& reset) {
  const ResetKind* kind = FindResetKind(reset.line);
  return kind != nullptr ? kind->make() : nullptr;
}

DWORD PulseModuleReset(const ModuleResetSettings& reset) {
  const std::unique_ptr<ResetStrategy> strategy = MakeResetStrategy(reset);
  if (!strategy) {
    kTrace("no [module_reset] line in the platform settings");
    return ERROR_NOT_SUPPORTED;
  }
  // A pulse lasts up to its width, a command up to its time limit: asked for
  // from the window (IDM_MODULE_RESET), it runs beside the window's thread,
  // which goes on answering; a close meanwhile ends the command at once.
  DWORD result = ERROR_SUCCESS;
  const bool finished =
      ui::RunKeepingWindows([&] { result = strategy->Pulse(reset); }, [] { backend::EndResetCommands(); });
  if (!finished) {
    kTrace("stopped, the program ends");
    return ERROR_OPERATION_ABORTED;
  }
  return result;
}

void EndResetCommands() { backend::EndResetCommands(); }

}  // namespace platform
