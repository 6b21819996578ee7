// Figure 3: the bridge beside socat, on the same kind of pty pairs in the same
// run, under the same load.
//
// Every leg gets two fresh pty pairs the bench makes itself: the bridge under
// test opens the slaves, the bench holds the masters. For duplink, a platform
// settings file maps "COM1:" (FFUART, registry Index 1) and "COM3:" (the IrDA
// peer, the default choice) to the slaves, so nothing but duplink sits between
// the bench's two ends; the simulator's relays would add a process of their own.
// socat gets `FILE:slave,raw,echo=0,b115200` for both, in two legs: with its
// default 8192-byte buffer, and with `-b 1024`, the chunk bound duplink's pumps
// keep, so that the CPU per megabyte compares like with like.
//
// Each leg: a few warm-up pings (they also prove the bridge carries a byte each
// way before the clock starts), one generated stream pushed each way at once and
// checked byte for byte, then the one-byte round trips. duplink runs it twice,
// with LogMode 0 and with LogMode 3 (a traffic report line per chunk and
// direction on the console renderer's stdout, a file here). In LogMode 3 the
// report lines must account for every byte: their counts, summed per direction,
// equal what the bench sent, or the run fails.
#include <algorithm>
#include <csignal>
#include <sstream>

#include <sys/wait.h>

#include "figures.h"
#include "load.h"
#include "pty_pair.h"
#include "stats.h"
#include "stream.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr int kWarmupPings = 16;
constexpr std::uint64_t kStreamSeed = 0x5EED2024;  // every leg carries the same two streams

struct Leg {
  std::string name;
  PushResult push;
  std::vector<double> rtt_us;
  double cpu_push_s = 0, cpu_ping_s = 0;
  ExitInfo exit;
  std::uint64_t report_lines = 0;
};

struct TrafficLines {
  std::uint64_t ff_to_peer = 0, peer_to_ff = 0, lines = 0;
};

// Sums the bridge's traffic reports in the console text: ">>> N bytes ->BT->FF->"
// (peer to FFUART) and "N bytes <-BT<-FF<- <<<" (FFUART to the peer).
TrafficLines CountTraffic(const std::string& text) {
  TrafficLines t;
  std::istringstream in(text);
  std::string line;
  static const std::string peer_head = ">>> ", peer_tail = " bytes ->BT->FF->", ff_tail = " bytes <-BT<-FF<- <<<";
  auto ends = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(peer_head, 0) == 0 && ends(line, peer_tail)) {
      t.peer_to_ff += std::stoull(line.substr(peer_head.size(), line.size() - peer_head.size() - peer_tail.size()));
      ++t.lines;
    } else if (ends(line, ff_tail)) {
      t.ff_to_peer += std::stoull(line.substr(0, line.size() - ff_tail.size()));
      ++t.lines;
    }
  }
  return t;
}

double CpuSeconds(const Child& c) { return std::chrono::duration<double>(c.CpuTime()).count(); }

// The measured part of a leg, the same for every bridge.
void Exercise(const Config& config, Leg& leg, Child& bridge, int master_a, int master_b, const std::string& a,
              const std::string& b) {
  const int alive = bridge.pidfd();
  PingPong(master_a, master_b, kWarmupPings, leg.name + " warm-up", alive, Millis(10000));
  const double c0 = CpuSeconds(bridge);
  leg.push = PushBothWays(master_a, master_b, config.stream_bytes, kStreamSeed, a, b, alive);
  const double c1 = CpuSeconds(bridge);
  leg.rtt_us = PingPong(master_a, master_b, config.pings, leg.name, alive).rtt_us;
  const double c2 = CpuSeconds(bridge);
  leg.cpu_push_s = c1 - c0;
  leg.cpu_ping_s = c2 - c1;
}

Leg RunDuplink(const Config& config, int log_mode) {
  Leg leg;
  leg.name = "duplink LogMode " + std::to_string(log_mode);
  const BenchLines lines =
      BenchLines::Make(config.tools.out_dir / ("bridge-duplink-log" + std::to_string(log_mode)), config.peer);
  Duplink d = StartAtBanner(config.tools, lines);
  d.Command(log_mode == 0 ? "IDM_LOG_NONE" : "IDM_LOG_BOTH");
  OpenBridge(d, config.peer, leg.name);

  try {
    Exercise(config, leg, d.child(), lines.ff.master(), lines.peer.master(), "FFUART",
             config.peer == Peer::Irda ? "IrDA peer" : "BT peer");
  } catch (const BenchFailure& e) {
    throw BenchFailure(leg.name + ": " + e.what() + d.EndingNote());
  }

  CloseBridge(d);
  leg.exit = d.Close();

  const TrafficLines t = CountTraffic(ReadFile(d.console()));
  const std::uint64_t each_way = kWarmupPings + config.stream_bytes + std::uint64_t(config.pings);
  leg.report_lines = t.lines;
  if (log_mode == 0 && t.lines != 0)
    throw BenchFailure(leg.name + ": " + std::to_string(t.lines) + " traffic report lines with the reports off");
  if (log_mode == 3 && (t.ff_to_peer != each_way || t.peer_to_ff != each_way))
    throw BenchFailure(leg.name + ": the traffic reports account for " + std::to_string(t.ff_to_peer) +
                       " bytes FFUART->peer and " + std::to_string(t.peer_to_ff) + " peer->FFUART; " +
                       std::to_string(each_way) + " went each way (" + d.console().string() + ")");
  return leg;
}

