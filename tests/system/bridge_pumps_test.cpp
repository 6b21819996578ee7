// The bridge's start and stop, its states and its two pumps, on the test
// platform's scripted serial devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/test/test_platform.h"
#include "platform/ui/test/test_ui.h"
#include "support/bridge_fixture.h"
#include "support/eventually.h"

namespace bridge_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pt = platform::test;
using pt::Bytes;

Bytes Pattern(std::size_t n, BYTE seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7 + i / 251);
  return b;
}

std::size_t CountOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// For states the platform shows only as counts: looked at again until they
// hold, within the hang guard.
bool Eventually(const std::function<bool()>& done) { return test_support::Eventually(done, kHangGuard); }

// Threads end a moment after they are seen as ended (the platform counts them
// on their way out).
bool RunningThreadsBecome(int n) {
  return Eventually([n] { return platform::RunningThreads() == n; });
}

class BridgeTest : public BridgeFixture {
 protected:
  BridgeTest() : BridgeFixture(&platform::ui::DefaultRenderer()) {}
  void SetUpPlatform() override {
    pt::Reset();
    pt::SetRegistryDword(L"Drivers\\BuiltIn\\Serial", L"Index", 1);
    pt::SetRegistryDword(L"Drivers\\BuiltIn\\Serial2", L"Index", 2);
    com1 = pt::AddSerialDevice(L"COM1:");
    com2 = pt::AddSerialDevice(L"COM2:");
    com3 = pt::AddSerialDevice(L"COM3:");
    com5 = pt::AddSerialDevice(L"COM5:");
    // Handles that earlier tests left behind are not this test's.
    handlesAtStart_ = pt::OpenHandles();
  }
  void TearDown() override {
    ui_.reset();
    EXPECT_TRUE(RunningThreadsBecome(0)) << "a pump outlived its window";
    EXPECT_EQ(pt::OpenHandles(), handlesAtStart_) << "a stopped bridge holds no port and no thread handle";
    EXPECT_FALSE(com1.IsOpen());
    EXPECT_FALSE(com2.IsOpen());
    BridgeFixture::TearDown();
  }

  std::wstring Pane() const { return pt::PaneText(window()); }
  // The bridge between COM1: and the BT peer COM2:, running.
  void StartBt() {
    BridgePeer = 1;
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Pane(), std::wstring(L"COM1: opened\r\nCOM2: opened\r\n") + kLineSettings);
  }
  std::wstring PaneAfterStart() const {
    const std::wstring p = Pane();
    const std::wstring start = std::wstring(L"COM1: opened\r\nCOM2: opened\r\n") + kLineSettings;
    return p.rfind(start, 0) == 0 ? p.substr(start.size()) : L"<no start texts> " + p;
  }

  pt::SerialDevice com1{nullptr}, com2{nullptr}, com3{nullptr}, com5{nullptr};
  std::size_t handlesAtStart_ = 0;
};

// ---- states and transitions ----

enum class State { Idle, HalfOpen, Running, RunningOnePump };

