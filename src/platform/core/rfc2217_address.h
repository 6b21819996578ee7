// "rfc2217://HOST:PORT", a serial device reached over the network through an
// RFC 2217 access server: read by the settings check (a bad address is refused
// with the key named) and by the Linux build's open. HOST is a name, an IPv4
// address or an IPv6 address in brackets ("rfc2217://[::1]:7000").
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

inline bool IsRfc2217(std::string_view target) { return target.substr(0, kRfc2217Scheme.size()) == kRfc2217Scheme; }

struct Rfc2217Address {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // digits, 1 to 65535
};

// Splits `target`; false with `why` set when it is not HOST:PORT after the scheme.
inline bool ParseRfc2217(std::string_view target, Rfc2217Address& address, std::string& why) {
  std::string_view rest = target.substr(kRfc2217Scheme.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "an IPv6 address without its closing ']'";
      return false;
    }
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      why = "no \":PORT\" after the host";
      return false;
    }
    rest = rest.substr(1);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      why = "no \":PORT\" after the host";
      return false;
    }
    host = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      why = "an IPv6 address must be in brackets: rfc2217://[ADDRESS]:PORT";
      return false;
    }
  }
  if (host.empty()) {
    why = "no host before the port";
    return false;
  }
  if (host.find_first_of("/ \t") != std::string_view::npos) {
    why = "the host has a '/' or a space in it";
    return false;
  }
  unsigned long port = 0;
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "the port is not a number from 1 to 65535";
    return false;
  }
  for (const char c : rest) port = port * 10 + static_cast<unsigned long>(c - '0');
  if (port == 0 || port > 65535) {
    why = "the port is not a number from 1 to 65535";
    return false;
  }
  address.host = std::string(host);
  address.port = std::string(rest);
  return true;
}

}  // namespace platform
