// The serial ports of the Linux build on real pty pairs: the DCB and time-outs
// as termios and poll deadlines, aborts and mask changes from another thread,
// hang-up without spinning, the exclusive hold, and the byte path (raw, the
// PARMRK marks taken out).
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "platform/comm.h"
#include "platform/core/handles.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/linux/parmrk.h"
#include "platform/linux/termios_map.h"
#include "support/eventually.h"
#include "support/platform_test_util.h"
#include "support/thread_state.h"

namespace {

using namespace std::chrono_literals;
using platform_test::Pty;
using Bytes = std::vector<unsigned char>;

constexpr auto kHangGuard = 5s;  // only guards against a hang

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::MapDevices({{L"COM1:", pty.slavePath()}}); }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    platform::InstallSettings(platform::Settings{});
  }

  HANDLE Open() {
    port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    return port;
  }

  void SetTimeouts(DWORD interval, DWORD readMul, DWORD readConst, DWORD writeMul, DWORD writeConst) {
    COMMTIMEOUTS t{interval, readMul, readConst, writeMul, writeConst};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
  }

  termios MasterTermios() const {
    termios t{};
    tcgetattr(pty.master(), &t);  // a pty's termios is shared by both ends
    return t;
  }

  // Waits until the slave has `n` bytes queued, so that a read that returns at
  // once finds them.
  void WaitQueued(DWORD n) {
    COMSTAT st{};
    DWORD errors = 0;
    bool failed = false;
    const bool arrived = test_support::Eventually(
        [&] {
          failed = !ClearCommError(port, &errors, &st);
          return failed || st.cbInQue >= n;
        },
        kHangGuard);
    ASSERT_FALSE(failed) << "ClearCommError failed: " << GetLastError();
    ASSERT_TRUE(arrived) << "input never arrived";
  }

  Pty pty;
  HANDLE port = INVALID_HANDLE_VALUE;
};

DCB ModuleDcb() {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = CBR_115200;
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fTXContinueOnXoff = 1;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONE5STOPBITS;
  return d;
}

struct DcbCase {
  const char* name;
  void (*change)(DCB&);
  tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
  speed_t speed;
  bool onPty;  // a pty holds 8 data bits and no parity only
};