struct Step {
  const char* action;
  int result;
  std::wstring texts;  // appended by the step
  State state;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

const std::wstring kFfOpened = L"COM1: opened\r\n";
const std::wstring kFfFailed = L"Open FF(COM1:) failed.\r\n";
const std::wstring kIrdaOpened = L"IRDA(COM3:) opened\r\n";
const std::wstring kIrdaFailed = L"Open IRDA(COM3:) failed.\r\n";

// A device that cannot be opened: held by another handle (as by another program).
const Scenario kScenarios[] = {
    {"peer_unavailable_then_available_then_start_while_running",
     {{"hold-com3", 0, L"", State::Idle},
      {"start", 1, kFfOpened + kIrdaFailed + kInvalidHandles, State::HalfOpen},
      {"peer-bt", 1, L"", State::HalfOpen},
      {"release-com3", 0, L"", State::HalfOpen},
      {"start", 0, kFfFailed + kIrdaOpened + kLineSettings, State::Running},
      {"start", 0, kFfFailed + kIrdaFailed + kLineSettings, State::Running},
      {"peer-ir", 1, L"", State::Running},
      {"log-none", 0, L"", State::Running},
      {"stop", 0, kReleased, State::Idle},
      {"peer-bt", 0, L"", State::Idle}}},
    {"both_unavailable_stays_idle",
     {{"hold-com1", 0, L"", State::Idle},
      {"hold-com3", 0, L"", State::Idle},
      {"start", 1, kFfFailed + kIrdaFailed + kInvalidHandles, State::Idle},
      {"peer-ir", 0, L"", State::Idle}}},
    {"ff_unavailable_leaves_the_peer_half_open",
     {{"hold-com1", 0, L"", State::Idle},
      {"start", 1, kFfFailed + kIrdaOpened + kInvalidHandles, State::HalfOpen},
      {"peer-irda", 1, L"", State::HalfOpen},
      {"stop", 0, kReleased, State::Idle}}},
    {"stop_from_half_open_then_start_opens_both_anew",
     {{"hold-com3", 0, L"", State::Idle},
      {"start", 1, kFfOpened + kIrdaFailed + kInvalidHandles, State::HalfOpen},
      {"stop-silent", 0, L"", State::Idle},
      {"release-com3", 0, L"", State::Idle},
      {"start", 0, kFfOpened + kIrdaOpened + kLineSettings, State::Running},
      {"stop", 0, kReleased, State::Idle}}},
    {"stop_without_start",
     {{"stop", 0, kReleased, State::Idle}, {"stop-silent", 0, L"", State::Idle}, {"stop", 0, kReleased, State::Idle}}},
    {"every_peer_gets_the_line_settings_text",
     {{"peer-bt", 0, L"", State::Idle},
      {"start", 0, kFfOpened + L"COM2: opened\r\n" + kLineSettings, State::Running},
      {"stop", 0, kReleased, State::Idle},
      {"peer-ir", 0, L"", State::Idle},
      {"start", 0, kFfOpened + L"COM5: (IR)opened\r\n" + kLineSettings, State::Running},
      {"stop-silent", 0, L"", State::Idle},
      {"peer-irda", 0, L"", State::Idle},
      {"start", 0, kFfOpened + kIrdaOpened + kLineSettings, State::Running},
      {"stop", 0, kReleased, State::Idle}}},
    {"peer_value_out_of_range_opens_no_peer",
     {{"peer-0", 0, L"", State::Idle},
      {"start", 1, kFfOpened + kInvalidHandles, State::HalfOpen},
      {"stop", 0, kReleased, State::Idle}}},
    {"pump_creation_fails_then_the_next_start_adds_it",
     {{"fail-thread", 0, L"", State::Idle},
      {"start", 0, kFfOpened + kIrdaOpened, State::RunningOnePump},
      {"start", 0, kFfFailed + kIrdaFailed + kLineSettings, State::Running},
      {"stop", 0, kReleased, State::Idle}}},
};

class BridgeStatesTest : public BridgeTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void TearDown() override {
    for (HANDLE h : held_) CloseHandle(h);
    BridgeTest::TearDown();
  }
  int Act(const std::string& action) {
    if (action == "start") return Start();
    if (action == "stop") return Stop(true);
    if (action == "stop-silent") return Stop(false);
    if (action == "peer-bt") return Select(110);
    if (action == "peer-ir") return Select(111);
    if (action == "peer-irda") return Select(116);
    if (action == "log-none") return Select(112);
    if (action == "peer-0") {
      BridgePeer = 0;
      return 0;
    }
    if (action == "hold-com1" || action == "hold-com3") {
      const HANDLE h = CreateFileW(action == "hold-com1" ? L"COM1:" : L"COM3:", GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      held_.push_back(h);
      return 0;
    }
    if (action == "release-com3") {
      CloseHandle(held_.back());
      held_.pop_back();
      return 0;
    }
    if (action == "fail-thread") {
      pt::FailCall("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
      return 0;
    }
    ADD_FAILURE() << "unknown action " << action;
    return -1;
  }
  std::vector<HANDLE> held_;
};

TEST_P(BridgeStatesTest, TextsResultsAndStates) {
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.action);
    const std::wstring before = Pane();
    EXPECT_EQ(Act(step.action), step.result);
    const std::wstring after = Pane();
    EXPECT_EQ(after.substr(before.size()), step.texts);

    const bool ff = FfPort != INVALID_HANDLE_VALUE;
    const bool peer = PeerPort != INVALID_HANDLE_VALUE;
    switch (step.state) {
      case State::Idle:
        EXPECT_FALSE(ff || peer);
        EXPECT_TRUE(RunningThreadsBecome(0));
        break;
      case State::HalfOpen:
        EXPECT_NE(ff, peer);
        EXPECT_EQ(platform::RunningThreads(), 0);
        break;
      case State::Running:
        EXPECT_TRUE(ff && peer);
        EXPECT_EQ(platform::RunningThreads(), 2) << "exactly one pump per direction";
        EXPECT_EQ(BridgeRunning.load(), 1);
        break;
      case State::RunningOnePump:
        EXPECT_TRUE(ff && peer);
        EXPECT_EQ(platform::RunningThreads(), 1);
        EXPECT_EQ(BridgeRunning.load(), 1);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeStatesTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(BridgeTest, HalfOpenGoesOnRunningOnTheHandleOfTheFirstStart) {
  const HANDLE other = CreateFileW(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Start(), 1);
  const HANDLE ff = FfPort;
  ASSERT_NE(ff, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(FfPort, ff);
  EXPECT_EQ(com1.Opens(), 1);
  // The pumps run on it: bytes pass COM1: -> COM3:.
  const Bytes a = Pattern(12, 20);
  com1.Arrive(a);
  EXPECT_EQ(com3.WaitWritten(a.size()), a);
}

// ---- traffic ----

class ReportLinesTest : public BridgeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReportLinesTest, LogModeSelectsTheDirections) {
  const int mode = GetParam();
  const bool ffToPeer = mode == 2 || mode == 3;
  const bool peerToFf = mode == 1 || mode == 3;
  StartBt();
  ASSERT_EQ(Select(112 + mode), 0);

  const Bytes a = Pattern(100, 1), b = Pattern(37, 2);
  com1.Arrive(a);
  EXPECT_EQ(com2.WaitWritten(a.size()), a);
  if (ffToPeer) {
    EXPECT_TRUE(renderer_.WaitForText(FfToPeerLine(100)));
  }
  com2.Arrive(b);
  EXPECT_EQ(com1.WaitWritten(b.size()), b);
  if (peerToFf) {
    EXPECT_TRUE(renderer_.WaitForText(PeerToFfLine(37)));
  }
  Stop();

  std::wstring expected;
  if (ffToPeer) expected += FfToPeerLine(100);
  if (peerToFf) expected += PeerToFfLine(37);
  EXPECT_EQ(PaneAfterStart(), expected + kReleased);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReportLinesTest, ::testing::Values(0, 1, 2, 3));

TEST_F(BridgeTest, ChunksAreAtMost1024BytesEachWrittenBeforeTheNextRead) {
  StartBt();
  const Bytes a = Pattern(2500, 3);
  com1.Arrive(a);
  EXPECT_EQ(com2.WaitWritten(a.size()), a);
  ASSERT_TRUE(renderer_.WaitForText(FfToPeerLine(452)));
  Stop();
  EXPECT_EQ(PaneAfterStart(), FfToPeerLine(1024) + FfToPeerLine(1024) + FfToPeerLine(452) + kReleased);
  std::vector<std::string> writes;
  for (const std::string& c : com2.Calls())
    if (c.rfind("WriteFile", 0) == 0) writes.push_back(c);
  EXPECT_THAT(writes, ElementsAre("WriteFile(1024)", "WriteFile(1024)", "WriteFile(452)"));
}

TEST_F(BridgeTest, IdlePumpsBlockInsteadOfPolling) {
  StartBt();
  com1.Arrive(Pattern(10, 4));
  com2.WaitWritten(10);
  com2.Arrive(Pattern(20, 5));
  com1.WaitWritten(20);
  // Both pumps back in their waits for bytes, one on each port ...
  ASSERT_TRUE(com1.WaitBlocked(1, kHangGuard));
  ASSERT_TRUE(com2.WaitBlocked(1, kHangGuard));
  // ... and staying there: what is shown is that nothing happens, so this waits
  // long enough for a polling pump to read a hundred times.
  std::this_thread::sleep_for(milliseconds(150));

  // One read per chunk, asking for what was queued: a read for a whole 1024-byte
  // chunk would sit out the port's 1 ms read time-out before passing a lone byte on.
  const std::pair<const pt::SerialDevice*, const char*> sources[] = {{&com1, "ReadFile(10)"}, {&com2, "ReadFile(20)"}};
  for (const auto& [d, read] : sources) {
    const auto calls = d->Calls();
    EXPECT_EQ(CountOf(calls, "SetCommMask(0x01)"), 1u) << "EV_RXCHAR alone on the pump's source";
    EXPECT_EQ(CountOf(calls, read), 1u);
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("ReadFile(", 0) == 0; }),
        1);
    EXPECT_EQ(CountOf(calls, "WaitCommEvent"), 2u);
  }
}

