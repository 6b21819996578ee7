// Passes bytes both ways between two pty masters: the one whose slave the tool
// opens as a bridge peer port ("COM2:", ...) and the one whose slave the user or
// a test holds as the far end (DIR/peer-COMn).
//
// Each direction has its own buffer. A side is read only while its buffer has
// room and written only while there is something to write, so a far end that
// stops reading holds the other side back instead of losing bytes, and nothing
// is polled that cannot make progress. The simulator holds a slave of both pairs
// open, so neither master reports POLLHUP when a user closes its end; if one
// does report an error anyway, the relay rests that side briefly instead of
// polling it again at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "event_loop.h"
#include "report.h"

namespace q731 {

class Relay : public Source {
 public:
  Relay(int near_master, int far_master, RelayCounters& counters, Report& report);

  void Arm(PollSet& set, TimePoint now) override;
  void Tick(TimePoint now) override;

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  struct Direction {
    int from = -1, to = -1;
    std::vector<std::uint8_t> buf;
    std::size_t head = 0, tail = 0;  // bytes [head, tail) wait to be written
    std::uint64_t* counter = nullptr;
    bool room() const { return tail < buf.size() || head > 0; }
    bool pending() const { return tail > head; }
  };
  struct Side {
    int fd = -1;
    std::optional<TimePoint> rest_until;        // after an error: neither read nor written
    std::optional<TimePoint> write_rest_until;  // POLLOUT promised room that was not there
  };

  void OnEvents(Side& side, short revents);
  void ReadInto(Side& side, Direction& d);
  void WriteFrom(Side& side, Direction& d, bool after_pollout);

  Report& report_;
  Side near_, far_;
  Direction to_far_, from_far_;
};

}  // namespace q731
