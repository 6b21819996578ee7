// The radio interface's transports, by the word "RIL1:" maps to in the
// settings: one table for the settings' check, the open and the device check
// of every build, so that a new transport is added in one place.
//
//   "unix:PATH"     the radio interface service on a Unix-domain socket
//   "bench"         no driver owns the module: a module on a serial adapter
//   "modemmanager"  the system's modem manager owns the modem
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RadioTransport { Socket, Bench, ModemManager };

struct RadioTransportWord {
  RadioTransport transport;
  std::string_view word;
  bool prefix;  // the word begins the path ("unix:" then the socket's path)
};

inline constexpr std::array<RadioTransportWord, 3> kRadioTransports = {{
    {RadioTransport::Socket, "unix:", true},
    {RadioTransport::Bench, "bench", false},
    {RadioTransport::ModemManager, "modemmanager", false},
}};

// The transport a device path names, if it names one.
inline std::optional<RadioTransport> RadioTransportOf(std::string_view path) {
  for (const RadioTransportWord& t : kRadioTransports)
    if (t.prefix ? path.starts_with(t.word) : path == t.word) return t.transport;
  return std::nullopt;
}

// The socket's path of a "unix:PATH" device path.
inline std::string RadioSocketPath(std::string_view path) {
  return std::string(path.substr(kRadioTransports[0].word.size()));
}

// Whether the transport needs the settings to say how the module is reset:
// with no driver in between, or a driver that does not reset it, the program
// pulses the reset itself.
inline bool NeedsOwnReset(RadioTransport t) { return t != RadioTransport::Socket; }

}  // namespace platform