// The IrDA peer reads at once with what has arrived (its driver's time-outs), so
// its pump reads for the whole chunk without asking first; FFUART's pump asks.
TEST_F(BridgeTest, APeerThatReadsAtOnceIsReadWithoutAskingWhatIsQueued) {
  BridgePeer = 3;
  ASSERT_EQ(Start(), 0);
  com3.Arrive(Pattern(30, 6));
  EXPECT_EQ(com1.WaitWritten(30), Pattern(30, 6));
  com1.Arrive(Pattern(12, 7));
  EXPECT_EQ(com3.WaitWritten(12), Pattern(12, 7));
  Stop();
  const auto peer = com3.Calls();
  EXPECT_EQ(CountOf(peer, "ReadFile(1024)"), 1u);
  EXPECT_EQ(CountOf(peer, "ClearCommError"), 0u);
  const auto ff = com1.Calls();
  EXPECT_EQ(CountOf(ff, "ReadFile(12)"), 1u);
  EXPECT_EQ(CountOf(ff, "ClearCommError"), 1u);
}

TEST_F(BridgeTest, LogModeChangeTakesEffectFromTheNextChunk) {
  StartBt();
  const int modes[] = {3, 0, 2, 1, 3, 0, 2};
  std::size_t sent = 0, waits = 1;
  std::wstring expected;
  for (int mode : modes) {
    ASSERT_EQ(Select(112 + mode), 0);
    const int n = 10 + mode;
    sent += static_cast<std::size_t>(n);
    com1.Arrive(Pattern(static_cast<std::size_t>(n), static_cast<BYTE>(mode)));
    com2.WaitWritten(sent);
    if (mode == 2 || mode == 3) expected += FfToPeerLine(n);
    // The pump waits for COM1: again only after it has decided on this chunk's line.
    ++waits;
    ASSERT_TRUE(Eventually([&] { return CountOf(com1.Calls(), "WaitCommEvent") == waits; }));
    EXPECT_EQ(PaneAfterStart(), expected);
  }
  Stop();
  EXPECT_EQ(PaneAfterStart(), expected + kReleased);
}

