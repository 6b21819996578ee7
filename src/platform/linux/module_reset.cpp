// The Linux build's reset strategies (reset_strategy.h): DTR and RTS pulsed by
// the core (core/module_reset.cpp) and checked here, and these two:
//
// GPIO: libgpiod (v1 API): the line is requested as an output at its resting
// level, driven for the pulse, and released again.
//
// Command: an argument list run without a shell, with an empty signal mask
// (the program blocks SIGINT and SIGTERM for its signalfd), standard input and
// output on /dev/null, under a guard of its own. A time-out, and the program's
// end however it comes, end the command and everything it started, also what
// left its group, dropped its environment or outlived its parent
// (command_tree.h).
//
// Each strategy also says what keeps it from working, for --check: a modem
// line needs a device that has them (a pty has none), a GPIO line its chip
// and line, a command its program on PATH.
#include <gpiod.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/backend.h"
#include "platform/core/module_reset.h"
#include "platform/core/reset_strategy.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/linux/command_tree.h"
#include "platform/wide_utf8.h"

namespace platform::linuxdev {
namespace {

constexpr ServiceTrace kTrace{"module reset"};

void Hold(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
    kTrace("cannot open GPIO chip " + r.gpioChip + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  gpiod_line* line = r.gpioOffset ? gpiod_chip_get_line(chip.get(), *r.gpioOffset)
                                  : gpiod_chip_find_line(chip.get(), r.gpioName.c_str());
  if (line == nullptr) {
    const int e = errno != 0 ? errno : ENOENT;
    kTrace("GPIO chip " + r.gpioChip + " has no line " + which + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  const int flags = r.activeLow ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
  if (gpiod_line_request_output_flags(line, "duplink", flags, 0) != 0) {
    const int e = errno;
    kTrace("cannot take GPIO line " + which + " of " + r.gpioChip + ": " + std::strerror(e));
    return ErrorFromErrno(e);
  }
  std::unique_ptr<gpiod_line, LineReleaser> held(line);
  for (const int value : {1, 0}) {
    if (gpiod_line_set_value(line, value) != 0) {
      const int e = errno;
      kTrace("cannot drive GPIO line " + which + " of " + r.gpioChip + ": " + std::strerror(e));
      return ErrorFromErrno(e);
    }
    if (value == 1) Hold(r.widthMs);
  }
  kTrace("GPIO line " + which + " of " + r.gpioChip + " pulsed " + (r.activeLow ? "low" : "high") + " for " +
         std::to_string(r.widthMs) + " ms");
  return ERROR_SUCCESS;
}

DWORD RunCommand(const ModuleResetSettings& r) {
  // The settings refuse a command without a program; this holds without them.
  if (r.command.empty() || r.command.front().empty()) {
    kTrace("no command to run in [module_reset]");
    return ERROR_INVALID_PARAMETER;
  }
  const std::string& program = r.command.front();
  const CommandEnd end = RunGuardedCommand(r.command, std::chrono::milliseconds(r.commandTimeoutMs));
  switch (end.how) {
    case CommandEnd::How::Exited:
      if (end.value == 0) {
        kTrace(program + " done");
        return ERROR_SUCCESS;
      }
      kTrace(program + " failed with status " + std::to_string(end.value));
      return ERROR_GEN_FAILURE;
    case CommandEnd::How::Signalled:
      kTrace(program + " ended by signal " + std::to_string(end.value));
      return ERROR_GEN_FAILURE;
    case CommandEnd::How::NotStarted:
      kTrace("cannot start " + program + ": " + std::strerror(end.value));
      return ErrorFromErrno(end.value);
    case CommandEnd::How::TimedOut:
      kTrace(program + " did not end within " + std::to_string(r.commandTimeoutMs) + " ms; stopped");
      return ERROR_TIMEOUT;
    case CommandEnd::How::Lost: break;
  }
  kTrace(program + " was stopped before it ended");
  return ERROR_OPERATION_ABORTED;
}

}  // namespace

}  // namespace platform::linuxdev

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

// DTR or RTS of "COM1:": the pulse is the core's; a pty has no modem lines.
class ModemLineReset final : public ResetStrategy {
 public:
  explicit ModemLineReset(const char* word) : word_(word) {}
  DWORD Pulse(const ModuleResetSettings& reset) const override { return PulseModemLine(reset); }
  std::string Problem(const ModuleResetSettings&, const std::string& com1) const override {
    if (!IsPty(com1)) return {};
    return std::string("module_reset.line \"") + word_ + "\": COM1: " + com1 + " is a pty, which has no modem lines";
  }

 private:
  const char* word_;
};

class GpioReset final : public ResetStrategy {
 public:
  DWORD Pulse(const ModuleResetSettings& reset) const override { return PulseGpio(reset); }
  std::string Problem(const ModuleResetSettings& r, const std::string&) const override {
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
};

class CommandReset final : public ResetStrategy {
 public:
  DWORD Pulse(const ModuleResetSettings& reset) const override { return RunCommand(reset); }
  std::string Problem(const ModuleResetSettings& r, const std::string&) const override {
    if (r.command.empty()) return "module_reset.command: no command";
    if (!OnPath(r.command.front()))
      return "module_reset.command: \"" + r.command.front() + "\" is not an executable program on PATH";
    return {};
  }
};

}  // namespace
}  // namespace platform::linuxdev

namespace platform::backend {

std::unique_ptr<ResetStrategy> MakeDtrReset() { return std::make_unique<linuxdev::ModemLineReset>("dtr"); }
std::unique_ptr<ResetStrategy> MakeRtsReset() { return std::make_unique<linuxdev::ModemLineReset>("rts"); }
std::unique_ptr<ResetStrategy> MakeGpioReset() { return std::make_unique<linuxdev::GpioReset>(); }
std::unique_ptr<ResetStrategy> MakeCommandReset() { return std::make_unique<linuxdev::CommandReset>(); }

void EndResetCommands() { linuxdev::EndCommandTrees(); }

}  // namespace platform::backend
