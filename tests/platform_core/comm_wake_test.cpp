// The repeated wake of a serial waiter (platform/comm_wake.h) on the test
// platform's ports: a wake made before the waiter is inside WaitCommEvent is
// lost, and only the repetition gets the waiter out; once it has left, the
// waker stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "platform/comm.h"
#include "platform/comm_wake.h"
#include "platform/file.h"
#include "platform/test/test_platform.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kMask = EV_RXCHAR | EV_BREAK | EV_ERR;

class RepeatWake : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
    port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, kMask));
  }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }

  // The waker's side, shared with the waiter under one mutex.
  std::mutex mutex;
  std::condition_variable changed;
  int wakes = 0;
  bool left = false;

  void Wake() {
    SetCommMask(port, kMask);
    {
      std::lock_guard lock(mutex);
      ++wakes;
    }
    changed.notify_all();
  }
  bool Left() {
    std::lock_guard lock(mutex);
    return left;
  }
  void WaitFor(std::chrono::milliseconds repeat) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, repeat, [&] { return left; });
  }

  platform::test::SerialDevice com1{nullptr};
  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(RepeatWake, AWakeBeforeTheWaiterIsInsideIsRepeatedUntilItHasLeft) {
  // The waiter enters WaitCommEvent only after the first wake has been made:
  // that wake is lost, as it is when it falls between a waiter's last check
  // and its call.
  auto waiter = std::async(std::launch::async, [&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return wakes >= 1; });
    }
    DWORD events = 0xFFFF;
    const BOOL ok = WaitCommEvent(port, &events, nullptr);
    {
      std::lock_guard lock(mutex);
      left = true;
    }
    changed.notify_all();
    return ok && events == 0;  // ended by a mask change, not by the line
  });
  auto waker = std::async(std::launch::async, [&] {
    platform::RepeatWakeUntilLeft(
        20ms, [&] { Wake(); }, [&] { return Left(); }, [&](std::chrono::milliseconds r) { WaitFor(r); });
  });
  if (waker.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the lost wake was not repeated";
    // Let both threads go, so that the test ends instead of hanging.
    {
      std::lock_guard lock(mutex);
      left = true;
    }
    changed.notify_all();
    SetCommMask(port, kMask);
    return;
  }
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_GE(wakes, 2);

  // On the line: the first wake, then the wait, then the wake that ended it.
  const auto calls = com1.Calls();
  const auto wait = std::find(calls.begin(), calls.end(), "WaitCommEvent");
  ASSERT_NE(wait, calls.end());
  const std::string wake = "SetCommMask(0xC1)";
  EXPECT_GE(std::count(calls.begin(), wait, wake), 2) << "the set-up's mask and the lost wake come first";
  EXPECT_GE(std::count(wait, calls.end(), wake), 1);
}

TEST_F(RepeatWake, OneWakeAndNoWaitWhenTheWaiterHasAlreadyLeft) {
  int waits = 0;
  left = true;
  platform::RepeatWakeUntilLeft(
      20ms, [&] { Wake(); }, [&] { return Left(); }, [&](std::chrono::milliseconds) { ++waits; });
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(waits, 0);
}

}  // namespace
