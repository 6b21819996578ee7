// The radio interface backends of a real bench ("bench") and of a handheld whose
// modem manager holds the module ("modemmanager"), through CreateFileW and
// DeviceIoControl as the radio interface requests use them: which requests do
// what, in which order, and how each failure is reported (platform code plus a
// trace that names the cause).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "platform/core/handles.h"
#include "platform/core/radio_module.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/trace.h"
#include "support/mock_bus.h"
#include "support/platform_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr DWORD kSuspend = 0x03001F80, kResume = 0x03001F84, kReset = 0x03001F88, kHardwareReset = 0x03001FE8,
                kHangUp = 0x030001FC;

// One request as the radio interface requests make it: open, one control, close.
DWORD Request(DWORD code) {
  HANDLE ril = CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (ril == INVALID_HANDLE_VALUE) return GetLastError() | 0x80000000u;  // an open failure, told apart
  unsigned char in[8] = {};
  DWORD out = 0;
  const bool hangUp = code == kHangUp;
  const BOOL ok = DeviceIoControl(ril, code, hangUp ? in : nullptr, hangUp ? 8 : 0, hangUp ? &out : nullptr,
                                  hangUp ? 4 : 0, nullptr, nullptr);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(ril);
  return error;
}
constexpr DWORD OpenFailed(DWORD e) { return e | 0x80000000u; }

