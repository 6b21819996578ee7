/*
 * Starts child processes, waits for them with a time limit and reads what they cost. Spawn forks
 * and returns only once exec has succeeded or its error has come back through a pipe. After that
 * the pidfd tells when the child has ended, and Reap collects its status and usage exactly once
 * into exit_, which later waits return directly. A Child owns its process: destroying it or
 * assigning over it ends one that is still running.
 */
#include "process.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace bench {

namespace {

// Called through syscall because older C libraries have no wrapper. The descriptor becomes
// readable when the process ends, which lets poll wait for it with a timeout.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string Basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ExitInfo::exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// User plus system time: 1 s 500000 us and 0 s 250000 us give 1.75. wait4 also counts descendants
// that the child itself has waited for.
double ExitInfo::cpu_seconds() const {
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

std::string ExitInfo::Describe() const {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
           ")";
  return "status " + std::to_string(status);
}

Child Child::Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw BenchFailure("spawn: no command");

  // Everything exec needs, built before the fork.
  std::vector<std::string> argv_store = options.argv;
  // execve wants writable char pointers, so they point into the copy above, which must not change
  // from here on.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& k : options.unset) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  // Pointers are taken only once env_store is complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Carries an error out of the child. Both ends are close-on-exec, so a successful exec closes
  // the child's end and the parent reads end of file; a failure sends two ints, the stage and
  // errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw SysError("spawn " + options.argv[0] + ": pipe");
  UniqueFd report_read(report[0]), report_write(report[1]);

  const std::string out_path = options.stdout_path, err_path = options.stderr_path;
  const int out_fd = options.stdout_fd;
  const pid_t parent = ::getpid();

  // Read before the fork, so times measured from it include fork and exec.
  const TimePoint started = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw SysError("spawn " + options.argv[0] + ": fork");
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come. A changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    auto fail = [&](int stage) {
      int code[2] = {stage, errno};
      [[maybe_unused]] auto n = ::write(report[1], code, sizeof code);
      ::_exit(127);
    };
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) fail(1);
    // A descriptor from the caller wins over the path. dup2 clears close-on-exec on the copy, so
    // descriptor 1 survives exec even when the original does not.
    int out = out_fd;
    if (out < 0) out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0) fail(2);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) fail(3);
    // A fresh signal state: the harness blocks nothing, but be explicit.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    fail(4);
  }
  // The parent's own write end must be closed first, or the read below would never see end of
  // file.
  report_write.reset();

  Child child;
  child.pid_ = pid;
  child.name_ = Basename(options.argv[0]);
  child.started_ = started;
  // The pid cannot have been reused yet, even if the child has already ended: it stays a zombie
  // until Reap.
  child.pidfd_.reset(PidfdOpen(pid));

  int code[2] = {0, 0};
  ssize_t n;
  do n = ::read(report_read.get(), code, sizeof code);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    child.Wait(std::chrono::milliseconds(5000));
    const std::string what = code[0] == 1   ? "stdin /dev/null"
                             : code[0] == 2 ? "stdout " + (out_fd >= 0 ? std::string("pipe") : out_path)
                             : code[0] == 3 ? "stderr " + err_path
                                            : std::string("exec");
    throw BenchFailure("cannot start " + options.argv[0] + " (" + what + "): " + std::strerror(code[1]));
  }
  if (!child.pidfd_) throw SysError("pidfd_open for " + child.name_);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends a process this object still holds before its pid is overwritten. The source then gets
    // pid -1, so its destructor leaves the moved process alone.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    name_ = std::move(other.name_);
    started_ = other.started_;
    exit_ = std::move(other.exit_);
    other.exit_.reset();
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  if (running()) {
    try {
      Terminate(std::chrono::milliseconds(3000));
    } catch (...) {
      // A destructor must not throw; the child has been sent SIGKILL by then.
    }
  }
  pid_ = -1;
}

bool Child::WaitFor(std::chrono::milliseconds timeout) {
  if (exit_) return true;
  if (pid_ <= 0) throw BenchFailure("wait: no child");
  const TimePoint deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd_.get(), POLLIN, 0};
    // A deadline already past gives 0, so the state is still checked once. After a signal the rest
    // is worked out anew and the total wait does not grow.
    const int r = ::poll(&p, 1, std::max<int>(0, int(left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SysError("poll on pidfd of " + name_);
    if (r == 0) return false;
    Reap();
    return true;
  }
}

void Child::Reap() {
  ExitInfo info;
  info.started = started_;
  pid_t r;
  do r = ::wait4(pid_, &info.status, 0, &info.usage);
  while (r < 0 && errno == EINTR);
  if (r != pid_) throw SysError("wait4 " + name_);
  info.ended = Clock::now();
  exit_ = info;
}

// The reference points into this Child and is valid only while the object lives and is not moved
// from.
const ExitInfo& Child::Wait(std::chrono::milliseconds timeout) {
  if (!WaitFor(timeout))
    throw BenchFailure(name_ + " (pid " + std::to_string(pid_) + ") did not end within " +
                       std::to_string(timeout.count()) + " ms");
  return *exit_;
}

void Child::Signal(int sig) {
  // Once reaped, a pid may belong to another process, so nothing is sent unless the child is
  // running.
  if (running()) ::kill(pid_, sig);
}

const ExitInfo& Child::Terminate(std::chrono::milliseconds grace) {
  if (exit_) return *exit_;
  Signal(SIGTERM);
  if (!WaitFor(grace)) {
    // SIGKILL cannot be caught or ignored, so the second wait is short. With the 3 s grace from
    // Release, the two waits take at most 8 s.
    Signal(SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  return *exit_;
}

std::chrono::nanoseconds Child::CpuTime() const {
  if (!running()) throw BenchFailure(name_ + " is not running: its CPU clock cannot be read");
  clockid_t clock;
  if (const int e = ::clock_getcpuclockid(pid_, &clock); e != 0) {
    // clock_getcpuclockid returns its error instead of setting errno, so it is copied there for
    // SysError to report.
    errno = e;
    throw SysError("clock_getcpuclockid " + name_);
  }
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) throw SysError("CPU clock of " + name_);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

ExitInfo RunToEnd(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Child c = Child::Spawn(options);
  // Returned by value, because c is destroyed here. If Wait throws on a timeout, that same
  // destructor ends the process.
  return c.Wait(timeout);
}

}  // namespace bench
