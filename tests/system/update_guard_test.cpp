// What keeps a running update from being broken by a slip: the done button and
// IDM_EXIT ask first, the commands that would take the module or its line are
// refused with a pane text, and their menu items are greyed out while the
// update runs. The update here is the program's own flag (the update session's running flag): the
// e2e suite runs the same against a real update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "platform/run.h"
#include "shell/commands.h"
#include "support/shell_fixture.h"
#include "update/update_session.h"

namespace shell_test {
namespace {

constexpr wchar_t kRefused[] = L"Update running, request ignored\r\n";
constexpr wchar_t kQuestion[] = L"An update is running: stopping now leaves the module without firmware. Stop?";

// An update runs for as long as the guard lives.
struct UpdateRuns {
  UpdateRuns() { TheUpdate().TakeRunning(); }
  ~UpdateRuns() { TheUpdate().GiveBackRunning(); }
  UpdateRuns(const UpdateRuns&) = delete;
  UpdateRuns& operator=(const UpdateRuns&) = delete;
};

struct ExitCase {
  const char* name;
  int command;
  int answer;
  bool closes;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitWhileUpdating : public ShellTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWhileUpdating, AsksAndClosesOnlyOnOk) {
  const ExitCase& c = GetParam();
  StartShell();
  ASSERT_TRUE(WaitUp());
  const HWND main = Main();
  platform::test::SetBoxRule([&](const platform::test::BoxRecord&) { return std::optional<int>(c.answer); });
  {
    UpdateRuns update;
    PostMessageW(Main(), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c.command), 0), 0);
    ASSERT_TRUE(platform::test::WaitForMessageBoxes(1));
    const auto boxes = platform::test::MessageBoxes();
    EXPECT_EQ(boxes[0].text, kQuestion);
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, MB_OKCANCEL);
    EXPECT_EQ(boxes[0].owner, main);
    if (c.closes) {
      // Closed in the middle of an update: the interrupted update's status.
      EXPECT_EQ(Exit(), 28) << "OK did not close the program";
    } else {
      // The window takes the next message as before: the update goes on.
      EXPECT_EQ(Command(IDM_LOG_BOTH), 0);
      EXPECT_NE(Main(), nullptr);
      EXPECT_FALSE(ExitCode().has_value());
    }
  }
  // Without an update nothing is asked.
  if (!c.closes) {
    PostMessageW(Main(), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c.command), 0), 0);
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(platform::test::MessageBoxes().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shell, ExitWhileUpdating,
                         ::testing::Values(ExitCase{"DoneButtonCancelled", IDOK, IDCANCEL, false},
                                           ExitCase{"DoneButtonConfirmed", IDOK, IDOK, true},
                                           ExitCase{"ExitCommandCancelled", IDM_EXIT, IDCANCEL, false},
                                           ExitCase{"ExitCommandConfirmed", IDM_EXIT, IDOK, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A close sent from another process (`--command IDM_EXIT`, or id 1) is carried
// out at once: nobody may be at the window to answer a question.
class CloseFromAfar : public ShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloseFromAfar, EndsARunningUpdateWithoutAsking) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  platform::test::SetBoxRule([](const platform::test::BoxRecord&) { return std::optional<int>(IDCANCEL); });
  UpdateRuns update;
  PostMessageW(Main(), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetParam()), CMD_FROM_CHANNEL), 0);
  EXPECT_EQ(Exit(), 28);
  EXPECT_TRUE(platform::test::MessageBoxes().empty()) << "the close from afar asked";
  EXPECT_EQ(platform::CloseReason(), L"closed by a command from another process");
}

INSTANTIATE_TEST_SUITE_P(Shell, CloseFromAfar, ::testing::Values(IDM_EXIT, IDOK),
                         [](const auto& test) { return test.param == IDOK ? "DoneId" : "ExitCommand"; });

