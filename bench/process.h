// Child processes the bench measures: duplink, q731-sim, socat.
//
// A child is started with fork/exec (everything exec needs is built before the
// fork, so the child only calls async-signal-safe functions), with its standard
// streams sent to files or /dev/null and extra environment variables. A failed
// exec is reported back through a close-on-exec pipe, so "cannot start X" is an
// error in the parent, not a mysterious exit status. The child gets
// PR_SET_PDEATHSIG(SIGTERM): a harness that dies leaves nothing running.
//
// Waiting blocks on a pidfd (poll with a deadline), then wait4 reaps the child
// and hands back its own resource use: CPU time and peak memory of exactly that
// process. While the child runs, its CPU clock (clock_getcpuclockid) gives the
// CPU it has used so far, all threads, with nanosecond resolution; that is how
// CPU over an interval (idle, a bridge load) is measured.
//
// A Child still running when the object goes is sent SIGTERM, given a moment,
// then SIGKILL, and reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "common.h"

namespace bench {

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> unset;                        // removed from the environment
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  int stdout_fd = -1;  // when >= 0, used instead of stdout_path (e.g. a pipe)
};

struct ExitInfo {
  int status = 0;
  rusage usage{};
  TimePoint started{}, ended{};

  bool exited_ok() const;
  double cpu_seconds() const;
  double wall_seconds() const { return SecondsBetween(started, ended); }
  long max_rss_kib() const { return usage.ru_maxrss; }
  std::string Describe() const;  // "exit 0", "exit 3", "killed by signal 9"
};

class Child {
 public:
  static Child Spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Becomes readable when the child ends: a poll set can watch it beside its I/O.
  int pidfd() const { return pidfd_.get(); }
  const std::string& name() const { return name_; }
  TimePoint started() const { return started_; }
  bool running() const { return pid_ > 0 && !exit_; }

  // Blocks until the child has ended (true) or the timeout has passed (false).
  bool WaitFor(std::chrono::milliseconds timeout);
  // Waits for the end (at most `timeout`, else throws) and returns how it ended.
  const ExitInfo& Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // SIGTERM, then waits; SIGKILL if it does not end within `grace`.
  const ExitInfo& Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // CPU used so far by the running child (all its threads).
  std::chrono::nanoseconds CpuTime() const;

  const std::optional<ExitInfo>& exit_info() const { return exit_; }

 private:
  void Reap();
  void Release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::string name_;
  TimePoint started_{};
  std::optional<ExitInfo> exit_;
};

// Runs a short command to its end (e.g. `duplink --command ...`) and returns how
// it ended; throws when it does not end within `timeout`.
ExitInfo RunToEnd(const SpawnOptions& options, std::chrono::milliseconds timeout);

}  // namespace bench