const DcbCase kDcbCases[] = {
    {"module 115200 8N1.5", [](DCB&) {}, CS8 | CSTOPB | CREAD | CLOCAL, PARENB | CRTSCTS, PARMRK | INPCK,
     IXON | IXOFF | ICRNL | ISTRIP | IGNBRK | BRKINT | IGNPAR, B115200, true},
    {"one stop bit", [](DCB& d) { d.StopBits = ONESTOPBIT; }, CS8, CSTOPB, 0, 0, B115200, true},
    {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, CSTOPB, 0, 0, 0, B115200, true},
    {"7 bits even parity checked",
     [](DCB& d) {
       d.ByteSize = 7;
       d.Parity = EVENPARITY;
       d.fParity = 1;
     },
     CS7 | PARENB, PARODD | CMSPAR, INPCK, 0, B115200, false},
    {"odd parity unchecked", [](DCB& d) { d.Parity = ODDPARITY; }, PARENB | PARODD, 0, 0, INPCK, B115200, false},
    {"mark parity", [](DCB& d) { d.Parity = MARKPARITY; }, PARENB | PARODD | CMSPAR, 0, 0, 0, B115200, false},
    {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, PARENB | CMSPAR, PARODD, 0, 0, B115200, false},
    {"5 bits", [](DCB& d) { d.ByteSize = 5; }, CS5, 0, 0, 0, B115200, false},
    {"xon/xoff both ways",
     [](DCB& d) {
       d.fOutX = 1;
       d.fInX = 1;
     },
     0, 0, IXON | IXOFF, 0, B115200, true},
    {"cts flow", [](DCB& d) { d.fOutxCtsFlow = 1; }, CRTSCTS, 0, 0, 0, B115200, true},
    {"rts handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, CRTSCTS, 0, 0, 0, B115200, true},
    {"9600", [](DCB& d) { d.BaudRate = 9600; }, 0, 0, 0, 0, B9600, true},
    {"921600", [](DCB& d) { d.BaudRate = 921600; }, 0, 0, 0, 0, B921600, true},
};

void ExpectTermios(const DcbCase& c, const termios& t) {
  EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
  EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
  EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
  EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
}

void ExpectSameLine(const DCB& back, const DCB& d) {
  EXPECT_EQ(back.BaudRate, d.BaudRate);
  EXPECT_EQ(back.ByteSize, d.ByteSize);
  EXPECT_EQ(back.Parity, d.Parity);
  EXPECT_EQ(back.fParity, d.fParity);
  EXPECT_EQ(back.StopBits, d.StopBits);  // ONE5STOPBITS survives though termios has two
  EXPECT_EQ(back.fOutX, d.fOutX);
  EXPECT_EQ(back.fInX, d.fInX);
  EXPECT_EQ(back.fOutxCtsFlow, d.fOutxCtsFlow);
  EXPECT_EQ(back.fRtsControl, d.fRtsControl);
  EXPECT_EQ(back.fDtrControl, d.fDtrControl);
  EXPECT_EQ(back.fTXContinueOnXoff, d.fTXContinueOnXoff);
  EXPECT_EQ(back.XonChar, d.XonChar);
  EXPECT_EQ(back.XoffChar, d.XoffChar);
}

TEST(TermiosMapping, EveryDcbRowAndBack) {
  for (const DcbCase& c : kDcbCases) {
    SCOPED_TRACE(c.name);
    DCB d = ModuleDcb();
    c.change(d);
    speed_t speed;
    ASSERT_TRUE(platform::linuxdev::SpeedCode(d.BaudRate, speed));
    termios t{};
    t.c_iflag = ICRNL | IXON | IGNBRK | BRKINT | ISTRIP | IGNPAR;  // a cooked tty's usual flags
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_oflag = OPOST;
    platform::linuxdev::DcbToTermios(d, speed, true, t);
    ExpectTermios(c, t);
    DCB back = d;
    platform::linuxdev::TermiosToDcb(t, back);
    ExpectSameLine(back, d);

    // With breaks and line errors not watched: no marks, no checks, breaks
    // ignored, and the DCB's parity checking still reads back as set.
    termios raw = t;
    platform::linuxdev::DcbToTermios(d, speed, false, raw);
    EXPECT_EQ(raw.c_iflag & (PARMRK | INPCK | BRKINT | IGNPAR), 0u);
    EXPECT_EQ(raw.c_iflag & IGNBRK, tcflag_t{IGNBRK});
    EXPECT_EQ(raw.c_cflag, t.c_cflag);
    DCB rawBack = d;
    platform::linuxdev::TermiosToDcb(raw, rawBack);
    ExpectSameLine(rawBack, d);
  }
  speed_t unused;
  EXPECT_FALSE(platform::linuxdev::SpeedCode(123457, unused));
}

TEST_F(SerialTest, DcbBecomesTermiosOnARealTty) {
  Open();
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_BREAK | EV_ERR));  // as the module link asks
  for (const DcbCase& c : kDcbCases) {
    if (!c.onPty) continue;
    SCOPED_TRACE(c.name);
    DCB d = ModuleDcb();
    c.change(d);
    ASSERT_TRUE(SetCommState(port, &d)) << GetLastError();
    ExpectTermios(c, MasterTermios());
    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
    ExpectSameLine(back, d);
  }
}

// Closing a port must not lower DTR and RTS: HUPCL is off from the open on,
// whatever the tty had, and stays off through every SetCommState.
TEST_F(SerialTest, ClosingLeavesTheModemLinesAlone) {
  termios t = MasterTermios();
  t.c_cflag |= HUPCL;  // a fresh pty has it on; make sure of it
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  Open();
  EXPECT_EQ(MasterTermios().c_cflag & HUPCL, 0u);
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port, &d)) << GetLastError();
  EXPECT_EQ(MasterTermios().c_cflag & HUPCL, 0u);
}

TEST_F(SerialTest, TermiosChangedBehindTheDcbReadsBack) {
  Open();
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port, &d));
  termios t = MasterTermios();
  cfsetospeed(&t, B57600);
  cfsetispeed(&t, B57600);
  t.c_cflag &= ~CSTOPB;
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  DCB back{};
  ASSERT_TRUE(GetCommState(port, &back));
  EXPECT_EQ(back.BaudRate, 57600u);
  EXPECT_EQ(back.StopBits, ONESTOPBIT);
}

