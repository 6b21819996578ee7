// The window thread's event pump (see event_pump.h).
//
// Other threads wake a wait through the dispatcher's wakeUp, which is
// thread-safe and not lost when it comes before the wait. There is no polling
// loop and no second event loop: a wait with a deadline starts a timer that
// only wakes the dispatcher, and the core looks at its own timers itself.
#include "platform/ui/qt/event_pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace platform::ui::qt {

QtEventPump::QtEventPump() : dispatcher_(QAbstractEventDispatcher::instance(QThread::currentThread())) {
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
}

void QtEventPump::Wake() { dispatcher_->wakeUp(); }

void QtEventPump::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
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

void QtEventPump::Poll() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace platform::ui::qt
