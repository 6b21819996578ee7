// The Qt renderer offscreen: the program's own main window run by WinMain
// (title, full screen, the log pane read-only without wrap and with a vertical
// scroll bar holding the focus, the operator menu, a box from a worker, the
// About dialog, the done button ending the program with 0), a screenshot of it,
// and a window of the test's own for a refused menu command, marks that follow
// commands sent from elsewhere, the pane after the core has cut its top, and a
// modal box on the window thread.
//
// Everything runs on the test's main thread inside the core's message loop;
// a short Qt timer walks through the steps of a script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/pane.h"
#include "platform/channel/channel.h"
#include "platform/core/settings.h"
#include "platform/entry.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui/core.h"
#include "platform/ui/qt/qt_renderer.h"
#include "resources/resource_ids.h"
#include "support/qt_script.h"
#include "update/update_session.h"

namespace {

namespace fs = std::filesystem;
namespace qt = platform::ui::qt;

// Offscreen, with a runtime directory of our own (the command channel lives there).
fs::path PrepareEnvironment() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // mkdtemp fills in the Xs in place, so the pattern has to be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/duplink-qt-test-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  // An empty path stands for failure here. SetUpTestSuite asserts on it before Qt is started.
  if (dir == nullptr) return {};
  ::chmod(dir, 0700);
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  // dir points into the local array, but the conversion to fs::path copies the characters before
  // the array goes out of scope.
  return dir;
}
// Initialised before main runs, so the environment is in place when SetUpTestSuite starts Qt. A
// QT_QPA_PLATFORM given by the caller is kept, while XDG_RUNTIME_DIR is replaced.
const fs::path kRuntimeDir = PrepareEnvironment();

using qt_test::qtArgc;
using qt_test::qtArgv;
using qt_test::Script;

QPlainTextEdit* PaneOf(HWND main) {
  return qobject_cast<QPlainTextEdit*>(qt::WidgetOf(GetDlgItem(main, IDC_LOG_PANE)));
}

// Matches the whole label among the menu's direct entries and gives null if the menu or the entry
// is absent. A changed label in the menu resource therefore shows up here as a missing action.
QAction* MenuAction(QWidget* top, const QString& text) {
  auto* menu = top->findChild<QMenu*>(QStringLiteral("operatorMenu"));
  if (menu == nullptr) return nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Searches the top-level widgets, because a box opened by a worker without an owner is not a child
// of the main window. Callers look the box up again at each use and keep no pointer, as the box
// goes away once answered.
QMessageBox* VisibleBox(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible() && box->text() == text) return box;
  }
  return nullptr;
}

// QMessageBox derives from QDialog, so message boxes are left out explicitly. Otherwise a box with
// the same title could be taken for the dialog.
QDialog* VisibleDialog(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog != nullptr && qobject_cast<QMessageBox*>(w) == nullptr && dialog->isVisible() &&
        dialog->windowTitle() == title)
      return dialog;
  }
  return nullptr;
}

// Qt is started once for the whole suite and stopped after its last test, so both tests share one
// application but create their own windows.
class QtRenderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(kRuntimeDir.empty());
    qt::Start(qtArgc, qtArgv);
    // No power supply anywhere: the auto-start tick finds no AC and does nothing.
    platform::Settings settings;
    settings.powerSupplyDir = kRuntimeDir / "no-power-supplies";
    platform::InstallSettings(settings);
  }
  static void TearDownTestSuite() { qt::Stop(); }
};

