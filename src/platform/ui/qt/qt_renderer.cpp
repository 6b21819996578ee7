// The Qt renderer (see qt_renderer.h).
//
// Qt runs on the window thread, inside the core's waits: the renderer is that
// thread's EventPump, so GetMessageW, the modal loops and MsgWaitForThreads
// handle Qt's events while they wait, and other threads wake them through the
// event dispatcher's wakeUp (thread-safe, and not lost when it comes before the
// wait). There is no polling loop and no second event loop.
//
// The core keeps the windows' state; the renderer shows it. A log pane append
// only marks the pane; a 16 ms timer then copies what was appended since the
// last repaint, so an append never waits for painting (about 60 repaints a
// second at most). Children are placed where the core's rectangles say (the
// shell's own layout puts the pane below the command bar); a top-level window's
// size change goes back to the core as SetWindowPos, which sends WM_SIZE.
//
// User input becomes posted messages or tasks, never a direct call into a
// window procedure from inside a Qt event handler: the done button posts
// WM_COMMAND IDOK, closing a window posts WM_CLOSE, Escape in a dialog posts
// WM_COMMAND IDCANCEL, and a menu item runs SendMessageW(WM_COMMAND) as a task
// on the window's thread; a marked (radio) item moves its mark only when the
// command returned 0, so a refused change leaves the mark where it was, and it
// moves however the command came (the core reports every handled command).
//
// Task progress is a bar along the window's bottom edge (the stage and its
// figures in a label, a QProgressBar once bytes are counted), hidden while there
// is none. A notification only stores the latest state; a 100 ms timer shows it
// (ten repaints a second at most). While the bar shows, the window's children
// are cut short above it, so the log pane ends where the bar begins; the core's
// rectangles stay as the shell laid them out.
//
// Qt objects are owned the Qt way: a child belongs to its parent widget (MakeChild
// hands it over), top-level widgets belong to the renderer's views.
#include "platform/ui/qt/qt_renderer.h"

#include <dlfcn.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/core.h"
#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/qt_helpers.h"

namespace platform::ui::qt {
namespace {

constexpr int kRepaintIntervalMs = 16;
constexpr int kProgressIntervalMs = 100;

QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

class QtRenderer;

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

// A top-level window of the program.
class TopWindow final : public QWidget {
 public:
  TopWindow(QtRenderer& renderer, HWND hwnd) : renderer_(renderer), hwnd_(hwnd) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);  // the class's stock white brush
    setPalette(p);
  }
  HWND Hwnd() const { return hwnd_; }
  QWidget* bar = nullptr;
  QHBoxLayout* barLayout = nullptr;
  QMenuBar* menuBar = nullptr;
  QPushButton* done = nullptr;
  QWidget* progress = nullptr;  // the task progress bar at the bottom
  QLabel* progressLabel = nullptr;
  QProgressBar* progressBar = nullptr;
  bool fullScreen = false;
  std::map<BYTE, std::vector<QPointer<QAction>>> groups;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The window's procedure decides; its default handling destroys the window.
    event->ignore();
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  void resizeEvent(QResizeEvent* event) override;

 private:
  QtRenderer& renderer_;
  HWND hwnd_;
};

class QtRenderer final : public Renderer, public EventPump {
 public:
  std::atomic<bool> answerAtOnce_{false};  // --yes

