// The program's start and end on the test platform: the single-instance check,
// every way the creation can fail and the exit code each gives, what a normal
// start leaves behind (window, pane, full screen, GPIO block, timers, WorkDir,
// banner), the message table's rows, and the shutdown through WM_CLOSE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "device/device_io.h"
#include "platform/errors.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "shell/commands.h"
#include "support/shell_fixture.h"
#include "update/update_session.h"

namespace shell_test {
namespace {

using platform::test::CallCount;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::wstring TestBinaryDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().wstring() + L"/"; }

// ---- a normal start ---------------------------------------------------------

TEST_F(ShellTest, StartMakesTheWindowPaneTimersBlockAndBanner) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  HWND main = Main();
  ASSERT_NE(main, nullptr);

  const auto info = platform::ui::InfoOf(main);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->className, L"Q731 FW Utility");
  EXPECT_EQ(platform::ui::WindowText(main), L"Q731 FW Utility");
  EXPECT_EQ(info->style & ~WS_VISIBLE, 0u) << "no caption or border bits of its own";
  EXPECT_TRUE(info->visible);

  const auto pane = platform::ui::InfoOf(Pane());
  ASSERT_TRUE(pane.has_value());
  EXPECT_TRUE(pane->isEdit);
  EXPECT_EQ(pane->childId, IDC_LOG_PANE);
  EXPECT_EQ(pane->style, kLogPaneStyle);
  EXPECT_EQ(pane->exStyle, 0x200u);
  EXPECT_EQ(PaneText(), kBannerText) << "the banner is the start's only text";

  // Menu bar from resource 106 as child 4, full screen with the done button.
  HWND bar = GetDlgItem(main, kCommandBarChildId);
  ASSERT_NE(bar, nullptr);
  const MenuBarResource* menuBar = platform::ui::CommandBarResource(bar);
  ASSERT_NE(menuBar, nullptr);
  EXPECT_EQ(menuBar->menuId, 106);
  const auto shellDialogs = renderer_.ShellDialogs();
  ASSERT_EQ(shellDialogs.size(), 1u);
  EXPECT_TRUE(shellDialogs[0].fullScreen);
  EXPECT_TRUE(shellDialogs[0].doneButton);
  EXPECT_EQ(platform::test::InitCommonControlsCalls(), 1);

  // The pane fills the client area below the command bar.
  RECT client{};
  ASSERT_TRUE(GetClientRect(main, &client));
  const RECT placed = pane->rect;
  EXPECT_EQ(placed.left, client.left);
  EXPECT_EQ(placed.top, client.top + CommandBar_Height(bar));
  EXPECT_EQ(placed.right, client.right);
  EXPECT_EQ(placed.bottom, client.bottom);
  EXPECT_GT(CommandBar_Height(bar), 0);

  EXPECT_NE(GpioBlock, nullptr);
  EXPECT_TRUE(platform::test::IsMapped(GpioBlock));
  EXPECT_EQ(platform::test::ReservedRanges(), 1);
  EXPECT_EQ(CallCount("SetTimer"), 2);

  EXPECT_EQ(std::wstring(WorkDir), TestBinaryDir());
  EXPECT_THAT(platform::test::TraceLines(), Contains(L"get current dir " + TestBinaryDir() + L"\r\n"));
  EXPECT_THAT(platform::test::MessageBoxes(), IsEmpty());
  EXPECT_EQ(renderer_.LastFocus(), Pane()) << "the pane takes the focus";
}

// ---- failures of the start, each with its exit code -------------------------

TEST_F(ShellTest, SecondCopyRaisesTheFirstAndEndsWithMinusOne) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  const std::wstring paneBefore = PaneText();
  const int registrations = CallCount("RegisterClassW");
  const int windows = CallCount("CreateWindowExW");

  EXPECT_EQ(RunSecondCopy(), -1);

  const auto raised = platform::test::ForegroundCalls();
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back().window, Main());
  EXPECT_TRUE(raised.back().withOwnedWindows) << "handle given with its lowest bit set";
  // Nothing else: no class, no window, no timers, no mapping, no text.
  EXPECT_EQ(CallCount("RegisterClassW"), registrations);
  EXPECT_EQ(CallCount("CreateWindowExW"), windows);
  EXPECT_EQ(CallCount("SetTimer"), 2);
  EXPECT_EQ(platform::test::ReservedRanges(), 1);
  EXPECT_EQ(platform::test::InitCommonControlsCalls(), 1);
  EXPECT_EQ(PaneText(), paneBefore);
  EXPECT_THAT(platform::test::MessageBoxes(), IsEmpty());
}

