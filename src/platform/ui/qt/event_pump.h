// The window thread's event pump: Qt's event dispatcher, in which the core's
// waits on that thread (GetMessageW, the modal loops, MsgWaitForThreads)
// handle Qt's events while they wait.
#pragma once

#include <QTimer>
#include <chrono>
#include <optional>

#include "platform/ui/renderer.h"

class QAbstractEventDispatcher;

namespace platform::ui::qt {

class QtEventPump final : public EventPump {
 public:
  // On the thread whose dispatcher it pumps.
  QtEventPump();

  void Wake() override;
  void Wait(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void Poll() override;

 private:
  QAbstractEventDispatcher* dispatcher_;
  QTimer deadline_;
};

}  // namespace platform::ui::qt
