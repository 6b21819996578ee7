// The Qt renderer (see qt_renderer.h).
//
// Qt runs on the window thread, inside the core's waits: the renderer installs
// that thread's EventPump (event_pump.cpp), so GetMessageW, the modal loops
// and MsgWaitForThreads handle Qt's events while they wait, and other threads
// wake them through the event dispatcher's wakeUp. There is no polling loop
// and no second event loop.
//
// The core keeps the windows' state; the renderer shows it, in parts that each
// look after one concern: the windows and the log pane's repaint
// (window_views.cpp), the task progress strip (progress_strip.cpp), the
// command bar with the operator's menu (command_bar.cpp), the message boxes
// (boxes.cpp; dialogs.cpp makes them and the dialogs). Every notification is
// carried out on the window thread: one that comes on another thread is
// queued to it.
//
// User input becomes posted messages or tasks, never a direct call into a
// window procedure from inside a Qt event handler: the done button posts
// WM_COMMAND IDOK, and so does the close box of a window that has a done
// button (the close box of one without posts WM_CLOSE), Escape in a dialog
// posts WM_COMMAND IDCANCEL, and a menu item runs SendMessageW(WM_COMMAND) as
// a task on the window's thread.
//
// Qt objects are owned the Qt way: a child belongs to its parent widget (MakeChild
// hands it over), top-level widgets belong to the renderer's views.
#include "platform/ui/qt/qt_renderer.h"

#include <dlfcn.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/ui/core.h"
#include "platform/ui/qt/boxes.h"
#include "platform/ui/qt/command_bar.h"
#include "platform/ui/qt/event_pump.h"
#include "platform/ui/qt/progress_strip.h"
#include "platform/ui/qt/window_views.h"

namespace platform::ui::qt {
namespace {

// XResetScreenSaver from the libX11 that Qt's X11 platform has already loaded;
// nothing when Qt runs on another platform.
void ResetX11ScreenSaver() {
#if QT_CONFIG(xcb)
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->display() == nullptr) return;
  using XCall = int (*)(Display*);
  static const auto calls = [] {
    std::pair<XCall, XCall> found{nullptr, nullptr};
    if (void* lib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
      found.first = reinterpret_cast<XCall>(::dlsym(lib, "XResetScreenSaver"));
      found.second = reinterpret_cast<XCall>(::dlsym(lib, "XFlush"));
    }
    return found;
  }();
  if (calls.first == nullptr || calls.second == nullptr) return;
  calls.first(x11->display());
  calls.second(x11->display());
#endif
}

class QtRenderer final : public Renderer {
 public:
  std::atomic<bool> answerAtOnce_{false};  // --yes

  QtRenderer() : progress_(windows_), bars_(windows_) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      screenWidth_ = screen->geometry().width();
      screenHeight_ = screen->geometry().height();
    }
  }

  ~QtRenderer() override {
    ForgetEventPump(&pump_);
    SetRenderer(nullptr);
    windows_.StopRepaint();
    progress_.Stop();
    boxes_.Clear();
    windows_.Clear();
  }

  EventPump& Pump() { return pump_; }
  QWidget* Widget(HWND h) { return windows_.Widget(h); }

  const char* Name() const override { return "qt"; }
  ScreenSize Screen() override { return {screenWidth_.load(), screenHeight_.load()}; }
  int CommandBarHeight() override { return bars_.Height(); }

  // ---- windows ----
  void WindowCreated(HWND h) override {
    OnUi([this, h] { windows_.Created(h); });
  }
  void WindowShown(HWND h, bool visible) override {
    OnUi([this, h, visible] { windows_.Shown(h, visible); });
  }
  void WindowMoved(HWND h) override {
    OnUi([this, h] { windows_.Moved(h); });
  }
  void WindowDestroyed(HWND h) override {
    OnUi([this, h] { windows_.Destroyed(h); });
  }
  void TextReplaced(HWND h, std::size_t, std::size_t, const std::wstring&) override {
    OnUi([this, h] { windows_.TextReplaced(h); });
  }
  void FocusChanged(HWND h) override {
    OnUi([this, h] { windows_.FocusChanged(h); });
  }
  void ShellDialog(HWND h, bool fullScreen, bool doneButton) override {
    OnUi([this, h, fullScreen, doneButton] {
      TopWindow* top = windows_.Top(h);
      if (top == nullptr) return;
      top->fullScreen = fullScreen;
      if (doneButton) bars_.AddDoneButton(*top, h);
      if (fullScreen && top->isVisible()) windows_.ShowTop(*top);
    });
  }
  void CommandBarCreated(HWND parent, HWND bar) override {
    OnUi([this, parent, bar] { bars_.Build(parent, bar); });
  }
  void CommandEnabled(HWND h, WORD command, bool enabled) override {
    OnUi([this, h, command, enabled] { bars_.Enable(h, command, enabled); });
  }

  // ---- boxes and dialogs ----
  void ShowMessageBox(const BoxRequest& request) override {
    // --yes: the operator answered every box in advance.
    if (answerAtOnce_.load()) {
      AnswerMessageBox(request.id, IDOK);
      return;
    }
    OnUi([this, request] { boxes_.Open(request); });
  }
  void CancelMessageBox(std::uint64_t id) override {
    OnUi([this, id] { boxes_.Cancel(id); });
  }
  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    OnUi([this, dialog, &t] { windows_.OpenDialog(dialog, t); });
  }

  void Raise(HWND h, bool withOwned) override {
    OnUi([this, h, withOwned] {
      TopWindow* top = windows_.Top(h);
      if (top == nullptr) return;
      top->raise();
      top->activateWindow();
      if (!withOwned) return;
      boxes_.RaiseAll();
      windows_.RaiseDialogs();
    });
  }
  // A marked (radio) item's command done (0), from the menu or from anywhere
  // else (`duplink --command`): the mark moves to it.
  void CommandHandled(HWND h, WORD command, LRESULT result) override {
    if (result != 0) return;
    OnUi([this, h, command] { bars_.Handled(h, command); });
  }

  // On X11 the screen saver's idle time starts over (one request, no process
  // started); elsewhere the desktop's own idle policy applies.
  void KeepAwake() override {
    OnUi([] { ResetX11ScreenSaver(); });
  }

  void ProgressChanged(HWND h, const TaskProgress& progress) override {
    OnUi([this, h, progress] { progress_.Changed(h, progress); });
  }

 private:
  // On the window thread: at once when called there, else queued to it.
  static void OnUi(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
      work();
    } else {
      QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
  }

  QtEventPump pump_;
  WindowViews windows_;
  ProgressStrip progress_;
  CommandBars bars_;
  Boxes boxes_;
  std::atomic<int> screenWidth_{240};
  std::atomic<int> screenHeight_{320};
};

