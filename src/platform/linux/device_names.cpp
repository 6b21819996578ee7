// The stable names of a serial device, for the event stream's start: the
// udev links under /dev/serial/by-id and /dev/serial/by-path that resolve to
// it, and the USB serial number of the device it belongs to. A jig that runs
// one copy per module tells the copies apart by these, since a ttyUSB number
// changes from one plug-in to the next.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/linux/linux_devices.h"

namespace platform::linuxdev {

namespace fs = std::filesystem;

events::DeviceNames StableNames(const std::string& path) {
  events::DeviceNames names;
  names.path = path;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return names;
  for (const char* dir : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code linkEc;
      if (fs::canonical(entry.path(), linkEc) == target && !linkEc) names.links.push_back(entry.path().string());
    }
    ec.clear();
  }
  // /sys/class/tty/NAME/device leads into the device tree; the USB device
  // above the interface holds "serial".
  fs::path at = fs::canonical(fs::path("/sys/class/tty") / target.filename() / "device", ec);
  for (int up = 0; !ec && up < 4 && at.has_parent_path() && at != at.root_path(); ++up, at = at.parent_path()) {
    std::ifstream serial(at / "serial");
    std::string text;
    if (serial && std::getline(serial, text) && !text.empty()) {
      names.serial = text;
      break;
    }
  }
  return names;
}

}  // namespace platform::linuxdev
