// The module's reset line, wired to a socket: every connection to
// DIR/reset-line.sock is one pulse, which restarts the module into its boot ROM,
// as a relay or a serial adapter's DTR would on a bench. It is how a reset
// command of the tool's "bench" radio interface reaches the simulated module
// (a pty has no modem lines), for example
//   socat -u OPEN:/dev/null UNIX-CONNECT:DIR/reset-line.sock
// The connection gets "reset\n" once the module has been reset, then closes.
#pragma once

#include <functional>
#include <string>

#include "event_loop.h"

namespace q731 {

class ResetLine : public Source {
 public:
  using Pulse = std::function<void(TimePoint t)>;
  ResetLine(const std::string& socket_path, Pulse pulse);
  ~ResetLine() override;

  void Arm(PollSet& set, TimePoint now) override;

 private:
  void Accept();

  std::string path_;
  Pulse pulse_;
  UniqueFd listen_;
};

}  // namespace q731
