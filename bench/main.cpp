// duplink-bench: runs the speed and CPU figures of Duplink and prints them as
// one table, and writes the table with everything it was computed from to
// OUT/results.json (with the machine's core count and the date).
//
// The harness first checks its own pieces (self_test.cpp), then runs the
// figures in order. Any check that fails ends the run with a message and exit
// code 1, and leaves no results.json behind: a table is only ever written from
// a run in which every measurement was verified.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "figures.h"
#include "process.h"
#include "self_test.h"

#ifndef DUPLINK_BENCH_DUPLINK
// Used when the build passes no path. An empty default means --duplink has to name the program,
// since RequireExecutable rejects an empty path before a figure runs.
#define DUPLINK_BENCH_DUPLINK ""
#endif
#ifndef DUPLINK_BENCH_STATION
#define DUPLINK_BENCH_STATION ""
#endif
#ifndef DUPLINK_BENCH_SIM
#define DUPLINK_BENCH_SIM ""
#endif
#ifndef DUPLINK_BENCH_IMAGE_DIR
// With an empty directory the image path becomes plain "firmware.bin", looked up in the current
// directory.
#define DUPLINK_BENCH_IMAGE_DIR ""
#endif
#ifndef DUPLINK_BENCH_OUT
#define DUPLINK_BENCH_OUT "bench"
#endif
#ifndef DUPLINK_BENCH_BUILD_TYPE
#define DUPLINK_BENCH_BUILD_TYPE ""
#endif

