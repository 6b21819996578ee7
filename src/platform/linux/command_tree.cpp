// See command_tree.h.
#include "platform/linux/command_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "platform/core/unique_fd.h"

extern char** environ;

namespace platform::linuxdev {
namespace {

constexpr const char* kMarkName = "DUPLINK_RESET_COMMAND_OF";

// What a guard tells this process, once, on its report pipe.
enum class Report : int { NotStarted = 1, Ended = 2 };
struct Message {
  Report kind;
  int value;  // the errno of the start, or the command's wait status
};

// How long the program's end waits for a guard to have killed its tree.
constexpr int kGuardEndMs = 2000;

// ---- The guard: system calls only (see command_tree.h) ----

void RawWrite(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// "/proc/<pid>/stat" into `out`, by hand (no formatting functions).
void StatPath(long pid, char (&out)[40]) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < 20);
  int at = 0;
  for (const char c : {'/', 'p', 'r', 'o', 'c', '/'}) out[at++] = c;
  while (n > 0) out[at++] = digits[--n];
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) out[at++] = c;
}

// The parent of `pid` from its stat line ("pid (comm) state ppid ..."; comm
// may hold spaces and parentheses, so the fields count from the last ')'); 0
// when it cannot be read.
long ParentOf(long pid) {
  char path[40];
  StatPath(pid, path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char line[512];
  ssize_t n;
  do n = ::read(fd, line, sizeof line - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  long close = -1;
  for (long i = 0; i < n; ++i)
    if (line[i] == ')') close = i;
  long at = close + 4;  // past ") S "
  if (close < 0 || at >= n) return 0;
  long parent = 0;
  for (; at < n && line[at] >= '0' && line[at] <= '9'; ++at) parent = parent * 10 + (line[at] - '0');
  return parent;
}

// Sends SIGKILL to every child of this process (found in /proc: the guard's
// children are all of the command's tree that is left, since every orphan
// comes here); how many there were.
int KillChildren() {
  const long self = ::getpid();
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, char name[].
    for (long offset = 0; offset < n;) {
      std::uint16_t length = 0;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const char* name = buffer + offset + 19;
      offset += length;
      if (length == 0) break;
      long pid = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        pid = pid * 10 + (*c - '0');
      }
      if (!digits || pid == self || ParentOf(pid) != self) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
  }
  ::close(dir);
  return found;
}

// Kills the command's whole tree: every child, then every orphan that comes
// here as its parent dies, until no child is left.
[[noreturn]] void KillTreeAndEnd() {
  for (;;) {
    KillChildren();
    // Each death hands that process's children over to this one before it
    // can be reaped, so the next round finds them.
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == ECHILD) ::_exit(0);
  }
}

struct GuardPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int devNull;
  int lifeline;  // read end; its write end is lifelineWrite, only this process's
  int lifelineWrite;
  int report;  // write end
};

