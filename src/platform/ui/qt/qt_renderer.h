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

// What the program does when its display goes away (the X server or the
// Wayland compositor ends). Qt's platform then gives up with exit(1), which
// would run static destructors under threads that still wait; instead, when
// Qt says the connection broke, the renderer stands down on the window thread
// (no Qt call is made after it: boxes are answered OK at once, dialogs
// cancelled, the event pump removed) and calls `handler` there, which ends
// the process and does not return. Without a handler Qt's own end follows.
using DisplayLostHandler = void (*)();
void OnDisplayLost(DisplayLostHandler handler);

// Removes the renderer and ends the Qt application, on the thread that started
// it, after the program's windows are gone (tests; the program just exits).
void Stop();

// The widget that shows a window (a top-level window, the log pane, a dialog),
// or null. For tests.
QWidget* WidgetOf(HWND window);

}  // namespace platform::ui::qt
