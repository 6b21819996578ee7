// Processes for the end-to-end tests: a private temporary directory, a child
// process with its standard streams on pipes (read by threads, so a chatty child
// never blocks on a full pipe), waits with generous limits that only guard
// against hangs, and the simulated handheld started and waited for "ready".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace shell_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh directory of mode 0700 (also usable as a runtime directory), removed
// with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "duplink-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A pipe end that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

inline std::pair<Fd, Fd> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Collects what a child writes on one stream.
class StreamReader {
 public:
  explicit StreamReader(Fd fd) : fd_(std::move(fd)), thread_([this] { Run(); }) {}
  ~StreamReader() { thread_.join(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits until `done(text)` holds or the stream ended or the time is up.
  bool WaitFor(const std::function<bool(const std::string&)>& done, Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(text_) || ended_; }) && done(text_);
  }
  bool WaitForText(const std::string& piece, Clock::duration limit) const {
    return WaitFor([&](const std::string& t) { return t.find(piece) != std::string::npos; }, limit);
  }
  // Waits until the stream has ended (the child and every holder closed it).
  bool WaitEnded(Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  void Run() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  Fd fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// The argument and environment vectors of an exec: this process's environment
// with `env` laid over it. Built before a fork, so the child only reads them.
struct ExecArguments {
  ExecArguments(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : argStore(argv) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    for (const auto& [k, v] : all) envStore.push_back(k + "=" + v);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argStore) args.push_back(s.data());
    args.push_back(nullptr);
  }
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  std::vector<std::string> argStore, envStore;
  std::vector<char*> args, envp;
};

// Standard error on a terminal: the master end to read, the slave to hand over.
inline std::pair<Fd, Fd> MakeTerminal() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) throw std::system_error(errno, std::generic_category(), "open the pty's slave");
  return {std::move(master), std::move(slave)};
}

// A child process with stdin, stdout and stderr on pipes (stderr on a terminal
// of its own with `errOnTerminal`, as a console user's is). The destructor
// kills a child that still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        bool errOnTerminal = false) {
    ExecArguments exec(argv, env);
    const auto& args = exec.args;
    const auto& envp = exec.envp;

    auto [inRead, inWrite] = MakePipe();
    auto [outRead, outWrite] = MakePipe();
    auto [errRead, errWrite] = errOnTerminal ? MakeTerminal() : MakePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    // The child starts with the default signal handling and mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all_signals;
    sigemptyset(&none);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    stdin_ = std::move(inWrite);
    out_ = std::make_unique<StreamReader>(std::move(outRead));
    err_ = std::make_unique<StreamReader>(std::move(errRead));
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    stdin_.Reset();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const StreamReader& out() const { return *out_; }
  const StreamReader& err() const { return *err_; }
  void Signal(int signo) const { ::kill(pid_, signo); }
  // The child's standard input ends.
  void CloseStdin() { stdin_.Reset(); }
  void WriteStdin(const std::string& text) const {
    if (::write(stdin_.get(), text.data(), text.size()) < 0) {
    }
  }

  // The exit status as the shell sees it (-1 shows as 255, a signal as 128+N);
  // none when the child did not end in time.
  std::optional<int> Wait(Clock::duration limit) {
    if (status_) return status_;
    // The pidfd becomes readable when the child ends.
    pollfd p = {pidfd_.get(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(ms));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_;
  std::unique_ptr<StreamReader> out_, err_;
  std::optional<int> status_;
};

// The simulated handheld, started without a command: the test starts duplink
// itself, so duplink's standard output holds nothing but the pane's text.
class Handheld {
 public:
  explicit Handheld(const std::string& dir, std::vector<std::string> options = {}) : dir_(dir) {
    std::vector<std::string> argv = {DUPLINK_SIM_PATH, "--dir", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    ready_ = child_->out().WaitForText("ready ", 30s) &&
             child_->out().WaitFor([](const std::string& t) { return t.find('\n') != std::string::npos; }, 30s);
  }
  ~Handheld() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait(20s);
    }
  }
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  std::string PlatformFile() const { return dir_ + "/platform.toml"; }
  std::string Peer(const std::string& port) const { return dir_ + "/peer-" + port; }
  Child& process() { return *child_; }

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace shell_e2e
