// The update sequence's own decisions on the test platform: the caster's gate,
// one update at a time, and a start whose worker thread cannot be created.
// Whole updates run against the simulated module in the protocol tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/pane.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/power.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/ui/test/test_ui.h"
#include "support/update_fixture.h"
#include "update/update_progress.h"
#include "update/update_sequence.h"
#include "update/update_session.h"

namespace update_test {
namespace {

using Clock = std::chrono::steady_clock;

class UpdateSequenceTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    window = CreatePaneWindow();
    ASSERT_NE(window, nullptr);
    TheUpdate().GiveBackRunning();
  }
  void TearDown() override {
    DestroyWindow(window);
    TheUpdate().GiveBackRunning();
    LinkTest::TearDown();
  }
  std::wstring Pane() const { return platform::test::PaneText(window); }

  HWND window = nullptr;
};

TEST_F(UpdateSequenceTest, CasterPausesSynchronouslyResumesAndEnds) {
  OpenQuietly();
  const HANDLE caster = StartCaster();
  ASSERT_NE(caster, nullptr);
  const Bytes some = com1.WaitWritten(5);
  ASSERT_GE(some.size(), 5u);
  EXPECT_EQ(some, Bytes(some.size(), 0x55));

  // A write in flight when the pause comes: the pause waits for it to end.
  com1.StallWrites(true);
  ASSERT_TRUE(com1.WaitBlocked()) << "the caster's write did not block on the stalled line";
  std::atomic<bool> released{false};
  std::thread release([&] {
    Sleep(100);  // the write stays in flight this long
    released = true;
    com1.StallWrites(false);
  });
  PauseCaster();
  const bool pauseWaited = released;
  const std::size_t atPause = com1.Written().size();
  release.join();
  EXPECT_TRUE(pauseWaited) << "the pause returned while the write was still in flight";
  Sleep(200);
  EXPECT_EQ(com1.Written().size(), atPause) << "no 0x55 between pause and resume";

  ResumeCaster();
  const auto resumed = Clock::now();
  EXPECT_GE(com1.WaitWritten(atPause + 10).size(), atPause + 10);
  EXPECT_GE(Clock::now() - resumed, milliseconds(80));  // at its 10 ms cadence, not a burst

  PauseCaster();
  StopCaster();
  const std::size_t atStop = com1.Written().size();
  EXPECT_EQ(WaitForSingleObject(caster, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(com1.Written().size(), atStop) << "nothing after the last pause";
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(caster, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(caster);
}

TEST_F(UpdateSequenceTest, StartWhileAnUpdateRunsIsRefusedUntouched) {
  TheUpdate().TakeRunning();
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  EXPECT_EQ(StartUpdate(window), 0);
  EXPECT_EQ(Pane(), kUpdateAlreadyRunningText);
  EXPECT_TRUE(TheUpdate().Running());
  EXPECT_THAT(platform::test::RilRequests(), ::testing::IsEmpty());
  EXPECT_EQ(platform::test::CallCount("CreateThread"), 0);
}

// A "COM1:" that cannot be opened stops the start before the radio interface
// is asked anything, with the pane's "Open Comport fail!!" and the reason as the cause.
TEST_F(UpdateSequenceTest, PortThatCannotBeOpenedStopsTheStartBeforeTheRadioIsTouched) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  platform::test::FailDeviceCheck(L"COM1:", ERROR_FILE_NOT_FOUND, "/dev/ttyUSB9: No such file or directory");
  EXPECT_EQ(StartUpdate(window), 0);
  EXPECT_EQ(Pane(), L"Open Comport fail!!\r\n");
  EXPECT_EQ(TheUpdate().FailureText(), L"cannot open COM1: /dev/ttyUSB9: No such file or directory");
  EXPECT_FALSE(TheUpdate().Running());
  EXPECT_EQ(platform::test::RilOpens(), 0);
  EXPECT_THAT(platform::test::RilRequests(), ::testing::IsEmpty());
  EXPECT_EQ(platform::test::CallCount("CreateThread"), 0);
  EXPECT_FALSE(platform::test::SleepBlocked());
}

TEST_F(UpdateSequenceTest, StartWithoutAWorkerThreadSaysSoAndReturnsZero) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  platform::test::SetClockScale(50);  // the start's 5.5 s of waiting
  platform::test::FailCall("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(StartUpdate(window), 0);
  EXPECT_EQ(Pane(),
            L"Confirming GPRS state to discconect\r\n"
            L"Cannot start the update, error code: 0x00000008\r\n");
  EXPECT_FALSE(TheUpdate().Running());

  // The next request starts afresh; with "COM1:" held the worker ends at once.
  const HANDLE holder = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(StartUpdate(window), 1);
  HANDLE worker = TheUpdate().WorkerThread();
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(MsgWaitForThreads(1, &worker, 200000), WAIT_OBJECT_0);
  EXPECT_FALSE(TheUpdate().Running());
  EXPECT_EQ(Pane(),
            L"Confirming GPRS state to discconect\r\n"
            L"Cannot start the update, error code: 0x00000008\r\n"
            L"Confirming GPRS state to discconect\r\n"
            L"Open Comport fail!!\r\n");
  CloseHandle(holder);
}

// "COM1:" going away during the handshake stops the update at once: the pane
// says so, no new attempt, the caster and the link end, the final state says
// why. Once the port is back, the next request updates again.
TEST_F(UpdateSequenceTest, PortGoneStopsAndTheNextRequestStartsAgainOnceThePortIsBack) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  platform::test::SetClockScale(50);  // the start's 5.5 s and the attempt's 1 s
  const auto runOnce = [&](platform::test::SerialDevice device) {
    EXPECT_EQ(StartUpdate(window), 1);
    // The adapter is unplugged while the worker casts.
    EXPECT_GE(device.WaitWritten(3).size(), 3u);
    device.HangUp();
    HANDLE worker = TheUpdate().WorkerThread();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(MsgWaitForThreads(1, &worker, 20000), WAIT_OBJECT_0);
  };
  runOnce(com1);
  const std::wstring once = L"Confirming GPRS state to discconect\r\nCOM1: went away, update stopped\r\n";
  EXPECT_EQ(Pane(), once);
  EXPECT_FALSE(TheUpdate().Running());
  EXPECT_FALSE(TheUpdate().TheCaster().Started());
  EXPECT_FALSE(com1.IsOpen());
  const auto traces = Traces();
  EXPECT_EQ(std::count(traces.begin(), traces.end(), L"!Cast 55h!\r\n"), 1);
  const auto latest = platform::test::LatestProgress();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->final);
  EXPECT_EQ(latest->text, L"Update failed: COM1: went away");

  // Plugged back in: a new request opens it and casts again.
  com1 = platform::test::AddSerialDevice(L"COM1:");
  runOnce(com1);
  EXPECT_EQ(com1.Opens(), 1);
  EXPECT_EQ(Pane(), once + once);
}

}  // namespace
}  // namespace update_test

