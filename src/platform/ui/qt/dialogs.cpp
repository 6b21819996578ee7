// Message boxes and dialogs for the Qt renderer (see dialogs.h).
#include "platform/ui/qt/dialogs.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <string_view>

#include "platform/ui/qt/qt_helpers.h"

namespace platform::ui::qt {
namespace {

// Builds the unshown Qt widgets that stand for a box request or a dialog template, and hands
// ownership to the caller. A dialog here decides nothing itself: Enter, Escape, the close button
// and the template's buttons are posted to the core's window as WM_COMMAND, and its procedure ends
// the dialog through EndDialog. A message box has no such window, so whoever shows it must report
// its answer.
class DialogWidget final : public QDialog {
 public:
  explicit DialogWidget(HWND hwnd) : hwnd_(hwnd) {}
  // QDialog::accept is not called, so Qt neither hides nor finishes the widget; it stays up while
  // the dialog procedure considers the command.
  void accept() override { PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0); }
  void reject() override { PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // An accepted close event would hide the widget while the core's modal loop still waits for
    // EndDialog.
    event->ignore();
    reject();
  }

 private:
  HWND hwnd_;
};

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const BoxRequest& request) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (request.type & 0xF0u) {
    case 0x10: icon = QMessageBox::Critical; break;
    case 0x20: icon = QMessageBox::Question; break;
    case 0x30: icon = QMessageBox::Warning; break;
    case 0x40: icon = QMessageBox::Information; break;
    default: break;
  }
  const bool okCancel = (request.type & MB_TYPEMASK) == MB_OKCANCEL;
  auto box = std::make_unique<QMessageBox>(icon, ToQtDisplay(request.caption), ToQtDisplay(request.text),
                                           okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  // Enter and Escape both keep things as they are: the box asks before something is lost.
  if (okCancel) box->setDefaultButton(QMessageBox::Cancel);
  box->setObjectName(QStringLiteral("messageBox%1").arg(request.id));
  // On a window thread the caller runs a modal loop and its windows take no
  // input; a worker's box leaves the windows usable.
  box->setWindowModality(request.modal ? Qt::ApplicationModal : Qt::NonModal);
  return box;
}

std::unique_ptr<QDialog> MakeDialog(HWND dialog, const DialogTemplate& t) {
  auto widget = std::make_unique<DialogWidget>(dialog);
  widget->setObjectName(QStringLiteral("dialog"));
  widget->setWindowTitle(t.title != nullptr ? ToQt(t.title) : QString());
  if ((t.style & DS_SETFONT) != 0 && t.faceName != nullptr) {
    // The handheld's "System" font does not exist here; fontconfig's sans
    // family stands in.
    QFont font;
    font.setFamilies({ToQt(t.faceName), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")});
    font.setPointSize(t.pointSize);
    widget->setFont(font);
  }
  // Dialog units: a quarter of the font's average character width, an
  // eighth of its height.
  const QFontMetrics metrics(widget->font());
  // The 52 letters divided by 26 give twice the average width; adding 1 before halving rounds to
  // nearest. An advance of 340 gives 13, then 14 / 2 = 7. The font must be set before this, or the
  // layout would use the wrong metrics.
  const int baseX =
      (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int baseY = metrics.height();
  // Multiplying first keeps the fraction until the end: 50 units at a base of 7 are 350 / 4 = 87
  // pixels.
  const auto x = [baseX](short v) { return v * baseX / 4; };
  const auto y = [baseY](short v) { return v * baseY / 8; };
  widget->setFixedSize(x(t.cx), y(t.cy));
  for (WORD i = 0; i < t.itemCount && t.items != nullptr; ++i) {
    const DialogItemTemplate& item = t.items[i];
    const QRect place(x(item.x), y(item.y), x(item.cx), y(item.cy));
    const std::wstring_view className = item.className != nullptr ? item.className : L"static";
    if (className == L"button") {
      auto* button = MakeChild<QPushButton>(widget.get(), ToQt(item.text != nullptr ? item.text : L""));
      button->setGeometry(place);
      // Copied because the click handler outlives this loop's item reference.
      const WORD id = item.id;
      QObject::connect(button, &QPushButton::clicked,
                       [dialog, id] { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, 0), 0); });
    } else {
      auto* label = MakeChild<QLabel>(widget.get(), ToQtDisplay(item.text != nullptr ? item.text : L""));
      label->setWordWrap(true);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setGeometry(place);
    }
  }
  if ((t.style & DS_CENTER) != 0) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
      widget->move(screen->geometry().center() - QPoint(widget->width() / 2, widget->height() / 2));
  }
  widget->setWindowModality(Qt::ApplicationModal);
  return widget;
}

}  // namespace platform::ui::qt
