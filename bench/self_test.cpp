// The harness checks its own pieces before it measures anything, so a figure
// can never come from a verifier that lets a wrong byte through or a process
// helper that misreads an exit:
//   - the stream verifier takes the whole stream in any chunking, and names the
//     offset of a changed byte, a missing byte and a byte beyond the end;
//   - median and nearest-rank percentiles on known sets;
//   - a child's exit code, a program that cannot start, CPU read from a child;
//   - the load end to end through socat on two fresh pty pairs (small streams,
//     a few pings), and the same load through a line that maps CR to LF, which
//     the verifier must reject.
#include "self_test.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>

#include "load.h"
#include "process.h"
#include "pty_pair.h"
#include "stats.h"
#include "stream.h"

namespace bench {

namespace {

void Expect(bool ok, const std::string& what) {
  if (!ok) throw BenchFailure("harness self-test: " + what);
}

template <typename F>
std::string FailureOf(F&& f) {
  try {
    f();
  } catch (const BenchFailure& e) {
    return e.what();
  }
  return {};
}

void CheckStreams() {
  const StreamPattern pattern(42);
  const std::uint64_t total = 100000;
  std::vector<std::uint8_t> whole(total);
  pattern.Fill(0, whole);
  // Every byte value occurs, and Fill agrees with At at unaligned offsets.
  std::vector<bool> seen(256);
  for (auto b : whole) seen[b] = true;
  Expect(std::find(seen.begin(), seen.end(), false) == seen.end(), "the stream lacks some byte values");
  std::vector<std::uint8_t> part(13);
  pattern.Fill(12345, part);
  for (std::size_t i = 0; i < part.size(); ++i) Expect(part[i] == pattern.At(12345 + i), "Fill and At disagree");

  // The sender hands out exactly the pattern, in its own chunks.
  StreamSender sender(pattern, total, 4096);
  std::vector<std::uint8_t> sent;
  std::mt19937 rng(7);
  while (!sender.done()) {
    auto p = sender.Pending();
    const std::size_t n = std::min<std::size_t>(p.size(), 1 + rng() % 3000);
    sent.insert(sent.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    sender.Advance(n);
  }
  Expect(sent == whole, "the sender's bytes differ from the pattern");

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* expect;  // text the failure must contain; nullptr: must pass
  } cases[] = {
      {"untouched", [](auto&) {}, nullptr},
      {"changed byte", [](auto& v) { v[77777] ^= 0x01; }, "byte 77777 of 100000 differs"},
      {"missing byte", [](auto& v) { v.erase(v.begin() + 500); }, "byte 500 of 100000 differs"},
      {"extra byte", [](auto& v) { v.push_back(0); }, "1 bytes arrived beyond"},
      {"CR as LF", [](auto& v) { std::replace(v.begin(), v.end(), std::uint8_t('\r'), std::uint8_t('\n')); },
       "differs"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> got = whole;
    c.damage(got);
    StreamVerifier v("check", pattern, total);
    const std::string failure = FailureOf([&] {
      for (std::size_t at = 0; at < got.size();) {
        const std::size_t n = std::min<std::size_t>(got.size() - at, 1 + rng() % 5000);
        v.Accept(std::span(got.data() + at, n));
        at += n;
      }
    });
    if (!c.expect) {
      Expect(failure.empty() && v.complete(), std::string("verifier refused an intact stream: ") + failure);
    } else {
      Expect(failure.find(c.expect) != std::string::npos,
             std::string("verifier, ") + c.name + ": expected \"" + c.expect + "\", got \"" + failure + "\"");
    }
  }
}

void CheckStats() {
  Expect(Median({3, 1, 2}) == 2, "median of 3");
  Expect(Median({4, 1, 3, 2}) == 2.5, "median of 4");
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(101 - i);
  Expect(Percentile(hundred, 99) == 99, "p99 of 1..100");
  Expect(Percentile(hundred, 100) == 100, "p100 of 1..100");
  Expect(Percentile({5}, 99) == 5, "p99 of one sample");
  std::vector<double> thousand(1000, 1.0);
  for (int i = 0; i < 10; ++i) thousand[std::size_t(i)] = 1000;  // the worst 1%
  Expect(Percentile(thousand, 99) == 1, "p99 with exactly 1% outliers");
  thousand[10] = 1000;
  Expect(Percentile(thousand, 99) == 1000, "p99 with 1.1% outliers");
}

void CheckProcesses() {
  SpawnOptions ok;
  ok.argv = {"/bin/sh", "-c", "exit 0"};
  Expect(RunToEnd(ok, Millis(5000)).exited_ok(), "sh exit 0 not seen as success");
  SpawnOptions three;
  three.argv = {"/bin/sh", "-c", "exit 3"};
  const ExitInfo e = RunToEnd(three, Millis(5000));
  Expect(!e.exited_ok() && e.Describe() == "exit 3", "sh exit 3 read as " + e.Describe());
  SpawnOptions missing;
  missing.argv = {"/nonexistent/duplink-bench-no-such-program"};
  Expect(FailureOf([&] { Child::Spawn(missing); }).find("cannot start") != std::string::npos,
         "a program that cannot start was not reported");
  SpawnOptions spin;
  spin.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"};
  Child c = Child::Spawn(spin);
  const ExitInfo& s = c.Wait(Millis(60000));
  Expect(s.exited_ok() && s.cpu_seconds() > 0.01, "a busy child's CPU time was not seen");
  SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  Child z = Child::Spawn(sleeper);
  Expect(z.CpuTime() < std::chrono::milliseconds(100), "a sleeping child's CPU clock reads high");
  const ExitInfo& t = z.Terminate(Millis(5000));
  Expect(WIFSIGNALED(t.status) && WTERMSIG(t.status) == SIGTERM, "SIGTERM not delivered: " + t.Describe());
}

// socat on two pty pairs, as figure 3 runs it, with a small load.
void CheckLoadThroughSocat(const Tools& tools, bool damage_line) {
  PtyPair a = PtyPair::Open(), b = PtyPair::Open();
  if (damage_line) {
    // Turn on CR-to-LF mapping on B's input: bytes the bridge writes into B's
    // slave come out of B's master unchanged, but what the bench writes into
    // B's master reaches socat mapped. The verifier must see it.
    UniqueFd s(::open(b.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    Expect(s && ::tcgetattr(s.get(), &tio) == 0, "cannot read the line settings of " + b.slave_path());
    tio.c_iflag |= ICRNL;
    Expect(::tcsetattr(s.get(), TCSANOW, &tio) == 0, "cannot set the line settings of " + b.slave_path());
  }
  SpawnOptions o;
  // No "raw" here for the damaged line: it would undo the mapping.
  const std::string opts = damage_line ? ",echo=0" : ",raw,echo=0,b115200";
  o.argv = {tools.socat.string(), "FILE:" + a.slave_path() + opts, "FILE:" + b.slave_path() + opts};
  Child socat = Child::Spawn(o);
  const std::string failure = FailureOf([&] {
    PingPong(a.master(), b.master(), 4, "self-test warm-up", socat.pidfd(), Millis(10000));
    PushBothWays(a.master(), b.master(), 1 << 20, 99, "A", "B", socat.pidfd(), Millis(5000));
    const auto pings = PingPong(a.master(), b.master(), 50, "self-test", socat.pidfd());
    Expect(pings.rtt_us.size() == 50, "ping count");
  });
  socat.Terminate();
  if (damage_line) {
    Expect(failure.find("differs") != std::string::npos,
           "a line that maps CR to LF went unnoticed (" + (failure.empty() ? "no failure" : failure) + ")");
  } else {
    Expect(failure.empty(), "the load through socat failed: " + failure);
  }
}

}  // namespace

void RunSelfTest(const Tools& tools) {
  CheckStreams();
  CheckStats();
  CheckProcesses();
  CheckLoadThroughSocat(tools, false);
  CheckLoadThroughSocat(tools, true);
}

}  // namespace bench
