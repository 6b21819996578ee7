// The simulated handheld as a whole: builds the directory with its ptys, relays,
// radio interface socket, power supply, device-reset record and platform
// settings, runs them all on one event loop, optionally runs the tool on them as
// a child process, and writes the report at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module.h"

namespace q731 {

struct HandheldOptions {
  std::string dir;
  std::string images_dir;
  bool com1_far = false;
  bool ril = true;
  bool ac_online = true;
  bool refuse_hangup = false;
  bool exit_after_firmware = false;
  // After a --hang-up-at cut, COM1 comes back this long after as a new pty (an
  // adapter plugged in again), reached through the link DIR/line-COM1.
  std::optional<Millis> offer_again;
  // The radio service and the reset line answer a reset only once the module
  // has restarted (else at once, the restart still to come).
  bool reset_reply_after_boot = false;
  // --replay: the module's side of this recording instead of the module.
  std::string replay_file;
  bool replay_fast = false;
  ModuleOptions module;
  LinePace pace;
  std::vector<std::string> command;
  // Where the report goes besides DIR/report.json: "-" standard output, a
  // file, or nowhere (empty).
  std::string report_copy;
};

// Runs the whole simulation; returns the process exit status.
int RunHandheld(const HandheldOptions& options, const std::vector<std::string>& argv_for_report);

}  // namespace q731
