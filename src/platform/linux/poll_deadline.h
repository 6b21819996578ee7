// ppoll against a deadline on the serial layer's steady clock, for the lines'
// waits (a tty, an RFC 2217 connection): the time left is worked out afresh
// before each poll, so a wait interrupted by a signal and resumed never runs
// past its deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>

#include "platform/core/serial_port.h"

namespace platform::linuxdev {

// ppoll's result: 0 once the deadline has passed (then without polling);
// -1 with errno set (EINTR included: the caller decides whether to go on).
inline int PollUntil(pollfd* fds, nfds_t count, std::optional<SerialClock::time_point> deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    const auto left = *deadline - SerialClock::now();
    if (left <= SerialClock::duration::zero()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  return ::ppoll(fds, count, timeout, nullptr);
}

}  // namespace platform::linuxdev