// `block`: socat's -b, 0 for its default buffer.
Leg RunSocat(const Config& config, int block) {
  Leg leg;
  leg.name = block == 0 ? "socat" : "socat -b " + std::to_string(block);
  const fs::path dir = config.tools.out_dir / (block == 0 ? "bridge-socat" : "bridge-socat-b" + std::to_string(block));
  FreshDir(dir);
  PtyPair a = PtyPair::Open(), b = PtyPair::Open();
  SpawnOptions o;
  o.argv = {config.tools.socat.string()};
  if (block != 0) o.argv.insert(o.argv.end(), {"-b", std::to_string(block)});
  o.argv.insert(o.argv.end(),
                {"FILE:" + a.slave_path() + ",raw,echo=0,b115200", "FILE:" + b.slave_path() + ",raw,echo=0,b115200"});
  o.stderr_path = (dir / "socat.stderr").string();
  Child socat = Child::Spawn(o);
  // Bytes written before socat has opened the slaves wait in the line's input queue.
  try {
    Exercise(config, leg, socat, a.master(), b.master(), "A", "B");
  } catch (const BenchFailure& e) {
    std::string err;
    try {
      err = ReadFile(o.stderr_path);
    } catch (const BenchFailure&) {
    }
    throw BenchFailure(leg.name + ": " + std::string(e.what()) + (err.empty() ? "" : "\nsocat's stderr:\n" + err));
  }
  leg.exit = socat.Terminate();
  if (!WIFEXITED(leg.exit.status) && !(WIFSIGNALED(leg.exit.status) && WTERMSIG(leg.exit.status) == SIGTERM))
    throw BenchFailure(leg.name + " ended with " + leg.exit.Describe());
  return leg;
}

// One bridge over all rounds: throughput as the median of the rounds, the round
// trips of all rounds pooled.
struct Summary {
  std::string tag, ab_name, ba_name;
  std::vector<double> ab_mb_s, ba_mb_s, rtt_us;
  double cpu_push_s = 0, push_s = 0;
  long max_rss_kib = 0;
  std::uint64_t report_lines = 0;
  nlohmann::json rounds = nlohmann::json::array();

  void Add(const Leg& l) {
    ab_mb_s.push_back(l.push.a_to_b.megabytes_per_second());
    ba_mb_s.push_back(l.push.b_to_a.megabytes_per_second());
    rtt_us.insert(rtt_us.end(), l.rtt_us.begin(), l.rtt_us.end());
    cpu_push_s += l.cpu_push_s;
    push_s += l.push.seconds;
    max_rss_kib = std::max(max_rss_kib, l.exit.max_rss_kib());
    report_lines = l.report_lines;
    rounds.push_back({{"a_to_b_mb_s", l.push.a_to_b.megabytes_per_second()},
                      {"b_to_a_mb_s", l.push.b_to_a.megabytes_per_second()},
                      {"a_to_b_s", l.push.a_to_b.seconds},
                      {"b_to_a_s", l.push.b_to_a.seconds},
                      {"rtt_median_us", Median(l.rtt_us)},
                      {"rtt_p99_us", Percentile(l.rtt_us, 99)},
                      {"cpu_during_streams_s", l.cpu_push_s},
                      {"cpu_during_pings_s", l.cpu_ping_s},
                      {"cpu_total_s", l.exit.cpu_seconds()},
                      {"max_rss_kib", l.exit.max_rss_kib()},
                      {"traffic_report_lines", l.report_lines}});
  }
  double ab() const { return Median(ab_mb_s); }
  double ba() const { return Median(ba_mb_s); }
  double rtt50() const { return Median(rtt_us); }
  double rtt99() const { return Percentile(rtt_us, 99); }
  // CPU per moved megabyte (both directions) while the streams ran.
  double cpu_ms_per_mb(std::uint64_t bytes_each_way) const {
    return cpu_push_s * 1000 / (double(rounds.size()) * 2 * double(bytes_each_way) / 1e6);
  }
  nlohmann::json Json(std::uint64_t bytes_each_way) const {
    return {{"rounds", rounds},           {"a_to_b_mb_s_median", ab()},
            {"b_to_a_mb_s_median", ba()}, {"rtt_median_us", rtt50()},
            {"rtt_p99_us", rtt99()},      {"rtt_max_us", Max(rtt_us)},
            {"pings", rtt_us.size()},     {"cpu_ms_per_mb", cpu_ms_per_mb(bytes_each_way)},
            {"max_rss_kib", max_rss_kib}};
  }
};