struct StartFailure {
  const char* name;
  const char* call;     // the platform call that fails
  bool inPaneCreation;  // the failure is armed just before the pane is created
  int exitCode;
  int reservations;  // VirtualAlloc calls made
  int releases;      // VirtualFree calls made
  int initCommonControls;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFailureTest : public ShellTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, EndsWithItsCodeAndLeavesNothingBehind) {
  const StartFailure& c = GetParam();
  if (c.inPaneCreation) {
    renderer_.OnCommandBar([&] { platform::test::FailCall(c.call, ERROR_NOT_ENOUGH_MEMORY); });
  } else {
    platform::test::FailCall(c.call, ERROR_NOT_ENOUGH_MEMORY);
  }
  StartShell();
  EXPECT_EQ(Exit(), c.exitCode);

  EXPECT_EQ(Main(), nullptr) << "no window is left";
  EXPECT_EQ(CallCount("SetTimer"), 0) << "no timers";
  EXPECT_EQ(CallCount("VirtualAlloc"), c.reservations);
  EXPECT_EQ(CallCount("VirtualFree"), c.releases);
  EXPECT_EQ(platform::test::ReservedRanges(), 0) << "whatever was reserved is released";
  EXPECT_EQ(GpioBlock, nullptr);
  EXPECT_EQ(platform::test::InitCommonControlsCalls(), c.initCommonControls);
  EXPECT_THAT(platform::test::MessageBoxes(), IsEmpty()) << "no failure of the start is shown";
}

