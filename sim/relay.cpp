/*
 * Moves bytes between two descriptors through one buffer per direction, driven by poll. Tick ends
 * the rests that have run out, Arm asks only for events that can lead to progress, and OnEvents
 * reads into one buffer and writes out of the other. An error puts the side to rest until a
 * deadline, so a descriptor that stays ready cannot keep the loop spinning.
 */
#include "relay.h"

#include <cstring>

#include <unistd.h>

namespace q731 {
namespace {
constexpr Millis kRest{100};
}

Relay::Relay(int near_master, int far_master, RelayCounters& counters, Report& report) : report_(report) {
  near_.fd = near_master;
  far_.fd = far_master;
  // Each direction keeps a pointer into the caller's counters, so these must outlive the relay.
  to_far_ = {near_master, far_master, std::vector<std::uint8_t>(kBufferSize), 0, 0, &counters.to_far};
  from_far_ = {far_master, near_master, std::vector<std::uint8_t>(kBufferSize), 0, 0, &counters.from_far};
}

void Relay::Tick(TimePoint now) {
  for (Side* s : {&near_, &far_}) {
    if (s->rest_until && now >= *s->rest_until) s->rest_until.reset();
    if (s->write_rest_until && now >= *s->write_rest_until) s->write_rest_until.reset();
  }
}

void Relay::Arm(PollSet& set, TimePoint /*now*/) {
  for (Side* s : {&near_, &far_}) {
    if (s->rest_until) {
      set.WakeAt(*s->rest_until);
      continue;
    }
    Direction& out = (s == &near_) ? to_far_ : from_far_;  // read from this side into it
    Direction& in = (s == &near_) ? from_far_ : to_far_;   // written to this side from it
    short events = 0;
    if (out.room()) events |= POLLIN;
    if (in.pending()) {
      if (s->write_rest_until)
        set.WakeAt(*s->write_rest_until);
      else
        events |= POLLOUT;
    }
    set.Watch(s->fd, events, [this, s](short revents) { OnEvents(*s, revents); });
  }
}

void Relay::OnEvents(Side& side, short revents) {
  Direction& out = (&side == &near_) ? to_far_ : from_far_;
  Direction& in = (&side == &near_) ? from_far_ : to_far_;
  if (revents & POLLOUT) WriteFrom(side, in, true);
  // Input goes before a hang-up reported along with it, so bytes still queued are not held back by
  // a rest.
  if (revents & POLLIN) {
    ReadInto(side, out);
  } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    side.rest_until = Clock::now() + kRest;
  }
  // Write what was just read at once when the other side can take it; the next
  // turn's poll covers the rest.
  Side& other = (&side == &near_) ? far_ : near_;
  if (!other.rest_until && !other.write_rest_until && out.pending()) WriteFrom(other, out, false);
}

void Relay::ReadInto(Side& side, Direction& d) {
  // Arm polls for input only when room() holds, so a tail at the end means head is above 0 and the
  // move frees space. With head 65000 and tail 65536, 536 bytes move to the front and 65000 become
  // free.
  if (d.tail == d.buf.size()) {  // compact: move the unwritten bytes to the front
    std::memmove(d.buf.data(), d.buf.data() + d.head, d.tail - d.head);
    d.tail -= d.head;
    d.head = 0;
  }
  const ssize_t n = ::read(side.fd, d.buf.data() + d.tail, d.buf.size() - d.tail);
  if (n > 0) {
    d.tail += static_cast<std::size_t>(n);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  side.rest_until = Clock::now() + kRest;  // EIO: no slave open right now
}

void Relay::WriteFrom(Side& side, Direction& d, bool after_pollout) {
  if (!d.pending()) return;
  const ssize_t n = ::write(side.fd, d.buf.data() + d.head, d.tail - d.head);
  if (n > 0) {
    d.head += static_cast<std::size_t>(n);
    *d.counter += static_cast<std::uint64_t>(n);
    report_.TouchCounters();
    if (d.head == d.tail) d.head = d.tail = 0;
    return;
  }
  if (n < 0 && errno == EINTR) return;
  // After POLLOUT a refused write would be reported ready again at once, so writing pauses for 10
  // ms. A write tried straight after a read had no such promise and simply leaves its bytes for
  // the next POLLOUT.
  if (n < 0 && errno == EAGAIN) {
    if (after_pollout) side.write_rest_until = Clock::now() + Millis(10);
    return;
  }
  side.rest_until = Clock::now() + kRest;
}

}  // namespace q731
