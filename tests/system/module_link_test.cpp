// The module link on the test platform's scripted "COM1:": the open and its
// refusals, what reaches the device, single bytes, blocks and the byte wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/threads.h"
#include "platform/ui/test/test_ui.h"
#include "platform/wide_utf8.h"
#include "support/thread_state.h"
#include "support/update_fixture.h"

namespace update_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

std::wstring ByteTrace(wchar_t asChar, const wchar_t* hex) {
  return std::wstring(L"A byte got from TARN02A : ") + asChar + L" , " + hex + L" h\r\n";
}

// Index of the first call named `name` (with or without arguments), or -1.
long IndexOf(const std::vector<std::string>& calls, const std::string& name) {
  auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(name, 0) == 0; });
  return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
}

using ModuleLinkOpen = LinkTest;

TEST_F(ModuleLinkOpen, ConfiguresTheLineExactly) {
  ASSERT_TRUE(OpenModuleLink());
  ASSERT_TRUE(com1.IsOpen());
  EXPECT_NE(CurrentModuleLink().port->portHandle, nullptr);
  EXPECT_STREQ(CurrentModuleLink().port->portName, L"COM1:");
  EXPECT_THAT(Traces(), ElementsAre(L"Open : COM1:\r\n"));

  const DCB dcb = com1.LastDcb().value();
  DCB expected{};
  expected.DCBlength = 28;
  expected.BaudRate = 115200;
  expected.fBinary = 1;
  expected.fDtrControl = DTR_CONTROL_ENABLE;
  expected.fTXContinueOnXoff = 1;
  expected.fRtsControl = RTS_CONTROL_ENABLE;
  expected.ByteSize = 8;
  expected.Parity = NOPARITY;
  expected.StopBits = ONE5STOPBITS;
  // Every other field, flag and reserved byte is zero.
  EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof(DCB)), 0);
  EXPECT_EQ(dcb.StopBits, 1);

  const COMMTIMEOUTS t = com1.LastTimeouts().value();
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);

  EXPECT_THAT(com1.Purges(), ElementsAre(0x0Fu));
  EXPECT_THAT(com1.Escapes(), ElementsAre(SETDTR, SETRTS));

  // Purge, line settings, time-outs, DTR, RTS, queues: in this order.
  const auto calls = com1.Calls();
  const long purge = IndexOf(calls, "PurgeComm(0x0F)");
  const long state = IndexOf(calls, "SetCommState");
  const long timeouts = IndexOf(calls, "SetCommTimeouts");
  const long dtr = IndexOf(calls, "EscapeCommFunction(5)");
  const long rts = IndexOf(calls, "EscapeCommFunction(3)");
  const long queues = IndexOf(calls, "SetupComm(32768,32768)");
  ASSERT_GE(purge, 0);
  EXPECT_LT(purge, state);
  EXPECT_LT(state, timeouts);
  EXPECT_LT(timeouts, dtr);
  EXPECT_LT(dtr, rts);
  EXPECT_LT(rts, queues);
}

TEST_F(ModuleLinkOpen, PortHeldElsewhereOrAbsentGivesNullHandleAndOnlyTheOpenTrace) {
  const HANDLE holder = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(OpenModuleLink());
  EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
  EXPECT_THAT(Traces(), ElementsAre(L"Open : COM1:\r\n"));
  CloseHandle(holder);

  platform::test::Reset();  // no "COM1:" at all
  platform::test::ClearTrace();
  EXPECT_FALSE(OpenModuleLink());
  EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
  EXPECT_THAT(Traces(), ElementsAre(L"Open : COM1:\r\n"));
}