INSTANTIATE_TEST_SUITE_P(Start, StartFailureTest,
                         ::testing::Values(StartFailure{"ClassRegistration", "RegisterClassW", false, 1, 0, 0, 0},
                                           StartFailure{"MenuBar", "SHCreateMenuBar", false, 16, 0, 0, 1},
                                           StartFailure{"LogPane", "CreateWindowExW", true, 16, 0, 0, 1},
                                           StartFailure{"Reservation", "VirtualAlloc", false, 16, 1, 0, 1},
                                           StartFailure{"MappingAfterReservation", "VirtualCopy", false, 16, 1, 1, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ShellTest, FailedTimersAreNotNoticed) {
  platform::test::FailCall("SetTimer", ERROR_NOT_ENOUGH_MEMORY, 2);
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  StartShell();
  ASSERT_TRUE(WaitUp());
  EXPECT_EQ(PaneText(), kBannerText);
  EXPECT_NE(GpioBlock, nullptr);
  // The window lives on; the timers' work simply never happens.
  EXPECT_EQ(Command(IDOK), 0);
  EXPECT_EQ(Exit(), 0);
  EXPECT_EQ(platform::test::IdleTimerResets(), 0);
  EXPECT_EQ(CallCount("GetSystemPowerStatusEx2"), 0);
}

// ---- WorkDir ----------------------------------------------------------------

struct WorkDirCase {
  const char* name;
  std::wstring executable;
  std::wstring workDir;
  bool box;  // the "WorkDir Error" box with the path
};
void PrintTo(const WorkDirCase& c, std::ostream* os) { *os << c.name; }

class WorkDirTest : public ShellTest, public ::testing::WithParamInterface<WorkDirCase> {};

TEST_P(WorkDirTest, DirectoryOfTheExecutableOrTheErrorBox) {
  const WorkDirCase& c = GetParam();
  platform::test::SetExecutablePath(c.executable);
  platform::test::SetBoxRule(platform::test::HoldBoxes);
  StartShell();
  if (c.box) {
    ASSERT_TRUE(platform::test::WaitForMessageBoxes(1));
    const auto box = platform::test::MessageBoxes().at(0);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, c.executable.substr(0, kWorkDirLength - 1));
    EXPECT_EQ(box.caption, L"WorkDir Error");
    EXPECT_EQ(box.type, MB_OK);
    // Creation waits for the box: nothing is on the pane yet.
    EXPECT_EQ(PaneText(), L"");
    ASSERT_TRUE(platform::test::AnswerMessageBox(0, IDOK));
  }
  ASSERT_TRUE(WaitUp());
  EXPECT_EQ(PaneText(), kBannerText);
  EXPECT_EQ(std::wstring(WorkDir), c.workDir);
  EXPECT_THAT(platform::test::TraceLines(), Contains(L"get current dir " + c.workDir + L"\r\n"));
  EXPECT_EQ(platform::test::MessageBoxes().size(), c.box ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Start, WorkDirTest,
    ::testing::Values(WorkDirCase{"WithSeparator", L"/opt/q731/bin/duplink", L"/opt/q731/bin/", false},
                      WorkDirCase{"WithoutSeparator", L"duplink", L"", true},
                      WorkDirCase{"RootDirectory", L"/duplink", L"/", false},
                      // The path is cut to 99 characters before the separator is sought.
                      WorkDirCase{"CutToTheLimit", L"/a/" + std::wstring(120, L'x') + L"/duplink", L"/a/", false},
                      WorkDirCase{"NoPathAtAll", L"", L"", true}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the message table ------------------------------------------------------

// Each message of the window's table, sent to the running window, reaches its
// handler: its effect is seen. A row missing, or one that names the wrong
// handler, leaves the message to the platform's default handling and the
// effect away. Every row of the table has its case here.
class MessageRowTest;
struct MessageCase {
  const char* name;
  UINT message;
  // Sends the message (or makes the platform send it) and checks the effect.
  std::function<void(MessageRowTest&)> sendAndCheck;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageRowTest : public ShellTest, public ::testing::WithParamInterface<MessageCase> {
 public:
  using ShellTest::Exit;
  using ShellTest::Main;
  using ShellTest::Pane;
  HWND LastFocus() const { return renderer_.LastFocus(); }
};

const MessageCase kMessageCases[] = {
    {"Create", WM_CREATE,
     [](MessageRowTest&) {
       // Sent inside CreateWindowExW at the start: the bar and the pane exist.
       EXPECT_NE(GetDlgItem(MessageRowTest::Main(), kCommandBarChildId), nullptr);
       EXPECT_NE(MessageRowTest::Pane(), nullptr);
     }},
    {"Size", WM_SIZE,
     [](MessageRowTest&) {
       ASSERT_TRUE(SetWindowPos(MessageRowTest::Pane(), nullptr, 5, 5, 10, 10, SWP_NOZORDER));
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(1, 1)), 0);
       RECT client{};
       GetClientRect(MessageRowTest::Main(), &client);
       EXPECT_EQ(platform::ui::InfoOf(MessageRowTest::Pane())->rect.right, client.right) << "the pane placed again";
     }},
    {"Command", WM_COMMAND,
     [](MessageRowTest&) {
       LogMode = 3;
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_COMMAND, IDM_LOG_NONE, 0), 0);
       EXPECT_EQ(LogMode.load(), 0);
     }},
    {"SettingChange", WM_SETTINGCHANGE,
     [](MessageRowTest&) {
       const int calls = platform::test::SettingChangeCalls();
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_SETTINGCHANGE, 0, 0), TRUE);
       EXPECT_EQ(platform::test::SettingChangeCalls(), calls + 1);
     }},
    {"Activate", WM_ACTIVATE,
     [](MessageRowTest&) {
       const int calls = platform::test::ActivateCalls();
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_ACTIVATE, WA_ACTIVE, 0), TRUE);
       EXPECT_EQ(platform::test::ActivateCalls(), calls + 1);
     }},
    {"SetFocus", WM_SETFOCUS,
     [](MessageRowTest& t) {
       SetFocus(nullptr);
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_SETFOCUS, 0, 0), 0);
       EXPECT_EQ(t.LastFocus(), MessageRowTest::Pane());
     }},
    {"Timer", WM_TIMER,
     [](MessageRowTest&) {
       const int resets = platform::test::IdleTimerResets();
       EXPECT_EQ(SendMessageW(MessageRowTest::Main(), WM_TIMER, IDT_KEEP_AWAKE, 0), 0);
       EXPECT_EQ(platform::test::IdleTimerResets(), resets + 1);
     }},
    {"Destroy", WM_DESTROY,
     [](MessageRowTest& t) {
       // Sent inside the close's DestroyWindow: the GPIO block is given back
       // and the message loop ends with 0.
       ASSERT_NE(GpioBlock, nullptr);
       PostMessageW(MessageRowTest::Main(), WM_CLOSE, 0, 0);
       EXPECT_EQ(t.Exit(), 0);
       EXPECT_EQ(GpioBlock, nullptr);
       EXPECT_EQ(platform::test::ReservedRanges(), 0);
     }},
};

TEST_P(MessageRowTest, ReachesItsHandler) {
  const MessageCase& c = GetParam();
  platform::test::FailCall("SetTimer", ERROR_NOT_ENOUGH_MEMORY, 2);  // no ticks of their own
  StartShell();
  ASSERT_TRUE(WaitUp());
  c.sendAndCheck(*this);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageRowTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MessageTable, EveryRowHasItsCase) {
  for (const MessageRow& row : MessageTable()) {
    const auto cases = std::count_if(std::begin(kMessageCases), std::end(kMessageCases),
                                     [&](const MessageCase& c) { return c.message == row.message; });
    EXPECT_EQ(cases, 1) << "message 0x" << std::hex << row.message;
  }
}