  QtRenderer() : dispatcher_(QAbstractEventDispatcher::instance(QThread::currentThread())) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      screenWidth_ = screen->geometry().width();
      screenHeight_ = screen->geometry().height();
    }
    QMenuBar probeBar;
    QPushButton probeButton(QStringLiteral("Done"));
    barHeight_ = std::max(probeBar.sizeHint().height(), probeButton.sizeHint().height()) + 4;
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    repaint_.setSingleShot(true);
    repaint_.setInterval(kRepaintIntervalMs);
    QObject::connect(&repaint_, &QTimer::timeout, [this] { Repaint(); });
    progressTimer_.setSingleShot(true);
    progressTimer_.setInterval(kProgressIntervalMs);
    QObject::connect(&progressTimer_, &QTimer::timeout, [this] { ShowPendingProgress(); });
  }

  ~QtRenderer() override {
    ForgetEventPump(this);
    SetRenderer(nullptr);
    repaint_.stop();
    progressTimer_.stop();
    boxes_.clear();
    views_.clear();
  }

  const char* Name() const override { return "qt"; }
  ScreenSize Screen() override { return {screenWidth_.load(), screenHeight_.load()}; }
  int CommandBarHeight() override { return barHeight_.load(); }

  // ---- windows ----
  void WindowCreated(HWND h) override {
    OnUi([this, h] { Create(h); });
  }
  void WindowShown(HWND h, bool visible) override {
    OnUi([this, h, visible] { Shown(h, visible); });
  }
  void WindowMoved(HWND h) override {
    OnUi([this, h] { Moved(h); });
  }
  void WindowDestroyed(HWND h) override {
    OnUi([this, h] { Destroyed(h); });
  }
  void TextReplaced(HWND h, std::size_t, std::size_t, const std::wstring&) override {
    OnUi([this, h] {
      auto it = views_.find(h);
      if (it == views_.end()) return;
      it->second.dirty = true;
      if (!repaint_.isActive()) repaint_.start();
    });
  }
  void FocusChanged(HWND h) override {
    OnUi([this, h] {
      if (QWidget* w = Widget(h)) w->setFocus(Qt::OtherFocusReason);
    });
  }
  void ShellDialog(HWND h, bool fullScreen, bool doneButton) override {
    OnUi([this, h, fullScreen, doneButton] {
      TopWindow* top = Top(h);
      if (top == nullptr) return;
      top->fullScreen = fullScreen;
      if (doneButton && top->done == nullptr) {
        EnsureBar(*top);
        top->done = MakeChild<QPushButton>(top->bar, QStringLiteral("Done"));
        top->done->setObjectName(QStringLiteral("doneButton"));
        top->done->setFocusPolicy(Qt::NoFocus);
        top->barLayout->addWidget(top->done);
        QObject::connect(top->done, &QPushButton::clicked,
                         [h] { PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0); });
      }
      if (fullScreen && top->isVisible()) ShowTop(*top);
    });
  }
  void CommandBarCreated(HWND parent, HWND bar) override {
    OnUi([this, parent, bar] { BuildBar(parent, bar); });
  }
  void CommandEnabled(HWND h, WORD command, bool enabled) override {
    OnUi([this, h, command, enabled] {
      TopWindow* top = Top(h);
      if (top == nullptr || top->menuBar == nullptr) return;
      for (QAction* action : top->menuBar->findChildren<QAction*>())
        if (action->data().toInt() == command) action->setEnabled(enabled);
    });
  }

  // ---- boxes and dialogs ----
  void ShowMessageBox(const BoxRequest& request) override {
    // --yes: the operator answered every box in advance.
    if (answerAtOnce_.load()) {
      AnswerMessageBox(request.id, IDOK);
      return;
    }
    OnUi([this, request] { OpenBox(request); });
  }
  void CancelMessageBox(std::uint64_t id) override {
    OnUi([this, id] {
      auto it = boxes_.find(id);
      if (it == boxes_.end()) return;
      std::unique_ptr<QMessageBox> box = std::move(it->second);
      boxes_.erase(it);
      QObject::disconnect(box.get(), nullptr, nullptr, nullptr);
      box->hide();
      box.release()->deleteLater();  // it may be inside one of its own events
    });
  }
  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    OnUi([this, dialog, &t] { OpenDialog(dialog, t); });
  }

  void Raise(HWND h, bool withOwned) override {
    OnUi([this, h, withOwned] {
      TopWindow* top = Top(h);
      if (top == nullptr) return;
      top->raise();
      top->activateWindow();
      if (!withOwned) return;
      for (auto& [id, box] : boxes_) box->raise();
      for (auto& [hwnd, view] : views_)
        if (view.type == Type::Dialog && view.widget) view.widget->raise();
    });
  }
  // A marked (radio) item's command done (0), from the menu or from anywhere
  // else (`duplink --command`): the mark moves to it.
  void CommandHandled(HWND h, WORD command, LRESULT result) override {
    if (result != 0) return;
    OnUi([this, h, command] {
      TopWindow* top = Top(h);
      if (top == nullptr) return;
      for (auto& [group, actions] : top->groups) {
        const bool inGroup = std::any_of(actions.begin(), actions.end(), [command](const QPointer<QAction>& a) {
          return a && a->data().toInt() == command;
        });
        if (!inGroup) continue;
        for (auto& a : actions)
          if (a) a->setChecked(a->data().toInt() == command);
      }
    });
  }

  // On X11 the screen saver's idle time starts over (one request, no process
  // started); elsewhere the desktop's own idle policy applies.
  void KeepAwake() override {
    OnUi([] { ResetX11ScreenSaver(); });
  }

  void ProgressChanged(HWND h, const TaskProgress& progress) override {
    OnUi([this, h, progress] {
      pendingProgress_[h] = progress;
      if (!progressTimer_.isActive()) progressTimer_.start();
    });
  }

  // ---- the event pump ----
  void Wake() override { dispatcher_->wakeUp(); }
  void Wait(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Poll();
        return;
      }
      // The timer only wakes the dispatcher; the core looks at its timers itself.
      deadline_.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000)));
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Outside QApplication::exec, deleteLater is carried out only on request.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    deadline_.stop();
  }
  void Poll() override {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  QWidget* Widget(HWND h) {
    auto it = views_.find(h);
    return it == views_.end() ? nullptr : it->second.widget.data();
  }

  void TopResized(HWND h, QSize size) {
    auto info = InfoOf(h);
    if (!info) return;
    const QRect core = ToQRect(info->rect);
    if (core.size() == size) return;
    PostTask(h, [h, size] { SetWindowPos(h, nullptr, 0, 0, size.width(), size.height(), SWP_NOMOVE | SWP_NOZORDER); });
  }

  // The progress bar along the bottom and the children above it.
  void LayoutTop(TopWindow& top) {
    if (top.progress != nullptr)
      top.progress->setGeometry(0, top.height() - top.progress->height(), top.width(), top.progress->height());
    for (auto& [hwnd, view] : views_) {
      if (!view.widget || view.type == Type::Top || view.type == Type::Dialog || view.type == Type::Bar) continue;
      auto info = InfoOf(hwnd);
      if (info && info->parent == top.Hwnd()) view.widget->setGeometry(ChildGeometry(*info));
    }
  }

 private:
  enum class Type { Top, Edit, Static, Button, Bar, Dialog, None };
  struct View {
    Type type = Type::None;
    QPointer<QWidget> widget;
    std::unique_ptr<QWidget> owned;  // top-level widgets
    std::size_t shown = 0;
    std::uint64_t generation = 0;
    std::uint64_t droppedLines = 0;
    bool dirty = false;
  };

  static void OnUi(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
      work();
    } else {
      QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
  }

  TopWindow* Top(HWND h) {
    auto it = views_.find(h);
    if (it == views_.end() || it->second.type != Type::Top) return nullptr;
    return static_cast<TopWindow*>(it->second.widget.data());
  }

  // Where a child goes: its rectangle in the core, cut short above the parent's
  // progress bar while that shows.
  QRect ChildGeometry(const WindowInfo& info) {
    QRect r = ToQRect(info.rect);
    TopWindow* top = Top(info.parent);
    if (top != nullptr && top->progress != nullptr && !top->progress->isHidden()) {
      const int limit = top->height() - top->progress->height();
      if (r.top() + r.height() > limit) r.setHeight(std::max(0, limit - r.top()));
    }
    return r;
  }

  void EnsureProgress(TopWindow& top) {
    if (top.progress != nullptr) return;
    top.progress = MakeChild<QWidget>(&top);
    top.progress->setObjectName(QStringLiteral("taskProgress"));
    top.progress->setAutoFillBackground(true);
    auto* layout = MakeChild<QVBoxLayout>(top.progress);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->setSpacing(2);
    top.progressLabel = MakeChild<QLabel>(top.progress);
    top.progressLabel->setObjectName(QStringLiteral("taskProgressLabel"));
    top.progressBar = MakeChild<QProgressBar>(top.progress);
    top.progressBar->setObjectName(QStringLiteral("taskProgressBar"));
    top.progressBar->setRange(0, 1000);
    top.progressBar->setTextVisible(false);  // the label says the percentage
    layout->addWidget(top.progressLabel);
    layout->addWidget(top.progressBar);
    // One height whether or not the bar part shows, so the pane does not jump.
    top.progress->setFixedHeight(layout->contentsMargins().top() + layout->contentsMargins().bottom() +
                                 layout->spacing() + top.progressLabel->sizeHint().height() +
                                 top.progressBar->sizeHint().height());
    top.progress->hide();
  }

  void ShowPendingProgress() {
    std::map<HWND, TaskProgress> pending;
    pending.swap(pendingProgress_);
    for (const auto& [h, p] : pending) {
      TopWindow* top = Top(h);
      if (top == nullptr) continue;
      const bool wasShown = top->progress != nullptr && !top->progress->isHidden();
      if (!p.active) {
        if (!wasShown) continue;
        top->progress->hide();
      } else {
        EnsureProgress(*top);
        top->progressLabel->setText(ToQt(ProgressText(p)));
        top->progressBar->setVisible(p.hasBytes);
        top->progressBar->setValue(p.hasBytes && p.total > 0
                                       ? static_cast<int>(std::uint64_t{std::min(p.done, p.total)} * 1000 / p.total)
                                       : 0);
        if (wasShown) continue;
        top->progress->show();
        top->progress->raise();
      }
      LayoutTop(*top);
      // The pane got shorter or longer: its last line stays in view.
      for (auto& [hwnd, view] : views_)
        if (view.type == Type::Edit && view.widget)
          if (auto info = InfoOf(hwnd); info && info->parent == h)
            static_cast<QPlainTextEdit*>(view.widget.data())->ensureCursorVisible();
    }
  }

  void Create(HWND h) {
    auto info = InfoOf(h);
    if (!info) return;
    View view;
    if (info->isDialog) {
      view.type = Type::Dialog;  // made from its template in ShowDialog
    } else if ((info->style & WS_CHILD) == 0) {
      auto top = std::make_unique<TopWindow>(*this, h);
      top->setWindowTitle(ToQt(WindowText(h)));
      top->setGeometry(ToQRect(info->rect));
      view.type = Type::Top;
      view.widget = top.get();
      view.owned = std::move(top);
    } else {
      auto parent = views_.find(info->parent);
      if (parent == views_.end() || !parent->second.widget || parent->second.type == Type::Dialog) {
        views_[h] = std::move(view);
        return;
      }
      QWidget* p = parent->second.widget.data();
      if (info->isEdit) {
        auto* edit = MakeChild<QPlainTextEdit>(p);
        const DWORD style = info->style;
        edit->setReadOnly((style & ES_READONLY) != 0);
        // ES_AUTOHSCROLL: a long line scrolls sideways instead of wrapping.
        const bool wrap = (style & ES_MULTILINE) != 0 && (style & ES_AUTOHSCROLL) == 0;
        edit->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
        edit->setVerticalScrollBarPolicy((style & WS_VSCROLL) != 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        edit->setHorizontalScrollBarPolicy((style & WS_HSCROLL) != 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        edit->setFrameShape((info->exStyle & WS_EX_CLIENTEDGE) != 0 ? QFrame::StyledPanel : QFrame::NoFrame);
        edit->setUndoRedoEnabled(false);
        edit->setFocusPolicy(Qt::StrongFocus);
        if (edit->isReadOnly()) edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        edit->setObjectName(QStringLiteral("edit%1").arg(info->childId));
        view.type = Type::Edit;
        view.widget = edit;
        view.dirty = !WindowText(h).empty();
      } else if (info->isCommandBar) {
        view.type = Type::Bar;  // shown by the top window's bar
      } else if (info->className == L"button") {
        auto* button = MakeChild<QPushButton>(p, ToQt(WindowText(h)));
        const HWND parentHwnd = info->parent;
        const int id = info->childId;
        QObject::connect(button, &QPushButton::clicked, [parentHwnd, id] {
          PostMessageW(parentHwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
        });
        view.type = Type::Button;
        view.widget = button;
      } else {
        auto* label = MakeChild<QLabel>(p, ToQtDisplay(WindowText(h)));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        view.type = Type::Static;
        view.widget = label;
      }
      if (view.widget) {
        view.widget->setGeometry(ChildGeometry(*info));
        view.widget->setVisible((info->style & WS_VISIBLE) != 0);
      }
      if (view.dirty && !repaint_.isActive()) repaint_.start();
    }
    views_[h] = std::move(view);
  }

  void ShowTop(TopWindow& top) {
    if (top.fullScreen) {
      // Without a window manager a full-screen request is ignored unless the
      // window already has the screen's geometry.
      if (QScreen* screen = top.screen()) top.setGeometry(screen->geometry());
      top.showFullScreen();
    } else {
      top.show();
    }
  }

  void Shown(HWND h, bool visible) {
    auto it = views_.find(h);
    if (it == views_.end() || !it->second.widget) return;
    if (it->second.type == Type::Top) {
      auto& top = static_cast<TopWindow&>(*it->second.widget);
      if (visible) {
        ShowTop(top);
      } else {
        top.hide();
      }
    } else if (it->second.type != Type::Dialog) {
      it->second.widget->setVisible(visible);
    }
  }

  void Moved(HWND h) {
    auto it = views_.find(h);
    if (it == views_.end() || !it->second.widget) return;
    auto info = InfoOf(h);
    if (!info) return;
    if (it->second.type == Type::Top) {
      auto& top = static_cast<TopWindow&>(*it->second.widget);
      if (!top.fullScreen) top.setGeometry(ToQRect(info->rect));
    } else if (it->second.type != Type::Dialog) {
      it->second.widget->setGeometry(ChildGeometry(*info));
    }
  }

  void Destroyed(HWND h) {
    auto it = views_.find(h);
    if (it == views_.end()) return;
    View view = std::move(it->second);
    views_.erase(it);
    if (view.owned) {
      view.owned->hide();
      view.owned.reset();
    } else if (view.widget) {
      view.widget->hide();
      view.widget->deleteLater();
    }
  }

  void EnsureBar(TopWindow& top) {
    if (top.bar != nullptr) return;
    top.bar = MakeChild<QWidget>(&top);
    top.bar->setObjectName(QStringLiteral("commandBar"));
    top.bar->setFixedHeight(barHeight_.load());
    top.bar->setGeometry(0, 0, top.width(), barHeight_.load());
    top.barLayout = MakeChild<QHBoxLayout>(top.bar);
    top.barLayout->setContentsMargins(2, 2, 2, 2);
    top.barLayout->addStretch(1);
    top.bar->show();
  }

  // The operator's menu and the bar resource's visible buttons.
  void BuildBar(HWND parent, HWND bar) {
    TopWindow* top = Top(parent);
    if (top == nullptr) return;
    EnsureBar(*top);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (const MenuBarResource* resource = CommandBarResource(bar)) {
      for (WORD i = 0; i < resource->buttonCount && resource->buttons != nullptr; ++i) {
        const MenuBarButton& b = resource->buttons[i];
        if ((b.state & TBSTATE_HIDDEN) != 0) continue;
        WCHAR caption[64] = {};
        LoadStringW(instance, b.captionString, caption, 64);
        auto* button = MakeChild<QPushButton>(top->bar, ToQt(caption));
        button->setFlat(true);
        button->setEnabled((b.state & TBSTATE_ENABLED) != 0);
        button->setFocusPolicy(Qt::NoFocus);
        const WORD command = b.command;
        QObject::connect(button, &QPushButton::clicked,
                         [parent, command] { PostMessageW(parent, WM_COMMAND, MAKEWPARAM(command, 0), 0); });
        top->barLayout->insertWidget(top->barLayout->count() - 1, button);
      }
    }
    HRSRC found = FindResourceW(instance, L"OPERATOR", RT_MENU());
    const auto* menu =
        found != nullptr ? static_cast<const MenuTemplate*>(LockResource(LoadResource(instance, found))) : nullptr;
    if (menu == nullptr || top->menuBar != nullptr) return;
    top->menuBar = MakeChild<QMenuBar>(top->bar);
    top->menuBar->setNativeMenuBar(false);
    top->menuBar->setObjectName(QStringLiteral("operatorMenuBar"));
    WCHAR title[32] = {};
    if (LoadStringW(instance, platform::kOperatorMenuTitleString, title, 32) <= 0) std::wcscpy(title, L"System");
    QMenu* system = top->menuBar->addMenu(ToQt(title));
    system->setObjectName(QStringLiteral("operatorMenu"));
    for (WORD i = 0; i < menu->itemCount && menu->items != nullptr; ++i) {
      const MenuItemTemplate& item = menu->items[i];
      if (item.text == nullptr) {
        if (item.command == 0) system->addSeparator();
        continue;  // a named command with no text is not shown
      }
      QAction* action = system->addAction(ToQt(item.text));
      const WORD command = item.command;
      const BYTE group = item.radioGroup;
      if (group != 0) {
        action->setCheckable(true);
        action->setChecked(item.checked != 0);
        top->groups[group].push_back(action);
      }
      action->setData(static_cast<int>(command));
      action->setEnabled(IsOperatorCommandEnabled(parent, command) != FALSE);
      QPointer<QAction> guarded(action);
      QObject::connect(action, &QAction::triggered, action, [parent, command, group, guarded](bool checked) {
        // The mark waits for the command's answer (CommandHandled).
        if (group != 0 && guarded) guarded->setChecked(!checked);
        PostTask(parent, [parent, command] { SendMessageW(parent, WM_COMMAND, MAKEWPARAM(command, 0), 0); });
      });
    }
    top->barLayout->insertWidget(0, top->menuBar);
  }

  void Repaint() {
    for (auto& [h, view] : views_) {
      if (!view.dirty || view.type != Type::Edit || !view.widget) continue;
      view.dirty = false;
      auto* edit = static_cast<QPlainTextEdit*>(view.widget.data());
      const EditText text = ReadEditText(h, view.shown, view.generation);
      const QString chunk = ToQtDisplay(text.text);
      if (text.reset) {
        edit->setPlainText(chunk);
      } else {
        // The core dropped lines after the head it keeps (its bound): so does the pane.
        if (const auto lines = text.droppedLines - view.droppedLines; lines > 0) {
          QTextCursor top(edit->document());
          top.movePosition(QTextCursor::Start);
          top.movePosition(QTextCursor::NextBlock, QTextCursor::MoveAnchor, static_cast<int>(text.headLines));
          top.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(lines));
          top.removeSelectedText();
        }
        if (!chunk.isEmpty()) {
          QTextCursor end(edit->document());
          end.movePosition(QTextCursor::End);
          end.insertText(chunk);
        }
      }
      view.shown = text.length;
      view.generation = text.generation;
      view.droppedLines = text.droppedLines;
      // The caret follows the appends, as EM_REPLACESEL leaves it.
      edit->moveCursor(QTextCursor::End);
      edit->ensureCursorVisible();
    }
  }

  void OpenBox(const BoxRequest& request) {
    std::unique_ptr<QMessageBox> box = MakeMessageBox(request);
    const std::uint64_t id = request.id;
    const bool okCancel = (request.type & MB_TYPEMASK) == MB_OKCANCEL;
    QMessageBox* shown = box.get();
    QObject::connect(box.get(), &QMessageBox::finished, [this, id, okCancel, shown](int) {
      // Closed from its caption or with Escape, an OK/Cancel box says Cancel.
      const bool ok = !okCancel || shown->clickedButton() == shown->button(QMessageBox::Ok);
      AnswerMessageBox(id, ok ? IDOK : IDCANCEL);
      auto it = boxes_.find(id);
      if (it == boxes_.end()) return;
      std::unique_ptr<QMessageBox> done = std::move(it->second);
      boxes_.erase(it);
      done.release()->deleteLater();  // inside its own signal: delete later
    });
    box->show();
    box->raise();
    boxes_[id] = std::move(box);
  }

  void OpenDialog(HWND dialog, const DialogTemplate& t) {
    auto it = views_.find(dialog);
    if (it == views_.end()) return;
    std::unique_ptr<QDialog> widget = MakeDialog(dialog, t);
    widget->show();
    widget->raise();
    it->second.widget = widget.get();
    it->second.owned = std::move(widget);
  }

  QAbstractEventDispatcher* dispatcher_;
  std::atomic<int> screenWidth_{240};
  std::atomic<int> screenHeight_{320};
  std::atomic<int> barHeight_{26};
  QTimer deadline_;
  QTimer repaint_;
  QTimer progressTimer_;
  std::map<HWND, TaskProgress> pendingProgress_;
  std::map<HWND, View> views_;
  std::map<std::uint64_t, std::unique_ptr<QMessageBox>> boxes_;
};

void TopWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (bar != nullptr) bar->setGeometry(0, 0, width(), bar->height());
  renderer_.LayoutTop(*this);
  renderer_.TopResized(hwnd_, event->size());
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
    a.renderer = std::make_unique<QtRenderer>();
    SetRenderer(a.renderer.get());
    SetEventPump(a.renderer.get());
  }
  return *a.renderer;
}

void Stop() {
  Application& a = TheApplication();
  a.renderer.reset();
  a.app.reset();
}

void AnswerBoxesAtOnce(bool yes) {
  Application& a = TheApplication();
  if (a.renderer) a.renderer->answerAtOnce_.store(yes);
}

QWidget* WidgetOf(HWND window) {
  Application& a = TheApplication();
  return a.renderer ? a.renderer->Widget(window) : nullptr;
}

}  // namespace platform::ui::qt