// Each command that would take the module or "COM1:" from the update: refused
// with the pane text and result 1, nothing done; the same command without an
// update is carried out.
TEST_F(ShellTest, CommandsThatWouldBreakAnUpdateAreRefusedWhileItRuns) {
  platform::test::UseRil();
  auto com1 = platform::test::AddSerialDevice(L"COM1:");
  auto com3 = platform::test::AddSerialDevice(L"COM3:");
  platform::test::SetRegistryDword(L"Drivers\\BuiltIn\\Serial", L"Index", 1);
  StartShell();
  ASSERT_TRUE(WaitUp());
  struct Refused {
    int command;
    const char* name;
  };
  const Refused refused[] = {{IDM_MODULE_RESET, "IDM_MODULE_RESET"}, {IDM_REBOOT, "IDM_REBOOT"},
                             {IDM_BRIDGE_OPEN, "IDM_BRIDGE_OPEN"},   {IDM_PEER_BT, "IDM_PEER_BT"},
                             {IDM_PEER_IR, "IDM_PEER_IR"},           {IDM_PEER_IRDA, "IDM_PEER_IRDA"},
                             {IDM_RIL_SUSPEND, "IDM_RIL_SUSPEND"},   {IDM_RIL_RESUME, "IDM_RIL_RESUME"}};
  {
    UpdateRuns update;
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name);
      const std::wstring before = PaneText();
      EXPECT_EQ(Command(r.command), 1);
      EXPECT_EQ(PaneText(), before + kRefused);
    }
    // After progress marks the refusal starts a line of its own.
    AppendToPane(Main(), L"##");
    const std::wstring marks = PaneText();
    EXPECT_EQ(Command(IDM_RIL_RESUME), 1);
    EXPECT_EQ(PaneText(), marks + L"\r\n" + kRefused);
    EXPECT_TRUE(platform::test::RilRequests().empty()) << "a request reached the radio interface";
    EXPECT_TRUE(platform::test::ResetRequests().empty()) << "the device was restarted";
    EXPECT_EQ(com1.Opens(), 0) << "the bridge took COM1:";
    EXPECT_EQ(BridgePeer, 3) << "the peer changed";
    // What cannot touch the update still works, without the refusal.
    const std::wstring before = PaneText();
    EXPECT_EQ(Command(IDM_LOG_NONE), 0);
    EXPECT_EQ(Command(IDM_LOG_BOTH), 0);
    EXPECT_EQ(Command(IDM_BRIDGE_CLOSE), 0);
    EXPECT_EQ(PaneText().find(kRefused, before.size()), std::wstring::npos);
  }
  // Once no update runs, the same commands are carried out.
  const std::size_t afterUpdate = PaneText().size();
  EXPECT_EQ(Command(IDM_PEER_BT), 0);
  EXPECT_EQ(BridgePeer, 1);
  EXPECT_EQ(Command(IDM_PEER_IRDA), 0);
  Command(IDM_MODULE_RESET);
  EXPECT_EQ(platform::test::RilRequests().size(), 1u);
  Command(IDM_BRIDGE_OPEN);
  EXPECT_EQ(com1.Opens(), 1);
  EXPECT_EQ(com3.Opens(), 1);
  Command(IDM_BRIDGE_CLOSE);
  Command(IDM_RIL_SUSPEND);
  Command(IDM_RIL_RESUME);
  EXPECT_EQ(platform::test::RilRequests().size(), 3u);
  EXPECT_EQ(PaneText().find(L"Update running", afterUpdate), std::wstring::npos);
}

// The menu follows the update within a tick of the one-second timer, and at
// once after a start by command.
TEST_F(ShellTest, RefusedCommandsAreGreyedOutInTheMenuWhileAnUpdateRuns) {
  StartShell();
  ASSERT_TRUE(WaitUp());
  const int greyed[] = {IDM_MODULE_RESET, IDM_REBOOT,    IDM_BRIDGE_OPEN, IDM_PEER_BT,
                        IDM_PEER_IR,      IDM_PEER_IRDA, IDM_RIL_SUSPEND, IDM_RIL_RESUME};
  const int kept[] = {IDOK, IDM_EXIT, IDM_ABOUT, IDM_UPDATE, IDM_BRIDGE_CLOSE, IDM_LOG_NONE, IDM_LOG_BOTH};
  const auto enabled = [&](int command) {
    return IsOperatorCommandEnabled(Main(), static_cast<WORD>(command)) != FALSE;
  };
  for (int command : greyed) EXPECT_TRUE(enabled(command)) << command;
  {
    UpdateRuns update;
    Tick(IDT_AUTO_START);  // no AC: nothing starts, the menu is brought up to date
    for (int command : greyed) EXPECT_FALSE(enabled(command)) << command;
    for (int command : kept) EXPECT_TRUE(enabled(command)) << command;
  }
  Tick(IDT_AUTO_START);
  for (int command : greyed) EXPECT_TRUE(enabled(command)) << command;
}

}  // namespace
}  // namespace shell_test