TEST_F(ShellTest, ShellNotificationsFocusAndDefaultHandling) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  HWND main = Main();

  const int settings = platform::test::SettingChangeCalls();
  const int activations = platform::test::ActivateCalls();
  EXPECT_EQ(SendMessageW(main, WM_SETTINGCHANGE, 0, 0), TRUE);
  EXPECT_EQ(platform::test::SettingChangeCalls(), settings + 1);
  EXPECT_EQ(SendMessageW(main, WM_ACTIVATE, WA_ACTIVE, 0), TRUE);
  EXPECT_EQ(platform::test::ActivateCalls(), activations + 1);

  SetFocus(nullptr);
  EXPECT_EQ(SendMessageW(main, WM_SETFOCUS, 0, 0), 0);
  EXPECT_EQ(renderer_.LastFocus(), Pane());

  // A size change places the pane again from the client area.
  ASSERT_TRUE(SetWindowPos(Pane(), nullptr, 5, 5, 10, 10, SWP_NOZORDER));
  EXPECT_EQ(SendMessageW(main, WM_SIZE, SIZE_RESTORED, MAKELPARAM(1, 1)), 0);
  RECT client{};
  GetClientRect(main, &client);
  const RECT placed = platform::ui::InfoOf(Pane())->rect;
  EXPECT_EQ(placed.top, client.top + CommandBar_Height(GetDlgItem(main, kCommandBarChildId)));
  EXPECT_EQ(placed.right - placed.left, client.right - client.left);
  EXPECT_EQ(placed.bottom, client.bottom);

  // Outside the table: the platform's default handling (here the title).
  WCHAR title[64] = {};
  EXPECT_EQ(SendMessageW(main, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(title)), 15);
  EXPECT_STREQ(title, L"Q731 FW Utility");
  EXPECT_EQ(SendMessageW(main, WM_PAINT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(main, WM_KEYDOWN, 'Q', 0), 0) << "no accelerator: Ctrl+Q does nothing";
  EXPECT_TRUE(IsWindow(main));
  EXPECT_EQ(PaneText(), kBannerText) << "the banner stays the pane's first and only text";
}

TEST_F(ShellTest, SizeChangeBeforeThePaneExistsChangesNothing) {
  // WM_SIZE without a pane: the layout finds no child 5 and moves nothing.
  renderer_.OnCommandBar([] { SendMessageW(platform::ui::MainWindow(), WM_SIZE, SIZE_RESTORED, 0); });
  StartShell();
  ASSERT_TRUE(WaitUp());
  RECT client{};
  GetClientRect(Main(), &client);
  EXPECT_EQ(platform::ui::InfoOf(Pane())->rect.bottom, client.bottom);
}

// The pane's bound keeps the banner: after 2 MiB of bridge reports (some 78000
// lines for 76 MiB through the bridge) the banner is still the pane's first
// text, whole report lines follow it, and the bound holds.
TEST_F(ShellTest, BannerStaysFirstAfterTwoMiBOfBridgeReports) {
  platform::test::SetRegistryDword(L"Drivers\\BuiltIn\\Serial", L"Index", 1);
  auto com1 = platform::test::AddSerialDevice(L"COM1:");
  auto com3 = platform::test::AddSerialDevice(L"COM3:");
  StartShell();
  ASSERT_TRUE(WaitUp());
  ASSERT_EQ(Command(IDM_BRIDGE_OPEN), 0);
  const std::wstring report = L"1024 bytes <-BT<-FF<- <<<\r\n";
  const platform::test::Bytes mebibyte(std::size_t{1} << 20, 0x41);
  const std::size_t mebibytes = (std::size_t{2} << 20) / report.size() / 1024 + 1;
  for (std::size_t i = 0; i < mebibytes; ++i) {
    com1.Arrive(mebibyte);
    ASSERT_EQ(com3.WaitWritten(mebibyte.size(), 30s).size(), mebibyte.size()) << "MiB " << i;
    com3.ClearWritten();
  }
  ASSERT_EQ(Command(IDM_BRIDGE_CLOSE), 0);  // the pumps have made their last reports
  const std::wstring pane = PaneText();
  EXPECT_LE(pane.size(), platform::ui::kEditTextLimit);
  ASSERT_TRUE(pane.starts_with(kBannerText)) << pane.substr(0, 200).c_str();
  EXPECT_EQ(pane.substr(kBannerText.size(), report.size()), report);
  EXPECT_GT(std::count(pane.begin(), pane.end(), L'\n'), 30000);
}

