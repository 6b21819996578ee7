// The command table, the About box and the two timers on the test platform.
// Commands go to the running program as WM_COMMAND and are spied on through
// their effects: the fake "RIL1:" requests, the bridge's ports, the flags, the
// recorded resets, the pane. Timer ticks are either the real timers on the fast
// clock or WM_TIMER sent by the test while the real timers are off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <thread>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/run.h"
#include "shell/commands.h"
#include "support/shell_fixture.h"

namespace shell_test {
namespace {

using platform::test::CallCount;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const wchar_t* kAboutText =
    L"Duplink - Written for Mirren to update phone module firmware and transmit data between BTUART and FFUART";

std::vector<DWORD> RilCodes() {
  std::vector<DWORD> codes;
  for (const auto& r : platform::test::RilRequests()) codes.push_back(r.code);
  return codes;
}

void BridgeDevices() {
  platform::test::SetRegistryDword(L"Drivers\\BuiltIn\\Serial", L"Index", 1);
  platform::test::AddSerialDevice(L"COM1:");
  platform::test::AddSerialDevice(L"COM3:");
}

// The operator's menu (the resource the window renderer shows, whose names
// `--command` takes, the done button's IDOK among them) against the command
// table: a command of the menu without a row would do nothing, one with two
// rows would reach only the first, a row without a handler would crash.
TEST(CommandTable, EveryMenuCommandHasExactlyOneRowAndEveryRowAHandler) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const HRSRC found = FindResourceW(instance, platform::kOperatorMenuResource, RT_MENU());
  ASSERT_NE(found, nullptr);
  const auto* menu = static_cast<const MenuTemplate*>(LockResource(LoadResource(instance, found)));
  ASSERT_NE(menu, nullptr);
  std::set<int> menuCommands;
  for (const MenuItemTemplate& item : std::span(menu->items, menu->itemCount)) {
    if (item.name == nullptr) continue;  // a separator
    SCOPED_TRACE(testing::PrintToString(std::wstring(item.name)));
    menuCommands.insert(item.command);
    const auto rows = std::count_if(CommandTable().begin(), CommandTable().end(),
                                    [&](const CommandRow& row) { return row.id == item.command; });
    EXPECT_EQ(rows, 1) << "command " << item.command;
  }
  ASSERT_EQ(menuCommands.count(IDOK), 1u) << "the done button's command is named in the menu";
  for (const CommandRow& row : CommandTable()) {
    EXPECT_NE(row.handler, nullptr) << "row " << row.id;
    EXPECT_EQ(menuCommands.count(row.id), 1u) << "row " << row.id << " is no command of the menu";
  }
}

// ---- every row reaches its operation ----------------------------------------

struct CommandCase {
  const char* name;
  int id;
  std::function<void()> setup;   // before the start
  std::function<void()> before;  // once the program runs
  LRESULT result;
  std::wstring pane;  // appended after the banner
  std::function<void()> check;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandRowTest : public ShellTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandRowTest, ReachesItsOperation) {
  const CommandCase& c = GetParam();
  if (c.setup) c.setup();
  platform::test::FailCall("SetTimer", ERROR_NOT_ENOUGH_MEMORY, 2);  // no ticks of their own
  StartShell();
  ASSERT_TRUE(WaitUp());
  if (c.before) c.before();
  const std::wstring before = AfterBanner();
  EXPECT_EQ(Command(c.id), c.result);
  EXPECT_EQ(AfterBanner(), before + c.pane);
  if (c.check) c.check();
  EXPECT_EQ(AutoStartLatch.load(), 0) << "no command touches the latch";
  EXPECT_TRUE(IsWindow(Main()));
}

const CommandCase kCommandCases[] = {
    {"About", IDM_ABOUT, nullptr, nullptr, 0, L"",
     [] {
       ASSERT_EQ(platform::test::Dialogs().size(), 1u);
       EXPECT_EQ(platform::test::Dialogs()[0].title, L"About");
     }},
    {"RilSuspend", IDM_RIL_SUSPEND, [] { platform::test::UseRil(); }, nullptr, 0, L"",
     [] { EXPECT_THAT(RilCodes(), ElementsAre(IOCTL_RIL_SUSPEND)); }},
    {"RilSuspendRefused", IDM_RIL_SUSPEND,
     [] {
       platform::test::SetRilAnswer(IOCTL_RIL_SUSPEND, {false, 0x1F, {}});
     },
     nullptr, 1, L"Failed to suspend RIL action, error code: 0x0000001F\r\n", nullptr},
    {"RilResume", IDM_RIL_RESUME, [] { platform::test::UseRil(); }, nullptr, 0, L"RIL has been resumed\r\n",
     [] { EXPECT_THAT(RilCodes(), ElementsAre(IOCTL_RIL_RESUME)); }},
    {"ModuleReset", IDM_MODULE_RESET, [] { platform::test::UseRil(); }, nullptr, 0, L"GSM/GPRS has been reset\r\n",
     [] { EXPECT_THAT(RilCodes(), ElementsAre(IOCTL_RIL_RESET_MODULE)); }},
    {"BridgeOpen", IDM_BRIDGE_OPEN, BridgeDevices, nullptr, 0,
     L"COM1: opened\r\nIRDA(COM3:) opened\r\nBaudrate:115200,Parity:none\r\nStopbits:1,Databits:8\r\n",
     [] {
       EXPECT_NE(FfPort, INVALID_HANDLE_VALUE);
       EXPECT_NE(PeerPort, INVALID_HANDLE_VALUE);
       EXPECT_EQ(BridgeRunning.load(), 1);
     }},
    {"BridgeOpenFails", IDM_BRIDGE_OPEN, nullptr, nullptr, 1,
     L"Open FF() failed.\r\nOpen IRDA(COM3:) failed.\r\none of the handles is INVALID_HANDLE_VALUE\r\n", nullptr},
    {"BridgeClose", IDM_BRIDGE_CLOSE, BridgeDevices,
     [] { SendMessageW(platform::ui::MainWindow(), WM_COMMAND, IDM_BRIDGE_OPEN, 0); }, 0,
     L"COMs released, R/W threads stopped\r\n",
     [] {
       EXPECT_EQ(FfPort, INVALID_HANDLE_VALUE);
       EXPECT_EQ(PeerPort, INVALID_HANDLE_VALUE);
     }},
    {"Reboot", IDM_REBOOT, nullptr, nullptr, 0, L"",
     [] { EXPECT_THAT(platform::test::ResetRequests(), ElementsAre("reboot")); }},
    {"PeerBt", IDM_PEER_BT, nullptr, nullptr, 0, L"", [] { EXPECT_EQ(BridgePeer, 1); }},
    {"PeerIr", IDM_PEER_IR, nullptr, nullptr, 0, L"", [] { EXPECT_EQ(BridgePeer, 2); }},
    {"PeerIrda", IDM_PEER_IRDA, nullptr, [] { BridgePeer = 1; }, 0, L"", [] { EXPECT_EQ(BridgePeer, 3); }},
    {"PeerRefusedWhileOpen", IDM_PEER_BT, BridgeDevices,
     [] { SendMessageW(platform::ui::MainWindow(), WM_COMMAND, IDM_BRIDGE_OPEN, 0); }, 1, L"",
     [] {
       EXPECT_EQ(BridgePeer, 3);
       ASSERT_EQ(platform::test::MessageBoxes().size(), 1u);
       EXPECT_EQ(platform::test::MessageBoxes()[0].text, L"COMs should be released first");
     }},
    {"LogNone", IDM_LOG_NONE, nullptr, nullptr, 0, L"", [] { EXPECT_EQ(LogMode.load(), 0); }},
    {"LogPeerToFf", IDM_LOG_PEER_TO_FF, nullptr, nullptr, 0, L"", [] { EXPECT_EQ(LogMode.load(), 1); }},
    {"LogFfToPeer", IDM_LOG_FF_TO_PEER, nullptr, nullptr, 0, L"", [] { EXPECT_EQ(LogMode.load(), 2); }},
    {"LogBoth", IDM_LOG_BOTH, nullptr, [] { LogMode = 0; }, 0, L"", [] { EXPECT_EQ(LogMode.load(), 3); }},
    {"Update", IDM_UPDATE, nullptr, nullptr, 0, L"Please plug in AC first and re-try!!\r\n", nullptr},
    {"UpdateGo", IDM_UPDATE_GO, nullptr, nullptr, 0, L"Please plug in AC first and re-try!!\r\n", nullptr},
    // Ids outside the table, the pane's own notifications and the menu bar's
    // hidden button among them: nothing happens.
    {"Unknown0", 0, [] { platform::test::UseRil(); }, nullptr, 0, L"", [] { EXPECT_THAT(RilCodes(), IsEmpty()); }},
    {"Cancel", IDCANCEL, nullptr, nullptr, 0, L"", nullptr},
    {"PaneNotification", IDC_LOG_PANE, nullptr, nullptr, 0, L"", nullptr},
    {"MenuBarSystem", 40001, nullptr, nullptr, 0, L"",
     [] {
       EXPECT_THAT(platform::test::Dialogs(), IsEmpty());
       EXPECT_THAT(platform::test::MessageBoxes(), IsEmpty());
     }},
    {"Highest", 0xFFFF, nullptr, nullptr, 0, L"", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Commands, CommandRowTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ShellTest, OnlyTheLow16BitsOfWParamAreTheCommand) {
  platform::test::FailCall("SetTimer", ERROR_NOT_ENOUGH_MEMORY, 2);
  StartShell();
  ASSERT_TRUE(WaitUp());
  // Id 112 with a notification code in the high bits still selects LogMode 0.
  EXPECT_EQ(SendMessageW(Main(), WM_COMMAND, MAKEWPARAM(IDM_LOG_NONE, 0x1234), 99), 0);
  EXPECT_EQ(LogMode.load(), 0);
  // Bits above the high word do not make another id either.
  EXPECT_EQ(SendMessageW(Main(), WM_COMMAND, (WPARAM{1} << 32) | IDM_LOG_BOTH, 0), 0);
  EXPECT_EQ(LogMode.load(), 3);
}

// ---- About box ----------------------------------------------------------------

TEST_F(ShellTest, AboutBoxEndsOnlyOnOkOrCancelAndTimersGoOn) {
  platform::test::SetClockScale(50);
  platform::test::SetDialogRule(platform::test::HoldDialogs);
  StartShell();
  ASSERT_TRUE(WaitUp());
  HWND main = Main();
  auto about = std::async(std::launch::async, [&] { return Command(IDM_ABOUT); });
  ASSERT_TRUE(platform::test::WaitForDialogs(1));
  const auto dialog = platform::test::Dialogs()[0];
  EXPECT_EQ(dialog.owner, main);
  EXPECT_EQ(dialog.title, L"About");
  EXPECT_EQ(dialog.cx, 136);
  EXPECT_EQ(dialog.cy, 56);
  EXPECT_EQ(dialog.faceName, L"System");
  EXPECT_EQ(dialog.pointSize, 10);
  EXPECT_THAT(dialog.texts, ElementsAre(kAboutText));

  // The main window's timers keep firing while the box is open.
  const int resets = platform::test::IdleTimerResets();
  EXPECT_TRUE(renderer_.WaitUntil([&] { return platform::test::IdleTimerResets() > resets; }));

  EXPECT_EQ(about.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(platform::test::CommandDialog(0, IDCANCEL));
  EXPECT_EQ(about.get(), 0);
  EXPECT_FALSE(IsWindow(dialog.dialog));

  // Again, ended by IDOK.
  auto again = std::async(std::launch::async, [&] { return Command(IDM_ABOUT); });
  ASSERT_TRUE(platform::test::WaitForDialogs(2));
  ASSERT_TRUE(platform::test::CommandDialog(1, IDOK));
  EXPECT_EQ(again.get(), 0);
  EXPECT_EQ(PaneText(), kBannerText);
}

TEST(AboutDialogProc, EndsOnIdOkAndIdCancelOnly) {
  struct Case {
    UINT message;
    WPARAM wParam;
    BOOL result;
  };
  const Case cases[] = {
      {WM_INITDIALOG, 0, FALSE},
      {WM_COMMAND, IDOK, TRUE},
      {WM_COMMAND, IDCANCEL, TRUE},
      {WM_COMMAND, MAKEWPARAM(IDOK, 0x0300), TRUE},
      {WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), TRUE},
      {WM_COMMAND, 3, FALSE},
      {WM_COMMAND, IDM_ABOUT, FALSE},
      {WM_COMMAND, MAKEWPARAM(0, IDOK), FALSE},
      {WM_TIMER, IDOK, FALSE},
      {WM_CLOSE, 0, FALSE},
  };
  platform::test::Reset();
  for (const Case& c : cases) {
    EXPECT_EQ(AboutDialogProc(nullptr, c.message, c.wParam, 0), c.result) << c.message << " " << c.wParam;
  }
}

TEST_F(ShellTest, AboutResourceMissingShowsNothing) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  for (const char* call : {"FindResourceW", "LoadResource"}) {
    platform::test::FailCall(call, ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(Command(IDM_ABOUT), 0) << call;
  }
  EXPECT_THAT(platform::test::Dialogs(), IsEmpty());
  EXPECT_EQ(PaneText(), kBannerText);
}

// ---- timers, ticked by the test -------------------------------------------------

class TimerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    platform::test::SetClockScale(50);  // StartUpdate's 5.5 s take about 0.1 s
    platform::test::FailCall("SetTimer", ERROR_NOT_ENOUGH_MEMORY, 2);
    platform::test::UseRil();
    // No "COM1:": an accepted start's worker ends at once with its open failure.
  }
  void Up() {
    StartShell();
    ASSERT_TRUE(WaitUp());
  }
  int HangUps() {
    int n = 0;
    for (DWORD code : RilCodes()) n += code == IOCTL_RIL_HANGUP_ALL ? 1 : 0;
    return n;
  }
};

