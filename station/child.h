// One child process of the station (a duplink), owned: started in a process
// group of its own, so that the terminal's Ctrl-C reaches the station only
// and the station decides what each run is told, and with the kernel asked to
// send it SIGTERM when the station ends however it ends (SIGKILL included);
// its signal mask and dispositions are reset to the defaults the station
// itself does not keep. Its end is watched through a pidfd, which a poll set
// watches beside everything else. A child still running when the object goes
// is killed and reaped: the station never leaves a duplink behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fd.h"

namespace station {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is a path, or a name looked up in PATH
  std::string stderr_path;        // appended to
  bool stdout_pipe = true;        // standard output into a pipe the station reads
};

class Child {
 public:
  // Throws std::system_error naming the program when it cannot be started.
  static Child Start(const ChildSpec& spec);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // The read end of the child's standard output (non-blocking), -1 once closed.
  int output() const { return output_.get(); }
  void CloseOutput() { output_.reset(); }
  bool running() const { return pid_ > 0 && !wait_status_; }
  // Reaps the child if it has ended; returns its wait status once it has.
  std::optional<int> Poll();
  void Signal(int signo) const;

 private:
  void KillAndReap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd output_;
  std::optional<int> wait_status_;
};

// The station as its descendants' reaper: what a duplink leaves behind
// (reparented to the station, not to init) is killed and reaped when this
// object goes, at the station's end.
class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
};

}  // namespace station
