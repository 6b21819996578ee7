// A pseudo-terminal pair as the simulated handheld uses it.
//
// The master is where the simulated hardware sits (the module, or a relay); the
// slave is the device path handed to whoever plays the other side. The slave is
// put in raw mode the moment it exists, before anyone can write to the master, so
// no cooked-mode echo or line editing touches the first bytes. One slave
// descriptor stays open in the simulator for the pair's whole life: while it is
// open the master never reports POLLHUP or EIO when the real user closes its end,
// and the raw settings survive the user's close and reopen. termios is never set
// through the master afterwards, because that would change the slave the user
// has configured.
#pragma once

#include <string>

#include "basics.h"

namespace q731 {

class PtyPair {
 public:
  // Opens a new pair; the master is non-blocking.
  static PtyPair Open();

  int master() const { return master_.get(); }
  // The far end goes away, as an unplugged adapter does: the master and the
  // held slave are closed, so the user's end hangs up and the device path goes.
  void Close() {
    held_slave_.reset();
    master_.reset();
  }
  const std::string& slave_path() const { return slave_path_; }

 private:
  UniqueFd master_;
  UniqueFd held_slave_;
  std::string slave_path_;
};

}  // namespace q731
