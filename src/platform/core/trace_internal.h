// The debug channel's entry for the platform's own texts (byte dumps, refused
// resets), which are already formatted.
#pragma once

#include <string_view>

namespace platform {
void WriteTrace(std::wstring_view text);

// The trace lines of one of the platform's services, each after the service's
// name: "module reset: GPIO line 17 of gpiochip0 pulsed low for 100 ms",
// "RIL1: modem manager: modem 3 given back to the manager". Each service's file
// keeps one as a constant.
class ServiceTrace {
 public:
  // `device`, when given, goes before the service's name on the trace only.
  constexpr explicit ServiceTrace(std::string_view service, std::string_view device = {})
      : service_(service), device_(device) {}
  // One trace line.
  void operator()(std::string_view text) const;
  // The trace line, and "<service>: <text>" as the calling thread's device
  // failure (errors.h): the words a failed open leaves for the user.
  void Failed(std::string_view text) const;

 private:
  std::string_view service_;
  std::string_view device_;
};
}  // namespace platform
