// Reset pulses on a real bench: a modem line of the "COM1:" adapter, a GPIO
// line, or a command.
//
// DTR and RTS: the pulse goes through the serial port object of "COM1:" that
// this process already holds (the update's module link holds it exclusively
// while it resets the module, and TIOCEXCL would refuse a second open), else
// through a port opened for the pulse and closed after it. Opening a tty raises
// DTR and RTS, and closing it drops them (HUPCL): a module wired to DTR may see
// that too when nothing holds the port. A pty has no modem lines: TIOCMBIS
// fails with ENOTTY, which the request reports.
//
// GPIO: libgpiod (v1 API): the line is requested as an output at its resting
// level, driven for the pulse, and released again.
//
// Command: an argument list spawned without a shell, with an empty signal mask
// (the program blocks SIGINT and SIGTERM for its signalfd), standard input and
// output on /dev/null, in a process group of its own so that a time-out ends
// the command and whatever it started.
#include "platform/linux/module_reset.h"

#include <fcntl.h>
#include <gpiod.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/errors.h"
#include "platform/serial_port.h"
#include "platform/trace_internal.h"
#include "platform/wide_utf8.h"

extern char** environ;

namespace platform::linuxdev {
namespace {

void TraceText(const std::string& text) { WriteTrace(FromUtf8(text) + L"\r\n"); }

void Hold(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Describe(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return hex;
}

// The "COM1:" port this process holds, or one opened for the pulse.
std::shared_ptr<SerialPort> ModulePort(DWORD& error) {
  auto held = handles::FindIf([](const handles::Object& o) {
    const auto* port = dynamic_cast<const SerialPort*>(&o);
    return port != nullptr && EqualNoCase(port->Name(), L"COM1:");
  });
  if (held) return std::static_pointer_cast<SerialPort>(held);
  return std::dynamic_pointer_cast<SerialPort>(backend::OpenDevice(L"COM1:", error));
}

DWORD PulseModemLine(const ModuleResetSettings& r) {
  const bool dtr = r.line == ResetLine::Dtr;
  const char* name = dtr ? "DTR" : "RTS";
  const DWORD set = dtr ? SETDTR : SETRTS, clear = dtr ? CLRDTR : CLRRTS;
  const DWORD drive = r.activeLow ? clear : set, rest = r.activeLow ? set : clear;
  DWORD error = ERROR_SUCCESS;
  const std::shared_ptr<SerialPort> port = ModulePort(error);
  if (!port) {
    TraceText(std::string("module reset: cannot open COM1: for its ") + name + " line, error " + Describe(error));
    return error;
  }
  if (!port->Escape(drive)) {
    error = GetLastError();
    TraceText(std::string("module reset: COM1: cannot drive ") + name + " (" + (r.activeLow ? "TIOCMBIC" : "TIOCMBIS") +
              "), error " + Describe(error) + (error == ERROR_INVALID_FUNCTION ? ": the device has no modem lines (a pty?)" : ""));
    return error;
  }
  Hold(r.widthMs);
  if (!port->Escape(rest)) {
    error = GetLastError();
    TraceText(std::string("module reset: COM1: cannot release ") + name + ", error " + Describe(error));
    return error;
  }
  TraceText(std::string("module reset: ") + name + " of COM1: " + (r.activeLow ? "negated" : "asserted") + " for " +
            std::to_string(r.widthMs) + " ms");
  return ERROR_SUCCESS;
}

struct ChipCloser {
  void operator()(gpiod_chip* c) const { gpiod_chip_close(c); }
};
struct LineReleaser {
  void operator()(gpiod_line* l) const { gpiod_line_release(l); }
};

DWORD PulseGpio(const ModuleResetSettings& r) {
  const std::string which = r.gpioOffset ? std::to_string(*r.gpioOffset) : "\"" + r.gpioName + "\"";
  std::unique_ptr<gpiod_chip, ChipCloser> chip(gpiod_chip_open_lookup(r.gpioChip.c_str()));
  if (!chip) {
    const int e = errno;
    TraceText("module reset: cannot open GPIO chip " + r.gpioChip + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  gpiod_line* line = r.gpioOffset ? gpiod_chip_get_line(chip.get(), *r.gpioOffset)
                                  : gpiod_chip_find_line(chip.get(), r.gpioName.c_str());
  if (line == nullptr) {
    const int e = errno != 0 ? errno : ENOENT;
    TraceText("module reset: GPIO chip " + r.gpioChip + " has no line " + which + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  const int flags = r.activeLow ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
  if (gpiod_line_request_output_flags(line, "duplink", flags, 0) != 0) {
    const int e = errno;
    TraceText("module reset: cannot take GPIO line " + which + " of " + r.gpioChip + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  std::unique_ptr<gpiod_line, LineReleaser> held(line);
  for (const int value : {1, 0}) {
    if (gpiod_line_set_value(line, value) != 0) {
      const int e = errno;
      TraceText("module reset: cannot drive GPIO line " + which + " of " + r.gpioChip + ": " + std::strerror(e));
      return ErrorFromErrno(e);
    }
    if (value == 1) Hold(r.widthMs);
  }
  TraceText("module reset: GPIO line " + which + " of " + r.gpioChip + " pulsed " + (r.activeLow ? "low" : "high") +
            " for " + std::to_string(r.widthMs) + " ms");
  return ERROR_SUCCESS;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&files_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&files_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t files_;
};

DWORD RunCommand(const ModuleResetSettings& r) {
  const std::string program = r.command.front();
  std::vector<std::string> args = r.command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttributes sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the program ignores it; the command should not inherit that
  ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  ::posix_spawn_file_actions_addopen(&sa.files_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&sa.files_, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (const int e = ::posix_spawnp(&pid, program.c_str(), &sa.files_, &sa.attr_, argv.data(), environ); e != 0) {
    TraceText("module reset: cannot start " + program + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }

  // Waits with the limit on a pidfd: no polling loop, no SIGCHLD handler.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timedOut = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(r.commandTimeoutMs));
    while (n < 0 && errno == EINTR);
    timedOut = n == 0;
    ::close(pidfd);
  }
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return ErrorFromErrno(errno);
  if (timedOut) {
    TraceText("module reset: " + program + " did not end within " + std::to_string(r.commandTimeoutMs) + " ms; stopped");
    return ERROR_TIMEOUT;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    TraceText("module reset: " + program + " done");
    return ERROR_SUCCESS;
  }
  TraceText("module reset: " + program +
            (WIFEXITED(status) ? " failed with status " + std::to_string(WEXITSTATUS(status))
                               : " ended by signal " + std::to_string(WTERMSIG(status))));
  return ERROR_GEN_FAILURE;
}

}  // namespace

DWORD PulseModuleReset(const ModuleResetSettings& reset) {
  switch (reset.line) {
    case ResetLine::Dtr:
    case ResetLine::Rts: return PulseModemLine(reset);
    case ResetLine::Gpio: return PulseGpio(reset);
    case ResetLine::Command: return RunCommand(reset);
    case ResetLine::None: break;
  }
  TraceText("module reset: no [module_reset] line in the platform settings");
  return ERROR_NOT_SUPPORTED;
}

}  // namespace platform::linuxdev