// The renderer once the display has gone: nothing is shown, nobody can
// answer, so a box is answered OK at once (the --yes answer) and a dialog is
// cancelled.
class WithoutDisplay final : public Renderer {
 public:
  const char* Name() const override { return "none"; }
  void ShowMessageBox(const BoxRequest& request) override { AnswerMessageBox(request.id, IDOK); }
  void ShowDialog(HWND dialog, const DialogTemplate&) override {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  }
};

std::atomic<DisplayLostHandler> LostHandler{nullptr};
std::atomic<bool> DisplayGone{false};
QtMessageHandler QtsOwnHandler = nullptr;

// Qt's X11 platform says this (a warning) just before its exit(1), on the
// thread that reads the connection's events: the window thread. Wayland's
// says "The Wayland connection broke" or "... experienced a fatal error".
bool SaysTheDisplayWentAway(const QString& message) {
  return message.startsWith(QStringLiteral("The X11 connection broke")) ||
         message.startsWith(QStringLiteral("The Wayland connection"));
}

void WatchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (QtsOwnHandler != nullptr) QtsOwnHandler(type, context, message);
  if (type != QtWarningMsg && type != QtCriticalMsg) return;
  if (!SaysTheDisplayWentAway(message)) return;
  const QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return;
  const DisplayLostHandler handler = LostHandler.load();
  if (handler == nullptr || DisplayGone.exchange(true)) return;
  // Never destroyed: the process ends inside the handler.
  static WithoutDisplay& standIn = *std::make_unique<WithoutDisplay>().release();
  SetEventPump(nullptr);
  SetRenderer(&standIn);
  handler();
}

struct Application {
  std::unique_ptr<QApplication> app;
  std::unique_ptr<QtRenderer> renderer;
};

// Never destroyed by itself: ~QApplication during static destruction would run
// after Qt's own globals are gone. The program ends with _exit; tests call Stop.
Application& TheApplication() {
  alignas(Application) static unsigned char storage[sizeof(Application)];
  static Application* application = std::construct_at(reinterpret_cast<Application*>(storage));
  return *application;
}

}  // namespace

Renderer& Start(int& argc, char** argv) {
  Application& a = TheApplication();
  if (!a.app) {
    a.app = std::make_unique<QApplication>(argc, argv);
    QtsOwnHandler = qInstallMessageHandler(WatchQtMessages);
    a.renderer = std::make_unique<QtRenderer>();
    SetRenderer(a.renderer.get());
    SetEventPump(&a.renderer->Pump());
  }
  return *a.renderer;
}

void Stop() {
  Application& a = TheApplication();
  a.renderer.reset();
  a.app.reset();
}

void OnDisplayLost(DisplayLostHandler handler) { LostHandler.store(handler); }

void AnswerBoxesAtOnce(bool yes) {
  Application& a = TheApplication();
  if (a.renderer) a.renderer->answerAtOnce_.store(yes);
}

QWidget* WidgetOf(HWND window) {
  Application& a = TheApplication();
  return a.renderer ? a.renderer->Widget(window) : nullptr;
}

}  // namespace platform::ui::qt
