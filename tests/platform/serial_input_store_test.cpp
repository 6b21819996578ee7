// A Linux serial port whose input store is full (64 KiB nobody reads) while a
// thread waits in WaitCommEvent for events other than input: the device stays
// readable, so a wait that kept polling it would return at once, forever. It
// must block instead, until something it waits for happens (here SetCommMask).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStore = 64 * 1024;  // what the port itself keeps of unread input
constexpr std::size_t kBeyond = 1000;      // more than that, left in the tty's own buffer
constexpr auto kHangGuard = 5s;            // only guards against a hang

// Writes `total` bytes on the master, waiting while the tty is full; false
// when the far end stopped taking them.
bool SendAll(int master, std::size_t total) {
  std::vector<unsigned char> chunk(4096, 0x41);
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  std::size_t sent = 0;
  while (sent < total && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::write(master, chunk.data(), std::min(chunk.size(), total - sent));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent == total;
}

TEST(SerialInputStore, FullStoreDoesNotMakeAnEventWaitSpin) {
  platform_test::Pty pty;
  platform_test::MapDevices({{L"COM1:", pty.slavePath()}});
  HANDLE port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &t));
  ASSERT_TRUE(SetCommMask(port, EV_BREAK | EV_ERR));

  struct Outcome {
    BOOL ok;
    DWORD events;
    std::chrono::microseconds cpu;
  };
  std::atomic<bool> waiting{false};
  auto waiter = std::async(std::launch::async, [&] {
    const auto cpu0 = platform_test::ThreadCpuTime();
    waiting = true;
    DWORD ev = 0xFFFF;
    const BOOL ok = WaitCommEvent(port, &ev, nullptr);
    return Outcome{ok, ev, platform_test::ThreadCpuTime() - cpu0};
  });
  while (!waiting) std::this_thread::yield();

  // The waiter takes the input into the store until it is full; the rest stays
  // in the tty. Then the device is readable and nothing else happens.
  ASSERT_TRUE(SendAll(pty.master(), kStore + kBeyond)) << "the port stopped taking input before its store was full";
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  COMSTAT st{};
  DWORD errors = 0;
  do {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ClearCommError(port, &errors, &st));
  } while (st.cbInQue < kStore + kBeyond && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(st.cbInQue, kStore + kBeyond);
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the wait returned with nothing to report";

  ASSERT_TRUE(SetCommMask(port, EV_BREAK | EV_ERR));
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready) << "SetCommMask did not end the wait";
  const Outcome o = waiter.get();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.events, 0u);
  // 300 ms of a spinning wait would cost about that much CPU; taking 65 KiB in
  // costs a few milliseconds.
  EXPECT_LT(o.cpu, 100ms);

  // Nothing was lost: the store and the tty hand over every byte, in order.
  std::vector<unsigned char> all(kStore + kBeyond + 16);
  DWORD got = 0, n = 0;
  for (int i = 0; i < 1000 && got < kStore + kBeyond; ++i) {
    ASSERT_TRUE(ReadFile(port, all.data() + got, static_cast<DWORD>(all.size() - got), &n, nullptr));
    got += n;
    if (n == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, kStore + kBeyond);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + got, [](unsigned char b) { return b == 0x41; }));
  CloseHandle(port);
  platform::InstallSettings(platform::Settings{});
}

}  // namespace
