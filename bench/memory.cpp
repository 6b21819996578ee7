// Figure 6: resident memory after a long bridge session with the traffic
// reports on, beside the same program idle.
//
// One duplink with the console renderer on the bench's bridge settings (pty
// pairs for "COM1:" and the peer, no AC). Its resident set (VmRSS) is read once
// the banner is there and the program has settled, then the traffic reports go
// to both directions (IDM_LOG_BOTH), the bridge opens and 600 MB are pushed
// each way at once, checked byte for byte; the resident set is read again with
// the bridge still open. Every report line has gone through the log pane, which
// keeps only its last lines, so the second figure should stay near the first.
#include <fstream>
#include <string>
#include <thread>

#include "figures.h"
#include "load.h"

namespace bench {

namespace {

constexpr std::uint64_t kBridgedBytes = 600'000'000;  // each way
constexpr std::uint64_t kSeed = 0x6D656D6F7279;

// VmRSS of a running process, in KiB.
long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  throw BenchFailure("no VmRSS for duplink (pid " + std::to_string(pid) + ")");
}

}  // namespace

void FigureMemoryAfterBridging(const Config& config, Results& results) {
  const BenchLines lines = BenchLines::Make(config.tools.out_dir / "memory", config.peer);
  Duplink d = StartAtBanner(config.tools, lines);
  std::this_thread::sleep_for(Millis(1500));
  const long idle_kib = ResidentKib(d.child().pid());

  d.Command("IDM_LOG_BOTH");
  OpenBridge(d, config.peer, "memory bridge");
  PushResult push;
  try {
    push =
        PushBothWays(lines.ff.master(), lines.peer.master(), kBridgedBytes, kSeed, "FFUART", "peer", d.child().pidfd());
  } catch (const BenchFailure& e) {
    throw BenchFailure(std::string("memory bridge: ") + e.what() + d.EndingNote());
  }
  // The last report lines reach the pane just after the last byte.
  std::this_thread::sleep_for(Millis(500));
  const long after_kib = ResidentKib(d.child().pid());
  CloseBridge(d);
  const ExitInfo e = d.Close();

  results.details("memory") = {{"idle_rss_kib", idle_kib},
                               {"after_bridging_rss_kib", after_kib},
                               {"bridged_bytes_each_way", kBridgedBytes},
                               {"push_seconds", push.seconds},
                               {"max_rss_kib", e.max_rss_kib()}};
  results.Add({"6", "resident memory, idle (VmRSS)", double(idle_kib) / 1024.0, "MiB",
               "after the banner, before the bridge opens", 1});
  results.Add(
      {"6", "resident memory after 600 MB bridged each way, log 3", double(after_kib) / 1024.0, "MiB",
       "+" + Fixed(double(after_kib - idle_kib) / 1024.0, 1) + " MiB over idle; every chunk reported in the pane", 1});
}

}  // namespace bench