// What the harness itself can generate and check per second, on one core: the
// bridge figures mean something only while this stays far above them.
double HarnessCapacity() {
  const std::uint64_t total = 256ull << 20;
  StreamSender sender(StreamPattern(kStreamSeed), total);
  StreamVerifier verifier("capacity", StreamPattern(kStreamSeed), total);
  const TimePoint t0 = Clock::now();
  while (!sender.done()) {
    auto p = sender.Pending();
    verifier.Accept(p);
    sender.Advance(p.size());
  }
  return double(total) / 1e6 / SecondsBetween(t0, Clock::now());
}

}  // namespace

void FigureBridge(const Config& config, Results& results) {
  const double capacity = HarnessCapacity();
  Summary log0{"duplink log 0", "FF->peer", "peer->FF"}, log3{"duplink log 3", "FF->peer", "peer->FF"},
      socat{"socat", "A->B", "B->A"}, socat1k{"socat -b 1024", "A->B", "B->A"};
  // The legs take turns, so a change in the machine's load between rounds
  // touches all four alike.
  for (int round = 0; round < config.bridge_rounds; ++round) {
    log0.Add(RunDuplink(config, 0));
    log3.Add(RunDuplink(config, 3));
    socat.Add(RunSocat(config, 0));
    socat1k.Add(RunSocat(config, 1024));
  }

  const std::uint64_t bytes = config.stream_bytes;
  auto& d = results.details("bridge");
  d = {{"duplink_log0", log0.Json(bytes)}, {"duplink_log3", log3.Json(bytes)},
       {"socat", socat.Json(bytes)},       {"socat_b1024", socat1k.Json(bytes)},
       {"stream_bytes_each_way", bytes},   {"pings_per_round", config.pings},
       {"rounds", config.bridge_rounds},   {"peer", config.peer == Peer::Irda ? "irda" : "bt"}};

  const std::string rounds = std::to_string(config.bridge_rounds);
  const std::string load =
      Fixed(double(bytes) / (1 << 20), 0) + " MiB each way at once, byte-exact, median of " + rounds + " rounds";
  for (const Summary* l : {&log0, &log3, &socat, &socat1k}) {
    results.Add({"3", l->tag + ": throughput " + l->ab_name, l->ab(), "MB/s", load, 1});
    results.Add({"3", l->tag + ": throughput " + l->ba_name, l->ba(), "MB/s",
                 "CPU " + Fixed(l->cpu_ms_per_mb(bytes), 1) + " ms per MB moved", 1});
    results.Add({"3", l->tag + ": round trip median", l->rtt50(), "us",
                 std::to_string(l->rtt_us.size()) + " one-byte pings, each through the bridge both ways", 1});
    results.Add({"3", l->tag + ": round trip p99", l->rtt99(), "us", "max " + Fixed(Max(l->rtt_us), 0) + " us", 1});
  }
  // Each duplink leg over both socat legs: the value over socat's default, the
  // note over socat -b 1024.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  for (const Summary* l : {&log0, &log3}) {
    const std::string tag = l == &log0 ? "log 0" : "log 3";
    const double cpu = l->cpu_ms_per_mb(bytes);
    auto& r = d["ratios_" + tag];
    for (const auto& [key, base] : {std::pair{"socat", &socat}, std::pair{"socat_b1024", &socat1k}}) {
      r[key] = {{"throughput_ff_to_peer", ratio(l->ab(), base->ab())},
                {"throughput_peer_to_ff", ratio(l->ba(), base->ba())},
                {"cpu_per_mb", ratio(cpu, base->cpu_ms_per_mb(bytes))},
                {"rtt_median", ratio(l->rtt50(), base->rtt50())},
                {"rtt_p99", ratio(l->rtt99(), base->rtt99())}};
    }
    const auto& r8 = r["socat"];
    const auto& r1 = r["socat_b1024"];
    auto note = [&](const char* key) { return "over socat -b 1024: " + Fixed(r1[key].get<double>(), 2); };
    results.Add({"3r", "duplink " + tag + " / socat: throughput FF->peer", r8["throughput_ff_to_peer"].get<double>(),
                 "x", note("throughput_ff_to_peer"), 2});
    results.Add({"3r", "duplink " + tag + " / socat: throughput peer->FF", r8["throughput_peer_to_ff"].get<double>(),
                 "x", note("throughput_peer_to_ff"), 2});
    results.Add(
        {"3r", "duplink " + tag + " / socat: CPU per MB", r8["cpu_per_mb"].get<double>(), "x", note("cpu_per_mb"), 2});
    results.Add({"3r", "duplink " + tag + " / socat: round trip median", r8["rtt_median"].get<double>(), "x",
                 note("rtt_median") + "; p99 ratio " + Fixed(r8["rtt_p99"].get<double>(), 2), 2});
  }
  d["harness_capacity_mb_s"] = capacity;
  results.Add({"3h", "harness: generate + check capacity", capacity, "MB/s",
               "one core, no I/O: the ceiling the bench itself puts on the figures above", 0});
  results.Add({"5c", "peak memory, bridge log 3 (ru_maxrss)", double(log3.max_rss_kib) / 1024.0, "MiB",
               std::to_string(log3.report_lines) +
                   " report lines in the pane; log 0: " + Fixed(double(log0.max_rss_kib) / 1024.0, 1) + " MiB",
               1});
}

}  // namespace bench
