// The handheld's smaller services: the power-supply directory, the watch on the
// device-reset record, and the signal descriptor.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "event_loop.h"
#include "report.h"

namespace q731 {

// DIR/power_supply/AC with `type` "Mains" and `online` "1" or "0", laid out like
// the kernel's power-supply class so the tool reads it as it reads /sys.
class PowerSupply {
 public:
  PowerSupply(const std::string& supply_dir, bool online, Report& report);
  void Set(bool online, TimePoint t);
  void Toggle(TimePoint t) { Set(!online_, t); }

 private:
  std::string ac_dir_;
  bool online_;
  Report& report_;
};

// Watches DIR/resets through inotify on its directory (which also sees the file
// replaced) and reports each complete line the tool appends.
class ResetsWatcher : public Source {
 public:
  ResetsWatcher(const std::string& dir, const std::string& file_name, Report& report);
  void Arm(PollSet& set, TimePoint now) override;

 private:
  void OnEvents();
  void ReadNewLines();

  std::string dir_, name_, path_;
  Report& report_;
  UniqueFd inotify_;
  long long offset_ = 0;
  std::string partial_;
};

// Signals as readable events: the signals are blocked and read from a signalfd.
class SignalSource : public Source {
 public:
  using Handler = std::function<void(int signo)>;
  SignalSource(const sigset_t& set, Handler handler);
  void Arm(PollSet& set, TimePoint now) override;

 private:
  UniqueFd fd_;
  Handler handler_;
};

}  // namespace q731
