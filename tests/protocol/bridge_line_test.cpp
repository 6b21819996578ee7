// The serial bridge on the Linux platform over real pty pairs: streams both
// ways at once, the traffic reports, stopping in every situation, restarts, a
// far end that goes away, and no descriptor or thread left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

#include "platform/ui/core.h"
#include "support/bridge_fixture.h"
#include "support/bridge_pty.h"
#include "support/eventually.h"
#include "support/rfc2217_peer.h"
#include "support/thread_state.h"

namespace bridge_test {
namespace {

using Clock = std::chrono::steady_clock;

// The traffic lines of a pane text, taken out of it.
struct Reports {
  std::vector<int> ffToPeer;
  std::vector<int> peerToFf;
  std::wstring rest;
};

Reports ParseReports(const std::wstring& text) {
  static const std::wregex line(L"(\\d+) bytes <-BT<-FF<- <<<\r\n|>>> (\\d+) bytes ->BT->FF->\r\n");
  Reports r;
  std::wsregex_iterator it(text.begin(), text.end(), line), end;
  std::size_t from = 0;
  for (; it != end; ++it) {
    const auto& m = *it;
    r.rest += text.substr(from, static_cast<std::size_t>(m.position()) - from);
    from = static_cast<std::size_t>(m.position() + m.length());
    if (m[1].matched)
      r.ffToPeer.push_back(std::stoi(m[1].str()));
    else
      r.peerToFf.push_back(std::stoi(m[2].str()));
  }
  r.rest += text.substr(from);
  return r;
}

int Sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); }

bool ThreadsBecome(std::size_t tasks, int pumps) {
  return test_support::Eventually(
      [&] { return ProcEntries("/proc/self/task") == tasks && platform::RunningThreads() == pumps; }, kHangGuard);
}

// Blocks until `count` threads that are not among `before` sit in poll at
// once: a pump waiting for bytes waits there, on the tty beside its eventfd.
bool NewThreadsInPoll(const std::set<test_support::ThreadId>& before, std::size_t count) {
  return test_support::Eventually(
      [&] {
        std::size_t n = 0;
        for (const test_support::ThreadId id : test_support::Threads())
          if (before.count(id) == 0 && test_support::InPoll(id)) ++n;
        return n >= count;
      },
      kHangGuard);
}

// A thread that has returned may stay listed in /proc for a moment, so a count
// taken as the baseline can be one too high: a leak shows as more, never fewer.
bool ThreadsAtMost(std::size_t tasks) {
  return test_support::Eventually(
      [&] { return ProcEntries("/proc/self/task") <= tasks && platform::RunningThreads() == 0; }, kHangGuard);
}

class BridgeLineTest : public BridgeFixture {
 protected:
  BridgeLineTest() : BridgeFixture(nullptr) {}
  static void SetUpTestSuite() {
    // The test windows' command channel lives in a directory of this test alone.
    static TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  void SetUpPlatform() override {
    for (const PtyPair* p : {&ff, &bt, &irda, &ir}) ASSERT_TRUE(p->ok()) << "no pty pair";
    ASSERT_FALSE(dir_.path().empty());
    InstallBridgeSettings(dir_.path() / "platform.toml",
                          {{"COM1:", ff.path()}, {"COM2:", bt.path()}, {"COM3:", irda.path()}, {"COM5:", ir.path()}});
  }

  void StartWithPeer(int peerCommand, const std::wstring& peerOpened) {
    ASSERT_EQ(Select(peerCommand), 0);
    const std::size_t before = renderer_.Transcript().size();
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(renderer_.Transcript().substr(before), L"COM1: opened\r\n" + peerOpened + kLineSettings);
  }
  void StartBt() { StartWithPeer(110, L"COM2: opened\r\n"); }
  // The pane's text after the start texts.
  std::wstring AfterStart() const {
    const std::wstring t = renderer_.Transcript();
    const auto at = t.find(kLineSettings);
    return at == std::wstring::npos ? L"<not started> " + t : t.substr(at + std::wcslen(kLineSettings));
  }

  TempDir dir_;

 public:
  PtyPair ff, bt, irda, ir;
};

// ---- streams ----

struct PeerCase {
  const char* name;
  int command;
  LPCWSTR opened;
  PtyPair BridgeLineTest::*pair;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

const PeerCase kPeers[] = {
    {"bt", 110, L"COM2: opened\r\n", &BridgeLineTest::bt},
    {"irda", 116, L"IRDA(COM3:) opened\r\n", &BridgeLineTest::irda},
    {"infrared", 111, L"COM5: (IR)opened\r\n", &BridgeLineTest::ir},
};

class StreamTest : public BridgeLineTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(StreamTest, MegabytesBothWaysAtOnceArriveByteForByte) {
  const PtyPair& peer = this->*GetParam().pair;
  StartWithPeer(GetParam().command, GetParam().opened);
  const Bytes toPeer = Stream(3 << 20, 1), toFf = Stream((3 << 20) + 777, 2);