constexpr const wchar_t* kConfirming = L"Confirming GPRS state to discconect\r\n";
constexpr const wchar_t* kAutoStarted = L"Auto Update Firmware processing...\r\n";
constexpr const wchar_t* kNoComPort = L"Open Comport fail!!\r\n";

TEST_F(TimerTest, AutoStartOnceWhenAcIsPresent) {
  Up();
  // AC absent: the power is asked, nothing else happens.
  const int asked = CallCount("GetSystemPowerStatusEx2");
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(CallCount("GetSystemPowerStatusEx2"), asked + 1);
  EXPECT_EQ(AutoStartLatch.load(), 0);
  EXPECT_THAT(RilCodes(), IsEmpty());
  EXPECT_EQ(AfterBanner(), L"");

  // AC present: the latch is set and the update starts, then its own text follows.
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(AutoStartLatch.load(), 1);
  ASSERT_TRUE(WaitPane(kNoComPort));
  EXPECT_EQ(AfterBanner(), std::wstring(kConfirming) + kAutoStarted + kNoComPort);
  WaitForUpdateWorker();

  // Later ticks still ask for the power but start nothing.
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(CallCount("GetSystemPowerStatusEx2"), asked + 1 + 2 + 2);  // each start asks once more itself
  EXPECT_EQ(HangUps(), 1);
  EXPECT_EQ(AfterBanner(), std::wstring(kConfirming) + kAutoStarted + kNoComPort);
}