// ---- the end ----------------------------------------------------------------

// What a close must leave: the bridge stopped without a text, its ports
// released, the GPIO block released.
struct CloseSource {
  const char* name;
  std::function<void(HWND)> close;
};
void PrintTo(const CloseSource& c, std::ostream* os) { *os << c.name; }

class CloseTest : public ShellTest, public ::testing::WithParamInterface<CloseSource> {};

TEST_P(CloseTest, StopsTheBridgeReleasesTheBlockAndExitsZero) {
  platform::test::SetRegistryDword(L"Drivers\\BuiltIn\\Serial", L"Index", 1);
  auto com1 = platform::test::AddSerialDevice(L"COM1:");
  auto com3 = platform::test::AddSerialDevice(L"COM3:");
  StartShell();
  ASSERT_TRUE(WaitUp());
  ASSERT_EQ(Command(IDM_BRIDGE_OPEN), 0);
  ASSERT_TRUE(com1.IsOpen() && com3.IsOpen());
  const std::wstring before = PaneText();

  GetParam().close(Main());
  EXPECT_EQ(Exit(), 0);

  EXPECT_EQ(BridgeRunning.load(), 0);
  EXPECT_FALSE(com1.IsOpen());
  EXPECT_FALSE(com3.IsOpen());
  EXPECT_EQ(FfPort, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PeerPort, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GpioBlock, nullptr);
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
  // The silent stop: the close appended nothing.
  std::wstring appended;
  for (const auto& text : renderer_.Appends()) appended += text;
  EXPECT_EQ(appended, before);
  EXPECT_EQ(Main(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, CloseTest,
    ::testing::Values(
        CloseSource{"PostedClose", [](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }},
        CloseSource{"SentClose", [](HWND w) { SendMessageW(w, WM_CLOSE, 0, 0); }},
        CloseSource{"DoneButton", [](HWND w) { PostMessageW(w, WM_COMMAND, IDOK, 0); }},
        CloseSource{"DoneWithNotification", [](HWND w) { SendMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, 0xFFFF), 0); }},
        CloseSource{"ExitCommand", [](HWND w) { SendMessageW(w, WM_COMMAND, IDM_EXIT, 0); }},
        CloseSource{"ExitFromButton", [](HWND w) { PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 1), 7); }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ShellTest, CloseWithoutABridgeShowsAndClosesNothing) {
  auto com1 = platform::test::AddSerialDevice(L"COM1:");
  StartShell();
  ASSERT_TRUE(WaitUp());
  PostMessageW(Main(), WM_CLOSE, 0, 0);
  EXPECT_EQ(Exit(), 0);
  EXPECT_EQ(com1.Opens(), 0);
  EXPECT_THAT(renderer_.Appends(), ElementsAre(kBannerText));
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
}

// The update's threads are not stopped by the close: they end with the
// process. Run in a child process, which ends the way the program does.
void CloseWhileAnUpdateRuns() {
  platform::test::Reset();
  ResetShellState();
  WatchingRenderer renderer;
  platform::ui::SetRenderer(&renderer);
  platform::test::SetClockScale(50);
  platform::test::SetPowerStatus(AC_LINE_ONLINE);
  platform::test::UseRil();
  auto com1 = platform::test::AddSerialDevice(L"COM1:");  // a module that never answers
  int code = -100;
  std::thread ui([&] { code = WinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOW); });
  // The worker is in its handshake: the caster's 0x55 are on the line.
  const bool casting = com1.WaitWritten(3, std::chrono::milliseconds(20000)).size() >= 3;
  PostMessageW(platform::ui::MainWindow(), WM_CLOSE, 0, 0);
  ui.join();
  const bool running = TheUpdate().Running();
  const bool released = GpioBlock == nullptr && platform::test::ReservedRanges() == 0;
  std::fprintf(stderr, "casting=%d exit=%d running=%d released=%d\n", casting, code, running, released);
  std::_Exit(casting && code == 28 && running && released ? 0 : 1);
}

// A close in the middle of an update is no success: WinMain ends with 28
// (interrupted) and the final state says where.
TEST(ShellDeathTest, ClosingWhileAnUpdateRunsEndsWithInterrupted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CloseWhileAnUpdateRuns(), ::testing::ExitedWithCode(0), "casting=1 exit=28 running=1 released=1");
}

}  // namespace
}  // namespace shell_test
