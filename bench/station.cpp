// Figure 7: the flashing station on the paced line.
//
// 7a sets 64 units updating at once, one host's share of a lab, against the
// one unit alone: first one paced simulator and `duplink --update --events -`
// on it, as the station runs each unit (events into a pipe-like file, a trace
// of its own), timed from exec to exit; then 64 paced simulators and
// `duplink-station --once` over them, timed from the station's exec to its
// exit. The station's wall over the one
// unit's is what running them side by side costs: its start-up, 64 starts,
// and whatever the updates take from each other on this machine.
//
// 7b is the CPU of the station and every duplink it ran (wait4 gives the
// station's own with that of its reaped children), over its wall, per unit.
// The simulators' CPU is not in it: they stand in for the modules.
//
// Every module must have received the whole image and accepted it, and the
// summary must hold 64 rows, all done, or the figure fails.
#include <sstream>

#include "figures.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr int kUnits = 64;
const std::vector<std::string> kPaced = {"--pace", "115200", "--stop-bits", "1.5"};
constexpr Millis kPacedLimit{20 * 60 * 1000};

void CheckDone(const ExitInfo& e, const std::string& what, const fs::path& dir) {
  if (!e.exited_ok()) throw BenchFailure(what + " ended with " + e.Describe() + ", not exit 0 (" + dir.string() + ")");
}

}  // namespace

void FigureStation(const Config& config, Results& results) {
  const Tools& tools = config.tools;
  const fs::path root = tools.out_dir / "station";
  fs::remove_all(root);
  fs::create_directories(root);

  // One unit alone.
  ExitInfo single;
  {
    const fs::path dir = root / "single";
    Sim sim = Sim::Start(tools, dir, kPaced);
    SpawnOptions o;
    o.argv = {
        tools.duplink.string(),      "--update", "--platform", sim.platform_file().string(), "--events", "-", "--trace",
        (dir / "trace.log").string()};
    SetDuplinkEnv(tools, o);
    o.stdout_path = (dir / "events.jsonl").string();
    o.stderr_path = (dir / "console.log").string();
    single = RunToEnd(o, kPacedLimit);
    CheckDone(single, "duplink --update", dir);
    sim.CheckFirmwareWhole(sim.Stop(), tools.firmware_image);
  }

  // All of them at once through the station.
  std::vector<Sim> sims;
  std::string file = "[station]\nsummary = \"" + (root / "summary.jsonl").string() + "\"\nlogs = \"" +
                     (root / "logs").string() + "\"\n";
  for (int i = 1; i <= kUnits; ++i) {
    sims.push_back(Sim::Start(tools, root / ("unit-" + std::to_string(i)), kPaced));
    file += "[[unit]]\nname = \"unit-" + std::to_string(i) + "\"\nplatform = \"" +
            sims.back().platform_file().string() + "\"\n";
  }
  WriteFile(root / "station.toml", file);
  SpawnOptions o;
  o.argv = {tools.station.string(), "--once", "--duplink", tools.duplink.string(), (root / "station.toml").string()};
  SetDuplinkEnv(tools, o);
  o.stdout_path = (root / "station.out").string();
  o.stderr_path = (root / "station.err").string();
  const ExitInfo station = RunToEnd(o, kPacedLimit);
  CheckDone(station, "duplink-station", root);
  for (auto& sim : sims) sim.CheckFirmwareWhole(sim.Stop(), tools.firmware_image);
  std::istringstream rows(ReadFile(root / "summary.jsonl"));
  int done = 0;
  for (std::string line; std::getline(rows, line);) done += nlohmann::json::parse(line).value("cause", "") == "done";
  if (done != kUnits)
    throw BenchFailure("the station's summary has " + std::to_string(done) + " runs done, not " +
                       std::to_string(kUnits) + " (" + root.string() + ")");

  const double ratio = station.wall_seconds() / single.wall_seconds();
  const double per_unit = station.cpu_seconds() / station.wall_seconds() / kUnits * 100;
  results.details("station") = {{"units", kUnits},
                                {"single_wall_s", single.wall_seconds()},
                                {"single_cpu_s", single.cpu_seconds()},
                                {"station_wall_s", station.wall_seconds()},
                                {"station_cpu_s", station.cpu_seconds()},
                                {"station_max_rss_kib", station.max_rss_kib()},
                                {"wall_ratio", ratio},
                                {"cpu_per_unit_percent", per_unit},
                                {"dir", root.string()}};
  results.Add({"7a", "station, " + std::to_string(kUnits) + " paced units: wall / one unit's wall", ratio, "x",
               "station " + Fixed(station.wall_seconds(), 2) + " s, one duplink --update alone " +
                   Fixed(single.wall_seconds(), 2) + " s, exec to exit",
               4});
  results.Add({"7b", "station + its duplinks: CPU / wall per unit", per_unit, "%",
               "CPU " + Fixed(station.cpu_seconds(), 2) + " s over " + Fixed(station.wall_seconds(), 1) + " s for " +
                   std::to_string(kUnits) + " units (one duplink alone: " + Fixed(single.cpu_seconds(), 2) + " s)",
               3});
}

}  // namespace bench
