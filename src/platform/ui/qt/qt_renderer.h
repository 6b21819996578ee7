// The Qt 6 Widgets renderer: the main window full screen with its title, the
// command bar (the operator's "System" menu and the done button), the log pane
// with the task progress bar below it while there is progress, message boxes
// and dialogs from their templates.
#pragma once

#include "platform/ui/renderer.h"

class QWidget;

namespace platform::ui::qt {

// Creates the Qt application on the calling thread, which becomes the window
// thread, and installs the renderer and its event pump there. Once per
// process; later calls return the same renderer. `argc` must outlive it.
Renderer& Start(int& argc, char** argv);

// Answers every message box with OK at once instead of showing it (--yes).
void AnswerBoxesAtOnce(bool yes);

// Removes the renderer and ends the Qt application, on the thread that started
// it, after the program's windows are gone (tests; the program just exits).
void Stop();

// The widget that shows a window (a top-level window, the log pane, a dialog),
// or null. For tests.
QWidget* WidgetOf(HWND window);

}  // namespace platform::ui::qt
