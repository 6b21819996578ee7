// The message boxes the Qt renderer shows, each kept until it is answered or
// cancelled (dialogs.h makes them). Only the window thread calls these
// (qt_renderer.cpp).
#pragma once

#include <QMessageBox>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/ui/renderer.h"

namespace platform::ui::qt {

class Boxes {
 public:
  // Shows the box; its answer goes to the core (AnswerMessageBox) when it closes.
  void Open(const BoxRequest& request);
  // Hides the box without an answer.
  void Cancel(std::uint64_t id);
  void RaiseAll();
  void Clear() { boxes_.clear(); }

 private:
  std::map<std::uint64_t, std::unique_ptr<QMessageBox>> boxes_;
};

}  // namespace platform::ui::qt
