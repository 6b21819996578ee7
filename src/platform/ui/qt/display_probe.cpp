// Display probing (see display_probe.h): only the environment, the X server's
// local socket and the installed Qt plugins are looked at; no Qt application is
// made, since making one without a display would end the process.
#include "platform/ui/qt/display_probe.h"

#include <unistd.h>

#include <QLibraryInfo>
#include <cstdlib>
#include <string>

namespace platform::ui::qt {
namespace {

bool LocalXServerPresent(const std::string& display) {
  // ":N", ":N.S", "unix:N" are local; "host:N" goes over the network.
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return true;
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  return ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0;
}

}  // namespace

bool DisplayReachable(std::string* why) {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && platform[0] != '\0') return true;
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && display[0] != '\0') {
    if (LocalXServerPresent(display)) return true;
    if (why != nullptr) *why = std::string("no X server answers at DISPLAY=") + display;
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && wayland[0] != '\0') {
    std::string socket = wayland;
    if (socket[0] != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socket = std::string(runtime != nullptr ? runtime : "") + "/" + socket;
    }
    const std::string plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms/libqwayland-generic.so";
    if (::access(socket.c_str(), F_OK) == 0 && ::access(plugin.c_str(), F_OK) == 0) {
      ::setenv("QT_QPA_PLATFORM", "wayland", 0);
      return true;
    }
    if (why != nullptr) *why = "WAYLAND_DISPLAY is set, but its socket or Qt's Wayland plugin is missing";
  }
  if (why != nullptr && why->empty()) *why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return false;
}

}  // namespace platform::ui::qt
