// Device reset by the settings' method ([device_reset] method):
//   refuse     the request fails (ERROR_ACCESS_DENIED) and the trace says why;
//   simulated  "reboot" or "power-reset" is appended as a line to the record
//              file (for the simulated handheld to see), then the process ends
//              as a restart would end it: trace flushed, std::_Exit(0);
//   systemd    `systemctl reboot` (logind), spawned without a shell; a failure
//              to start it or a non-zero exit is the request's error. It may
//              wait for a polkit agent's question to be answered, so asked for
//              from the window it runs beside the window's thread, which goes
//              on answering meanwhile (ui::RunKeepingWindows).
#include "platform/linux/device_reset.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/channel/channel.h"
#include "platform/core/backend.h"
#include "platform/core/module_reset.h"
#include "platform/core/regular_file.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/exit_status.h"
#include "platform/linux/child_spawn.h"
#include "platform/trace.h"
#include "platform/ui/core.h"
#include "platform/wide_utf8.h"

extern char** environ;

namespace platform {
namespace {

std::mutex hookMutex;
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

void Restart() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMutex);
    hook = Hook();
  }
  if (hook) {
    hook();
    return;
  }
  // The update's final event is written before the process goes, and the
  // instance's socket goes with it.
  events::Flush(std::chrono::seconds(2));
  EndResetCommands();
  ui::channel::RemoveOwnSockets();
  FlushTrace();
  std::_Exit(exit_status::kNormal);
}

constexpr ServiceTrace kTrace{"device reset"};

// The record is opened on the user-interface thread (IDM_REBOOT): without
// blocking, so that a FIFO in its place cannot hold the window, and only a
// regular file takes the line.
DWORD Record(const std::string& file, const char* request) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.Valid()) {
    const int err = errno;
    kTrace(std::string("cannot open the record ") + file + ": " + SystemReason(err));
    return ErrorFromErrno(err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    kTrace(std::string("the record ") + file + " is not a regular file (a FIFO, socket or device)");
    return ERROR_ACCESS_DENIED;
  }
  const std::string line = std::string(request) + "\n";
  const ssize_t n = ::write(fd.Get(), line.data(), line.size());
  const int err = errno;
  fd.Reset();
  if (n != static_cast<ssize_t>(line.size())) {
    kTrace(std::string("cannot write the record ") + file);
    return n < 0 ? ErrorFromErrno(err) : ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

DWORD SystemdReboot() {
  char program[] = "systemctl";
  char verb[] = "reboot";
  char* argv[] = {program, verb, nullptr};
  pid_t pid;
  int e;
  {
    linuxdev::ChildSpawn spawn;
    e = ::posix_spawnp(&pid, program, &spawn.files, &spawn.attr, argv, environ);
  }
  if (e != 0) {
    kTrace(std::string("cannot start systemctl: ") + std::strerror(e));
    return ErrorFromErrno(e);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ERROR_SUCCESS;
  kTrace("systemctl reboot failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  return ERROR_ACCESS_DENIED;  // logind refuses a user without the right to reboot
}

}  // namespace

void SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex);
  Hook() = std::move(hook);
}

namespace backend {

DWORD DeviceReset(const char* request) {
  const Settings& s = CurrentSettings();
  switch (s.resetMethod) {
    case ResetMethod::Refuse:
      WriteTrace(L"device reset refused by the platform settings\r\n");
      return ERROR_ACCESS_DENIED;
    case ResetMethod::Simulated: {
      const DWORD e = Record(s.resetRecord.string(), request);
      if (e != ERROR_SUCCESS) return e;
      Restart();
      return ERROR_SUCCESS;
    }
    case ResetMethod::Systemd: {
      DWORD result = ERROR_SUCCESS;
      ui::RunKeepingWindows([&] { result = SystemdReboot(); }, {});
      return result;
    }
  }
  return ERROR_NOT_SUPPORTED;
}

}  // namespace backend
}  // namespace platform