TEST_F(SerialTest, RefusedLineSettings) {
  Open();
  DCB d = ModuleDcb();
  d.BaudRate = 123457;  // no such tty speed
  EXPECT_FALSE(SetCommState(port, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  d = ModuleDcb();
  d.ByteSize = 9;
  EXPECT_FALSE(SetCommState(port, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SerialTest, ModemLinesOnAPtyFailQuietly) {
  Open();
  DCB d = ModuleDcb();
  EXPECT_TRUE(SetCommState(port, &d));  // DTR/RTS raised where the device has them
  EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);  // ENOTTY: a pty has no modem lines
  EXPECT_FALSE(EscapeCommFunction(port, 77));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetupComm(port, 0x8000, 0x8000));
}

// The mask decides whether the tty marks breaks and line errors; the bytes are
// the same either way.
TEST_F(SerialTest, EveryByteValuePassesUnchangedBothWaysWithAndWithoutMarks) {
  Open();
  DCB d = ModuleDcb();
  ASSERT_TRUE(SetCommState(port, &d));
  SetTimeouts(0, 0, 2000, 0, 0);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  all.insert(all.end(), {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x41, '\r', '\n', 0x03, 0x11, 0x13});

  struct Case {
    const char* name;
    DWORD mask;
    bool marks;
  } cases[] = {
      {"no mask yet", 0, false},
      {"module link", EV_RXCHAR | EV_BREAK | EV_ERR, true},
      {"bridge pump", EV_RXCHAR, false},
      {"line errors only", EV_ERR, true},
      {"stopped", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetCommMask(port, c.mask));
    const termios t = MasterTermios();
    EXPECT_EQ((t.c_iflag & PARMRK) != 0, c.marks);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.marks);
    EXPECT_EQ((t.c_iflag & IGNBRK) != 0, !c.marks);  // else a break would come as a zero byte

    pty.Send(all);
    Bytes got(all.size());
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
    ASSERT_EQ(n, all.size());
    EXPECT_EQ(got, all);
    DWORD errors = 1;
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, 0u);  // data FF 00 00 from the far end is no break

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, all.data(), static_cast<DWORD>(all.size()), &written, nullptr));
    EXPECT_EQ(written, all.size());
    EXPECT_EQ(pty.Receive(all.size()), all);
  }
}

TEST_F(SerialTest, ReadUnderMaxdwordReturnsAtOnceWithWhatHasArrived) {
  Open();
  SetTimeouts(MAXDWORD, 0, 0, 10, 1000);
  unsigned char b[16];
  DWORD n = 99;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);

  pty.Send({0x55, 0xA0, 0x12});
  WaitQueued(3);
  ASSERT_TRUE(ReadFile(port, b, 1, &n, nullptr));
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(b[0], 0x55);
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(b[0], 0xA0);
  EXPECT_EQ(b[1], 0x12);
}

TEST_F(SerialTest, ReadDeadlinesAndIntervals) {
  Open();
  unsigned char b[16];
  DWORD n = 0;

  // Total time-out: nothing comes, the read gives up empty, not before its time.
  SetTimeouts(0, 0, 150, 0, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // The bridge's 1 ms read: what has come by then.
  pty.Send({1, 2, 3});
  WaitQueued(3);
  SetTimeouts(0, 0, 1, 0, 0);
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 3u);

  // Interval: two bytes, then silence; the read ends on the gap, long before the total.
  SetTimeouts(50, 0, 20000, 0, 0);
  pty.Send({4, 5});
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  // MAXDWORD/MAXDWORD/constant: returns as soon as one byte is there.
  SetTimeouts(MAXDWORD, MAXDWORD, 20000, 0, 0);
  const test_support::ThreadId reader = test_support::CurrentThreadId();
  std::thread later([&] {
    // Once the read waits for the byte.
    EXPECT_TRUE(test_support::Eventually([&] { return test_support::InPoll(reader); }, kHangGuard));
    pty.Send({6});
  });
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  later.join();
  EXPECT_EQ(n, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(SerialTest, AllZeroTimeoutsWaitForTheFullCount) {
  Open();
  SetTimeouts(0, 0, 0, 0, 0);
  pty.Send({1, 2});
  WaitQueued(2);
  // The rest only once the read has taken the first two and waits for more.
  const test_support::ThreadId reader = test_support::CurrentThreadId();
  std::thread sender([&] {
    EXPECT_TRUE(test_support::Eventually([&] { return test_support::InPoll(reader); }, kHangGuard));
    pty.Send({3, 4});
  });
  unsigned char b[4];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port, b, 4, &n, nullptr));
  sender.join();
  EXPECT_EQ(n, 4u);
}

TEST_F(SerialTest, WriteEndsByItsTimeoutWithTheCountWritten) {
  Open();
  // Nobody reads the master: the pty's buffer fills and the write stalls.
  SetTimeouts(MAXDWORD, 0, 0, 0, 200);
  Bytes big(1 << 20, 0x5A);
  DWORD n = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, big.size());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, kHangGuard);
}