  auto sendFf = std::async(std::launch::async, [&] { return ff.Send(toPeer); });
  auto sendPeer = std::async(std::launch::async, [&] { return peer.Send(toFf); });
  auto atPeer = std::async(std::launch::async, [&] { return peer.Receive(toPeer.size()); });
  auto atFf = std::async(std::launch::async, [&] { return ff.Receive(toFf.size()); });
  EXPECT_TRUE(sendFf.get());
  EXPECT_TRUE(sendPeer.get());
  const Bytes gotAtPeer = atPeer.get(), gotAtFf = atFf.get();
  EXPECT_EQ(gotAtPeer.size(), toPeer.size());
  EXPECT_TRUE(gotAtPeer == toPeer) << "FFUART -> peer differs";
  EXPECT_EQ(gotAtFf.size(), toFf.size());
  EXPECT_TRUE(gotAtFf == toFf) << "peer -> FFUART differs";
  ASSERT_EQ(Stop(), 0);

  // One line per chunk, none above 1024 bytes, together all the bytes.
  const Reports r = ParseReports(AfterStart());
  EXPECT_EQ(Sum(r.ffToPeer), static_cast<int>(toPeer.size()));
  EXPECT_EQ(Sum(r.peerToFf), static_cast<int>(toFf.size()));
  for (const auto* lines : {&r.ffToPeer, &r.peerToFf})
    for (int n : *lines) ASSERT_TRUE(n >= 1 && n <= 1024) << n;
  EXPECT_EQ(r.rest, kReleased);
}

INSTANTIATE_TEST_SUITE_P(Peers, StreamTest, ::testing::ValuesIn(kPeers),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- traffic reports ----

class LogModeTest : public BridgeLineTest, public ::testing::WithParamInterface<int> {};

TEST_P(LogModeTest, ReportsExactlyTheSelectedDirections) {
  const int mode = GetParam();
  StartBt();
  ASSERT_EQ(Select(112 + mode), 0);
  const Bytes a = Stream(700, 3), b = Stream(2900, 4);
  ASSERT_TRUE(ff.Send(a));
  ASSERT_TRUE(bt.Send(b));
  EXPECT_EQ(bt.Receive(a.size()), a);
  EXPECT_EQ(ff.Receive(b.size()), b);
  ASSERT_EQ(Stop(), 0);

  const Reports r = ParseReports(AfterStart());
  EXPECT_EQ(Sum(r.ffToPeer), mode == 2 || mode == 3 ? 700 : 0);
  EXPECT_EQ(Sum(r.peerToFf), mode == 1 || mode == 3 ? 2900 : 0);
  EXPECT_EQ(r.rest, kReleased) << "nothing but report lines and the stop text";
}

INSTANTIATE_TEST_SUITE_P(Modes, LogModeTest, ::testing::Values(0, 1, 2, 3));

TEST_F(BridgeLineTest, LogModeChangeWhileRunningSilencesTheNextChunk) {
  StartBt();
  ASSERT_TRUE(ff.Send(Stream(100, 5)));
  ASSERT_EQ(bt.Receive(100).size(), 100u);
  ASSERT_TRUE(renderer_.WaitFor([](const std::wstring& t) { return Sum(ParseReports(t).ffToPeer) == 100; }));
  ASSERT_EQ(Select(112), 0);
  ASSERT_TRUE(ff.Send(Stream(300, 6)));
  ASSERT_EQ(bt.Receive(300).size(), 300u);
  ASSERT_EQ(Stop(), 0);
  const Reports r = ParseReports(AfterStart());
  EXPECT_EQ(Sum(r.ffToPeer), 100);
  EXPECT_TRUE(r.peerToFf.empty());
}

// ---- stopping ----

TEST_F(BridgeLineTest, StopWithNothingStarted) {
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(renderer_.Transcript(), kReleased);
}

TEST_F(BridgeLineTest, StopWhilePumpsWaitForBytes) {
  const std::set<test_support::ThreadId> before = test_support::Threads();
  StartBt();
  ASSERT_TRUE(NewThreadsInPoll(before, 2)) << "the pumps did not block in their waits";
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(AfterStart(), kReleased);
  EXPECT_EQ(platform::RunningThreads(), 0);
}

TEST_F(BridgeLineTest, StopWhileAPumpIsBlockedInAWrite) {
  StartBt();
  // Nobody reads COM2:'s far end: its queue fills and the pump's write blocks,
  // then COM1:'s queue fills behind it.
  const Bytes flood = Stream(4 << 20, 7);
  const std::size_t taken = ff.SendUntilFull(flood, milliseconds(300));
  ASSERT_LT(taken, flood.size()) << "the ptys took everything unread";
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(ParseReports(AfterStart()).rest, kReleased) << "an aborted write shows no box and no failure";
  EXPECT_TRUE(renderer_.Boxes().empty());
}

TEST_F(BridgeLineTest, StopCarriesOutTheAppendOfAPumpThatWaitsForIt) {
  StartBt();
  ui_->Run([&] {
    // The user-interface thread is busy when the pump's report comes.
    ff.Send(Stream(64, 8));
    bt.Receive(64);
    StopBridge(window(), true);
  });
  const Reports r = ParseReports(AfterStart());
  EXPECT_EQ(Sum(r.ffToPeer), 64);
  EXPECT_EQ(r.rest, kReleased);
}

TEST_F(BridgeLineTest, StartStopStartMovesBytesBothWays) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    StartBt();
    const Bytes a = Stream(5000, 10 + round), b = Stream(6000, 20 + round);
    ASSERT_TRUE(ff.Send(a));
    ASSERT_TRUE(bt.Send(b));
    EXPECT_EQ(bt.Receive(a.size()), a);
    EXPECT_EQ(ff.Receive(b.size()), b);
    ASSERT_EQ(Stop(), 0);
  }
}

// ---- a far end that goes away ----

// The peer's line closes while FFUART keeps sending: each direction stops with
// the one went-away text (the reader of the peer at its wait, the writer to it
// at its next write), no box comes, and no pump is left to spin.
TEST_F(BridgeLineTest, PeerHangUpStopsBothDirectionsWithoutBoxesOrSpinning) {
  StartBt();
  const std::size_t tasks = ProcEntries("/proc/self/task");
  const Bytes last = Stream(200, 30);
  ASSERT_TRUE(bt.Send(last));
  EXPECT_EQ(ff.Receive(last.size()), last) << "what came before the hang-up still goes through";
  bt.CloseMaster();

  ASSERT_TRUE(renderer_.WaitForText(L"COM2: went away, bridge direction stopped\r\n"));
  // FFUART goes on sending, chunk after chunk, for the gone port.
  const auto until = Clock::now() + milliseconds(500);
  std::size_t sent = 0;
  for (std::uint32_t seed = 31; Clock::now() < until; ++seed)
    sent += ff.SendUntilFull(Stream(300, seed), milliseconds(20));
  EXPECT_GT(sent, 0u);
  // Both pumps have ended (a thread that has ended cannot spin).
  EXPECT_TRUE(ThreadsBecome(tasks - 2, 0));
  EXPECT_TRUE(renderer_.Boxes().empty()) << renderer_.Boxes().front();

  ASSERT_EQ(Stop(), 0);
  const std::wstring tail = ParseReports(AfterStart()).rest;
  EXPECT_EQ(tail, L"COM2: went away, bridge direction stopped\r\nCOM2: went away, bridge direction stopped\r\n" +
                      std::wstring(kReleased));
}

// ---- FFUART behind ser2net (RFC 2217) ----

// "COM1:" is the far end of ser2net's telnet(rfc2217) accepter, ser2net serves
// the FFUART pty: every byte value both ways at once, 0xFF (the telnet escape)
// in runs among them, arrives as it was sent.
TEST_F(BridgeLineTest, EveryByteValueBothWaysThroughSer2net) {
  rfc2217_test::Ser2net ser2net(dir_.path(), "serialdev," + ff.path() + ",115200n81,local");
  ASSERT_TRUE(ser2net.ready()) << ser2net.log();
  InstallBridgeSettings(
      dir_.path() / "platform.toml",
      {{"COM1:", ser2net.address()}, {"COM2:", bt.path()}, {"COM3:", irda.path()}, {"COM5:", ir.path()}});
  StartBt();
  Bytes toPeer, toFf;
  for (int round = 0; round < 64; ++round)
    for (int v = 0; v < 256; ++v) {
      toPeer.push_back(static_cast<std::uint8_t>(v));
      toFf.push_back(static_cast<std::uint8_t>(255 - v));
      if ((v + round) % 29 == 0) {
        toPeer.insert(toPeer.end(), static_cast<std::size_t>(round % 5) + 1, 0xFF);
        toFf.insert(toFf.end(), static_cast<std::size_t>(round % 3) + 1, 0xFF);
      }
    }
  auto sendFf = std::async(std::launch::async, [&] { return ff.Send(toPeer); });
  auto sendPeer = std::async(std::launch::async, [&] { return bt.Send(toFf); });
  auto atPeer = std::async(std::launch::async, [&] { return bt.Receive(toPeer.size()); });
  auto atFf = std::async(std::launch::async, [&] { return ff.Receive(toFf.size()); });
  EXPECT_TRUE(sendFf.get());
  EXPECT_TRUE(sendPeer.get());
  const Bytes gotAtPeer = atPeer.get(), gotAtFf = atFf.get();
  EXPECT_EQ(gotAtPeer.size(), toPeer.size());
  EXPECT_TRUE(gotAtPeer == toPeer) << "FFUART -> peer differs";
  EXPECT_EQ(gotAtFf.size(), toFf.size());
  EXPECT_TRUE(gotAtFf == toFf) << "peer -> FFUART differs";
  ASSERT_EQ(Stop(), 0);
  const Reports r = ParseReports(AfterStart());
  EXPECT_EQ(Sum(r.ffToPeer), static_cast<int>(toPeer.size()));
  EXPECT_EQ(Sum(r.peerToFf), static_cast<int>(toFf.size()));
  EXPECT_EQ(r.rest, kReleased);
}

// ---- resources ----

TEST_F(BridgeLineTest, ManyCyclesLeaveNoDescriptorOrThread) {
  // One cycle first: the platform's per-thread wake descriptors of this test's
  // threads exist from then on.
  StartBt();
  ASSERT_EQ(Stop(), 0);
  ASSERT_TRUE(ThreadsBecome(ProcEntries("/proc/self/task"), 0));
  const std::size_t fds = ProcEntries("/proc/self/fd");
  const std::size_t tasks = ProcEntries("/proc/self/task");
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(Start(), 0);
    const Bytes a = Stream(1500, static_cast<std::uint32_t>(cycle));
    ASSERT_TRUE(ff.Send(a));
    ASSERT_EQ(bt.Receive(a.size()), a);
    ASSERT_TRUE(bt.Send(a));
    ASSERT_EQ(ff.Receive(a.size()), a);
    ASSERT_EQ(Stop(), 0);
  }
  EXPECT_TRUE(ThreadsAtMost(tasks));
  EXPECT_EQ(ProcEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace bridge_test
