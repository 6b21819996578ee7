/*
 * Sends known bytes through a bridge between two pty masters and checks what comes out.
 * PushBothWays runs a WriteAll and a ReadAll thread for each Leg while the calling thread watches;
 * they meet in one Push, which holds the stop signal, the finish count, the progress counter and
 * the first failure. Timings are read only once the threads are joined and Rethrow has found no
 * failure. PingPong needs no threads and passes one byte at a time around the loop. Both expect
 * non-blocking masters, since the loops turn to poll when a call returns EAGAIN.
 */
#include "load.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common.h"
#include "stream.h"

namespace bench {

namespace {

// What the four threads of one push share.
class Push {
 public:
  // stop_ is written but never read, so once signalled it stays readable and the poll of each
  // thread sees it. wake_ is emptied by the watching thread after a wake, or its next poll would
  // return at once.
  Push() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_ || !wake_) throw SysError("eventfd for the stream threads");
  }

  // Stops every thread at its next wait; the first failure is the one reported.
  void Fail(std::exception_ptr e) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(e);
    }
    Signal(stop_.get());
  }
  void Finished() {
    // The count goes up before the wake. In the other order the watcher could consume the wake,
    // still see the old count and go back to sleep.
    ++finished_;
    Signal(wake_.get());
  }
  // Relaxed order is enough, as the watcher only asks whether the number has changed. Bytes
  // written and bytes read both count as progress.
  void Moved(std::size_t n) { moved_.fetch_add(n, std::memory_order_relaxed); }

  // Blocks until `fd` is ready for `events`; false when the push is to stop.
  bool WaitReady(int fd, short events) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {stop_.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw SysError("poll on a pty master");
      // Stop is looked at before the master's own state, so a thread told to stop leaves quietly
      // even if its master is ready or in error.
      if (fds[1].revents & POLLIN) return false;
      if (fds[0].revents & (POLLERR | POLLNVAL)) throw BenchFailure("a pty master reports an error");
      return true;
    }
  }

  int wake_fd() const { return wake_.get(); }
  int finished() const { return finished_.load(); }
  std::uint64_t moved() const { return moved_.load(std::memory_order_relaxed); }
  void Rethrow() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static void Signal(int fd) {
    // An eventfd takes eight-byte writes and adds them to its counter. The result can be ignored:
    // a counter too full to accept the write is already readable, which is all poll needs.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }

  UniqueFd stop_, wake_;
  std::atomic<int> finished_{0};
  std::atomic<std::uint64_t> moved_{0};
  std::mutex mutex_;
  std::exception_ptr failure_;
};

// One direction: generated at one master, checked at the other.
struct Leg {
  int from = -1, to = -1;
  StreamSender sender;
  StreamVerifier verifier;
  // first_write belongs to the writing thread and last_read to the reading one. Neither is atomic,
  // so other threads may read them only after the join.
  TimePoint first_write{}, last_read{};
  // For a stall's message, read by the watching thread.
  std::atomic<std::uint64_t> sent{0}, arrived{0};
};

void WriteAll(Leg& leg, Push& push) {
  bool started = false;
  while (!leg.sender.done()) {
    const auto pending = leg.sender.Pending();
    const ssize_t n = ::write(leg.from, pending.data(), pending.size());
    if (n > 0) {
      if (!started) {
        started = true;
        // Taken after the first write that moved bytes, so time spent waiting for room before it
        // is not counted.
        leg.first_write = Clock::now();
      }
      // A write may take only part of what is pending; advancing by n makes the next round go on
      // with the first unsent byte.
      leg.sender.Advance(static_cast<std::size_t>(n));
      leg.sent = leg.sender.sent();
      push.Moved(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!push.WaitReady(leg.from, POLLOUT)) return;
    } else if (n < 0 && errno != EINTR) {
      throw SysError("writing the stream " + leg.verifier.name());
    }
  }
}

