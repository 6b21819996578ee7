// The load a bridge under test carries, seen from the two pty masters.
//
// PushBothWays writes one generated stream into each master at the same time and
// checks, byte for byte, what comes out of the other one: A's stream must arrive
// whole and unchanged at B and B's at A. Each of the four jobs (write A, read B,
// write B, read A) has a thread of its own that blocks in poll() on its master
// only when the master is full or empty, so neither direction waits for the
// other, no job waits behind another, and the harness never spins: the bridge,
// not the harness, sets the pace (one thread doing all four was busy 85 to 90 %
// of the time and paced every bridge alike). Each direction's throughput is its
// byte count over the time from its first write to its last verified byte. The
// calling thread watches: a bridge that stops moving bytes for `stall` fails the
// run with both positions in the message.
//
// PingPong measures the one-byte round trip: one byte into A, read at B, written
// back into B, read at A; the time from the first write to the last read is one
// sample. Every ping carries its own value, and a byte that arrives wrong or
// twice fails the run.
//
// Both take the bridge's pidfd: a bridge process that ends in the middle fails
// the run at once, instead of after the stall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct DirectionResult {
  std::string name;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double megabytes_per_second() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
};

struct PushResult {
  DirectionResult a_to_b, b_to_a;
  double seconds = 0;  // first write to last byte of both
};

PushResult PushBothWays(int master_a, int master_b, std::uint64_t bytes, std::uint64_t seed, const std::string& a_name,
                        const std::string& b_name, int bridge_pidfd = -1,
                        std::chrono::milliseconds stall = std::chrono::milliseconds(15000));

struct PingResult {
  std::vector<double> rtt_us;
};

PingResult PingPong(int master_a, int master_b, int count, const std::string& what, int bridge_pidfd = -1,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace bench
