// The station: one `duplink --update --events -` process per unit run, so that
// one module's fault never touches another.
//
// Everything happens on one thread around one poll: a signalfd (SIGINT,
// SIGTERM), the inotify watch on the device folders, and for each running
// duplink its pidfd and the pipe its events come on. Each event line is copied
// to the run's event log and read for the live view; the end of the process
// gives the outcome (its exit status), which goes into the summary. A unit
// starts when its device appears, once per plug-in; a run that ended as
// no-answer or attempts is run again at once, one that ended as went-away once
// the device is back (a new device node or link), up to `retries` times.
//
// SIGINT: no new run starts and the running ones go on to their end; a second
// SIGINT (or a SIGTERM) sends SIGINT to each running duplink, which ends its
// update as interrupted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "devices.h"
#include "outcome.h"
#include "progress.h"
#include "run_failure.h"
#include "station_file.h"
#include "summary.h"
#include "view.h"

namespace station {

// The station's exit statuses.
inline constexpr int kStatusDone = 0;     // every unit's last run was done
inline constexpr int kStatusNotDone = 1;  // some unit's last run was not done, or a unit never ran
inline constexpr int kStatusStation = 2;  // the station's own failure: a run's record not written
inline constexpr int kStatusNothing = 3;  // --once found nothing to run

struct StationOptions {
  bool once = false;
  std::string duplink;  // the program to run
};

class Station {
 public:
  // Opens the summary and the watch; throws std::system_error / runtime_error.
  Station(StationFile file, StationOptions options, ConsoleView& view);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  // Runs until the work is done (--once) or a SIGINT ends it; the status is
  // one of the above.
  int Run();

 private:
  struct Unit;
  using Clock = std::chrono::steady_clock;

  Unit& AddUnit(std::string name, std::string device, std::string base, std::optional<toml::table> module_reset,
                bool listed);
  void Scan(bool first);
  void Start(Unit& u);
  void ReadEvents(Unit& u);
  void Finish(Unit& u, int wait_status);
  void Prune();
  std::string Where(std::size_t line) const;  // "STATION.toml:LINE"
  SettingsOrigin OriginOf(const Unit& u) const;
  void OnSignal(int signo);
  bool Finished() const;
  void Redraw(bool force);
  std::vector<UnitLine> Lines() const;
  int Status() const;

  StationFile file_;
  StationOptions options_;
  ConsoleView& view_;
  Summary summary_;
  FolderWatch watch_;
  UniqueFd signals_;
  std::vector<std::unique_ptr<Unit>> units_;
  int sigints_ = 0;
  int summary_failures_ = 0;                 // run records the summary could not take
  std::map<std::string, bool> module_done_;  // by identity: whether its latest run was done
  bool stopping_ = false;
  bool dirty_ = true;
  bool rescan_ = false;  // a device folder changed or a run ended: look at the devices again
  Clock::time_point last_draw_{};
};

}  // namespace station