TEST_F(QtRenderer, ProgramWindowOffscreen) {
  HWND main = nullptr;
  QWidget* top = nullptr;
  QPlainTextEdit* pane = nullptr;
  std::thread worker;
  std::atomic<int> workerResult{-1};
  std::thread other;
  std::atomic<bool> otherAppended{false};
  const QString banner = QStringLiteral("Please plug in AC first!!");

  Script script([&] {
    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
  });
  script
      .Then(
          "the main window shows the banner",
          [&] {
            main = FindWindowW(L"Q731 FW Utility", nullptr);
            top = main != nullptr ? qt::WidgetOf(main) : nullptr;
            pane = main != nullptr ? PaneOf(main) : nullptr;
            return top != nullptr && top->isVisible() && pane != nullptr && pane->toPlainText().contains(banner);
          },
          [&] {
            EXPECT_EQ(top->windowTitle(), QStringLiteral("Q731 FW Utility"));
            EXPECT_TRUE(top->isFullScreen());
            EXPECT_EQ(top->geometry(), top->screen()->geometry());
            EXPECT_TRUE(pane->isReadOnly());
            EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
            EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
            EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            EXPECT_EQ(top->focusWidget(), pane);
            EXPECT_TRUE(pane->toPlainText().startsWith(QStringLiteral("Norvale Q731 Firmware Utility\n")));
            // The shell's layout: the pane fills the window below the command bar.
            auto* bar = top->findChild<QWidget*>(QStringLiteral("commandBar"));
            ASSERT_NE(bar, nullptr);
            EXPECT_EQ(pane->geometry(), QRect(0, bar->height(), top->width(), top->height() - bar->height()));
            auto* done = top->findChild<QPushButton*>(QStringLiteral("doneButton"));
            ASSERT_NE(done, nullptr);
            EXPECT_TRUE(done->isVisible());
            QAction* both = MenuAction(top, QStringLiteral("Log: both directions"));
            ASSERT_NE(both, nullptr);
            EXPECT_TRUE(both->isChecked());
            // The running copy's socket, for the next copy and for --command.
            const std::string socket =
                platform::ui::channel::SocketPath((kRuntimeDir / "duplink").string(), L"Q731 FW Utility");
            EXPECT_TRUE(fs::exists(socket));
            const QString shot = QStringLiteral(DUPLINK_BUILD_DIR "/screenshot.png");
            EXPECT_TRUE(top->grab().save(shot)) << shot.toStdString();
          })
      .Then(
          "a worker's box opens and leaves the window working", [] { return true; },
          [&] {
            worker = std::thread([&] {
              workerResult = MessageBoxW(nullptr, L"Fail to write FF(GSM)", L"Fail to write FF(GSM)", MB_OK);
            });
          })
      .Then(
          "the worker's box is shown, not modal",
          [&] { return VisibleBox(QStringLiteral("Fail to write FF(GSM)")) != nullptr; },
          [&] {
            EXPECT_EQ(VisibleBox(QStringLiteral("Fail to write FF(GSM)"))->windowModality(), Qt::NonModal);
            other = std::thread([&] {
              SendDlgItemMessageW(main, 5, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(L"appended meanwhile\r\n"));
              otherAppended = true;
            });
          })
      .Then(
          "an append from another thread is carried out meanwhile",
          [&] { return otherAppended.load() && pane->toPlainText().contains(QStringLiteral("appended meanwhile")); },
          [&] {
            EXPECT_EQ(workerResult.load(), -1);
            VisibleBox(QStringLiteral("Fail to write FF(GSM)"))->button(QMessageBox::Ok)->click();
          })
      .Then(
          "the worker's box answered OK", [&] { return workerResult.load() != -1; },
          [&] {
            EXPECT_EQ(workerResult.load(), IDOK);
            MenuAction(top, QStringLiteral("Log: none"))->trigger();
          })
      .Then(
          "an accepted log-mode command moves the mark",
          [&] { return MenuAction(top, QStringLiteral("Log: none"))->isChecked(); },
          [&] {
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Log: both directions"))->isChecked());
            MenuAction(top, QStringLiteral("About"))->trigger();
          })
      .Then(
          "the About box shows its template", [&] { return VisibleDialog(QStringLiteral("About")) != nullptr; },
          [&] {
            QDialog* about = VisibleDialog(QStringLiteral("About"));
            auto* label = about->findChild<QLabel*>();
            ASSERT_NE(label, nullptr);
            EXPECT_TRUE(label->text().startsWith(QStringLiteral("Duplink - Written for Mirren")));
            EXPECT_TRUE(label->wordWrap());
            EXPECT_FALSE(QFontInfo(about->font()).family().isEmpty());
            EXPECT_EQ(QFontInfo(about->font()).pointSize(), 10);
            EXPECT_EQ(about->windowModality(), Qt::ApplicationModal);
            EXPECT_TRUE(about->grab().save(QStringLiteral(DUPLINK_BUILD_DIR "/screenshot-about.png")));
            about->reject();  // Escape
          })
      .Then(
          "Escape closed the About box", [&] { return VisibleDialog(QStringLiteral("About")) == nullptr; },
          [&] {
            // An update runs (the program's own flag): the menu follows within
            // a tick of the one-second timer.
            ASSERT_TRUE(TheUpdate().TakeRunning());
          })
      .Then(
          "the radio interface's items are greyed out while an update runs",
          [&] {
            return !MenuAction(top, QStringLiteral("Resume radio interface"))->isEnabled() &&
                   !MenuAction(top, QStringLiteral("Suspend radio interface"))->isEnabled();
          },
          [&] {
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Reset module"))->isEnabled());
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Log: both directions"))->isEnabled());
            MenuAction(top, QStringLiteral("Resume radio interface"))->trigger();  // a greyed item does not fire
            TheUpdate().GiveBackRunning();
          })
      .Then(
          "and shown again once none runs",
          [&] { return MenuAction(top, QStringLiteral("Resume radio interface"))->isEnabled(); },
          [&] {
            EXPECT_FALSE(pane->toPlainText().contains(QStringLiteral("RIL")))
                << "the greyed item reached the radio interface";
            top->findChild<QPushButton*>(QStringLiteral("doneButton"))->click();
          });
  script.Start();

  const int status = WinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOW);
  if (worker.joinable()) worker.join();
  if (other.joinable()) other.join();
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(status, 0);                                          // the done button's IDOK closed the program normally
  EXPECT_EQ(FindWindowW(L"Q731 FW Utility", nullptr), nullptr);  // and its socket went with the window
}

