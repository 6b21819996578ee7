// sd-bus helpers shared by the system-bus backends.
#include "platform/linux/system_bus.h"

#include <cstring>

#include "platform/errors.h"

namespace platform::linuxdev {

// Turns a failed sd-bus call into text or a platform code. An error reply held in error_ wins over
// r, which then carries only the errno sd-bus derived from the reply's name.
std::string BusError::Text(int r) const {
  if (sd_bus_error_is_set(&error_))
    return std::string(error_.name) + (error_.message != nullptr ? std::string(": ") + error_.message : "");
  return std::strerror(r < 0 ? -r : r);
}

DWORD BusError::Code(int r) const {
  if (sd_bus_error_is_set(&error_)) {
    if (sd_bus_error_has_names(&error_, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_AUTH_FAILED,
                               SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
      return ERROR_ACCESS_DENIED;
    if (sd_bus_error_has_names(&error_, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_UNKNOWN_OBJECT))
      return ERROR_FILE_NOT_FOUND;
    if (sd_bus_error_has_names(&error_, SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_NO_REPLY)) return ERROR_TIMEOUT;
    // Other named errors end here; r is not consulted, even where its errno would say more.
    return ERROR_GEN_FAILURE;
  }
  // Either sign of r works: -13 and 13 both look up errno 13.
  return ErrorFromErrno(r < 0 ? -r : r);
}

Bus OpenSystemBus(DWORD& error, std::string& why) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    error = ErrorFromErrno(-r);
    why = std::string("cannot reach the system bus: ") + std::strerror(-r);
    return nullptr;
  }
  // Every call on the connection that names no limit of its own (the
  // connection's Hello, a GetManagedObjects) has this one, not sd-bus's 25 s.
  sd_bus_set_method_call_timeout(bus, kBusCallLimitUs);
  return Bus(bus);
}

}  // namespace platform::linuxdev
