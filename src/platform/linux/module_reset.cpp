// Reset pulses of the Linux build beside the modem lines (core/module_reset.cpp):
//
// GPIO: libgpiod (v1 API): the line is requested as an output at its resting
// level, driven for the pulse, and released again.
//
// Command: an argument list spawned without a shell, with an empty signal mask
// (the program blocks SIGINT and SIGTERM for its signalfd), standard input and
// output on /dev/null, in a process group of its own. A time-out, and the
// program's end, end the command and everything it started, also what left
// its group or outlived its parent (command_tree.h).
#include "platform/core/backend.h"
#include "platform/core/settings.h"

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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/backend.h"
#include "platform/core/trace_internal.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/linux/child_spawn.h"
#include "platform/linux/command_tree.h"
#include "platform/wide_utf8.h"

extern char** environ;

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

// The commands that run now, by their leaders, for the program's end.
struct RunningCommands {
  std::mutex mutex;
  std::set<pid_t> leaders;
  bool anyStarted = false;  // else the program's end has nothing to look for
};
RunningCommands& Running() {
  static RunningCommands r;
  return r;
}

DWORD RunCommand(const ModuleResetSettings& r) {
  const std::string program = r.command.front();
  std::vector<std::string> args = r.command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment with the mark that finds the command's processes later.
  std::string mark = CommandMark();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(mark.data());
  envp.push_back(nullptr);

  // In a process group of its own, so that its time limit ends it and whatever it started.
  linuxdev::ChildSpawn sa(true);
  ::posix_spawn_file_actions_addopen(&sa.files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&sa.files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  {
    // Registered before it can start anything, so that the program's end finds it.
    std::lock_guard lock(Running().mutex);
    if (const int e = ::posix_spawnp(&pid, program.c_str(), &sa.files, &sa.attr, argv.data(), envp.data()); e != 0) {
      kTrace("cannot start " + program + ": " + std::strerror(e));
      return ErrorFromErrno(e);
    }
    Running().leaders.insert(pid);
    Running().anyStarted = true;
  }

  // Waits with the limit on a pidfd: no polling loop, no SIGCHLD handler.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool timedOut = false;
  if (pidfd.Valid()) {
    pollfd p{pidfd.Get(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(r.commandTimeoutMs));
    while (n < 0 && errno == EINTR);
    timedOut = n == 0;
    pidfd.Reset();
  }
  if (timedOut) EndCommandTree(pid);
  int status = 0;
  int waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitError = errno;
  {
    std::lock_guard lock(Running().mutex);
    Running().leaders.erase(pid);
  }
  if (waited < 0) return ErrorFromErrno(waitError);
  if (timedOut) {
    kTrace(program + " did not end within " + std::to_string(r.commandTimeoutMs) + " ms; stopped");
    return ERROR_TIMEOUT;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    kTrace(program + " done");
    return ERROR_SUCCESS;
  }
  kTrace(program + (WIFEXITED(status) ? " failed with status " + std::to_string(WEXITSTATUS(status))
                                      : " ended by signal " + std::to_string(WTERMSIG(status))));
  return ERROR_GEN_FAILURE;
}

}  // namespace

}  // namespace platform::linuxdev

namespace platform::backend {

DWORD PulseResetLine(const ModuleResetSettings& reset) {
  if (reset.line == ResetLine::Gpio) return linuxdev::PulseGpio(reset);
  return linuxdev::RunCommand(reset);
}

void EndResetCommands() {
  std::set<pid_t> leaders;
  {
    std::lock_guard lock(linuxdev::Running().mutex);
    if (!linuxdev::Running().anyStarted) return;
    leaders = linuxdev::Running().leaders;
  }
  for (const pid_t leader : leaders) linuxdev::EndCommandTree(leader);
  // And whatever a command that has ended left behind.
  linuxdev::EndCommandTree(0);
}

}  // namespace platform::backend
