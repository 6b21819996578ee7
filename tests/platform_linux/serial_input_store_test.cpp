// A Linux serial port's input store on real ptys. A store that is full (64 KiB
// nobody reads) while a thread waits in WaitCommEvent for events other than
// input: the device stays readable, so a wait that kept polling it would return
// at once, forever; it must block instead, until something it waits for happens
// (here SetCommMask). And input larger than a tty holds: a take-in that empties
// a full tty reads again without polling first, so the bytes behind it, the next
// arrival after it and a hang-up in the middle of it must each come out right.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/comm.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "support/eventually.h"
#include "support/platform_test_util.h"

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
  COMSTAT st{};
  DWORD errors = 0;
  bool failed = false;
  test_support::Eventually(
      [&] {
        failed = !ClearCommError(port, &errors, &st);
        return failed || st.cbInQue >= kStore + kBeyond;
      },
      kHangGuard);
  ASSERT_FALSE(failed) << "ClearCommError failed: " << GetLastError();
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
  bool readFailed = false;
  test_support::Eventually(
      [&] {
        readFailed = !ReadFile(port, all.data() + got, static_cast<DWORD>(all.size() - got), &n, nullptr);
        if (!readFailed) got += n;
        return readFailed || got >= kStore + kBeyond;
      },
      kHangGuard);
  ASSERT_FALSE(readFailed) << "ReadFile failed: " << GetLastError();
  EXPECT_EQ(got, kStore + kBeyond);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + got, [](unsigned char b) { return b == 0x41; }));
  CloseHandle(port);
  platform::InstallSettings(platform::Settings{});
}

using Bytes = std::vector<unsigned char>;

// Every byte value, FF (which marks double) included, and no run that repeats
// within a take-in, so a lost, doubled or moved part shows.
Bytes Pattern(std::size_t size, unsigned salt) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 7 + i / 251 + salt) & 0xFF);
  return b;
}

// Writes what of `bytes` the pty takes without waiting; the count written.
std::size_t SendWhatFits(int master, const Bytes& bytes) {
  const int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(master, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::fcntl(master, F_SETFL, flags);
  return sent;
}

// Writes all of `bytes` from a thread of its own, waiting while the pty is full.
std::future<bool> SendInBackground(int master, const Bytes& bytes) {
  return std::async(std::launch::async, [master, &bytes] {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sent += SendWhatFits(master, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end()));
    }
    return sent == bytes.size();
  });
}

// The bridge pumps' two ways of reading: the IrDA peer reads a chunk, FFUART
// asks ClearCommError how much is queued first.
enum class ReadStyle { Chunk, AskFirst };

struct StoreCase {
  const char* name;
  DWORD mask;
  ReadStyle style;
};

// Characters alone (no marks, the bridge's ports) and with line events (PARMRK
// marks, which make the tty take in a third as much per turn).
const StoreCase kStoreCases[] = {
    {"characters, chunk reads", EV_RXCHAR, ReadStyle::Chunk},
    {"characters, counted reads", EV_RXCHAR, ReadStyle::AskFirst},
    {"line events, chunk reads", EV_RXCHAR | EV_BREAK | EV_ERR, ReadStyle::Chunk},
    {"line events, counted reads", EV_RXCHAR | EV_BREAK | EV_ERR, ReadStyle::AskFirst},
};

class SerialStoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    platform_test::MapDevices({{L"COM1:", pty.slavePath()}});
    port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // No XON/XOFF, as the bridge sets its lines up: a fresh pty has IXON on,
    // and the port keeps what the tty had.
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(port, &d));
    d.fOutX = 0;
    d.fInX = 0;
    ASSERT_TRUE(SetCommState(port, &d));
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};  // reads return at once with what has arrived
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    ASSERT_TRUE(SetCommMask(port, GetParam().mask));
  }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    platform::InstallSettings(platform::Settings{});
  }

  // One pump pass: wait for input, then read at most a chunk. False when the
  // wait or the read failed (`error` says why) or the wait reported no input.
  bool Pass(Bytes& got, DWORD& events, DWORD& error) {
    unsigned char chunk[1024];
    events = 0;
    if (!WaitCommEvent(port, &events, nullptr)) {
      error = GetLastError();
      return false;
    }
    if ((events & EV_RXCHAR) == 0) return false;
    DWORD want = sizeof chunk;
    if (GetParam().style == ReadStyle::AskFirst) {
      COMSTAT st{};
      DWORD errors = 0;
      if (ClearCommError(port, &errors, &st) && st.cbInQue > 0 && st.cbInQue < want) want = st.cbInQue;
    }
    DWORD n = 0;
    if (!ReadFile(port, chunk, want, &n, nullptr)) {
      error = GetLastError();
      return false;
    }
    got.insert(got.end(), chunk, chunk + n);
    return true;
  }

  // Pump passes until `size` bytes are in or a pass fails, on a thread of its
  // own so that a wait that never returns fails the test instead of hanging it.
  Bytes PumpUntil(std::size_t size) {
    auto run = std::async(std::launch::async, [&] {
      Bytes got;
      DWORD events = 0, error = 0;
      while (got.size() < size && Pass(got, events, error)) {
      }
      return got;
    });
    if (run.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the input stopped coming out: a wait blocked with bytes queued";
      PurgeComm(port, PURGE_RXABORT);
      SetCommMask(port, 0);
    }
    return run.get();
  }

  platform_test::Pty pty;
  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_P(SerialStoreTest, InputBeyondAFullTtyThenTheNextArrival) {
  // Several times what the tty holds, written as fast as the pty takes it: a
  // take-in empties a full tty again and again, with the rest behind it.
  const Bytes first = Pattern(16 * 4096 + 123, 0);
  auto sender = SendInBackground(pty.master(), first);
  EXPECT_EQ(PumpUntil(first.size()), first);
  EXPECT_TRUE(sender.get());

  // Now both the port and the tty are empty: a wait must block, not report
  // input that is not there, and end with the next arrival.
  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(port, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  auto wait = std::async(std::launch::async, [&] {
    const auto waiterCpu0 = platform_test::ThreadCpuTime();
    DWORD events = 0;
    const BOOL ok = WaitCommEvent(port, &events, nullptr);
    return std::make_pair(ok && events == EV_RXCHAR, platform_test::ThreadCpuTime() - waiterCpu0);
  });
  EXPECT_EQ(wait.wait_for(150ms), std::future_status::timeout) << "the wait returned with nothing queued";
  const Bytes next = Pattern(5, 99);
  pty.Send(next);
  if (wait.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the next arrival did not end the wait";
    SetCommMask(port, GetParam().mask);  // ends it, so that the test can end
  }
  const auto [sawInput, waiterCpu] = wait.get();
  EXPECT_TRUE(sawInput);
  EXPECT_LT(waiterCpu, 50ms) << "the wait spun instead of blocking";
  EXPECT_EQ(PumpUntil(next.size()), next);
}

TEST_P(SerialStoreTest, HangUpWhileTheStoreDrains) {
  // More than the tty holds: the rest waits in the pty behind it.
  Bytes sent = Pattern(3 * 4096 + 123, 7);
  sent.resize(SendWhatFits(pty.master(), sent));
  ASSERT_GT(sent.size(), 4096u);
  // The port takes in what the tty holds; then the far end goes away.
  COMSTAT st{};
  DWORD errors = 0;
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  do {
    ASSERT_TRUE(ClearCommError(port, &errors, &st));
  } while (st.cbInQue == 0 && std::chrono::steady_clock::now() < end);
  const DWORD held = st.cbInQue;
  ASSERT_GT(held, 0u);
  pty.CloseMaster();

  auto run = std::async(std::launch::async, [&] {
    const auto cpu0 = platform_test::ThreadCpuTime();
    Bytes got;
    DWORD events = 0, error = 0;
    bool lineError = false;
    // At most one EV_ERR (the hang-up, to a mask that asks for it); the next
    // failure is the end.
    for (int i = 0; i < 100000; ++i) {
      if (Pass(got, events, error)) continue;
      if (error == 0 && events == EV_ERR && !lineError) {
        lineError = true;
        continue;
      }
      break;
    }
    return std::make_tuple(got, lineError, error, platform_test::ThreadCpuTime() - cpu0);
  });
  if (run.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the drain did not end after the hang-up";
    PurgeComm(port, PURGE_RXABORT);  // ends it, so that the test can end
    SetCommMask(port, 0);
  }
  const auto [got, lineError, error, cpu] = run.get();
  // What the port held came out first, in order and unchanged; what was still
  // in the pty may have gone with the hang-up.
  EXPECT_GE(got.size(), held);
  ASSERT_LE(got.size(), sent.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
  EXPECT_EQ(lineError, (GetParam().mask & EV_ERR) != 0);
  EXPECT_EQ(error, ERROR_IO_DEVICE);
  EXPECT_LT(cpu, 100ms);  // no storm of failed waits
}

INSTANTIATE_TEST_SUITE_P(Masks, SerialStoreTest, ::testing::ValuesIn(kStoreCases),
                         [](const ::testing::TestParamInfo<StoreCase>& param) {
                           std::string name;
                           for (const char* c = param.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
