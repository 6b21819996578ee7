// The Qt renderer's message boxes and dialogs, made from what the core asks for
// (a box request, a dialog template). The renderer shows them, keeps them and
// tells the core when a box is answered; a dialog's buttons and its Escape and
// close post WM_COMMAND to the dialog window, as the dialog manager expects.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <memory>

#include "platform/ui.h"
#include "platform/ui/renderer.h"

namespace platform::ui::qt {

// A box with the request's caption, text and icon and an OK button, modal to
// the application when the request is (a box on the window thread), not shown.
std::unique_ptr<QMessageBox> MakeMessageBox(const BoxRequest& request);

// The dialog `dialog` laid out from its template in dialog units (the
// template's font where it names one, with a sans family standing in), centred
// when the template asks, application-modal, not shown.
std::unique_ptr<QDialog> MakeDialog(HWND dialog, const DialogTemplate& t);

}  // namespace platform::ui::qt
