#include "event_loop.h"

#include <algorithm>

namespace q731 {

void PollSet::Watch(int fd, short events, Callback callback) {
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

void EventLoop::Run() {
  while (!stop_) {
    for (Source* s : sources_) s->Tick(Clock::now());
    if (stop_) break;
    const TimePoint now = Clock::now();
    set_.Clear();
    for (Source* s : sources_) s->Arm(set_, now);

    int timeout_ms = -1;
    if (auto wake = set_.wake()) {
      // Round up: waking a little late is harmless, waking early would only make
      // another turn with nothing to do.
      const auto left = std::chrono::ceil<Millis>(*wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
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
