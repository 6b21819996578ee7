// Message boxes and dialogs on the test platform: a box on the window thread
// keeps the window's timers and incoming sends going; a box from a worker
// blocks only the worker; a quit ends a box with 0; the About dialog from its
// template ends only on IDOK or IDCANCEL, with the owner's timers still firing.
#include <gmock/gmock.h>

#include <atomic>

#include "support/ui_fixture.h"

namespace {

using namespace uitest;
using namespace std::chrono_literals;
using platform::test::HoldBoxes;
using platform::test::HoldDialogs;

// Runs real modal calls while a rule decides how each box or dialog is answered. The hold rules
// keep it open until the test answers it, and the default rule answers a box at once. A held call
// blocks its caller, so the answer has to come from a window procedure that the modal loop itself
// runs, or from the test thread when a worker opened the box. What was shown is read back from the
// platform's records afterwards.
class UiModal : public UiTest {};

TEST_F(UiModal, BoxOnTheWindowThreadKeepsTimersAndSendsGoing) {
  // At scale 20 the 1000 ms timer below fires about every 50 ms of real time.
  SetScale(20);
  platform::test::SetBoxRule(HoldBoxes);
  HWND main = MakeMain();
  int ticks = 0;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    // The test thread is inside MessageBoxW by now, so only a timer dispatched by the box's own
    // loop can answer it. The count rises just for timer 101, and the test for exactly 3 answers
    // once.
    if (m == WM_TIMER && wp == 101 && ++ticks == 3) platform::test::AnswerMessageBox(0, IDOK);
    return DefWindowProcW(w, m, wp, lp);
  };
  SetTimer(main, 101, 1000, nullptr);
  Thread worker([&]() -> DWORD {
    // Holds the append back until the box is up, so that it cannot be done before the box opens.
    platform::test::WaitForMessageBoxes(1);
    Append(main, L"appended while the box is open\r\n");
    return 0;
  });
  EXPECT_EQ(MessageBoxW(main, L"WorkDir text", L"WorkDir Error", MB_OK), IDOK);
  EXPECT_GE(ticks, 3);
  // A plain wait carries out no sends, so the append must have been done while MessageBoxW was
  // running.
  EXPECT_EQ(WaitForSingleObject(worker.Handle(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(Pane(main), L"appended while the box is open\r\n");
  const auto boxes = platform::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, main);
  EXPECT_EQ(boxes[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(boxes[0].modal);
  EXPECT_EQ(boxes[0].caption, L"WorkDir Error");
  EXPECT_EQ(boxes[0].answer, IDOK);
}

TEST_F(UiModal, BoxFromAWorkerBlocksOnlyTheWorker) {
  SetScale(20);
  platform::test::SetBoxRule(HoldBoxes);
  HWND main = MakeMain();
  int ticks = 0;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_TIMER) ++ticks;
    return DefWindowProcW(w, m, wp, lp);
  };
  SetTimer(main, 101, 1000, nullptr);
  Thread pump([]() -> DWORD {
    // The box's answer becomes the thread's exit code, which is checked after the answer below.
    return static_cast<DWORD>(
        MessageBoxW(nullptr, L"Fail to write to BT/Irda\r\n", L"Fail to write to BT/Irda\r\n", MB_OK));
  });
  ASSERT_TRUE(platform::test::WaitForMessageBoxes(1));
  // The window thread goes on: timers tick, another thread's appends are done.
  Thread other([&]() -> DWORD {
    Append(main, L"other direction\r\n");
    return 0;
  });
  ASSERT_TRUE(Pump([&] { return ticks >= 2; }));
  const HANDLE otherHandle = other.Handle();
  // Waits with MsgWaitForThreads because the append may still need this thread to carry it out.
  EXPECT_EQ(MsgWaitForThreads(1, &otherHandle, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(Pane(main), L"other direction\r\n");
  // The box is still unanswered, so its worker must not have got past MessageBoxW.
  EXPECT_EQ(pump.ExitCode(), STILL_ACTIVE);

  ASSERT_TRUE(platform::test::AnswerMessageBox(0, IDOK));
  EXPECT_EQ(WaitForSingleObject(pump.Handle(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(pump.ExitCode(), static_cast<DWORD>(IDOK));
  const auto box = platform::test::MessageBoxes().at(0);
  EXPECT_EQ(box.owner, nullptr);
  EXPECT_FALSE(box.modal);
  EXPECT_NE(box.thread, std::this_thread::get_id());
  EXPECT_EQ(box.text, L"Fail to write to BT/Irda\r\n");
}

TEST_F(UiModal, QuitEndsABoxWithZeroAndReachesTheOuterLoop) {
  SetScale(20);
  platform::test::SetBoxRule(HoldBoxes);
  HWND main = MakeMain();
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_TIMER) {
      // Stops the timer so that the quit is posted once.
      KillTimer(w, wp);
      PostQuitMessage(5);
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  SetTimer(main, 101, 1000, nullptr);
  EXPECT_EQ(MessageBoxW(main, L"text", L"caption", MB_OK), 0);
  EXPECT_EQ(platform::test::MessageBoxes().at(0).answer, 0);
  MSG msg = {};
  // The box's loop met the quit first and must pass it on: GetMessageW returns 0 for WM_QUIT, and
  // wParam still holds the 5.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(UiModal, DefaultRuleAnswersAtOnceAndANullCaptionShowsError) {
  EXPECT_EQ(MessageBoxW(nullptr, L"release first", nullptr, MB_ICONHAND), IDOK);
  const auto box = platform::test::MessageBoxes().at(0);
  EXPECT_EQ(box.caption, L"Error");
  EXPECT_EQ(box.type, MB_ICONHAND);
  // Makes the next MessageBoxW fail; its 0 cannot be mistaken for IDOK, the default answer above.
  platform::test::FailCall("MessageBoxW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(MessageBoxW(nullptr, L"x", L"y", MB_OK), 0);
}

// The About procedure's shape: only IDOK and IDCANCEL end it.
struct AboutState {
  // Starts at -1 so that a 0 can only have come from WM_INITDIALOG.
  LPARAM initParam = -1;
  int initDialogs = 0;
  std::vector<WORD> commands;
};
// Global because AboutProc is a plain function and cannot capture; each test resets it before
// opening a dialog.
AboutState about;
BOOL AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    about.initParam = lParam;
    ++about.initDialogs;
    return FALSE;
  }
  if (message == WM_COMMAND) {
    // Recorded before the check, so commands that do not end the dialog show up as well.
    about.commands.push_back(LOWORD(wParam));
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
      // 9 is neither IDOK nor IDCANCEL, so getting it back shows that the result is EndDialog's
      // and not the command.
      EndDialog(dialog, 9);
      return TRUE;
    }
  }
  return FALSE;
}

const DialogTemplate* AboutTemplate() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(instance, L"aboutbox", RT_DIALOG());
  // A missing resource gives null, which the callers assert on before opening anything.
  return found != nullptr ? static_cast<const DialogTemplate*>(LoadResource(instance, found)) : nullptr;
}

TEST_F(UiModal, AboutDialogEndsOnOkOrCancelOnly) {
  const DialogTemplate* t = AboutTemplate();
  ASSERT_NE(t, nullptr);
  HWND main = MakeMain();
  for (int command : {IDOK, IDCANCEL}) {
    about = {};
    // The rule's return value is the command sent to the dialog, so each pass closes it by a
    // different button.
    platform::test::SetDialogRule([command](const platform::test::DialogRecord&) { return command; });
    EXPECT_EQ(DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t, main, AboutProc, 0), 9);
    EXPECT_EQ(about.initDialogs, 1);
    EXPECT_EQ(about.initParam, 0);
    EXPECT_THAT(about.commands, ::testing::ElementsAre(command));
  }
  // Record 0 is the dialog from the IDOK pass.
  const auto record = platform::test::Dialogs().at(0);
  EXPECT_EQ(record.title, L"About");
  EXPECT_EQ(record.owner, main);
  EXPECT_EQ(record.cx, 136);
  EXPECT_EQ(record.cy, 56);
  EXPECT_EQ(record.faceName, L"System");
  EXPECT_EQ(record.pointSize, 10);
  EXPECT_THAT(record.texts, ::testing::ElementsAre(::testing::StartsWith(L"Duplink - Written for Mirren")));
  EXPECT_FALSE(IsWindow(record.dialog));
}

TEST_F(UiModal, OpenDialogKeepsTheOwnersTimersAndIgnoresOtherCommands) {
  SetScale(20);
  const DialogTemplate* t = AboutTemplate();
  ASSERT_NE(t, nullptr);
  platform::test::SetDialogRule(HoldDialogs);
  HWND main = MakeMain();
  int ticks = 0;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    // Only this condition counts ticks; the branch below reads the new value. Tick 2 sends 5, tick
    // 3 does nothing and so shows that the dialog stayed open, and tick 4 fails this test and
    // sends IDCANCEL.
    if (m == WM_TIMER && ++ticks == 2) {
      platform::test::CommandDialog(0, 5);  // not IDOK or IDCANCEL: nothing
    } else if (m == WM_TIMER && ticks == 4) {
      platform::test::CommandDialog(0, IDCANCEL);
    }
    return DefWindowProcW(w, m, wp, lp);
  };
  SetTimer(main, 101, 1000, nullptr);
  about = {};
  EXPECT_EQ(DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t, main, AboutProc, 0), 9);
  // Exactly 4: the dialog outlived command 5 and ended before another tick was dispatched.
  EXPECT_EQ(ticks, 4);
  EXPECT_THAT(about.commands, ::testing::ElementsAre(5, IDCANCEL));
}

}  // namespace
