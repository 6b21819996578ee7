// The message boxes on show (see boxes.h). A box is deleted later, never at
// once: its answer and its cancel may come from inside one of its own events.
#include "platform/ui/qt/boxes.h"

#include "platform/ui/core.h"
#include "platform/ui/qt/dialogs.h"

namespace platform::ui::qt {

void Boxes::Open(const BoxRequest& request) {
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

void Boxes::Cancel(std::uint64_t id) {
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return;
  std::unique_ptr<QMessageBox> box = std::move(it->second);
  boxes_.erase(it);
  QObject::disconnect(box.get(), nullptr, nullptr, nullptr);
  box->hide();
  box.release()->deleteLater();  // it may be inside one of its own events
}

void Boxes::RaiseAll() {
  for (auto& [id, box] : boxes_) box->raise();
}

}  // namespace platform::ui::qt