class Backend : public ::testing::Test {
 protected:
  void SetUp() override { mock_bus::NoSystemBus(); }
  void TearDown() override {
    platform::ConfigureTrace(platform::Settings{});
    platform::InstallSettings(platform::Settings{});
  }
  void Install(platform::Settings s) {
    platform_test::TraceTo(dir.path() / "trace.log", s);
    platform::InstallSettings(std::move(s));
  }
  std::string TraceText() const { return platform_test::TraceWritten(dir.path() / "trace.log"); }
  // A command that appends a line to `log` each time it runs, then exits with `status`.
  std::vector<std::string> Recorder(int status = 0, const std::string& extra = "") const {
    static int made = 0;
    const auto script = dir.Write("pulse" + std::to_string(++made) + ".sh",
                                  "#!/bin/sh\n" + extra + "echo pulse >> " + (dir.path() / "pulses").string() +
                                      "\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return {script.string()};
  }
  int Pulses() const {
    std::ifstream in(dir.path() / "pulses");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  platform::Settings Bench(platform::ResetLine line) const {
    platform::Settings s;
    s.devices[L"RIL1:"] = "bench";
    s.moduleReset.line = line;
    s.moduleReset.widthMs = 20;
    return s;
  }
  platform_test::TempDir dir;
};

// Hang-up, suspend and resume touch nothing; both resets pulse once each, in
// the order asked; an unknown code is not supported.
TEST_F(Backend, BenchPulsesOnlyForTheResets) {
  platform::Settings s = Bench(platform::ResetLine::Command);
  s.moduleReset.command = Recorder();
  Install(s);
  const struct {
    DWORD code;
    DWORD result;
    int pulsesAfter;
  } steps[] = {
      {kHangUp, ERROR_SUCCESS, 0}, {kSuspend, ERROR_SUCCESS, 0},       {kReset, ERROR_SUCCESS, 1},
      {kResume, ERROR_SUCCESS, 1}, {kHardwareReset, ERROR_SUCCESS, 2}, {0x03001F8C, ERROR_NOT_SUPPORTED, 2},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Request(step.code), step.result) << std::hex << step.code;
    EXPECT_EQ(Pulses(), step.pulsesAfter) << std::hex << step.code;
  }
  EXPECT_EQ(platform::handles::Count(), 0u);
}

TEST_F(Backend, BenchCommandFailures) {
  const struct {
    const char* name;
    std::vector<std::string> command;
    DWORD timeoutMs;
    DWORD error;
    const char* trace;
  } cases[] = {
      {"exit status", Recorder(3), 5000, ERROR_GEN_FAILURE, "failed with status 3"},
      {"no such program", {(dir.path() / "no-such-relay").string()}, 5000, ERROR_FILE_NOT_FOUND, "cannot start"},
      {"time limit", Recorder(0, "sleep 30\n"), 200, ERROR_TIMEOUT, "did not end within 200 ms"},
      // Settings made in code, past the file's checks: refused, nothing run.
      {"no command", {}, 5000, ERROR_INVALID_PARAMETER, "no command to run"},
  };
  for (const auto& c : cases) {
    platform::Settings s = Bench(platform::ResetLine::Command);
    s.moduleReset.command = c.command;
    s.moduleReset.commandTimeoutMs = c.timeoutMs;
    Install(s);
    EXPECT_EQ(Request(kReset), c.error) << c.name;
    EXPECT_THAT(TraceText(), HasSubstr(c.trace)) << c.name;
  }
  EXPECT_EQ(Pulses(), 1) << "the failing command ran; the timed-out one was stopped before it wrote";
}

// "COM1:" on a pty: TIOCMBIS fails with ENOTTY, both when the pulse opens the
// port itself and when this process already holds it (the update's link): the
// held port is used, not refused as busy.
TEST_F(Backend, BenchModemLineOnAPtyFailsWithTheCause) {
  platform_test::Pty com1;
  for (const bool held : {false, true}) {
    for (const auto line : {platform::ResetLine::Dtr, platform::ResetLine::Rts}) {
      platform::Settings s = Bench(line);
      s.devices[L"COM1:"] = com1.slavePath();
      Install(s);
      HANDLE link = held ? CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
      if (held) {
        ASSERT_NE(link, INVALID_HANDLE_VALUE);
      }
      EXPECT_EQ(Request(kReset), ERROR_INVALID_FUNCTION);
      const std::string name = line == platform::ResetLine::Dtr ? "DTR" : "RTS";
      EXPECT_THAT(TraceText(), HasSubstr("COM1: cannot drive " + name +
                                         " (TIOCMBIS), error 0x00000001: the device has no modem lines"));
      if (held) CloseHandle(link);
    }
  }
  EXPECT_EQ(platform::handles::Count(), 0u);
}

TEST_F(Backend, BenchGpioChipThatDoesNotExist) {
  platform::Settings s = Bench(platform::ResetLine::Gpio);
  s.moduleReset.gpioChip = "/nonexistent/gpiochip7";
  s.moduleReset.gpioOffset = 17;
  Install(s);
  EXPECT_EQ(Request(kHardwareReset), ERROR_FILE_NOT_FOUND);
  EXPECT_THAT(TraceText(), HasSubstr("cannot open GPIO chip /nonexistent/gpiochip7"));
}

class ModemManager : public Backend {
 protected:
  platform::Settings Handheld(const std::string& uid, const std::string& port = {}) const {
    platform::Settings s = Bench(platform::ResetLine::Command);
    s.devices[L"RIL1:"] = "modemmanager";
    s.moduleReset.command = Recorder();
    s.modemManager.modem = uid;
    s.modemManager.port = port;
    return s;
  }
  static std::vector<std::string> ManagerCalls(const mock_bus::MockBus& bus, const std::string& service = "mm") {
    return bus.Calls(service, {"InhibitDevice", "HangupAll", "Disconnect"});
  }
};

// The update's order: hang-up, suspend, resets; then a resume. The inhibition
// outlives the handle that asked for it and is the one resume ends.
TEST_F(ModemManager, RequestsInTheUpdatesOrder) {
  mock_bus::MockBus bus({"mm"});
  for (const auto& [uid, port] : {std::pair<std::string, std::string>{"usb-q731", ""}, {"", "/dev/ttyUSB2"}}) {
    Install(Handheld(uid, port));
    EXPECT_EQ(Request(kHangUp), ERROR_SUCCESS);
    EXPECT_EQ(Request(kSuspend), ERROR_SUCCESS);
    EXPECT_EQ(Request(kReset), ERROR_SUCCESS);
    EXPECT_EQ(Request(kHangUp), ERROR_SUCCESS) << "inhibited: nothing to end, no call";
    EXPECT_EQ(Request(kHardwareReset), ERROR_SUCCESS);
    EXPECT_EQ(Pulses() % 2, 0);
    EXPECT_EQ(Request(kResume), ERROR_SUCCESS);
    EXPECT_EQ(Request(kResume), ERROR_SUCCESS) << "nothing of ours to end";
  }
  const std::vector<std::string> once = {"HangupAll", "Disconnect \"/\"", "InhibitDevice \"usb-q731\" True",
                                         "InhibitDevice \"usb-q731\" False"};
  std::vector<std::string> both = once;
  both.insert(both.end(), once.begin(), once.end());
  EXPECT_EQ(ManagerCalls(bus), both);
  EXPECT_EQ(Pulses(), 4);
  EXPECT_THAT(TraceText(), HasSubstr("modem usb-q731 inhibited"));
}

// The modem the manager lists says which module it is and what it runs; the
// update reads that once "RIL1:" has found it.
TEST_F(ModemManager, TheModemsIdentityAndRevisionAreKept) {
  mock_bus::MockBus bus({"mm"});
  platform::ForgetRadioModule();
  Install(Handheld("usb-q731"));
  EXPECT_FALSE(platform::RadioModule()) << "nothing known before the open";
  EXPECT_EQ(Request(kHangUp), ERROR_SUCCESS);
  const auto module = platform::RadioModule();
  ASSERT_TRUE(module);
  EXPECT_EQ(module->identity, "356938035643809");
  EXPECT_EQ(module->revision, "Q731-R1.2");
  EXPECT_EQ(module->source, "modemmanager");
  platform::ForgetRadioModule();
}

TEST_F(ModemManager, AbsentOrRefusingManager) {
  {
    mock_bus::MockBus bus({"mm-refuse"});
    Install(Handheld("usb-q731"));
    EXPECT_EQ(Request(kHangUp), ERROR_GEN_FAILURE);
    EXPECT_EQ(Request(kSuspend), ERROR_GEN_FAILURE);
    EXPECT_THAT(TraceText(), HasSubstr("InhibitDevice on /org/freedesktop/ModemManager1/Modem/0 refused: "
                                       "org.freedesktop.ModemManager1.Error.Core.Unauthorized: not now"));
    EXPECT_EQ(Request(kResume), ERROR_SUCCESS) << "the refused suspend holds nothing";
  }
  const struct {
    const char* name;
    std::vector<std::string> services;  // empty: no bus at all
    std::string uid;
    DWORD error;
    const char* trace;
  } cases[] = {
      {"no system bus", {}, "usb-q731", ERROR_FILE_NOT_FOUND, "cannot reach the system bus"},
      {"no manager on the bus",
       {"logind"},
       "usb-q731",
       ERROR_FILE_NOT_FOUND,
       "cannot list the modems: org.freedesktop.DBus.Error.ServiceUnknown"},
      {"manager without the modem",
       {"mm-empty"},
       "usb-q731",
       ERROR_FILE_NOT_FOUND,
       "no modem with UID usb-q731 among the 0 the manager holds"},
      {"another modem", {"mm"}, "usb-other", ERROR_FILE_NOT_FOUND, "no modem with UID usb-other among the 1"},
  };
  for (const auto& c : cases) {
    std::optional<mock_bus::MockBus> bus;
    if (!c.services.empty()) bus.emplace(c.services);
    Install(Handheld(c.uid));
    for (DWORD code : {kHangUp, kSuspend, kReset}) EXPECT_EQ(Request(code), OpenFailed(c.error)) << c.name;
    EXPECT_THAT(TraceText(), HasSubstr(c.trace)) << c.name;
  }
  EXPECT_EQ(Pulses(), 0);
}

}  // namespace
