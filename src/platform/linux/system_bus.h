// The system bus through sd-bus, for the modem-manager radio interface and the
// logind inhibitor. The bus is DBUS_SYSTEM_BUS_ADDRESS when set (tests run a
// private one), else the machine's own.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform::linuxdev {

// The limit of every call to another service: one that does not answer is
// an error after this, not a hang.
inline constexpr std::uint64_t kBusCallLimitUs = 5'000'000;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A D-Bus error (or -errno from sd-bus) owned for the scope of one call.
class BusError {
 public:
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // "name: message", or the errno text when the call failed without a reply.
  std::string Text(int r) const;
  // The platform code: access denied, no such service or object (file not
  // found), time-out, otherwise a general failure of the request.
  DWORD Code(int r) const;

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A new connection to the system bus; null with `error` and `why` set.
Bus OpenSystemBus(DWORD& error, std::string& why);

}  // namespace platform::linuxdev
