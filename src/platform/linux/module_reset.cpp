// Reset pulses of the Linux build beside the modem lines (core/module_reset.cpp):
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
#include "platform/core/backend.h"
#include "platform/core/settings.h"

#include <gpiod.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/backend.h"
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

namespace platform::backend {

DWORD PulseResetLine(const ModuleResetSettings& reset) {
  if (reset.line == ResetLine::Gpio) return linuxdev::PulseGpio(reset);
  return linuxdev::RunCommand(reset);
}

void EndResetCommands() { linuxdev::EndCommandTrees(); }

}  // namespace platform::backend