// A refused configuration closes the port again: the next open finds it free.
TEST_F(ModuleLinkOpen, RefusedConfigurationClosesThePort) {
  struct Case {
    const char* call;
    const wchar_t* description;
  };
  const Case cases[] = {
      {"SetCommState", L"Error (31) configuring COM1:"},
      {"SetCommTimeouts", L"Error (31) setting comm port timeout parameters COM1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    platform::test::FailCall(c.call, ERROR_GEN_FAILURE);
    EXPECT_FALSE(OpenModuleLink());
    EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
    EXPECT_FALSE(com1.IsOpen());
    EXPECT_EQ(CurrentModuleLink().error, c.description);

    EXPECT_TRUE(OpenModuleLink());
    EXPECT_TRUE(com1.IsOpen());
    CloseModuleLink();
  }
}

TEST_F(ModuleLinkOpen, ReopeningReleasesTheEarlierRecordAndItsPort) {
  const std::size_t handlesBefore = platform::test::OpenHandles();
  ASSERT_TRUE(OpenModuleLink());
  ASSERT_TRUE(OpenModuleLink());  // the earlier port is closed, not left held
  EXPECT_TRUE(com1.IsOpen());
  EXPECT_EQ(com1.Opens(), 2);
  // The port and the link's one watchdog thread; the earlier watchdog has ended.
  EXPECT_EQ(platform::test::OpenHandles(), handlesBefore + 2);
  EXPECT_EQ(platform::test::CallCount("CreateThread"), 2);
}

// The waits' time limits need the watchdog: a link without one is not opened,
// the failure is traced and described, and the port is free again.
TEST_F(ModuleLinkOpen, NoWatchdogThreadFailsTheOpen) {
  platform::test::FailCall("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(OpenModuleLink());
  EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_EQ(CurrentModuleLink().error, L"Error (8) starting the watchdog of COM1:");
  EXPECT_THAT(Traces(), ::testing::Contains(L"Cannot start the watchdog of COM1:, error code: 0x00000008\r\n"));
  EXPECT_TRUE(OpenModuleLink());
}

TEST_F(ModuleLinkOpen, CloseTwiceClosesOnce) {
  const std::size_t handlesBefore = platform::test::OpenHandles();
  ASSERT_TRUE(OpenModuleLink());
  CloseModuleLink();
  CloseModuleLink();
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
  const auto calls = com1.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseHandle"), 1);
  EXPECT_THAT(com1.Purges(), ElementsAre(0x0Fu, 0x0Fu));  // open, close
  EXPECT_EQ(platform::test::OpenHandles(), handlesBefore);
}

using ModuleLinkBytes = LinkTest;

// A failed write is traced with its count 0 and otherwise not reported, unless
// the failure is that of a port that has gone, which the link keeps.
TEST_F(ModuleLinkBytes, SendByteWritesOneByteAndTracesTheCount) {
  struct Case {
    DWORD error;
    bool gone;
  };
  // Gone first: the next open starts with a port that is there.
  for (const Case c : {Case{ERROR_IO_DEVICE, true}, Case{ERROR_WRITE_FAULT, false}}) {
    SCOPED_TRACE(c.error);
    OpenQuietly();
    EXPECT_TRUE(SendByte(0x1C));
    com1.FailWrite(c.error);
    EXPECT_EQ(SendByte(0xF6), !c.gone);
    EXPECT_EQ(ModuleLinkGone(), c.gone);
    EXPECT_EQ(com1.Written(), (Bytes{0x1C}));
    auto expected = std::vector<std::wstring>{L" 1 char : 1C h sent \r\n", L" 0 char : F6 h sent \r\n"};
    if (c.gone) expected.push_back(L"COM1: WriteFile failed, error code: 0x0000045D; the port has gone\r\n");
    EXPECT_THAT(Traces(), ElementsAreArray(expected));
    CloseModuleLink();
    com1.ClearWritten();
  }
}

TEST_F(ModuleLinkBytes, WriteBlockFinishesShortWrites) {
  OpenQuietly();
  Bytes block(1000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(i * 7);
  com1.TakeOnWrite(100);
  com1.TakeOnWrite(1);
  EXPECT_EQ(WriteBlock(block.data(), 1000), 1000u);
  EXPECT_EQ(com1.Written(), block);
  EXPECT_THAT(Traces(), IsEmpty());
}

TEST_F(ModuleLinkBytes, WriteBlockReportsWhatAFailingOrStuckLineTook) {
  OpenQuietly();
  const Bytes block(10, 0x33);
  com1.TakeOnWrite(4);
  com1.FailWrite(ERROR_IO_DEVICE);
  EXPECT_EQ(WriteBlock(block.data(), 10), 4u);

  com1.ClearWritten();
  com1.TakeOnWrite(3);
  com1.StallWrites(true);  // the rest runs into the write time-out
  EXPECT_EQ(WriteBlock(block.data(), 10), 3u);
  EXPECT_EQ(com1.Written().size(), 3u);
}

using ModuleLinkWait = LinkTest;

TEST_F(ModuleLinkWait, ConsumesUpToTheAwaitedByteAndLeavesTheRest) {
  OpenQuietly();
  com1.Arrive({0x55, 0x55, 0xA0, 0x12});
  EXPECT_EQ(WaitForByte(0xA0, milliseconds(2000)), ByteWait::Received);
  EXPECT_THAT(Traces(), ElementsAre(L"Waiting for char -> A0 h\r\n", ByteTrace(L'U', L"55"), ByteTrace(L'U', L"55"),
                                    ByteTrace(L'\xA0', L"A0")));
  // 0x12 is still queued: the next wait reads it first.
  platform::test::ClearTrace();
  EXPECT_EQ(WaitForByte(0x12, milliseconds(2000)), ByteWait::Received);
  EXPECT_THAT(Traces(), ElementsAre(L"Waiting for char -> 12 h\r\n", ByteTrace(L'\x12', L"12")));
}

TEST_F(ModuleLinkWait, ZeroByteIsDeliveredAndMatches) {
  OpenQuietly();
  com1.Arrive({0x00});
  EXPECT_EQ(WaitForByte(0x00, milliseconds(2000)), ByteWait::Received);
}

TEST_F(ModuleLinkWait, BreakAloneEndsTheWaitAndTheNextWaitBlocksAgain) {
  OpenQuietly();
  com1.Break();
  EXPECT_EQ(WaitForByte(0xA5, milliseconds(2000)), ByteWait::LineEvent);
  EXPECT_THAT(Traces(), ElementsAre(L"Waiting for char -> A5 h\r\n", L"None byte got from TARN01 !!\r\n"));
  EXPECT_GE(platform::test::CallCount("ClearCommError"), 1);

  com1.Arrive({0xA5}, milliseconds(150));
  const auto start = Clock::now();
  EXPECT_EQ(WaitForByte(0xA5, milliseconds(2000)), ByteWait::Received);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
}

TEST_F(ModuleLinkWait, LineErrorWithBytesIsClearedAndTheBytesRead) {
  OpenQuietly();
  com1.LineError(CE_FRAME, {0x41, 0xAA});
  EXPECT_EQ(WaitForByte(0xAA, milliseconds(2000)), ByteWait::Received);
  EXPECT_GE(platform::test::CallCount("ClearCommError"), 1);
  EXPECT_THAT(Traces(),
              ElementsAre(L"Waiting for char -> AA h\r\n", ByteTrace(L'A', L"41"), ByteTrace(L'\xAA', L"AA")));
}

// Between bytes the wait sleeps in WaitCommEvent: a byte that comes late costs
// a handful of reads, not a read loop running the whole time.
TEST_F(ModuleLinkWait, BlocksBetweenBytes) {
  OpenQuietly();
  com1.Arrive({0x01}, milliseconds(100));
  com1.Arrive({0xA0}, milliseconds(200));
  const int readsBefore = platform::test::CallCount("ReadFile");
  EXPECT_EQ(WaitForByte(0xA0, milliseconds(3000)), ByteWait::Received);
  EXPECT_LE(platform::test::CallCount("ReadFile") - readsBefore, 8);
}

TEST_F(ModuleLinkWait, SilencePastTheLimitIsItsOwnOutcome) {
  struct Case {
    const char* name;
    Bytes noise;  // arriving during the wait, none of it the awaited byte
  };
  const Case cases[] = {{"quiet line", {}}, {"other bytes only", {0x55, 0x5A}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenQuietly();
    if (!c.noise.empty()) com1.Arrive(c.noise, milliseconds(30));
    const auto start = Clock::now();
    EXPECT_EQ(WaitForByte(0xA5, milliseconds(150)), ByteWait::Silence);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(3000));  // guards against a hang only
    EXPECT_EQ(Traces().back(), L"No char A5 h within 150 ms\r\n");
    // A byte that comes after the silence is there for the next wait.
    com1.Arrive({0xA5});
    EXPECT_EQ(WaitForByte(0xA5, milliseconds(2000)), ByteWait::Received);
  }
}

// A module that keeps talking, none of it the awaited byte (noise on the
// line, a loader that chatters), still ends the wait at its limit: the limit
// counts from the start of the wait, not from the last byte, and holds while
// bytes are still waiting to be read.
TEST_F(ModuleLinkWait, OtherBytesNeverHoldTheWaitPastItsLimit) {
  {
    SCOPED_TRACE("a byte every few milliseconds, long past the limit");
    OpenQuietly();
    std::atomic<bool> waiting{true};
    std::atomic<bool> noiseEnded{false};
    std::thread noise([&] {
      for (int i = 0; i < 4000 && waiting; ++i) {
        com1.Arrive({0x00});
        std::this_thread::sleep_for(milliseconds(5));
      }
      noiseEnded = true;
    });
    const ByteWait result = WaitForByte(0xA5, milliseconds(300));
    const bool endedByTheNoise = noiseEnded;
    waiting = false;
    noise.join();
    EXPECT_EQ(result, ByteWait::Silence);
    EXPECT_FALSE(endedByTheNoise) << "the wait lasted as long as the bytes came";
    CloseModuleLink();
  }
  {
    SCOPED_TRACE("a flood: more bytes waiting than the limit leaves time to read");
    platform::test::SetClockScale(1000);  // 300 ms pass in a fraction of a millisecond
    OpenQuietly();
    constexpr std::size_t kFlood = 200000;
    com1.Arrive(Bytes(kFlood, 0x00));
    ByteWaitDetail detail;
    EXPECT_EQ(WaitForByte(0xA5, milliseconds(300), &detail), ByteWait::Silence);
    EXPECT_LT(detail.otherBytes, kFlood) << "the wait read the whole flood before it looked at its limit";
  }
}

// The limits count on the platform clock, as Sleep does: run fast, the
// update's longest limits pass in milliseconds of real time.
TEST_F(ModuleLinkWait, LimitsCountOnThePlatformClock) {
  platform::test::SetClockScale(1000);
  OpenQuietly();
  for (const milliseconds limit : {link_limits::kHandshakeAnswer.limit, link_limits::kSpeedCommandAnswer.limit}) {
    SCOPED_TRACE(limit.count());
    const auto start = platform::Clock::now();
    const auto realStart = Clock::now();
    EXPECT_EQ(WaitForByte(0xA5, limit), ByteWait::Silence);
    EXPECT_GE(platform::Clock::now() - start, limit);
    EXPECT_LT(Clock::now() - realStart, limit / 2);  // guards against a wait in real time only
  }
}

// A hang-up shows once as a line error, which ClearCommError tells from a real
// one: the wait ends with PortGone, not LineEvent, and so does every later wait,
// at once and without another event wait. A block written then goes nowhere.
TEST_F(ModuleLinkWait, PortGoneEndsTheWaitWithoutSpinning) {
  OpenQuietly();
  com1.HangUp(milliseconds(50));
  EXPECT_EQ(WaitForByte(0xA5, milliseconds(5000)), ByteWait::PortGone);
  EXPECT_TRUE(ModuleLinkGone());
  const int waitsBefore = platform::test::CallCount("WaitCommEvent");
  const auto start = Clock::now();
  EXPECT_EQ(WaitForByte(0xA5, milliseconds(5000)), ByteWait::PortGone);
  EXPECT_LT(Clock::now() - start, milliseconds(4000));  // not the wait's 5 s
  EXPECT_EQ(platform::test::CallCount("WaitCommEvent") - waitsBefore, 0);
  const Bytes block(100, 0x11);
  EXPECT_EQ(WriteBlock(block.data(), 100), 0u);
  EXPECT_FALSE(SendByte(0x50));
}

// A read of the device that fails: only the errors of a device that has gone
// (hung up or unplugged, removed) end the link; any other is a line error of
// that wait, traced with the call and its code, and the next wait takes the
// byte that was there.
TEST_F(ModuleLinkWait, AFailedReadIsAGonePortOnlyForAGoneDevice) {
  struct Case {
    int err;
    bool gone;
    DWORD code;  // what the failed call reported
  };
  // The ones that are not gone first: a gone port stays gone.
  const Case cases[] = {{EINVAL, false, ERROR_INVALID_PARAMETER},
                        {ENOMEM, false, ERROR_NOT_ENOUGH_MEMORY},
                        {EBADF, false, ERROR_INVALID_HANDLE},
                        {EPIPE, false, ERROR_BROKEN_PIPE},
                        {EIO, true, ERROR_IO_DEVICE},
                        {ENXIO, true, ERROR_IO_DEVICE},
                        {ENODEV, true, ERROR_IO_DEVICE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    OpenQuietly();
    com1.FailRead(c.err);
    com1.Arrive({0xA5});
    EXPECT_EQ(WaitForByte(0xA5, milliseconds(5000)), c.gone ? ByteWait::PortGone : ByteWait::LineEvent);
    EXPECT_EQ(ModuleLinkGone(), c.gone);
    wchar_t code[64];
    std::swprintf(code, 64, L"failed, error code: 0x%08lX; ", static_cast<unsigned long>(c.code));
    const std::wstring said = std::wstring(code) + (c.gone ? L"the port has gone\r\n" : L"a line error\r\n");
    const auto traces = Traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [&](const std::wstring& t) {
      return t.rfind(L"COM1: ", 0) == 0 && t.ends_with(said);
    })) << ::testing::PrintToString(traces);
    // The platform's own line says which device, the call and why.
    if (!c.gone) {
      EXPECT_THAT(traces, ::testing::Contains(L"COM1: (test device): read: " +
                                              platform::FromUtf8(std::strerror(c.err)) + L"\r\n"));
    }
    // The line is still there: the byte is taken by the next wait.
    if (!c.gone) {
      EXPECT_EQ(WaitForByte(0xA5, milliseconds(5000)), ByteWait::Received);
    }
    CloseModuleLink();
    com1 = platform::test::AddSerialDevice(L"COM1:");  // a device that is there again
  }
}

// A break or a line error of a port that is still there stays a LineEvent.
TEST_F(ModuleLinkWait, ALineErrorIsNoPortGone) {
  OpenQuietly();
  com1.Break(milliseconds(20));
  EXPECT_EQ(WaitForByte(0xA5, milliseconds(5000)), ByteWait::LineEvent);
  EXPECT_FALSE(ModuleLinkGone());
}

// The watchdog's wake can land before the waiter is inside WaitCommEvent (after
// its last look at the line, before the call): that wake is lost, and only the
// watchdog's repetition ends the wait. The waiter is held at the door of its
// event wait until the watchdog's first wake has been made.
TEST_F(ModuleLinkWait, AWakeBeforeTheWaiterIsInsideIsRepeated) {
  OpenQuietly();
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id waiter;
  int wakesBefore = 0, wakesAfter = 0;  // the watchdog's, around the waiter's entry
  bool entered = false;
  test_support::ThreadId watchdog = 0;
  com1.OnCall([&](const std::string& call) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != waiter) {
      if (call.rfind("SetCommMask", 0) != 0) return;
      ++(entered ? wakesAfter : wakesBefore);
      watchdog = test_support::CurrentThreadId();
      changed.notify_all();
    } else if (call == "WaitCommEvent" && !entered) {
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return wakesBefore > 0; });
      // The hook runs before the wake itself: once the watchdog sleeps in its
      // wait for the repeat, its first wake has been made in full.
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (!test_support::InFutexWait(watchdog) && Clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      entered = true;
    }
  });
  auto wait = std::async(std::launch::async, [&] {
    {
      std::lock_guard lock(mutex);
      waiter = std::this_thread::get_id();
    }
    return WaitForByte(0xA5, milliseconds(150));
  });
  if (wait.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the lost wake was not repeated";
    SetCommMask(CurrentModuleLink().port->portHandle, kLinkEventMask);  // let the waiter go
  }
  EXPECT_EQ(wait.get(), ByteWait::Silence);
  com1.OnCall({});
  std::lock_guard lock(mutex);
  EXPECT_TRUE(entered);
  EXPECT_GE(wakesBefore, 1) << "the first wake came before the waiter was inside";
  EXPECT_GE(wakesAfter, 1) << "a repeated wake ended the wait";
}

// The time limits of many waits come from the link's one watchdog: no thread
// is made per wait.
TEST_F(ModuleLinkWait, NoThreadPerWait) {
  OpenQuietly();
  const int threadsBefore = platform::test::CallCount("CreateThread");
  for (int i = 0; i < 20; ++i) {
    com1.Arrive({0xAA}, milliseconds(1));
    EXPECT_EQ(WaitForByte(0xAA, milliseconds(2000)), ByteWait::Received);
    EXPECT_EQ(WaitForByte(0xA5, milliseconds(5)), ByteWait::Silence);
  }
  EXPECT_EQ(platform::test::CallCount("CreateThread"), threadsBefore);
}

}  // namespace
}  // namespace update_test