namespace update_test {
namespace {

// The machine is kept awake from the accepted start to the worker's end,
// whichever way the worker ends; a refused start never asks.
TEST_F(UpdateSequenceTest, SleepBlockFromTheAcceptedStartToTheWorkersEnd) {
  using platform::test::SleepBlockEvents;
  platform::test::SetClockScale(50);
  platform::test::UseRil();
  EXPECT_EQ(StartUpdate(window), 0);  // no AC
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::SetRilAnswer(0x030001FC, {false, ERROR_GEN_FAILURE, {}});
  EXPECT_EQ(StartUpdate(window), 0);  // hang-up refused
  EXPECT_THAT(SleepBlockEvents(), ::testing::IsEmpty());

  platform::test::UseRil();
  platform::test::SetRilAnswer(0x030001FC, {});
  platform::test::FailCall("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(StartUpdate(window), 0);
  const std::vector<std::wstring> once = {L"begin: Updating the radio module's firmware", L"end"};
  EXPECT_EQ(SleepBlockEvents(), once);

  // "COM1:" held: the worker ends at its open.
  const HANDLE holder = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(StartUpdate(window), 1);
  EXPECT_TRUE(platform::test::SleepBlocked()) << "held while the worker runs";
  HANDLE worker = TheUpdate().WorkerThread();
  EXPECT_EQ(MsgWaitForThreads(1, &worker, 200000), WAIT_OBJECT_0);
  EXPECT_FALSE(platform::test::SleepBlocked());
  EXPECT_EQ(SleepBlockEvents().size(), 4u);
  CloseHandle(holder);
}

}  // namespace
}  // namespace update_test
