// duplink-station: updates many modules at once from one host, one duplink
// process per unit (station.h). Exit statuses: 0 every unit's last run was
// done; 1 some unit's was not (or it never ran); 2 a bad command line or
// station file, or a summary or log folder that cannot be written (at the
// start, or a run's record at its end); 3 --once found nothing to run.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "child.h"
#include "station.h"
#include "station_file.h"

#ifndef DUPLINK_VERSION
#define DUPLINK_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 2;

// The duplink beside this program (an install or a build puts both in one
// folder), else the one in PATH.
std::string DefaultDuplink() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "duplink";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "duplink";
}

// Whether standard error is the terminal the view is on, so that the
// station's messages are written there once.
bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  std::string station_path, duplink;
  bool once = false;
  CLI::App app{"Updates the radio modules of many units at once, one duplink --update per unit.", "duplink-station"};
  app.add_option("STATION", station_path, "the station file (TOML): its units, template, summary, retries")
      ->required()
      ->type_name("STATION.toml");
  app.add_flag("--once", once, "run every listed unit (and every matched device there now) once, then end");
  app.add_option("--duplink", duplink, "the duplink program (default: [station] duplink, else beside this program)")
      ->type_name("PATH");
  app.set_version_flag("--version", std::string("duplink-station ") + DUPLINK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  // The signals come through the station's signalfd; duplink gets the defaults back (child.cpp).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before everything that starts a duplink, so it goes last.
  const station::OrphanReaper reaper;

  try {
    station::StationFile file = station::LoadStationFile(station_path);
    station::StationOptions options;
    options.once = once;
    options.duplink = !duplink.empty() ? duplink : !file.duplink.empty() ? file.duplink : DefaultDuplink();
    station::ConsoleView view(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1, STDERR_FILENO,
                              SameTerminal(STDOUT_FILENO, STDERR_FILENO));
    station::Station s(std::move(file), options, view);
    return s.Run();
  } catch (const station::StationFileError& e) {
    std::cerr << "duplink-station: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "duplink-station: " << e.what() << "\n";
  }
  return kExitUsage;
}