TEST_F(TimerTest, RefusedAutoStartIsNotTriedAgain) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::SetRilAnswer(IOCTL_RIL_HANGUP_ALL, {false, ERROR_GEN_FAILURE, {}});
  Up();
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(AfterBanner(), L"Please disconnect GPRS or hangup all call and re-try\r\n");
  EXPECT_EQ(AutoStartLatch.load(), 1);
  // The hang-up would be accepted now; still no second automatic start.
  platform::test::SetRilAnswer(IOCTL_RIL_HANGUP_ALL, {true, 0, {}});
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  EXPECT_EQ(HangUps(), 1);
  EXPECT_EQ(AfterBanner(), L"Please disconnect GPRS or hangup all call and re-try\r\n");
  // A command still starts it.
  EXPECT_EQ(Command(IDM_UPDATE), 1);
  EXPECT_EQ(HangUps(), 2);
}

// A one-shot run waits its --wait-ac from its own first tick: an earlier run in
// the same process (the shell's state reset between them) leaves no wait
// behind that would start the next run's update at its first tick.
TEST_F(TimerTest, OneShotWaitForAcCountsFromEachRunsFirstTick) {
  platform::RunOptions oneShot;
  oneShot.oneShotUpdate = true;
  oneShot.waitAc = std::chrono::seconds(10);  // 0.2 s at the fixture's clock scale
  platform::InstallRunOptions(oneShot);
  Up();
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(Tick(IDT_AUTO_START), 0);
    EXPECT_EQ(AutoStartLatch.load(), 0) << "run " << run << " started at its first tick, with no AC";
    EXPECT_EQ(AfterBanner(), L"") << "run " << run;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // longer than the whole wait
    ResetAutoStart();
  }
  platform::InstallRunOptions({});
}

