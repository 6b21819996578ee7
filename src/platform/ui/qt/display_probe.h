// Display probing for the window renderer: whether Qt can be started at all,
// asked before the Qt application is made (qt_renderer.h is the renderer).
#pragma once

#include <string>

namespace platform::ui::qt {

// Whether Qt can be started here. Creating the application without a display
// aborts the process, so the entry asks this first: QT_QPA_PLATFORM set (the
// user chose Qt's platform, e.g. offscreen), DISPLAY naming a local X server
// whose socket exists or a remote one, or WAYLAND_DISPLAY with its socket and
// Qt's Wayland plugin installed (then QT_QPA_PLATFORM is set to wayland).
// `why` gets what is missing.
bool DisplayReachable(std::string* why);

}  // namespace platform::ui::qt
