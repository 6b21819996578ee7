// The test platform itself: scripted serial devices behave as the Linux ports
// do (events, time-outs, aborts, hang-up, exclusive hold), injected failures
// hit the named call only as often as asked, and "RIL1:", power and device
// resets answer as the test says.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/kernel.h"
#include "platform/power.h"
#include "platform/test/test_platform.h"
#include "platform/trace.h"

namespace {

using namespace std::chrono_literals;
using platform::test::Bytes;

class TestPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::Reset();
    com1 = platform::test::AddSerialDevice(L"COM1:");
  }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  }
  void Open(const COMMTIMEOUTS& t) {
    port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS copy = t;
    ASSERT_TRUE(SetCommTimeouts(port, &copy));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_BREAK | EV_ERR));
  }
  DWORD Wait() {
    DWORD ev = 0;
    EXPECT_TRUE(WaitCommEvent(port, &ev, nullptr));
    return ev;
  }
  Bytes ReadAll() {
    Bytes out;
    BYTE b[64];
    DWORD n = 0;
    while (ReadFile(port, b, sizeof b, &n, nullptr) && n > 0) out.insert(out.end(), b, b + n);
    return out;
  }
  static constexpr COMMTIMEOUTS kAtOnce{MAXDWORD, 0, 0, 10, 1000};
  platform::test::SerialDevice com1 = platform::test::AddSerialDevice(L"unused");
  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(TestPlatform, ScriptedInputAndLineEvents) {
  Open(kAtOnce);
  com1.Arrive({0x55, 0x55, 0xA0, 0x12});
  EXPECT_EQ(Wait(), EV_RXCHAR);
  BYTE b;
  DWORD n;
  ASSERT_TRUE(ReadFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(b, 0x55);
  EXPECT_EQ(Wait(), EV_RXCHAR);  // bytes still queued keep the event up
  EXPECT_EQ(ReadAll(), (Bytes{0x55, 0xA0, 0x12}));

  com1.Break();
  EXPECT_EQ(Wait(), EV_BREAK);
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
  EXPECT_EQ(errors, CE_BREAK);

  com1.LineError(CE_FRAME, {0xA0});
  EXPECT_EQ(Wait(), EV_RXCHAR | EV_ERR);
  ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
  EXPECT_EQ(errors, CE_FRAME);
  EXPECT_EQ(ReadAll(), (Bytes{0xA0}));

  // Timed arrival: the wait blocks until it is due.
  com1.Arrive({0x00}, 50ms);
  EXPECT_EQ(Wait(), EV_RXCHAR);
  EXPECT_EQ(ReadAll(), (Bytes{0x00}));
}

TEST_F(TestPlatform, WritesAreRecordedAndScripted) {
  Open(kAtOnce);
  DWORD n = 0;
  const BYTE data[5] = {1, 2, 3, 4, 5};
  com1.TakeOnWrite(2);
  com1.FailWrite(ERROR_GEN_FAILURE);
  ASSERT_TRUE(WriteFile(port, data, 5, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(WriteFile(port, data, 5, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(WriteFile(port, data, 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(com1.Written(), (Bytes{1, 2, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(PurgeComm(port, 0x0F));
  ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
  EXPECT_EQ(com1.Purges(), (std::vector<DWORD>{0x0F}));
  EXPECT_EQ(com1.Escapes(), (std::vector<DWORD>{SETDTR}));
  EXPECT_EQ(com1.LastTimeouts()->WriteTotalTimeoutConstant, 1000u);
  const auto calls = com1.Calls();
  EXPECT_EQ(calls.front(), "CreateFileW");
  EXPECT_EQ(calls.back(), "EscapeCommFunction(5)");
}

TEST_F(TestPlatform, StalledWriteEndsByItsTimeoutOrAnAbort) {
  Open(COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 100});
  com1.StallWrites(true);
  BYTE b = 0x55;
  DWORD n = 9;
  ASSERT_TRUE(WriteFile(port, &b, 1, &n, nullptr));  // time-out: TRUE with the count
  EXPECT_EQ(n, 0u);

  COMMTIMEOUTS none{0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &none));
  auto blocked = std::async(std::launch::async, [&] {
    DWORD moved = 0;
    const BOOL ok = WriteFile(port, &b, 1, &moved, nullptr);
    return std::make_pair(ok, GetLastError());
  });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  PurgeComm(port, PURGE_TXABORT);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  const auto [ok, error] = blocked.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

TEST_F(TestPlatform, HangUpAndExclusiveHold) {
  Open(kAtOnce);
  EXPECT_EQ(CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(CreateFileW(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  com1.HangUp();
  EXPECT_EQ(Wait(), EV_ERR);
  DWORD ev = 0;
  EXPECT_FALSE(WaitCommEvent(port, &ev, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  BYTE b;
  DWORD n;
  EXPECT_FALSE(ReadFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  ASSERT_TRUE(CloseHandle(port));
  port = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_EQ(com1.Opens(), 1);
}

TEST_F(TestPlatform, InjectedFailuresCountDown) {
  platform::test::FailCall("SetCommState", ERROR_GEN_FAILURE, 2);
  Open(kAtOnce);
  DCB d{};
  ASSERT_TRUE(GetCommState(port, &d));
  EXPECT_FALSE(SetCommState(port, &d));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_FALSE(SetCommState(port, &d));
  EXPECT_TRUE(SetCommState(port, &d));
  EXPECT_EQ(platform::test::CallCount("SetCommState"), 3);
  EXPECT_EQ(com1.LastDcb()->BaudRate, d.BaudRate);

  platform::test::FailCall("CreateFileW", ERROR_ACCESS_DENIED, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(TestPlatform, RadioInterfacePowerAndResets) {
  EXPECT_EQ(CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  platform::test::UseRil();
  platform::test::SetRilAnswer(0x03001F80, {false, 0x77, {}});
  platform::test::SetRilAnswer(0x030001FC, {true, 0, {1, 2, 3, 4, 5}});
  HANDLE ril = CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(ril, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  BYTE in[8] = {};
  DWORD out = 0;
  EXPECT_TRUE(DeviceIoControl(ril, 0x030001FC, in, 8, &out, 4, nullptr, nullptr));
  EXPECT_EQ(out, 0x04030201u);  // cut to the 4 bytes offered
  EXPECT_FALSE(DeviceIoControl(ril, 0x03001F80, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0x77u);
  EXPECT_TRUE(DeviceIoControl(ril, 0x03001F84, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(CloseHandle(ril));
  EXPECT_EQ(platform::test::RilOpenHandles(), 0);
  ASSERT_EQ(platform::test::RilRequests().size(), 3u);
  EXPECT_EQ(platform::test::RilRequests()[0].input, Bytes(8, 0));
  platform::test::SetRilOpenError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  SYSTEM_POWER_STATUS_EX2 st{};
  ASSERT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), sizeof st);
  EXPECT_EQ(st.ACLineStatus, AC_LINE_OFFLINE);
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  ASSERT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), sizeof st);
  EXPECT_EQ(st.ACLineStatus, AC_LINE_ONLINE);
  platform::test::FailPowerStatus(ERROR_NOT_READY);
  EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  HMODULE core = LoadLibraryW(L"COREDLL.DLL");
  auto kernelIoControl = reinterpret_cast<PFN_KernelIoControl>(GetProcAddressW(core, L"KernelIoControl"));
  ASSERT_NE(kernelIoControl, nullptr);
  EXPECT_TRUE(kernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(FreeLibrary(core));
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_RESET, 0), ERROR_SUCCESS);
  EXPECT_EQ(platform::test::ResetRequests(), (std::vector<std::string>{"reboot", "power-reset"}));
}

TEST_F(TestPlatform, TraceAndAddressSpace) {
  NKDbgPrintfW(L"Open : %s\r\n", L"COM1:");
  EXPECT_EQ(platform::test::TraceLines(), (std::vector<std::wstring>{L"Open : COM1:\r\n"}));
  platform::test::ClearTrace();
  EXPECT_TRUE(platform::test::TraceLines().empty());

  void* block = VirtualAlloc(nullptr, 0x14C, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(platform::test::ReservedRanges(), 1);
  platform::test::FailCall("VirtualCopy", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(VirtualCopy(block, reinterpret_cast<void*>(0xB4E00000u), 0x14C, PAGE_READWRITE | PAGE_NOCACHE));
  EXPECT_FALSE(platform::test::IsMapped(block));
  EXPECT_TRUE(VirtualCopy(block, reinterpret_cast<void*>(0xB4E00000u), 0x14C, PAGE_READWRITE | PAGE_NOCACHE));
  EXPECT_TRUE(platform::test::IsMapped(block));
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
}

}  // namespace