// Runs `call` on another thread, waits until it is blocked, runs `wake` here,
// and returns the call's result; fails if the call does not return.
template <typename Call>
auto BlockThenWake(Call call, const std::function<void()>& wake) {
  auto result = std::async(std::launch::async, call);
  EXPECT_EQ(result.wait_for(150ms), std::future_status::timeout) << "the call did not block";
  wake();
  EXPECT_EQ(result.wait_for(kHangGuard), std::future_status::ready) << "the call was not woken";
  return result.get();
}

struct Transfer {
  BOOL ok;
  DWORD count;
  DWORD error;
};

TEST_F(SerialTest, AbortsEndBlockedReadsAndWrites) {
  Open();
  SetTimeouts(0, 0, 0, 0, 0);  // no time-outs at all
  pty.Send({7});
  Transfer r = BlockThenWake(
      [&] {
        unsigned char b[8];
        DWORD n = 0;
        const BOOL ok = ReadFile(port, b, sizeof b, &n, nullptr);
        return Transfer{ok, n, GetLastError()};
      },
      [&] { PurgeComm(port, PURGE_RXABORT); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(r.count, 1u);  // the byte moved before the abort

  Bytes big(1 << 20, 0x33);
  Transfer w = BlockThenWake(
      [&] {
        DWORD n = 0;
        const BOOL ok = WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, nullptr);
        return Transfer{ok, n, GetLastError()};
      },
      [&] { PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR); });
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, ERROR_OPERATION_ABORTED);
  EXPECT_GT(w.count, 0u);
  EXPECT_LT(w.count, big.size());

  // An abort ends only what is in progress: the next read works.
  pty.Send({8});
  SetTimeouts(0, 0, 2000, 0, 0);
  unsigned char b = 0;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(b, 8);
}

TEST_F(SerialTest, SetCommMaskEndsAWaitWithNoEvents) {
  Open();
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_BREAK | EV_ERR));
  struct Event {
    BOOL ok;
    DWORD events;
  };
  Event e = BlockThenWake(
      [&] {
        DWORD ev = 99;
        const BOOL ok = WaitCommEvent(port, &ev, nullptr);
        return Event{ok, ev};
      },
      [&] { SetCommMask(port, EV_RXCHAR); });
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.events, 0u);

  // A character: EV_RXCHAR; bytes left queued keep it signalled.
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_BREAK | EV_ERR));
  pty.Send({0x55, 0xA0});
  DWORD ev = 0;
  ASSERT_TRUE(WaitCommEvent(port, &ev, nullptr));
  EXPECT_EQ(ev, EV_RXCHAR);
  SetTimeouts(MAXDWORD, 0, 0, 0, 0);
  WaitQueued(2);
  unsigned char b;
  DWORD n;
  ASSERT_TRUE(ReadFile(port, &b, 1, &n, nullptr));
  ASSERT_TRUE(WaitCommEvent(port, &ev, nullptr));
  EXPECT_EQ(ev, EV_RXCHAR);

  ASSERT_TRUE(SetCommMask(port, 0));
  EXPECT_FALSE(WaitCommEvent(port, &ev, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SerialTest, CloseHandleWakesABlockedRead) {
  Open();
  SetTimeouts(0, 0, 0, 0, 0);
  const HANDLE h = port;
  Transfer r = BlockThenWake(
      [&] {
        unsigned char b[8];
        DWORD n = 0;
        const BOOL ok = ReadFile(h, b, sizeof b, &n, nullptr);
        return Transfer{ok, n, GetLastError()};
      },
      [&] {
        EXPECT_TRUE(CloseHandle(h));
        port = INVALID_HANDLE_VALUE;
      });
  EXPECT_FALSE(r.ok);
  // The device is free again at once.
  Open();
}

// A worker that used a port a moment ago (its thread remembers the look-up)
// must find the handle gone once another thread has closed it, even while a
// call in progress elsewhere still holds the port, and must not keep the
// device open: the port's descriptor closes with its last user.
TEST_F(SerialTest, AHandleClosedElsewhereIsGoneForTheThreadThatUsedItLast) {
  Open();
  const HANDLE h = port;
  std::promise<void> usedIt, closed, released;
  std::promise<std::pair<BOOL, DWORD>> after;
  std::shared_future<void> wasClosed = closed.get_future(), wasReleased = released.get_future();
  auto worker = std::async(std::launch::async, [&] {
    DWORD mask = 0;
    bool used = true;
    for (int i = 0; i < 3; ++i) used = used && GetCommMask(h, &mask) && SetCommMask(h, EV_RXCHAR);
    usedIt.set_value();
    wasClosed.wait();
    SetLastError(0);
    const BOOL ok = GetCommMask(h, &mask);
    after.set_value({ok, GetLastError()});
    // The thread lives on while the far end looks at the pty.
    wasReleased.wait();
    return used;
  });
  // The worker has used the handle (it is the last thread that did) before
  // another closes it.
  ASSERT_EQ(usedIt.get_future().wait_for(kHangGuard), std::future_status::ready);
  // What a call in progress on another thread holds.
  auto inProgress = platform::handles::Lookup(h);
  EXPECT_TRUE(CloseHandle(h));  // no early return: the worker waits for the close
  port = INVALID_HANDLE_VALUE;
  closed.set_value();
  const auto [ok, error] = after.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);

  inProgress.reset();
  // The only open slave was the port's: the master reports the hang-up.
  pollfd p{pty.master(), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 10) >= 0 && !(p.revents & POLLHUP)) {
  }
  EXPECT_TRUE(p.revents & POLLHUP) << "the port's descriptor outlived its handle";
  released.set_value();
  EXPECT_TRUE(worker.get());
}