// Every peer passes small chunks both ways as soon as they arrive, whether its
// line is set up (BT) or runs as its driver has it (infrared, IrDA).
struct PeerCase {
  const char* name;
  int command;
  LPCWSTR device;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

const PeerCase kPeerCases[] = {
    {"bt", 110, L"COM2:"},
    {"infrared", 111, L"COM5:"},
    {"irda", 116, L"COM3:"},
};

class PeerTrafficTest : public BridgeTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerTrafficTest, SmallChunksPassBothWaysAtOnce) {
  ASSERT_EQ(Select(GetParam().command), 0);
  pt::SerialDevice peer = GetParam().device == std::wstring(L"COM2:")   ? com2
                          : GetParam().device == std::wstring(L"COM5:") ? com5
                                                                        : com3;
  ASSERT_EQ(Start(), 0);
  const Bytes a = Pattern(9, 30), b = Pattern(11, 31);
  com1.Arrive(a);
  peer.Arrive(b);
  EXPECT_EQ(peer.WaitWritten(a.size()), a);
  EXPECT_EQ(com1.WaitWritten(b.size()), b);
  EXPECT_TRUE(renderer_.WaitForText(FfToPeerLine(9)));
  EXPECT_TRUE(renderer_.WaitForText(PeerToFfLine(11)));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTrafficTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Short and failing writes: the rest of a chunk is written; a write that takes
// nothing is no failure and is tried again; a failure shows the pump's box and
// costs only the rest of that chunk.
struct WriteCase {
  const char* name;
  bool fromFf;              // the chunk travels COM1: -> COM2:
  std::vector<int> script;  // k >= 0: the write takes k bytes; -1: it fails
  std::size_t chunk;
  std::size_t delivered;
  std::optional<int> reported;  // the number in the report line
  bool box;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWriteCases[] = {
    {"ff_short_write_rest_follows", true, {40}, 100, 100, 100, false},
    {"ff_two_short_writes", true, {40, 1}, 100, 100, 100, false},
    {"ff_short_then_failure", true, {40, -1}, 100, 40, 40, true},
    {"ff_failure_takes_nothing", true, {-1}, 100, 0, std::nullopt, true},
    {"ff_write_takes_nothing_is_tried_again", true, {0}, 100, 100, 100, false},
    {"ff_short_then_nothing_then_the_rest", true, {40, 0, 0}, 100, 100, 100, false},
    {"peer_writes_take_nothing_three_times", false, {0, 0, 0}, 50, 50, 50, false},
    {"peer_short_write_rest_follows", false, {10}, 50, 50, 50, false},
    {"peer_short_then_failure_reports_bytes_read", false, {10, -1}, 50, 10, 50, true},
    {"peer_failure_takes_nothing", false, {-1}, 50, 0, std::nullopt, true},
};

class WriteResultTest : public BridgeTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteResultTest, RestIsWrittenFailureShowsTheBox) {
  const WriteCase& c = GetParam();
  pt::SerialDevice& source = c.fromFf ? com1 : com2;
  pt::SerialDevice& destination = c.fromFf ? com2 : com1;
  const std::wstring failure = c.fromFf ? L"Fail to write to BT/Irda\r\n" : L"Fail to write FF(GSM)";
  StartBt();
  for (int step : c.script) {
    if (step < 0)
      destination.FailWrite(ERROR_GEN_FAILURE);
    else
      destination.TakeOnWrite(static_cast<std::size_t>(step));
  }