namespace bench {
namespace {

namespace fs = std::filesystem;

// Local time with its numeric UTC offset. With a four-digit year the text is 24 characters, well
// inside the buffer.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return buf;
}

// Takes the first "model name" line, as /proc/cpuinfo repeats it for each logical CPU: "model
// name\t: Foo 3" gives "Foo 3". Some architectures have no such line, hence the fallback text.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

// The 1, 5 and 15 minute load averages: other work on the machine moves the figures.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The first line a program prints for its version, or "" when it prints none.
std::string VersionLine(const fs::path& program, const std::string& flag, const fs::path& scratch) {
  SpawnOptions o;
  o.argv = {program.string(), flag};
  // Both outputs go to one file, so the version line is found whichever stream the program prints
  // it on.
  o.stdout_path = (scratch / "version.out").string();
  o.stderr_path = (scratch / "version.out").string();
  try {
    // Each call uses the same file name, so the text of the program asked before must go first. If
    // this one then fails to start, its answer is "" and not the other program's version.
    fs::remove(scratch / "version.out");
    RunToEnd(o, Millis(10000));
    std::istringstream in(ReadFile(scratch / "version.out"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) return line;
  } catch (const std::exception&) {
  }
  // A version is only a note beside the figures, so a failed start, a timeout or an unreadable
  // file ends here instead of ending the run.
  return "";
}

// Searches the directories in PATH order and returns an empty path when nothing matches; callers
// test for that or pass it to RequireExecutable. An empty PATH entry yields the bare name, which
// means the current directory, as in a shell.
fs::path FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Called before the figures start, so a missing program is reported at once and not after minutes
// of measuring.
void RequireExecutable(const fs::path& p, const std::string& what) {
  if (p.empty() || ::access(p.c_str(), X_OK) != 0)
    throw BenchFailure(what + " not found or not executable: " + (p.empty() ? "(no path)" : p.string()));
}

// Settles the options, clears old results, checks the harness and the programs, runs the chosen
// figures, and writes the results last. Returns 0 on success, 1 on a failure after parsing, and
// CLI11's own code when parsing ends the run.
int Run(int argc, char** argv) {
  Config config;
  std::string station = DUPLINK_BENCH_STATION;
  std::string duplink = DUPLINK_BENCH_DUPLINK, sim = DUPLINK_BENCH_SIM, image_dir = DUPLINK_BENCH_IMAGE_DIR;
  std::string out = DUPLINK_BENCH_OUT, socat;
  bool quick = false, self_test_only = false;
  std::vector<std::string> only;
  // The option is in MiB while Config counts bytes: the default 20 << 20 shows as 20 in the help
  // and is turned back into bytes after parsing.
  double stream_mib = double(config.stream_bytes) / (1 << 20);

  CLI::App app{
      "Duplink's speed and CPU figures: update against the paced and unpaced simulated line, the bridge "
      "beside socat, idle cost, start-up, peak memory.",
      "duplink-bench"};
  app.add_option("--duplink", duplink, "The duplink program")->capture_default_str();
  app.add_option("--station", station, "The duplink-station program")->capture_default_str();
  app.add_option("--sim", sim, "The q731-sim program")->capture_default_str();
  app.add_option("--images", image_dir, "Directory with the build's firmware.bin")->capture_default_str();
  app.add_option("--socat", socat, "The socat program (default: from PATH)");
  app.add_option("--out", out, "Directory for results.json and the runs' files")->capture_default_str();
  app.add_flag("--quick", quick, "Skip figures 1, 7, 8 and 9, the updates on the paced line (about 24 minutes)");
  // The delimiter splits "2,3" into two values before IsMember checks each of them.
  app.add_option("--only", only, "Run only these figures, e.g. 2,3 (of 1 2 3 4 5 6 7 8 9)")
      ->delimiter(',')
      ->check(CLI::IsMember({"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  app.add_option("--runs", config.update_runs, "Unpaced updates for figure 2")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  app.add_option("--stream-mib", stream_mib, "Stream size each way for figure 3, MiB")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 4096.0));
  app.add_option("--pings", config.pings, "One-byte round trips for figure 3")
      ->capture_default_str()
      ->check(CLI::Range(10, 1000000));
  app.add_option("--bridge-rounds", config.bridge_rounds, "Rounds of figure 3 (each runs every leg once)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  app.add_option("--idle-seconds", config.idle_seconds, "Window of figure 4")
      ->capture_default_str()
      ->check(CLI::Range(0.5, 600.0));
  app.add_option("--startup-runs", config.startup_runs, "Starts for the start-up figure")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  std::string peer = "irda";
  app.add_option("--peer", peer, "The bridge's peer port in figures 3 and 4: irda (COM3:, the default choice) or bt")
      ->capture_default_str()
      ->check(CLI::IsMember({"irda", "bt"}));
  app.add_flag("--self-test", self_test_only, "Check the harness's own pieces and stop");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Also the way out for --help, which CLI11 raises as a ParseError with exit code 0. Nothing in
    // the output directory has been touched yet, so earlier results survive a mistyped option.
    return app.exit(e);
  }
  // The fraction of a byte is dropped. The smallest accepted size, 0.001 MiB, gives 1048 bytes, so
  // the stream is never empty.
  config.stream_bytes = static_cast<std::uint64_t>(stream_mib * (1 << 20));
  config.peer = peer == "bt" ? Peer::Bt : Peer::Irda;

  try {
    if (socat.empty()) socat = FindInPath("socat").string();
    // Made absolute so that paths built from it hold whatever the working directory of the process
    // that uses them.
    config.tools.out_dir = fs::absolute(out);
    fs::create_directories(config.tools.out_dir);
    const fs::path results_json = config.tools.out_dir / "results.json";
    const fs::path results_txt = config.tools.out_dir / "results.txt";
    // A failed run must not leave an older table looking like its own.
    fs::remove(results_json);
    fs::remove(results_txt);

    // A private runtime directory (mkdtemp: mode 0700): the single-instance socket of every duplink goes there.
    ScratchDir runtime("/tmp", "duplink-bench-run");
    // `runtime` lives until this try block is left, by return or by exception, so the directory
    // outlasts every figure and is removed in either case.
    config.tools.runtime_dir = runtime.path();
    config.tools.duplink = duplink;
    config.tools.sim = sim;
    config.tools.socat = socat;
    config.tools.station = station;
    config.tools.firmware_image = fs::path(image_dir) / "firmware.bin";

    RequireExecutable(config.tools.socat, "socat");
    std::cerr << "duplink-bench: checking the harness\n";
    RunSelfTest(config.tools);
    if (self_test_only) {
      std::cerr << "duplink-bench: harness self-test passed\n";
      return 0;
    }
    // These checks stand after the --self-test return, so that mode does not ask for duplink, the
    // simulator or the firmware image.
    RequireExecutable(config.tools.duplink, "duplink");
    RequireExecutable(config.tools.sim, "q731-sim");
    if (!fs::exists(config.tools.firmware_image))
      throw BenchFailure("the build's firmware image is missing: " + config.tools.firmware_image.string());

    // A set drops duplicates. The order given does not matter either: the step calls below fix it,
    // so "--only 3,2" runs 2 and then 3.
    std::set<std::string> figures(only.begin(), only.end());
    if (figures.empty()) figures = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // Applied after the selection is complete, so it also trims --only: "--only 1,2 --quick"
    // leaves figure 2.
    if (quick) {
      figures.erase("1");
      figures.erase("7");
      figures.erase("8");
      figures.erase("9");
    }
    if (figures.count("7")) RequireExecutable(config.tools.station, "duplink-station");
    if (figures.count("8")) {
      // Debian puts it in /usr/sbin, which a user's PATH may not hold.
      config.tools.ser2net = FindInPath("ser2net");
      // The fallback is only a guess at the place; RequireExecutable then decides whether it will
      // do.
      if (config.tools.ser2net.empty()) config.tools.ser2net = "/usr/sbin/ser2net";
      RequireExecutable(config.tools.ser2net, "ser2net");
    }

    utsname u{};
    ::uname(&u);
    // Filled before the first figure, so the load average at the start does not include the
    // figures' own work. "figures_run" holds the selection after --only and --quick.
    nlohmann::json machine = {{"date", Now()},
                              {"cores", ::sysconf(_SC_NPROCESSORS_ONLN)},
                              {"cpu", CpuModel()},
                              {"kernel", std::string(u.sysname) + " " + u.release},
                              {"load_average_at_start", LoadAverage()},
                              {"build_type", DUPLINK_BENCH_BUILD_TYPE},
                              {"duplink_version", VersionLine(config.tools.duplink, "--version", runtime.path())},
                              {"socat_version", VersionLine(config.tools.socat, "-V", runtime.path())},
                              {"quick", quick},
                              {"figures_run", std::vector<std::string>(figures.begin(), figures.end())},
                              {"settings",
                               {{"update_runs", config.update_runs},
                                {"stream_bytes_each_way", config.stream_bytes},
                                {"pings", config.pings},
                                {"bridge_peer", peer},
                                {"bridge_rounds", config.bridge_rounds},
                                {"idle_seconds", config.idle_seconds},
                                {"silent_wait_seconds", config.wait_seconds},
                                {"startup_runs", config.startup_runs}}}};

    Results results;
    // Runs a figure only if it was selected. Progress goes to stderr, which leaves stdout to the
    // table alone. An exception from a figure passes straight through, so the later steps and the
    // writing of results are skipped.
    auto step = [&](const std::string& fig, const std::string& what, void (*run)(const Config&, Results&)) {
      if (!figures.count(fig)) return;
      std::cerr << "duplink-bench: figure " << fig << ": " << what << "\n";
      const TimePoint t0 = Clock::now();
      run(config, results);
      std::cerr << "duplink-bench: figure " << fig << " done in " << Fixed(SecondsBetween(t0, Clock::now()), 1)
                << " s\n";
    };
    step("1", "update on the paced line (about four minutes)", FigureUpdatePaced);
    step("2", "updates on the unpaced pty", FigureUpdateUnpaced);
    step("3", "bridge beside socat", FigureBridge);
    step("4", "idle cost", FigureIdle);
    step("5", "silent-module wait and start-up", FigureSmall);
    step("6", "memory after bridging", FigureMemoryAfterBridging);
    step("7", "64 paced units through the station, and one alone (about nine minutes)", FigureStation);
    step("8", "paced update through ser2net over RFC 2217 (about four minutes)", FigureUpdatePacedRfc2217);
    step("9", "paced update without and with --record (about eight minutes)", FigureUpdatePacedRecorded);

    // Has to follow the last step and precede Table and Json, which both take `machine`.
    machine["load_average_at_end"] = LoadAverage();
    const std::string table = results.Table(machine);
    std::cout << table << std::flush;
    // The file gets the same text that was printed. results.json comes after it, as the last thing
    // a successful run writes.
    WriteFile(results_txt, table);
    WriteFile(results_json, results.Json(machine).dump(2) + "\n");
    std::cerr << "duplink-bench: wrote " << results_json.string() << "\n";
    return 0;
  } catch (const BenchFailure& e) {
    // This handler must stand before the next one: BenchFailure is itself a std::exception and
    // would otherwise be reported as a harness error. Both fall through to the return of 1.
    std::cerr << "duplink-bench: FAILED: " << e.what() << "\n";
  } catch (const std::exception& e) {
    // Catches the rest, such as the std::system_error that SysError builds or a filesystem error.
    std::cerr << "duplink-bench: FAILED (harness error): " << e.what() << "\n";
  }
  return 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Run(argc, argv); }
