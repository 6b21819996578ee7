// The task progress bar of the Qt window, on a window of the program's own
// main window procedure (its layout, banner and done button) offscreen: it appears below the log pane with the stage while
// progress is set (the pane ends where the bar begins), fills with the bytes
// and shows rate and time remaining once they are steady, keeps a final state
// in view until the next stage, and goes when cleared, giving the pane its full
// height back. A screenshot with the bar
// half full is saved as screenshot-progress.png in the build directory.
//
// The platform clock runs ten times faster while bytes are fed, so that the
// estimate settles in well under a second of real time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/pane.h"
#include "platform/core/settings.h"
#include "platform/progress.h"
#include "platform/resources.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/ui/clock.h"
#include "platform/ui/qt/qt_renderer.h"
#include "shell/main_window.h"
#include "support/qt_script.h"

namespace {

namespace qt = platform::ui::qt;

constexpr DWORD kTotal = 2528240;

// Offscreen; the runtime directory another suite of this binary may already
// have made is kept.
bool PrepareEnvironment() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    char pattern[] = "/tmp/duplink-qt-progress-XXXXXX";
    if (const char* dir = ::mkdtemp(pattern)) {
      ::chmod(dir, 0700);
      ::setenv("XDG_RUNTIME_DIR", dir, 0);
    }
  }
  return true;
}
const bool kPrepared = PrepareEnvironment();

using qt_test::qtArgc;
using qt_test::qtArgv;
using qt_test::Script;

class QtProgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kPrepared);
    qt::Start(qtArgc, qtArgv);
    platform::Settings settings;  // no power supply: the auto-start tick does nothing
    settings.powerSupplyDir = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/no-power-supplies";
    platform::InstallSettings(settings);
  }
  static void TearDownTestSuite() { qt::Stop(); }
};

TEST_F(QtProgress, BarBelowThePaneWhileProgressIsSet) {
  HWND main = nullptr;
  QWidget* top = nullptr;
  QPlainTextEdit* pane = nullptr;
  QWidget* bar = nullptr;
  QLabel* label = nullptr;
  QProgressBar* meter = nullptr;
  QRect fullPane;
  std::thread feeder;
  std::atomic<bool> fed{false};
  std::chrono::steady_clock::time_point finishedAt;
  const auto find = [&] {
    bar = top->findChild<QWidget*>(QStringLiteral("taskProgress"));
    label = top->findChild<QLabel*>(QStringLiteral("taskProgressLabel"));
    meter = top->findChild<QProgressBar*>(QStringLiteral("taskProgressBar"));
    return bar != nullptr && label != nullptr && meter != nullptr;
  };
  const auto paneAboveBar = [&] {
    EXPECT_EQ(bar->geometry(), QRect(0, top->height() - bar->height(), top->width(), bar->height()));
    EXPECT_EQ(pane->geometry().top(), fullPane.top());
    EXPECT_EQ(pane->geometry().top() + pane->geometry().height(), bar->geometry().top());
  };

  Script steps([&] {
    platform::ui::clock::SetScale(1.0);
    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
  });
  steps
      .Then(
          "the main window with its pane, no bar",
          [&] {
            top = main != nullptr ? qt::WidgetOf(main) : nullptr;
            pane =
                main != nullptr ? qobject_cast<QPlainTextEdit*>(qt::WidgetOf(GetDlgItem(main, IDC_LOG_PANE))) : nullptr;
            return top != nullptr && top->isVisible() && pane != nullptr && pane->isVisible();
          },
          [&] {
            auto* existing = top->findChild<QWidget*>(QStringLiteral("taskProgress"));
            EXPECT_TRUE(existing == nullptr || existing->isHidden());
            fullPane = pane->geometry();
            EXPECT_EQ(fullPane.top() + fullPane.height(), top->height());
            SetTaskProgressStage(main, L"Handshake attempt 1");
          })
      .Then(
          "a stage shows the bar with its text",
          [&] { return find() && bar->isVisible() && label->text() == QStringLiteral("Handshake attempt 1"); },
          [&] {
            EXPECT_FALSE(meter->isVisible()) << "no bytes yet: no meter";
            paneAboveBar();
            // A worker feeds the firmware's first half at the line's 11.5 kB/s.
            platform::ui::clock::SetScale(10.0);
            feeder = std::thread([&] {
              SetTaskProgressStage(main, L"Firmware");
              // Paced on the clock, not by the sleeps, so a late wake-up does
              // not slow the rate down.
              const DWORD start = GetTickCount();
              for (DWORD k = 0; k <= 40; ++k) {
                const DWORD due = start + k * 348;
                const DWORD now = GetTickCount();
                if (due > now) Sleep(due - now);
                SetTaskProgressBytes(main, kTotal / 2 - (40 - k) * 4000, kTotal);
              }
              fed = true;
            });
          })
      .Then(
          "half full, with the rate and the time remaining",
          [&] { return fed.load() && meter->isVisible() && meter->value() == 500 && label->text().contains("left"); },
          [&] {
            platform::ui::clock::SetScale(1.0);
            const QRegularExpression line(QStringLiteral("^Firmware  50%  1[01]\\.\\d kB/s  1:\\d\\d left$"));
            EXPECT_TRUE(line.match(label->text()).hasMatch()) << label->text().toStdString();
            paneAboveBar();
            const QString shot = QStringLiteral(DUPLINK_BUILD_DIR "/screenshot-progress.png");
            EXPECT_TRUE(top->grab().save(shot)) << shot.toStdString();
            FinishTaskProgress(main, L"Update failed: COM1: went away");
            finishedAt = std::chrono::steady_clock::now();
          })
      .Then(
          "the final state: its text alone, no meter",
          [&] { return label->text() == QStringLiteral("Update failed: COM1: went away") && meter->isHidden(); },
          [&] { paneAboveBar(); })
      .Then(
          "it stays in view until the next stage",
          [&] { return std::chrono::steady_clock::now() - finishedAt > std::chrono::milliseconds(600); },
          [&] {
            EXPECT_TRUE(bar->isVisible());
            EXPECT_EQ(label->text(), QStringLiteral("Update failed: COM1: went away"));
            SetTaskProgressStage(main, L"Power and radio");
          })
      .Then(
          "the next update's first stage replaces it",
          [&] { return label->text() == QStringLiteral("Power and radio"); }, [&] { ClearTaskProgress(main); })
      .Then(
          "cleared: the bar goes, the pane has its height back", [&] { return bar->isHidden(); },
          [&] {
            EXPECT_EQ(pane->geometry(), fullPane);
            top->findChild<QPushButton*>(QStringLiteral("doneButton"))->click();
          });
  steps.Start();

  // The class under a name of its own: WinMain's class belongs to the program
  // window test of this binary.
  ProgramInstance = GetModuleHandleW(nullptr);
  WNDCLASSW c = {};
  c.lpfnWndProc = MainWindowProc;
  c.hInstance = ProgramInstance;
  c.lpszClassName = L"Qt Progress Test";
  ASSERT_NE(RegisterClassW(&c), 0);
  main = CreateWindowExW(0, L"Qt Progress Test", kMainWindowName, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ProgramInstance, nullptr);
  ASSERT_NE(main, nullptr);
  ShowWindow(main, SW_SHOW);
  MSG msg = {};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (feeder.joinable()) feeder.join();
  platform::ui::clock::SetScale(1.0);
  EXPECT_TRUE(steps.Finished());
  EXPECT_FALSE(IsWindow(main));
}

}  // namespace