TEST_F(TimerTest, UpdateCommandLeavesTheLatchForTheNextTick) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  Up();
  EXPECT_EQ(Command(IDM_UPDATE), 1);
  ASSERT_TRUE(WaitPane(kNoComPort));
  WaitForUpdateWorker();
  EXPECT_EQ(AutoStartLatch.load(), 0);
  // Started by command: no "Auto Update" text.
  const std::wstring byCommand = std::wstring(kConfirming) + kNoComPort;
  EXPECT_EQ(AfterBanner(), byCommand);

  // The next tick with AC present starts it again, automatically this time.
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  const std::wstring all = byCommand + kConfirming + kAutoStarted + kNoComPort;
  ASSERT_TRUE(renderer_.WaitUntil([&] { return AfterBanner() == all; }))
      << "pane: " << testing::PrintToString(AfterBanner());
  WaitForUpdateWorker();
  EXPECT_EQ(AutoStartLatch.load(), 1);
  EXPECT_EQ(HangUps(), 2);
}

TEST_F(TimerTest, UpdateGoBeforeTheFirstTickLeavesTheLatchToo) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  Up();
  EXPECT_EQ(Command(IDM_UPDATE_GO), 1);
  ASSERT_TRUE(WaitPane(kNoComPort));
  WaitForUpdateWorker();
  EXPECT_EQ(AutoStartLatch.load(), 0);
  EXPECT_EQ(AfterBanner(), std::wstring(kConfirming) + kNoComPort);
}