TEST_F(SerialTest, HangUpIsOneLineErrorThenFailuresWithoutSpinning) {
  Open();
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_BREAK | EV_ERR));
  SetTimeouts(0, 0, 0, 0, 0);
  struct Outcome {
    BOOL first;
    DWORD firstEvents;
    BOOL second;
    DWORD secondError;
    BOOL read;
    DWORD readError;
    BOOL write;
    DWORD writeError;
    std::chrono::microseconds cpu;
  };
  Outcome o = BlockThenWake(
      [&] {
        const auto cpu0 = platform_test::ThreadCpuTime();
        Outcome out{};
        DWORD ev = 0;
        out.first = WaitCommEvent(port, &ev, nullptr);
        out.firstEvents = ev;
        // The caller's usual follow-up: clear, then wait and read again.
        ClearCommError(port, nullptr, nullptr);
        for (int i = 0; i < 100; ++i) {
          out.second = WaitCommEvent(port, &ev, nullptr);
          out.secondError = GetLastError();
        }
        unsigned char b[4];
        DWORD n = 0;
        out.read = ReadFile(port, b, sizeof b, &n, nullptr);
        out.readError = GetLastError();
        out.write = WriteFile(port, b, 1, &n, nullptr);
        out.writeError = GetLastError();
        // That nothing happens after the failures: a storm of POLLHUP in a
        // wait left behind would burn this thread's CPU meanwhile.
        std::this_thread::sleep_for(100ms);
        out.cpu = platform_test::ThreadCpuTime() - cpu0;
        return out;
      },
      [&] { pty.CloseMaster(); });
  EXPECT_TRUE(o.first);
  EXPECT_EQ(o.firstEvents, EV_ERR);
  EXPECT_FALSE(o.second);
  EXPECT_EQ(o.secondError, ERROR_IO_DEVICE);
  EXPECT_FALSE(o.read);
  EXPECT_EQ(o.readError, ERROR_IO_DEVICE);
  EXPECT_FALSE(o.write);
  EXPECT_EQ(o.writeError, ERROR_IO_DEVICE);
  EXPECT_LT(o.cpu, 100ms);  // a spinning wait would burn the whole time
}

TEST_F(SerialTest, ExclusiveHoldInProcessAndAcrossProcesses) {
  Open();
  HANDLE second = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_SHARING_VIOLATION));

  ASSERT_TRUE(CloseHandle(port));
  port = INVALID_HANDLE_VALUE;
  Open();
}

TEST_F(SerialTest, OpenFailures) {
  struct Case {
    const wchar_t* name;
    DWORD error;
  } cases[] = {
      {L"COM7:", ERROR_FILE_NOT_FOUND},   // mapped below a missing directory
      {L"NOPE1:", ERROR_FILE_NOT_FOUND},  // no mapping at all
      {L"COM9:", ERROR_FILE_NOT_FOUND},   // mapped to a missing path
  };
  platform::Settings s;
  s.devices[L"COM7:"] = "/nonexistent/ttyS6";
  s.devices[L"COM9:"] = "/dev/duplink-no-such-tty";
  platform::InstallSettings(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x1234), nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x1234)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SerialTest, QueueCountsAndPurge) {
  Open();
  // The count grows with what arrives while earlier bytes still wait unread.
  pty.Send({1, 2, 3});
  WaitQueued(3);
  pty.Send({4, 5});
  WaitQueued(5);
  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(port, &errors, &st));
  EXPECT_EQ(st.cbInQue, 5u);
  EXPECT_EQ(st.cbOutQue, 0u);
  ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
  ASSERT_TRUE(ClearCommError(port, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);
  SetTimeouts(MAXDWORD, 0, 0, 0, 0);
  unsigned char b[8];
  DWORD n = 9;
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
}