// A window of the test's own with the menu bar: its procedure refuses one peer
// command, accepts another, and runs a message box on the window thread.
std::vector<WORD> commands;
LRESULT TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      SHMENUBARINFO bar = {};
      bar.cbSize = 36;
      bar.hwndParent = window;
      bar.nToolBarId = IDR_MENUBAR;
      bar.hInstRes = GetModuleHandleW(nullptr);
      if (!SHCreateMenuBar(&bar)) return -1;
      CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", kLogPaneStyle, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, window,
                      reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(IDC_LOG_PANE)), nullptr, nullptr);
      SHINITDLGINFO full = {SHIDIM_FLAGS, window, SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN};
      SHInitDialog(&full);
      return 0;
    }
    case WM_COMMAND:
      commands.push_back(LOWORD(wParam));
      if (LOWORD(wParam) == 110) return 1;  // refused, as a peer change with a bridge port open
      if (LOWORD(wParam) == IDOK) DestroyWindow(window);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

TEST_F(QtRenderer, RefusedCommandKeepsTheMarkAndABoxOnTheWindowThreadIsModal) {
  WNDCLASSW c = {};
  c.lpfnWndProc = TestWindowProc;
  c.lpszClassName = L"Qt Test Window";
  ASSERT_NE(RegisterClassW(&c), 0);
  HWND window = CreateWindowExW(0, L"Qt Test Window", L"Qt Test Window", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  QWidget* top = qt::WidgetOf(window);
  ASSERT_NE(top, nullptr);
  const auto sent = [](WORD id) { return std::find(commands.begin(), commands.end(), id) != commands.end(); };
  // A timer procedure has no context pointer, so the count it keeps is a static
  // of this test, set back to 0 for each run.
  static int ticks;
  ticks = 0;
  int ticksAtBox = 0;
  int boxResult = -1;
  SetTimer(window, 7, 50, reinterpret_cast<void*>(+[](HWND, UINT, UINT_PTR, DWORD) { ++ticks; }));

  Script script([window] { PostMessageW(window, WM_COMMAND, IDOK, 0); });
  script
      .Then(
          "the menu is there", [&] { return MenuAction(top, QStringLiteral("Peer: BTUART")) != nullptr; },
          [&] {
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Peer: IrDA (COM3:)"))->isChecked());
            MenuAction(top, QStringLiteral("Peer: BTUART"))->trigger();
          })
      .Then(
          "a refused command leaves the mark where it was", [&] { return sent(110); },
          [&] {
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Peer: BTUART"))->isChecked());
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Peer: IrDA (COM3:)"))->isChecked());
            MenuAction(top, QStringLiteral("Peer: infrared (COM5:)"))->trigger();
          })
      .Then(
          "an accepted one moves it", [&] { return sent(111); },
          [&] {
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Peer: infrared (COM5:)"))->isChecked());
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Peer: IrDA (COM3:)"))->isChecked());
            // From outside the menu, as `duplink --command` posts them.
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(116, 0), 0);
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(112, 0), 0);
          })
      .Then(
          "commands from elsewhere move the marks too", [&] { return sent(112); },
          [&] {
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Peer: IrDA (COM3:)"))->isChecked());
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Peer: infrared (COM5:)"))->isChecked());
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Log: none"))->isChecked());
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Log: both directions"))->isChecked());
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(110, 0), 0);  // refused
          })
      .Then(
          "but not when refused", [&] { return std::count(commands.begin(), commands.end(), 110) == 2; },
          [&] {
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Peer: IrDA (COM3:)"))->isChecked());
            EXPECT_FALSE(MenuAction(top, QStringLiteral("Peer: BTUART"))->isChecked());
            // More than the pane's bound: the pane shows what the core keeps,
            // a kept head on top and the last lines after it.
            const std::wstring head = L"Kept at the top\r\n";
            SendDlgItemMessageW(window, 5, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(head.c_str()));
            SendDlgItemMessageW(window, 5, EM_SETSEL, head.size(),
                                static_cast<LPARAM>(head.size()));  // the caret at the end
            KeepEditTextHead(GetDlgItem(window, IDC_LOG_PANE));
            const std::wstring line = std::wstring(120, L'r') + L"\r\n";
            for (int i = 0; i < 12000; ++i)
              SendDlgItemMessageW(window, 5, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(line.c_str()));
          })
      .Then(
          "the pane follows the core's cut",
          [&] {
            auto* pane = qobject_cast<QPlainTextEdit*>(qt::WidgetOf(GetDlgItem(window, IDC_LOG_PANE)));
            return pane != nullptr &&
                   pane->toPlainText().toStdWString() ==
                       platform::ui::DisplayText(platform::ui::WindowText(GetDlgItem(window, IDC_LOG_PANE)));
          },
          [&] {
            EXPECT_LE(platform::ui::WindowText(GetDlgItem(window, IDC_LOG_PANE)).size(), platform::ui::kEditTextLimit);
            // The head stays on top; the lines after it went, and the pane dropped the same ones.
            EXPECT_TRUE(platform::ui::WindowText(GetDlgItem(window, IDC_LOG_PANE)).starts_with(L"Kept at the top\r\n"));
            platform::ui::PostTask(window,
                                   [&] { boxResult = MessageBoxW(window, L"On the window thread", L"Box", MB_OK); });
          })
      .Then(
          "a box on the window thread is modal",
          [&] { return VisibleBox(QStringLiteral("On the window thread")) != nullptr; },
          [&] {
            EXPECT_EQ(VisibleBox(QStringLiteral("On the window thread"))->windowModality(), Qt::ApplicationModal);
            ticksAtBox = ticks;
          })
      .Then(
          "and the window's timer keeps ticking under it", [&] { return ticks >= ticksAtBox + 3; },
          [&] { VisibleBox(QStringLiteral("On the window thread"))->button(QMessageBox::Ok)->click(); })
      .Then(
          "the box answered OK", [&] { return boxResult != -1; },
          [&] {
            EXPECT_EQ(boxResult, IDOK);
            top->findChild<QPushButton*>(QStringLiteral("doneButton"))->click();
          });
  script.Start();
  MSG msg = {};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(script.Finished());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(qt::WidgetOf(window), nullptr);
}

