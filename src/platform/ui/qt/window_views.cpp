// The Qt renderer's windows (see window_views.h).
//
// A log pane append only marks the pane; a 16 ms timer then copies what was
// appended since the last repaint, so an append never waits for painting
// (about 60 repaints a second at most). Children are placed where the core's
// rectangles say (the shell's own layout puts the pane below the command bar),
// cut short above the task progress strip while that shows; a top-level
// window's size change goes back to the core as SetWindowPos, which sends
// WM_SIZE. Closing a top-level window posts WM_CLOSE: its procedure decides.
#include "platform/ui/qt/window_views.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTextCursor>
#include <algorithm>

#include "platform/ui/qt/dialogs.h"
#include "platform/ui/qt/qt_helpers.h"

namespace platform::ui::qt {
namespace {

constexpr int kRepaintIntervalMs = 16;

QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

TopWindow::TopWindow(WindowViews& views, HWND hwnd) : views_(views), hwnd_(hwnd) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);  // the class's stock white brush
  setPalette(p);
}

void TopWindow::closeEvent(QCloseEvent* event) {
  // The window's procedure decides. A window with a command bar's done button
  // has on the handheld no other way to be closed by its user: a desktop's
  // close box stands for that button and posts its IDOK, so that a click on
  // either is handled alike (the program asks before it stops an update).
  // Without one, WM_CLOSE, whose default handling destroys the window.
  event->ignore();
  if (done != nullptr)
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0);
  else
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void TopWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (bar != nullptr) bar->setGeometry(0, 0, width(), bar->height());
  views_.LayoutTop(*this);
  views_.TopResized(hwnd_, event->size());
}

WindowViews::WindowViews() {
  repaint_.setSingleShot(true);
  repaint_.setInterval(kRepaintIntervalMs);
  QObject::connect(&repaint_, &QTimer::timeout, [this] { Repaint(); });
}

void WindowViews::Created(HWND h) {
  auto info = InfoOf(h);
  if (!info) return;
  View view;
  if (info->isDialog) {
    view.type = Type::Dialog;  // made from its template in OpenDialog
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

void WindowViews::Shown(HWND h, bool visible) {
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

void WindowViews::Moved(HWND h) {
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

void WindowViews::Destroyed(HWND h) {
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

void WindowViews::TextReplaced(HWND h) {
  auto it = views_.find(h);
  if (it == views_.end()) return;
  it->second.dirty = true;
  if (!repaint_.isActive()) repaint_.start();
}

void WindowViews::FocusChanged(HWND h) {
  if (QWidget* w = Widget(h)) w->setFocus(Qt::OtherFocusReason);
}

void WindowViews::OpenDialog(HWND dialog, const DialogTemplate& t) {
  auto it = views_.find(dialog);
  if (it == views_.end()) return;
  std::unique_ptr<QDialog> widget = MakeDialog(dialog, t);
  widget->show();
  widget->raise();
  it->second.widget = widget.get();
  it->second.owned = std::move(widget);
}

void WindowViews::RaiseDialogs() {
  for (auto& [hwnd, view] : views_)
    if (view.type == Type::Dialog && view.widget) view.widget->raise();
}

QWidget* WindowViews::Widget(HWND h) {
  auto it = views_.find(h);
  return it == views_.end() ? nullptr : it->second.widget.data();
}

TopWindow* WindowViews::Top(HWND h) {
  auto it = views_.find(h);
  if (it == views_.end() || it->second.type != Type::Top) return nullptr;
  return static_cast<TopWindow*>(it->second.widget.data());
}

void WindowViews::ShowTop(TopWindow& top) {
  if (top.fullScreen) {
    // Without a window manager a full-screen request is ignored unless the
    // window already has the screen's geometry.
    if (QScreen* screen = top.screen()) top.setGeometry(screen->geometry());
    top.showFullScreen();
  } else {
    top.show();
  }
}

void WindowViews::LayoutTop(TopWindow& top) {
  if (top.progress != nullptr)
    top.progress->setGeometry(0, top.height() - top.progress->height(), top.width(), top.progress->height());
  for (auto& [hwnd, view] : views_) {
    if (!view.widget || view.type == Type::Top || view.type == Type::Dialog || view.type == Type::Bar) continue;
    auto info = InfoOf(hwnd);
    if (info && info->parent == top.Hwnd()) view.widget->setGeometry(ChildGeometry(*info));
  }
}

void WindowViews::TopResized(HWND h, QSize size) {
  auto info = InfoOf(h);
  if (!info) return;
  const QRect core = ToQRect(info->rect);
  if (core.size() == size) return;
  PostTask(h, [h, size] { SetWindowPos(h, nullptr, 0, 0, size.width(), size.height(), SWP_NOMOVE | SWP_NOZORDER); });
}

void WindowViews::KeepPanesAtEnd(HWND parent) {
  for (auto& [hwnd, view] : views_)
    if (view.type == Type::Edit && view.widget)
      if (auto info = InfoOf(hwnd); info && info->parent == parent)
        static_cast<QPlainTextEdit*>(view.widget.data())->ensureCursorVisible();
}

QRect WindowViews::ChildGeometry(const WindowInfo& info) {
  QRect r = ToQRect(info.rect);
  TopWindow* top = Top(info.parent);
  if (top != nullptr && top->progress != nullptr && !top->progress->isHidden()) {
    const int limit = top->height() - top->progress->height();
    if (r.top() + r.height() > limit) r.setHeight(std::max(0, limit - r.top()));
  }
  return r;
}

void WindowViews::Repaint() {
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

}  // namespace platform::ui::qt
