// The Qt renderer's windows: a widget for each window of the core (a
// top-level window, the log pane and the other controls, a dialog made from
// its template), placed where the core's rectangles say, and the log pane's
// repaint. Only the window thread calls these (qt_renderer.cpp).
#pragma once

#include <QAction>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/core.h"

class QHBoxLayout;
class QLabel;
class QMenuBar;
class QProgressBar;
class QPushButton;

namespace platform::ui::qt {

class WindowViews;

// A top-level window of the program. The command bar (command_bar.cpp) and
// the task progress strip (progress_strip.cpp) fill in their parts of it.
class TopWindow final : public QWidget {
 public:
  TopWindow(WindowViews& views, HWND hwnd);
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
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  WindowViews& views_;
  HWND hwnd_;
};

class WindowViews {
 public:
  WindowViews();

  // The core's notifications of its windows.
  void Created(HWND h);
  void Shown(HWND h, bool visible);
  void Moved(HWND h);
  void Destroyed(HWND h);
  // An edit control's text changed: the pane shows it at the next repaint.
  void TextReplaced(HWND h);
  void FocusChanged(HWND h);
  // The widget of the dialog window `dialog`, made from its template and shown.
  void OpenDialog(HWND dialog, const DialogTemplate& t);
  void RaiseDialogs();

  QWidget* Widget(HWND h);
  TopWindow* Top(HWND h);
  void ShowTop(TopWindow& top);
  // The progress bar along the bottom and the children above it.
  void LayoutTop(TopWindow& top);
  // A top-level window's new size goes back to the core.
  void TopResized(HWND h, QSize size);
  // The log panes of `parent` keep their last line in view.
  void KeepPanesAtEnd(HWND parent);

  // The renderer going away: no more repaints, then no more widgets.
  void StopRepaint() { repaint_.stop(); }
  void Clear() { views_.clear(); }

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

  // Where a child goes: its rectangle in the core, cut short above the parent's
  // progress bar while that shows.
  QRect ChildGeometry(const WindowInfo& info);
  void Repaint();

  QTimer repaint_;
  std::map<HWND, View> views_;
};

}  // namespace platform::ui::qt
