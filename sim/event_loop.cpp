/*
 * Collects what the sources want watched, blocks in poll and calls back the ready ones. The poll
 * set is rebuilt on each turn, while the timer descriptor and the deadline it is armed for persist
 * between turns. Sources are held by plain pointer, so they must outlive the run.
 */
#include "event_loop.h"

#include <sys/timerfd.h>

#include <algorithm>

namespace q731 {

void PollSet::Watch(int fd, short events, Callback callback) {
  // Skipping both cases keeps fds_ and callbacks_ the same length. poll reports hang-ups even for
  // an empty event mask, so such a descriptor could otherwise wake the loop.
  if (fd < 0 || events == 0) return;
  fds_.push_back(pollfd{fd, events, 0});
  callbacks_.push_back(std::move(callback));
}

void PollSet::WakeAt(TimePoint when) {
  if (!wake_ || when < *wake_) wake_ = when;
}

void PollSet::Clear() {
  fds_.clear();
  callbacks_.clear();
  wake_.reset();
}

void PollSet::Dispatch() {
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i].revents != 0) callbacks_[i](fds_[i].revents);
  }
}

void EventLoop::ArmTimer(TimePoint when) {
  // An unchanged deadline costs no system call; the expiry callback in Run clears timer_at_ so the
  // same time can be armed again.
  if (timer_at_ == when) return;
  // steady_clock is CLOCK_MONOTONIC, so its time points are the timer's own.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) throw SysError("timerfd_settime");
  timer_at_ = when;
}

void EventLoop::Run() {
  if (!timer_) {
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) throw SysError("timerfd_create");
  }
  while (!stop_) {
    for (Source* s : sources_) s->Tick(Clock::now());
    // A Tick may have called Stop, and going on to poll could then block with nothing due to wake
    // it.
    if (stop_) break;
    const TimePoint now = Clock::now();
    set_.Clear();
    for (Source* s : sources_) s->Arm(set_, now);

    int timeout_ms = -1;
    if (auto wake = set_.wake()) {
      if (*wake <= Clock::now()) {
        timeout_ms = 0;
      } else {
        ArmTimer(*wake);
        set_.Watch(timer_.get(), POLLIN, [this](short) {
          std::uint64_t expirations;
          [[maybe_unused]] const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
          timer_at_.reset();
        });
      }
    }
    const int n = ::poll(set_.fds().data(), set_.fds().size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("poll");
    }
    if (n > 0) set_.Dispatch();
  }
}

}  // namespace q731
