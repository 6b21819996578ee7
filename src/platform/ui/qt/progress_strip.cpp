// The task progress strip (see progress_strip.h).
//
// A notification only stores the latest state; a 100 ms timer shows it (ten
// repaints a second at most). While the strip shows, the window's children are
// cut short above it (WindowViews::LayoutTop), so the log pane ends where the
// strip begins; the core's rectangles stay as the shell laid them out.
#include "platform/ui/qt/progress_strip.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>

#include "platform/ui/qt/qt_helpers.h"

namespace platform::ui::qt {
namespace {

constexpr int kProgressIntervalMs = 100;

}  // namespace

ProgressStrip::ProgressStrip(WindowViews& windows) : windows_(windows) {
  timer_.setSingleShot(true);
  timer_.setInterval(kProgressIntervalMs);
  QObject::connect(&timer_, &QTimer::timeout, [this] { ShowPending(); });
}

void ProgressStrip::Changed(HWND h, const TaskProgress& progress) {
  pending_[h] = progress;
  if (!timer_.isActive()) timer_.start();
}

void ProgressStrip::Ensure(TopWindow& top) {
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

void ProgressStrip::ShowPending() {
  std::map<HWND, TaskProgress> pending;
  pending.swap(pending_);
  for (const auto& [h, p] : pending) {
    TopWindow* top = windows_.Top(h);
    if (top == nullptr) continue;
    const bool wasShown = top->progress != nullptr && !top->progress->isHidden();
    if (!p.active) {
      if (!wasShown) continue;
      top->progress->hide();
    } else {
      Ensure(*top);
      top->progressLabel->setText(ToQt(ProgressText(p)));
      top->progressBar->setVisible(p.hasBytes);
      top->progressBar->setValue(
          p.hasBytes && p.total > 0 ? static_cast<int>(std::uint64_t{std::min(p.done, p.total)} * 1000 / p.total) : 0);
      if (wasShown) continue;
      top->progress->show();
      top->progress->raise();
    }
    windows_.LayoutTop(*top);
    // The pane got shorter or longer: its last line stays in view.
    windows_.KeepPanesAtEnd(h);
  }
}

}  // namespace platform::ui::qt