  const Bytes chunk = Pattern(c.chunk, 6);
  source.Arrive(chunk);
  if (c.box) {
    ASSERT_TRUE(pt::WaitForMessageBoxes(1));
  }
  if (c.reported) {
    ASSERT_TRUE(renderer_.WaitForText(c.fromFf ? FfToPeerLine(*c.reported) : PeerToFfLine(*c.reported)));
  }
  // The pump goes on with the next chunk; the failed rest is not sent again.
  const Bytes next = Pattern(30, 7);
  source.Arrive(next);
  const Bytes written = destination.WaitWritten(c.delivered + next.size());
  Bytes expected(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.delivered));
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(written, expected);
  ASSERT_TRUE(renderer_.WaitForText(c.fromFf ? FfToPeerLine(30) : PeerToFfLine(30)));
  Stop();

  std::wstring lines;
  if (c.reported) lines += c.fromFf ? FfToPeerLine(*c.reported) : PeerToFfLine(*c.reported);
  lines += c.fromFf ? FfToPeerLine(30) : PeerToFfLine(30);
  EXPECT_EQ(PaneAfterStart(), lines + kReleased);
  const auto boxes = pt::MessageBoxes();
  ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
  if (c.box) {
    EXPECT_EQ(boxes[0].text, failure);
    EXPECT_EQ(boxes[0].caption, failure);
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_FALSE(boxes[0].modal) << "shown on the pump's own thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteResultTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A destination that takes nothing for the whole of its write time limit: the
// rest of the chunk is dropped as a short write's is, without a box, and the
// pump goes on.
TEST_F(BridgeTest, WriteThatTakesNothingForItsTimeLimitDropsTheChunkWithoutABox) {
  StartBt();
  COMMTIMEOUTS limited{};
  limited.WriteTotalTimeoutConstant = 30;
  ASSERT_TRUE(SetCommTimeouts(PeerPort, &limited));
  com2.StallWrites(true);
  com1.Arrive(Pattern(100, 14));
  // The pump has tried and given up once the stalled write has used its limit:
  // it has left COM1: for the write, and is back waiting on COM1: for bytes.
  ASSERT_TRUE(Eventually([&] { return CountOf(com2.Calls(), "WriteFile(100)") == 1; }));
  ASSERT_TRUE(com1.WaitBlocked(1, kHangGuard)) << "the stalled write did not end by its time limit";
  com2.StallWrites(false);
  const Bytes next = Pattern(30, 15);
  com1.Arrive(next);
  EXPECT_EQ(com2.WaitWritten(next.size()), next);
  ASSERT_TRUE(renderer_.WaitForText(FfToPeerLine(30)));
  Stop();
  EXPECT_EQ(PaneAfterStart(), FfToPeerLine(30) + kReleased);
  EXPECT_TRUE(pt::MessageBoxes().empty());
}

TEST_F(BridgeTest, FailureBoxHoldsOnlyItsOwnDirection) {
  pt::SetBoxRule(pt::HoldBoxes);
  StartBt();
  com2.FailWrite(ERROR_GEN_FAILURE);
  com1.Arrive(Pattern(64, 8));
  ASSERT_TRUE(pt::WaitForMessageBoxes(1));

  // The other direction goes on while the box shows ...
  const Bytes back = Pattern(200, 9);
  com2.Arrive(back);
  EXPECT_EQ(com1.WaitWritten(back.size()), back);
  EXPECT_TRUE(renderer_.WaitForText(PeerToFfLine(200)));
  // ... and this one stands still until it is dismissed.
  const Bytes held = Pattern(16, 10);
  com1.Arrive(held);
  EXPECT_TRUE(com2.WaitWritten(1, milliseconds(100)).empty());
  ASSERT_TRUE(pt::AnswerMessageBox(0, IDOK));
  EXPECT_EQ(com2.WaitWritten(held.size()), held);
  EXPECT_TRUE(renderer_.WaitForText(FfToPeerLine(16)));
  EXPECT_EQ(pt::MessageBoxes().size(), 1u);
}

TEST_F(BridgeTest, StopWaitsForAFailureBoxToBeDismissed) {
  pt::SetBoxRule(pt::HoldBoxes);
  StartBt();
  com1.FailWrite(ERROR_GEN_FAILURE);
  com2.Arrive(Pattern(8, 40));
  ASSERT_TRUE(pt::WaitForMessageBoxes(1));

  auto stopped = std::async(std::launch::async, [&] { return Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(150)), std::future_status::timeout)
      << "the pump showing the box is not ended by force";
  EXPECT_TRUE(com2.IsOpen()) << "no port closes under a pump that still runs";
  ASSERT_TRUE(pt::AnswerMessageBox(0, IDOK));
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_EQ(PaneAfterStart(), kReleased);
}

// ---- line events and a port that goes away ----

struct LineEventCase {
  const char* name;
  bool onFf;
  bool hangUp;  // else a framing error with the bytes
};
void PrintTo(const LineEventCase& c, std::ostream* os) { *os << c.name; }

const LineEventCase kLineEventCases[] = {
    {"peer_hangs_up", false, true},
    {"ff_hangs_up", true, true},
    {"peer_line_error", false, false},
    {"ff_line_error", true, false},
};

class LineEventTest : public BridgeTest, public ::testing::WithParamInterface<LineEventCase> {};

TEST_P(LineEventTest, HangUpStopsThatDirectionWithItsTextLineErrorsPassThrough) {
  const LineEventCase& c = GetParam();
  pt::SerialDevice& source = c.onFf ? com1 : com2;
  pt::SerialDevice& destination = c.onFf ? com2 : com1;
  const std::wstring name = c.onFf ? L"COM1:" : L"COM2:";
  StartBt();
  ASSERT_EQ(Select(112), 0);  // no traffic lines: the pane shows only the event's text

  const Bytes before = Pattern(50, 11);
  if (c.hangUp) {
    source.Arrive(before);
    source.HangUp();
  } else {
    source.LineError(CE_FRAME, before);
  }
  // What arrived before the event still goes through.
  EXPECT_EQ(destination.WaitWritten(before.size()), before);

  if (c.hangUp) {
    ASSERT_TRUE(renderer_.WaitForText(name + L" went away, bridge direction stopped\r\n"));
    EXPECT_TRUE(RunningThreadsBecome(1)) << "that pump ends; the other goes on";
    const std::size_t calls = source.Calls().size();
    // That nothing more happens: long enough for a pump that kept asking the
    // gone port to ask it a hundred times.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(source.Calls().size(), calls) << "a gone port is not asked again and again";
    // Bytes for the gone port: the other direction stops too, with the same
    // text once, instead of a box for every chunk.
    for (int i = 0; i < 5; ++i) destination.Arrive(Pattern(64, 12));
    EXPECT_TRUE(RunningThreadsBecome(0)) << "the direction that writes to the gone port ends";
  } else {
    const Bytes after = Pattern(25, 13);
    source.Arrive(after);
    Bytes both = before;
    both.insert(both.end(), after.begin(), after.end());
    EXPECT_EQ(destination.WaitWritten(both.size()), both);
    EXPECT_EQ(platform::RunningThreads(), 2);
  }
  Stop();
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_FALSE(com2.IsOpen());
  const std::wstring wentAway = name + L" went away, bridge direction stopped\r\n";
  EXPECT_EQ(PaneAfterStart(), (c.hangUp ? wentAway + wentAway : L"") + kReleased);
  EXPECT_TRUE(pt::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Events, LineEventTest, ::testing::ValuesIn(kLineEventCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A write that fails with the error of a removed or hung-up device ends that
// direction with the port's went-away text and no box; the other goes on.
struct GoneWriteCase {
  const char* name;
  bool fromFf;
  DWORD error;
};
void PrintTo(const GoneWriteCase& c, std::ostream* os) { *os << c.name; }

const GoneWriteCase kGoneWriteCases[] = {
    {"to_peer_io_device", true, ERROR_IO_DEVICE},
    {"to_peer_no_device", true, ERROR_DEV_NOT_EXIST},
    {"to_ff_io_device", false, ERROR_IO_DEVICE},
    {"to_ff_no_device", false, ERROR_DEV_NOT_EXIST},
};

class GoneWriteTest : public BridgeTest, public ::testing::WithParamInterface<GoneWriteCase> {};

TEST_P(GoneWriteTest, StopsThatDirectionWithTheWentAwayText) {
  const GoneWriteCase& c = GetParam();
  pt::SerialDevice& source = c.fromFf ? com1 : com2;
  pt::SerialDevice& destination = c.fromFf ? com2 : com1;
  const std::wstring wentAway =
      std::wstring(c.fromFf ? L"COM2:" : L"COM1:") + L" went away, bridge direction stopped\r\n";
  StartBt();
  ASSERT_EQ(Select(112), 0);  // no traffic lines
  destination.FailWrite(c.error);
  source.Arrive(Pattern(40, 16));
  ASSERT_TRUE(renderer_.WaitForText(wentAway));
  EXPECT_TRUE(RunningThreadsBecome(1));
  // The other direction still carries its bytes.
  const Bytes back = Pattern(20, 17);
  destination.Arrive(back);
  EXPECT_EQ(source.WaitWritten(back.size()), back);
  Stop();
  EXPECT_EQ(PaneAfterStart(), wentAway + kReleased);
  EXPECT_TRUE(pt::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, GoneWriteTest, ::testing::ValuesIn(kGoneWriteCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(BridgeTest, FailedReadIsSilentAndThePumpGoesOn) {
  StartBt();
  pt::FailCall("ReadFile", ERROR_GEN_FAILURE, 1);
  const Bytes a = Pattern(70, 14);
  com1.Arrive(a);
  EXPECT_EQ(com2.WaitWritten(a.size()), a);
  ASSERT_TRUE(renderer_.WaitForText(FfToPeerLine(70)));
  Stop();
  EXPECT_EQ(PaneAfterStart(), FfToPeerLine(70) + kReleased);
  EXPECT_EQ(pt::CallCount("ReadFile"), 2);
}

// ---- stopping ----

struct StopCase {
  const char* name;
  bool stallPeerWrites;  // the FF pump is blocked in WriteFile
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"pumps_waiting_for_bytes", false},
    {"pump_blocked_in_a_write", true},
};

class StopTest : public BridgeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, WakesThePumpsThenClosesThePorts) {
  StartBt();
  if (GetParam().stallPeerWrites) {
    com2.StallWrites(true);
    com1.Arrive(Pattern(300, 15));
    // The pump is in its write once both calls on COM2: are blocked: the other
    // pump's wait for bytes and the stalled write.
    ASSERT_TRUE(com2.WaitBlocked(2, kHangGuard));
    EXPECT_EQ(com1.Pending(), 0u);
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(PaneAfterStart(), kReleased) << "an aborted write is not a failed write: no box, no line";
  EXPECT_TRUE(pt::MessageBoxes().empty());
  EXPECT_TRUE(RunningThreadsBecome(0));

  for (const pt::SerialDevice* d : {&com1, &com2}) {
    const auto calls = d->Calls();
    const auto at = [&](const std::string& call) {
      return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // Wake first, close only after both pumps have ended.
    EXPECT_LT(at("SetCommMask(0x00)"), at("PurgeComm(0x03)"));
    EXPECT_LT(at("PurgeComm(0x03)"), at("CloseHandle"));
    EXPECT_EQ(calls.back(), "CloseHandle") << "no call on a closed port";
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(BridgeTest, StopCarriesOutAPumpsAppendThatWaitsForTheUiThread) {
  StartBt();
  // The user-interface thread is busy when the pump's report comes, and stops
  // the bridge right after: its wait must carry the append out.
  const Bytes a = Pattern(90, 16);
  ui_->Run([&] {
    com1.Arrive(a);
    com2.WaitWritten(a.size());
    StopBridge(window(), true);
  });
  EXPECT_EQ(com2.Written(), a);
  EXPECT_EQ(PaneAfterStart(), FfToPeerLine(90) + kReleased);
}

TEST_F(BridgeTest, ClosingTheWindowStopsTheBridgeWithoutText) {
  StartBt();
  const std::size_t appends = renderer_.Appends().size();
  ui_->Close();
  EXPECT_EQ(renderer_.Appends().size(), appends);
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_FALSE(com2.IsOpen());
  EXPECT_TRUE(RunningThreadsBecome(0));
}

TEST_F(BridgeTest, StartStopStartMovesBytesBothWays) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    com1.ClearWritten();
    com2.ClearWritten();
    BridgePeer = 1;
    ASSERT_EQ(Start(), 0);
    const Bytes a = Pattern(333, static_cast<BYTE>(round)), b = Pattern(444, static_cast<BYTE>(round + 50));
    com1.Arrive(a);
    com2.Arrive(b);
    EXPECT_EQ(com2.WaitWritten(a.size()), a);
    EXPECT_EQ(com1.WaitWritten(b.size()), b);
    ASSERT_EQ(Stop(), 0);
    EXPECT_FALSE(com1.IsOpen());
    EXPECT_TRUE(RunningThreadsBecome(0));
  }
  EXPECT_EQ(com1.Opens(), 3);
  EXPECT_EQ(pt::CallCount("CreateThread"), 6);
}

}  // namespace
}  // namespace bridge_test
