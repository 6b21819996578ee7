// The command bar along the top of a top-level window: the operator's menu
// (its "System" menu from the program's OPERATOR menu resource), the bar
// resource's visible buttons and the shell's done button. Only the window
// thread calls it, apart from Height (qt_renderer.cpp).
#pragma once

#include <atomic>

#include "platform/ui/qt/window_views.h"

namespace platform::ui::qt {

class CommandBars {
 public:
  // Measures the bar's height from Qt's own menu bar and button.
  explicit CommandBars(WindowViews& windows);

  // Any thread.
  int Height() const { return height_.load(); }

  // The shell's done button for `top` (the window `h`), once.
  void AddDoneButton(TopWindow& top, HWND h);
  // SHCreateMenuBar made `bar` for `parent`.
  void Build(HWND parent, HWND bar);
  void Enable(HWND h, WORD command, bool enabled);
  // `command` was carried out (its procedure returned 0): a marked item of its
  // group moves its mark to it.
  void Handled(HWND h, WORD command);

 private:
  void Ensure(TopWindow& top);

  WindowViews& windows_;
  std::atomic<int> height_{26};
};

}  // namespace platform::ui::qt
