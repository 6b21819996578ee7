// The one poll() loop the whole simulated handheld runs on.
//
// Every component (module line, relays, radio interface service, watchers) is a
// Source. Each turn the loop first lets every source act on the time (`Tick`),
// then asks each one which descriptors it wants watched for what and when it next
// needs to be woken (`Arm`), blocks in poll() until a descriptor is ready or the
// earliest wake time has come, and hands the ready events to their callbacks.
// Sources re-declare their interest every turn, so a source that must not read
// now (a paced line, a full buffer) simply leaves POLLIN out: nothing spins.
// The earliest wake time is an absolute deadline on a timerfd in the poll set,
// so the loop wakes within microseconds of it (a poll time-out would round to
// whole milliseconds and carry the timer slack): the paced line's byte times
// are under 100 us.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <poll.h>

#include "basics.h"

namespace q731 {

class PollSet {
 public:
  using Callback = std::function<void(short revents)>;

  void Watch(int fd, short events, Callback callback);
  void WakeAt(TimePoint when);

  // Loop internals.
  void Clear();
  std::vector<pollfd>& fds() { return fds_; }
  void Dispatch();
  std::optional<TimePoint> wake() const { return wake_; }

 private:
  std::vector<pollfd> fds_;
  std::vector<Callback> callbacks_;
  std::optional<TimePoint> wake_;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual void Tick(TimePoint /*now*/) {}
  virtual void Arm(PollSet& set, TimePoint now) = 0;
};

class EventLoop {
 public:
  void Add(Source* source) { sources_.push_back(source); }
  // Runs turns until `Stop` is called from a callback.
  void Run();
  void Stop() { stop_ = true; }
  bool stopping() const { return stop_; }

 private:
  void ArmTimer(TimePoint when);

  std::vector<Source*> sources_;
  PollSet set_;
  bool stop_ = false;
  UniqueFd timer_;
  std::optional<TimePoint> timer_at_;
};

}  // namespace q731