TEST_F(TimerTest, LogModeZeroStartsSilently) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  Up();
  ASSERT_EQ(Command(IDM_LOG_NONE), 0);
  EXPECT_EQ(Tick(IDT_AUTO_START), 0);
  WaitForUpdateWorker();
  EXPECT_EQ(AutoStartLatch.load(), 1);
  EXPECT_EQ(HangUps(), 1) << "the start happened";
  EXPECT_THAT(RilCodes(), ElementsAre(IOCTL_RIL_HANGUP_ALL, IOCTL_RIL_SUSPEND));
  EXPECT_EQ(AfterBanner(), L"") << "but none of its texts reached the pane";
}

TEST_F(TimerTest, KeepAwakeTickWithAndWithoutKeepForeground) {
  Up();
  HWND main = Main();
  for (int keep : {1, 0}) {
    KeepForeground = keep;
    const int resets = platform::test::IdleTimerResets();
    const std::size_t keys = platform::test::KeyEvents().size();
    const std::size_t raised = platform::test::ForegroundCalls().size();
    EXPECT_EQ(Tick(IDT_KEEP_AWAKE), 0);
    EXPECT_EQ(platform::test::IdleTimerResets(), resets + 1);
    const auto events = platform::test::KeyEvents();
    ASSERT_EQ(events.size(), keys + 1);
    EXPECT_EQ(events.back().virtualKey, 0x15);
    EXPECT_EQ(events.back().scanCode, 0);
    EXPECT_EQ(events.back().flags, KEYEVENTF_KEYUP | KEYEVENTF_SILENT);
    EXPECT_EQ(events.back().extraInfo, 0u);
    const auto calls = platform::test::ForegroundCalls();
    ASSERT_EQ(calls.size(), raised + (keep ? 1 : 0)) << "KeepForeground " << keep;
    if (keep) {
      EXPECT_EQ(calls.back().window, main);
      EXPECT_TRUE(calls.back().withOwnedWindows);
    }
  }
  EXPECT_EQ(CallCount("GetSystemPowerStatusEx2"), 0) << "the keep-awake tick asks nothing of the power";
}