void ReadAll(Leg& leg, Push& push) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (!leg.verifier.complete()) {
    const ssize_t n = ::read(leg.to, buf.data(), buf.size());
    if (n > 0) {
      leg.verifier.Accept(std::span(buf.data(), static_cast<std::size_t>(n)));
      leg.last_read = Clock::now();
      leg.arrived = leg.verifier.received();
      push.Moved(static_cast<std::size_t>(n));
    } else if (n == 0) {
      throw BenchFailure("reading the stream " + leg.verifier.name() + ": end of file");
    } else if (errno == EAGAIN) {
      if (!push.WaitReady(leg.to, POLLIN)) return;
    } else if (errno != EINTR) {
      throw SysError("reading the stream " + leg.verifier.name());
    }
  }
}

std::string Positions(const std::array<Leg, 2>& legs) {
  std::string where;
  for (const auto& l : legs)
    where += "; " + l.verifier.name() + ": sent " + std::to_string(l.sent.load()) + ", arrived " +
             std::to_string(l.arrived.load());
  return where;
}

}  // namespace

PushResult PushBothWays(int master_a, int master_b, std::uint64_t bytes, std::uint64_t seed, const std::string& a_name,
                        const std::string& b_name, int bridge_pidfd, std::chrono::milliseconds stall) {
  const std::string ab = a_name + " -> " + b_name, ba = b_name + " -> " + a_name;
  // The legs are built in place, because their atomics can be neither copied nor moved. Within a
  // leg, sender and verifier share one seed; the XOR with a nonzero constant gives the other
  // direction a different one.
  std::array<Leg, 2> legs{
      Leg{master_a, master_b, StreamSender(StreamPattern(seed), bytes), StreamVerifier(ab, StreamPattern(seed), bytes)},
      Leg{master_b, master_a, StreamSender(StreamPattern(seed ^ 0xA5A5A5A5ull), bytes),
          StreamVerifier(ba, StreamPattern(seed ^ 0xA5A5A5A5ull), bytes)}};
  Push push;
  {
    // Leaving this scope joins the threads. Each break below therefore follows a Fail, whose stop
    // signal wakes threads blocked in poll; without it the join could wait forever. Push and the
    // legs are declared outside because the threads use them until then.
    std::vector<std::jthread> threads;
    for (Leg& leg : legs) {
      for (auto* body : {&WriteAll, &ReadAll}) {
        threads.emplace_back([&push, &leg, body] {
          try {
            body(leg, push);
          } catch (...) {
            push.Fail(std::current_exception());
          }
          push.Finished();
        });
      }
    }
    // This thread watches: the bridge process, and a push that stops moving.
    TimePoint progress = Clock::now();
    std::uint64_t last_moved = 0;
    while (push.finished() < static_cast<int>(threads.size())) {
      const auto left = stall - std::chrono::duration_cast<Millis>(Clock::now() - progress);
      pollfd fds[2] = {{push.wake_fd(), POLLIN, 0}, {bridge_pidfd, POLLIN, 0}};
      // The wait is capped at 100 ms: with 15000 ms left it sleeps 100, with 40 left it sleeps 40,
      // and a negative rest becomes 0. A stall is thus noticed soon after its limit. Without a
      // pidfd only the first entry is polled, and the second keeps its zero revents.
      const int r = ::poll(fds, bridge_pidfd >= 0 ? 2 : 1, std::clamp<int>(int(left.count()), 0, 100));
      if (r < 0 && errno != EINTR) {
        push.Fail(std::make_exception_ptr(SysError("poll on the stream threads")));
        break;
      }
      std::uint64_t drained;
      if (fds[0].revents & POLLIN) [[maybe_unused]]
        const ssize_t n = ::read(push.wake_fd(), &drained, sizeof drained);
      if (fds[1].revents & POLLIN) {
        push.Fail(std::make_exception_ptr(
            BenchFailure("the bridge process ended in the middle of the streams" + Positions(legs))));
        break;
      }
      const TimePoint now = Clock::now();
      if (push.moved() != last_moved) {
        last_moved = push.moved();
        progress = now;
      } else if (now - progress >= stall) {
        push.Fail(std::make_exception_ptr(
            BenchFailure("the bridge moved nothing for " + std::to_string(stall.count()) + " ms" + Positions(legs))));
        break;
      }
    }
  }  // the threads end here: all done, or stopped by a failure
  push.Rethrow();

  PushResult result;
  auto fill = [](const Leg& l) {
    return DirectionResult{l.verifier.name(), l.verifier.received(), SecondsBetween(l.first_write, l.last_read)};
  };
  result.a_to_b = fill(legs[0]);
  result.b_to_a = fill(legs[1]);
  // Spans both directions, from the earlier first write to the later last read, so it can be
  // longer than either direction's own time.
  result.seconds = SecondsBetween(std::min(legs[0].first_write, legs[1].first_write),
                                  std::max(legs[0].last_read, legs[1].last_read));
  return result;
}

