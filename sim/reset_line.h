// The module's reset line, wired to a socket: every connection to
// DIR/reset-line.sock is one pulse, which restarts the module into its boot ROM,
// as a relay or a serial adapter's DTR would on a bench. It is how a reset
// command of the tool's "bench" radio interface reaches the simulated module
// (a pty has no modem lines), for example
//   socat -u OPEN:/dev/null UNIX-CONNECT:DIR/reset-line.sock
// The connection gets "reset\n" once the module has been reset, then closes;
// with `reply_after_boot`, only once the module's restart is over (a relay or
// a hub's power cycle that a command runs to its end), for a command that
// waits for the reply, for example
//   socat -u UNIX-CONNECT:DIR/reset-line.sock OPEN:/dev/null
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "event_loop.h"

namespace q731 {

class ResetLine : public Source {
 public:
  // Resets the module; returns when its restart is over.
  using Pulse = std::function<TimePoint(TimePoint t)>;
  ResetLine(const std::string& socket_path, bool reply_after_boot, Pulse pulse);
  ~ResetLine() override;

  void Tick(TimePoint now) override;
  void Arm(PollSet& set, TimePoint now) override;

 private:
  void Accept();

  std::string path_;
  bool reply_after_boot_;
  Pulse pulse_;
  UniqueFd listen_;
  // Connections whose reply waits for the restart, with its end.
  std::vector<std::pair<UniqueFd, TimePoint>> waiting_;
};

}  // namespace q731
