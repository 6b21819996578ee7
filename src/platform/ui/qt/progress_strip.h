// The task progress strip along a top-level window's bottom edge: the stage
// and its figures in a label, a bar once bytes are counted, hidden while
// there is no progress. Only the window thread calls it (qt_renderer.cpp).
#pragma once

#include <QTimer>
#include <map>

#include "platform/ui/qt/window_views.h"
#include "platform/ui/renderer.h"

namespace platform::ui::qt {

class ProgressStrip {
 public:
  explicit ProgressStrip(WindowViews& windows);

  // Keeps `progress` as the window's latest; the strip shows it at the next tick.
  void Changed(HWND h, const TaskProgress& progress);
  void Stop() { timer_.stop(); }

 private:
  static void Ensure(TopWindow& top);
  void ShowPending();

  WindowViews& windows_;
  QTimer timer_;
  std::map<HWND, TaskProgress> pending_;
};

}  // namespace platform::ui::qt