namespace {

// Reads exactly one byte from a non-blocking fd, blocking in poll until `deadline`.
std::uint8_t ReadOne(int fd, TimePoint deadline, const std::string& what, int bridge_pidfd) {
  for (;;) {
    std::uint8_t b;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) throw BenchFailure(what + ": end of file");
    if (errno != EAGAIN && errno != EINTR) throw SysError(what);
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) throw BenchFailure(what + ": no byte arrived in time");
    pollfd p[2] = {{fd, POLLIN, 0}, {bridge_pidfd, POLLIN, 0}};
    // The cast above drops fractions of a millisecond. Adding one rounds the wait up, so 2.7 ms
    // left becomes 3 and poll does not return just short of the deadline.
    if (::poll(p, bridge_pidfd >= 0 ? 2 : 1, int(left.count()) + 1) < 0 && errno != EINTR)
      throw SysError("poll: " + what);
    if (p[1].revents & POLLIN) throw BenchFailure(what + ": the bridge process ended");
  }
}

void WriteOne(int fd, std::uint8_t b, const std::string& what) {
  for (;;) {
    const ssize_t n = ::write(fd, &b, 1);
    if (n == 1) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw SysError(what);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) == 0) throw BenchFailure(what + ": no room to write for 5 s");
  }
}

void ExpectNothingMore(int fd, const std::string& what) {
  std::uint8_t b;
  // Looks once without waiting; an empty master gives EAGAIN, which passes.
  if (::read(fd, &b, 1) == 1) throw BenchFailure(what + ": a byte arrived that was not sent (duplicate?)");
}

}  // namespace

PingResult PingPong(int master_a, int master_b, int count, const std::string& what, int bridge_pidfd,
                    std::chrono::milliseconds timeout) {
  PingResult result;
  result.rtt_us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Values run 11, 48, 85 and wrap at 256, so ping 7 gives 270 - 256 = 14. As 37 is odd, a value
    // returns only after 256 pings, and a late byte from the ping before cannot pass for the
    // current one.
    const auto value = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string tag = what + " ping " + std::to_string(i);
    const TimePoint t0 = Clock::now();
    WriteOne(master_a, value, tag + " (write at A)");
    // Both reads of a ping count from t0, so the timeout covers the whole round trip and not each
    // half.
    const std::uint8_t at_b = ReadOne(master_b, t0 + timeout, tag + " (read at B)", bridge_pidfd);
    if (at_b != value) throw BenchFailure(tag + ": sent " + std::to_string(value) + ", B read " + std::to_string(at_b));
    WriteOne(master_b, at_b, tag + " (echo at B)");
    const std::uint8_t back = ReadOne(master_a, t0 + timeout, tag + " (read back at A)", bridge_pidfd);
    const TimePoint t1 = Clock::now();
    if (back != value)
      throw BenchFailure(tag + ": echoed " + std::to_string(value) + ", A read " + std::to_string(back));
    result.rtt_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ExpectNothingMore(master_a, what + " after the pings (A)");
  ExpectNothingMore(master_b, what + " after the pings (B)");
  return result;
}

}  // namespace bench