// The pump's way of sizing a read: WaitCommEvent, then ClearCommError's count.
// The count right after the wait may leave out what arrived in between, but the
// next ask takes it in, and every byte comes out once, in order.
TEST_F(SerialTest, QueueCountsAfterAnEventWaitCatchUp) {
  Open();
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
  SetTimeouts(MAXDWORD, 0, 0, 0, 0);
  pty.Send({0x41});
  DWORD events = 0;
  ASSERT_TRUE(WaitCommEvent(port, &events, nullptr));
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
  pty.Send({0x42, 0x43});
  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(port, &errors, &st));
  EXPECT_GE(st.cbInQue, 1u);
  WaitQueued(3);  // asking again must see the two that came after the wait
  unsigned char b[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(port, b, sizeof b, &n, nullptr));
  EXPECT_EQ(Bytes(b, b + n), (Bytes{0x41, 0x42, 0x43}));

  // A lone byte after an idle wait is counted as it is read: one byte, at once.
  std::promise<test_support::ThreadId> waiterId;
  auto wait = std::async(std::launch::async, [&] {
    waiterId.set_value(test_support::CurrentThreadId());
    DWORD ev = 0;
    return WaitCommEvent(port, &ev, nullptr) && ev == EV_RXCHAR;
  });
  // The byte comes once the wait is idle in poll.
  const test_support::ThreadId waiter = waiterId.get_future().get();
  ASSERT_TRUE(test_support::Eventually([&] { return test_support::InPoll(waiter); }, kHangGuard));
  pty.Send({0x44});
  ASSERT_EQ(wait.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(wait.get());
  ASSERT_TRUE(ClearCommError(port, &errors, &st));
  EXPECT_EQ(st.cbInQue, 1u);
  ASSERT_TRUE(ReadFile(port, b, st.cbInQue, &n, nullptr));
  EXPECT_EQ(Bytes(b, b + n), Bytes{0x44});
}

// The kernel's marks, fed in every split, come out as data and events.
TEST(ParmrkMarks, DataBreaksAndErrorsAcrossSplits) {
  struct Case {
    const char* name;
    Bytes raw;
    bool parity;
    Bytes data;
    bool breakSeen;
    DWORD errors;
  } cases[] = {
      {"plain", {1, 2, 3}, false, {1, 2, 3}, false, 0},
      {"escaped FF", {0xFF, 0xFF, 7}, false, {0xFF, 7}, false, 0},
      {"break", {9, 0xFF, 0x00, 0x00, 8}, false, {9, 8}, true, 0},
      {"framing error", {0xFF, 0x00, 0x41}, false, {0x41}, false, CE_FRAME},
      {"parity error", {0xFF, 0x00, 0x41}, true, {0x41}, false, CE_RXPARITY},
      {"FF before marks were on", {0xFF, 0x41}, false, {0xFF, 0x41}, false, 0},
  };
  // Marks switched off with an FF still held: it was a data byte.
  {
    platform::linuxdev::MarkParser parser;
    platform::LineInput in;
    BYTE out[2] = {};
    const BYTE ff = 0xFF;
    EXPECT_EQ(parser.Feed(&ff, 1, out, false, in), 0u);
    EXPECT_EQ(parser.Release(out), 1u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(parser.Release(out), 0u);
  }
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.raw.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
      platform::linuxdev::MarkParser parser;
      Bytes out(c.raw.size() + 1);
      platform::LineInput in;
      std::size_t n = parser.Feed(c.raw.data(), split, out.data(), c.parity, in);
      n += parser.Feed(c.raw.data() + split, c.raw.size() - split, out.data() + n, c.parity, in);
      out.resize(n);
      EXPECT_EQ(out, c.data);
      EXPECT_EQ(in.breakSeen, c.breakSeen);
      EXPECT_EQ(in.errors, c.errors);
    }
  }
}

}  // namespace