TEST_F(TimerTest, OtherTimerIdsDoNothing) {
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  Up();
  for (UINT_PTR id : {UINT_PTR{0}, UINT_PTR{99}, UINT_PTR{102}, UINT_PTR{0x10065}}) {
    EXPECT_EQ(Tick(id), 0) << id;
  }
  EXPECT_EQ(platform::test::IdleTimerResets(), 0);
  EXPECT_THAT(platform::test::KeyEvents(), IsEmpty());
  EXPECT_THAT(platform::test::ForegroundCalls(), IsEmpty());
  EXPECT_EQ(CallCount("GetSystemPowerStatusEx2"), 0);
  EXPECT_EQ(AutoStartLatch.load(), 0);
  EXPECT_EQ(AfterBanner(), L"");
}

// ---- the real timers on the fast clock --------------------------------------------

TEST_F(ShellTest, TimersStartTheUpdateWhenAcComesLater) {
  platform::test::SetClockScale(50);
  platform::test::UseRil();
  StartShell();
  ASSERT_TRUE(WaitUp());
  // Two keep-awake ticks: twenty seconds of platform time with ticks and no AC.
  ASSERT_TRUE(renderer_.WaitUntil([] { return platform::test::IdleTimerResets() >= 2; }));
  EXPECT_GE(CallCount("GetSystemPowerStatusEx2"), 2) << "every tick asks for the power";
  EXPECT_EQ(AfterBanner(), L"");
  EXPECT_THAT(RilCodes(), IsEmpty());
  EXPECT_FALSE(platform::test::ForegroundCalls().empty()) << "KeepForeground is set at start";

  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  ASSERT_TRUE(WaitPane(kNoComPort));
  WaitForUpdateWorker();
  EXPECT_EQ(AfterBanner(), std::wstring(kConfirming) + kAutoStarted + kNoComPort);
}

TEST_F(ShellTest, TimersStartTheUpdateWhenAcIsPresentAtStart) {
  platform::test::SetClockScale(50);
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  StartShell();
  ASSERT_TRUE(WaitUp());
  ASSERT_TRUE(WaitPane(kNoComPort));
  WaitForUpdateWorker();
  EXPECT_EQ(PaneText(), kBannerText + kConfirming + kAutoStarted + kNoComPort);
  // Further ticks: no second start.
  const int asked = CallCount("GetSystemPowerStatusEx2");
  ASSERT_TRUE(renderer_.WaitUntil([&] { return CallCount("GetSystemPowerStatusEx2") >= asked + 3; }));
  EXPECT_EQ(PaneText(), kBannerText + kConfirming + kAutoStarted + kNoComPort);
}

}  // namespace
}  // namespace shell_test
