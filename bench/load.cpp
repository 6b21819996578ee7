#include "load.h"

#include <array>
#include <optional>

#include <poll.h>
#include <unistd.h>

#include "common.h"
#include "stream.h"

namespace bench {

namespace {

struct Leg {
  int from = -1, to = -1;
  StreamSender sender;
  StreamVerifier verifier;
  TimePoint first_write{}, last_read{};
  bool started = false;
};

// Writes what the sender has ready; returns false when the master is full.
void WriteSome(Leg& leg, TimePoint now) {
  auto pending = leg.sender.Pending();
  if (pending.empty()) return;
  const ssize_t n = ::write(leg.from, pending.data(), pending.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    throw SysError("writing the stream " + leg.verifier.name());
  }
  if (!leg.started) {
    leg.started = true;
    leg.first_write = now;
  }
  leg.sender.Advance(static_cast<std::size_t>(n));
}

void ReadSome(Leg& leg, std::vector<std::uint8_t>& buf, TimePoint now) {
  const ssize_t n = ::read(leg.to, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    throw SysError("reading the stream " + leg.verifier.name());
  }
  if (n == 0) throw BenchFailure("reading the stream " + leg.verifier.name() + ": end of file");
  leg.verifier.Accept(std::span(buf.data(), static_cast<std::size_t>(n)));
  leg.last_read = now;
}

}  // namespace

PushResult PushBothWays(int master_a, int master_b, std::uint64_t bytes, std::uint64_t seed, const std::string& a_name,
                        const std::string& b_name, int bridge_pidfd, std::chrono::milliseconds stall) {
  const std::string ab = a_name + " -> " + b_name, ba = b_name + " -> " + a_name;
  std::array<Leg, 2> legs{
      Leg{master_a, master_b, StreamSender(StreamPattern(seed), bytes), StreamVerifier(ab, StreamPattern(seed), bytes)},
      Leg{master_b, master_a, StreamSender(StreamPattern(seed ^ 0xA5A5A5A5ull), bytes),
          StreamVerifier(ba, StreamPattern(seed ^ 0xA5A5A5A5ull), bytes)}};
  std::vector<std::uint8_t> buf(64 * 1024);

  const TimePoint start = Clock::now();
  TimePoint progress = start;
  std::uint64_t last_total = 0;
  for (;;) {
    const bool all_in = legs[0].verifier.complete() && legs[1].verifier.complete();
    if (all_in) break;
    // One pollfd per master: it may be the source of one leg and the sink of the other.
    pollfd fds[3] = {{master_a, 0, 0}, {master_b, 0, 0}, {bridge_pidfd, POLLIN, 0}};
    for (int i = 0; i < 2; ++i) {
      if (!legs[i].sender.done()) fds[i].events |= POLLOUT;
      if (!legs[i].verifier.complete()) fds[1 - i].events |= POLLIN;
    }
    const auto left = stall - std::chrono::duration_cast<Millis>(Clock::now() - progress);
    const int r = ::poll(fds, bridge_pidfd >= 0 ? 3 : 2, std::max<int>(0, int(left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SysError("poll on the bridge's pty masters");
    if (fds[2].revents & POLLIN) {
      std::string where;
      for (const auto& l : legs)
        where += "; " + l.verifier.name() + ": sent " + std::to_string(l.sender.sent()) + ", arrived " +
                 std::to_string(l.verifier.received());
      throw BenchFailure("the bridge process ended in the middle of the streams" + where);
    }
    const TimePoint now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & POLLOUT) WriteSome(legs[i], now);
      if (fds[1 - i].revents & POLLIN) ReadSome(legs[i], buf, now);
      if (fds[i].revents & (POLLERR | POLLNVAL))
        throw BenchFailure("pty master of " + (i == 0 ? a_name : b_name) + " reports an error");
    }
    const std::uint64_t total =
        legs[0].sender.sent() + legs[1].sender.sent() + legs[0].verifier.received() + legs[1].verifier.received();
    if (total != last_total) {
      last_total = total;
      progress = now;
    } else if (now - progress >= stall) {
      std::string where;
      for (const auto& l : legs)
        where += "; " + l.verifier.name() + ": sent " + std::to_string(l.sender.sent()) + ", arrived " +
                 std::to_string(l.verifier.received());
      throw BenchFailure("the bridge moved nothing for " + std::to_string(stall.count()) + " ms" + where);
    }
  }

  PushResult result;
  auto fill = [](const Leg& l) {
    return DirectionResult{l.verifier.name(), l.verifier.received(), SecondsBetween(l.first_write, l.last_read)};
  };
  result.a_to_b = fill(legs[0]);
  result.b_to_a = fill(legs[1]);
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
  if (::read(fd, &b, 1) == 1) throw BenchFailure(what + ": a byte arrived that was not sent (duplicate?)");
}

}  // namespace

PingResult PingPong(int master_a, int master_b, int count, const std::string& what, int bridge_pidfd,
                    std::chrono::milliseconds timeout) {
  PingResult result;
  result.rtt_us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string tag = what + " ping " + std::to_string(i);
    const TimePoint t0 = Clock::now();
    WriteOne(master_a, value, tag + " (write at A)");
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
