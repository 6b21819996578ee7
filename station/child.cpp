#include "child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace station {

namespace {

// The program's path, found in PATH as execvp would, but before the fork: the
// child between fork and exec does only what is safe there.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    const std::string dir = to > from ? path.substr(from, to - from) : ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  errno = ENOENT;
  throw SysError("start " + program);
}

UniqueFd OpenOrThrow(const std::string& program, const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) throw SysError("start " + program + ": " + path);
  return fd;
}

// The signals the station handles itself (blocked, read from a signalfd, or
// ignored): each duplink gets the defaults back.
constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP};

}  // namespace

// fork and exec rather than posix_spawn: between the two the child asks the
// kernel for SIGTERM when the station ends, however it ends (SIGKILL
// included), so a duplink never goes on flashing without its station; duplink
// then ends its update as interrupted. The station is single-threaded, so the
// "parent" of that request is the station itself.
Child Child::Start(const ChildSpec& spec) {
  const std::string& program = spec.argv.at(0);
  const std::string path = ResolveProgram(program);
  UniqueFd read_end, write_end;
  if (spec.stdout_pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw SysError("start " + program + ": pipe");
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  }
  const UniqueFd in = OpenOrThrow(program, "/dev/null", O_RDONLY);
  const UniqueFd out = spec.stdout_pipe ? UniqueFd() : OpenOrThrow(program, "/dev/null", O_WRONLY);
  const UniqueFd err = OpenOrThrow(program, spec.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
  // The exec's failure comes back through this pipe; a successful exec closes it.
  int e[2];
  if (::pipe2(e, O_CLOEXEC) != 0) throw SysError("start " + program + ": pipe");
  UniqueFd exec_read(e[0]), exec_write(e[1]);

  std::vector<std::string> store = spec.argv;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int stdout_fd = spec.stdout_pipe ? write_end.get() : out.get();
  const pid_t station = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw SysError("start " + program + ": fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The station may have ended before the request was made: then nobody
    // would send the signal.
    if (::getppid() != station) ::_exit(127);
    ::dup2(in.get(), 0);
    ::dup2(stdout_fd, 1);
    ::dup2(err.get(), 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    const int why = errno;
    [[maybe_unused]] const ssize_t n = ::write(exec_write.get(), &why, sizeof why);
    ::_exit(127);
  }
  // Also from here, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);
  exec_write.reset();
  Child c;
  c.pid_ = pid;
  int why = 0;
  ssize_t n;
  while ((n = ::read(exec_read.get(), &why, sizeof why)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof why)) {
    c.KillAndReap();
    errno = why;
    throw SysError("start " + program);
  }
  c.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!c.pidfd_) throw SysError("start " + program + ": pidfd_open");  // the destructor kills it
  c.output_ = std::move(read_end);
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      wait_status_(std::exchange(other.wait_status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    output_ = std::move(other.output_);
    wait_status_ = std::exchange(other.wait_status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { KillAndReap(); }

std::optional<int> Child::Poll() {
  if (wait_status_ || pid_ <= 0) return wait_status_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) wait_status_ = status;
  return wait_status_;
}

void Child::Signal(int signo) const {
  if (running()) ::kill(pid_, signo);
}

void Child::KillAndReap() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
}

namespace {

// The station's children by the kernel's list (orphans it adopted included).
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  const std::string list = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pids;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!word.empty()) pids.push_back(static_cast<pid_t>(std::stol(word)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pids;
}

}  // namespace

OrphanReaper::OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
  // Whatever is left (a reset command's escaper, a duplink's own child) was
  // reparented here: killed, and reaped with whatever it left in turn.
  for (;;) {
    for (pid_t pid : Children()) ::kill(pid, SIGKILL);
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno != EINTR) return;  // ECHILD: nothing left
    if (r == 0) ::usleep(10'000);         // killed, not yet ended
  }
}

}  // namespace station