// A greyed-out command cannot be chosen from the menu until it is enabled
// again; an OK/Cancel box says which button was clicked, and Cancel is what
// Escape and the default button give.
TEST_F(QtRenderer, GreyedOutCommandsAndOkCancelBoxes) {
  WNDCLASSW c = {};
  c.lpfnWndProc = TestWindowProc;
  c.lpszClassName = L"Qt Greyed Window";
  ASSERT_NE(RegisterClassW(&c), 0);
  commands.clear();
  HWND window = CreateWindowExW(0, L"Qt Greyed Window", L"Qt Greyed Window", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  QWidget* top = qt::WidgetOf(window);
  ASSERT_NE(top, nullptr);
  const QString open = QStringLiteral("Open bridge");
  std::vector<int> answers;
  const auto ask = [&] {
    platform::ui::PostTask(window, [&] { answers.push_back(MessageBoxW(window, L"Stop?", L"Stop", MB_OKCANCEL)); });
  };
  Script script([window] { PostMessageW(window, WM_COMMAND, IDOK, 0); });
  script
      .Then(
          "the menu is there", [&] { return MenuAction(top, open) != nullptr; },
          [&] {
            EXPECT_TRUE(MenuAction(top, open)->isEnabled());
            EXPECT_TRUE(EnableOperatorCommand(window, 153, FALSE));
          })
      .Then(
          "the item is greyed out", [&] { return !MenuAction(top, open)->isEnabled(); },
          [&] {
            EXPECT_FALSE(IsOperatorCommandEnabled(window, 153));
            EXPECT_TRUE(MenuAction(top, QStringLiteral("Close bridge"))->isEnabled());
            MenuAction(top, open)->trigger();  // a disabled action does not fire
            EnableOperatorCommand(window, 153, TRUE);
          })
      .Then(
          "and shown again", [&] { return MenuAction(top, open)->isEnabled(); },
          [&] {
            EXPECT_EQ(std::count(commands.begin(), commands.end(), 153), 0);
            ask();
          })
      .Then(
          "an OK/Cancel box", [&] { return VisibleBox(QStringLiteral("Stop?")) != nullptr; },
          [&] {
            QMessageBox* box = VisibleBox(QStringLiteral("Stop?"));
            EXPECT_NE(box->button(QMessageBox::Cancel), nullptr);
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            box->button(QMessageBox::Cancel)->click();
          })
      .Then(
          "Cancel", [&] { return answers.size() == 1; },
          [&] {
            EXPECT_EQ(answers[0], IDCANCEL);
            ask();
          })
      .Then(
          "asked again", [&] { return VisibleBox(QStringLiteral("Stop?")) != nullptr; },
          [&] { VisibleBox(QStringLiteral("Stop?"))->button(QMessageBox::Ok)->click(); })
      .Then(
          "OK", [&] { return answers.size() == 2; },
          [&] {
            EXPECT_EQ(answers[1], IDOK);
            // The close box of a window with a done button is that button:
            // the procedure gets IDOK (and destroys the window), not WM_CLOSE.
            top->close();
          });
  script.Start();
  MSG msg = {};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(script.Finished());
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), IDOK);
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