// Closes every descriptor above standard error but those in `keep` (ascending).
void CloseAllBut(const int (&keep)[3]) {
  unsigned from = 3;
  for (const int k : keep) {
    if (k < 3) continue;
    if (static_cast<unsigned>(k) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

[[noreturn]] void RunGuard(const GuardPlan& plan) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Its own process group, so that a terminal's Ctrl-C reaches this program
  // only, which then ends the command itself.
  ::setpgid(0, 0);
  ::close(plan.lifelineWrite);
  int keep[3] = {plan.devNull, plan.lifeline, plan.report};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
  CloseAllBut(keep);
  // This process may have died between its fork and the lines above.
  pollfd early{plan.lifeline, POLLIN, 0};
  if (::poll(&early, 1, 0) > 0) ::_exit(0);

  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, SIGTERM);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  int started[2];
  if (signals < 0 || ::pipe2(started, O_CLOEXEC) != 0) {
    const Message m{Report::NotStarted, errno};
    RawWrite(plan.report, &m, sizeof m);
    ::_exit(1);
  }
  const pid_t command = ::fork();
  if (command == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored here so that a write to a closed socket or a read from a
    // background terminal fails instead of ending or stopping the program; an
    // ignored signal stays ignored across exec, so the command gets them back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int s : {SIGPIPE, SIGTTIN, SIGTTOU}) ::sigaction(s, &dfl, nullptr);
    ::dup2(plan.devNull, 0);
    ::dup2(plan.devNull, 1);
    ::execve(plan.program, plan.argv, plan.envp);
    const int e = errno;
    RawWrite(started[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(started[1]);
  if (command < 0) {
    const Message m{Report::NotStarted, errno};
    RawWrite(plan.report, &m, sizeof m);
    ::_exit(1);
  }
  // The exec closes `started`; a failed one writes its errno first.
  int startError = 0;
  ssize_t got;
  do got = ::read(started[0], &startError, sizeof startError);
  while (got < 0 && errno == EINTR);
  ::close(started[0]);
  bool told = false;
  if (got == static_cast<ssize_t>(sizeof startError)) {
    const Message m{Report::NotStarted, startError};
    RawWrite(plan.report, &m, sizeof m);
    told = true;
  }

  pollfd watch[2] = {{plan.lifeline, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped == command && !told) {
        const Message m{Report::Ended, status};
        RawWrite(plan.report, &m, sizeof m);
        told = true;
      }
      if (reaped > 0) continue;
      if (reaped < 0 && errno == ECHILD) ::_exit(0);  // the command and all it left have ended
      break;
    }
    if (::poll(watch, 2, -1) < 0) continue;
    // The program is gone (or ends): its end of the lifeline closed.
    if (watch[0].revents != 0) KillTreeAndEnd();
    if ((watch[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
        KillTreeAndEnd();
    }
  }
}

// ---- This process's side ----

struct Lifeline {
  int read = -1;
  int write = -1;  // held for the program's life; its end is every guard's signal
};

const Lifeline& TheLifeline() {
  static const Lifeline line = [] {
    Lifeline l;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      l.read = fds[0];
      l.write = fds[1];
    }
    return l;
  }();
  return line;
}

struct Guards {
  std::mutex mutex;
  std::set<pid_t> live;  // guards not yet reaped
};
Guards& TheGuards() {
  static Guards guards;
  return guards;
}

// Reaps the guards that have ended since (their trees are gone).
void ReapEndedGuards(Guards& g) {
  for (auto it = g.live.begin(); it != g.live.end();) {
    const pid_t r = ::waitpid(*it, nullptr, WNOHANG);
    it = r == 0 ? std::next(it) : g.live.erase(it);
  }
}

// Waits up to `ms` for the guard `pid` to end, and reaps it; false if it is
// still there.
bool AwaitGuard(pid_t pid, int ms) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.Valid()) {
    pollfd p{pidfd.Get(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
  }
  pid_t r;
  while ((r = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r != 0;
}

void ForgetGuard(pid_t pid) {
  Guards& g = TheGuards();
  std::lock_guard lock(g.mutex);
  g.live.erase(pid);
}

// The program, as execve wants it: a name with a '/' as it is, else the first
// executable file of that name in PATH.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string folder = end > at ? folders.substr(at, end - at) : ".";
    const std::string candidate = folder + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return {};
}

}  // namespace

std::string CommandMark() { return std::string(kMarkName) + "=" + std::to_string(::getpid()); }

CommandEnd RunGuardedCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const std::string program = Resolve(args.front());
  if (program.empty()) return {CommandEnd::How::NotStarted, ENOENT};
  std::vector<std::string> own = args;
  std::vector<char*> argv;
  for (auto& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string mark = CommandMark();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(mark.data());
  envp.push_back(nullptr);

  const Lifeline& lifeline = TheLifeline();
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int reportFds[2];
  if (lifeline.write < 0 || !devNull.Valid() || ::pipe2(reportFds, O_CLOEXEC) != 0)
    return {CommandEnd::How::NotStarted, errno != 0 ? errno : EMFILE};
  UniqueFd report(reportFds[0]);
  UniqueFd reportWrite(reportFds[1]);
  const GuardPlan plan{program.c_str(), argv.data(),    envp.data(),      devNull.Get(),
                       lifeline.read,   lifeline.write, reportWrite.Get()};
  pid_t guard;
  {
    // Registered before it can start anything, so that the program's end finds it.
    Guards& g = TheGuards();
    std::lock_guard lock(g.mutex);
    ReapEndedGuards(g);
    guard = ::fork();
    if (guard == 0) RunGuard(plan);
    if (guard < 0) return {CommandEnd::How::NotStarted, errno};
    g.live.insert(guard);
  }
  reportWrite.Reset();

  pollfd p{report.Get(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    ::kill(guard, SIGTERM);
    if (AwaitGuard(guard, kGuardEndMs)) ForgetGuard(guard);
    return {CommandEnd::How::TimedOut, 0};
  }
  Message m{};
  ssize_t got;
  do got = ::read(report.Get(), &m, sizeof m);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof m)) {
    // Ended without telling: killed, or stopped by the program's end.
    if (AwaitGuard(guard, kGuardEndMs)) ForgetGuard(guard);
    return {CommandEnd::How::Lost, 0};
  }
  if (m.kind == Report::NotStarted) {
    if (AwaitGuard(guard, kGuardEndMs)) ForgetGuard(guard);
    return {CommandEnd::How::NotStarted, m.value};
  }
  if (WIFEXITED(m.value)) return {CommandEnd::How::Exited, WEXITSTATUS(m.value)};
  return {CommandEnd::How::Signalled, WIFSIGNALED(m.value) ? WTERMSIG(m.value) : 0};
}

void EndCommandTrees() {
  std::set<pid_t> live;
  {
    Guards& g = TheGuards();
    std::lock_guard lock(g.mutex);
    live = g.live;
  }
  for (const pid_t pid : live) ::kill(pid, SIGTERM);
  for (const pid_t pid : live)
    if (AwaitGuard(pid, kGuardEndMs)) ForgetGuard(pid);
}

}  // namespace platform::linuxdev
