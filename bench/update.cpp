// Figures 1 and 2: whole updates against q731-sim, and figure 5's silent wait.
//
// The bench starts q731-sim itself and then duplink on the simulator's platform
// settings, as its own child: wait4 then gives duplink's CPU and peak memory and
// nothing of the simulator's. duplink answers the "Successful" box by itself
// (--yes); the simulated device reset ends it with exit code 0. The simulator
// is then stopped and its report read.
//
// The update's duration is taken on the simulator's clock, from the hang-up
// request (the first thing an accepted start does) to the device-reset record:
// program start-up and the first tick of the one-second auto-start timer are
// not part of an update. Against it stands the limit of the paced line:
//
//   bytes that crossed the line, both directions, the caster's 0x55 excepted
//     × 10.5 bits (start, 8 data, 1.5 stop) / 115200 bit/s
//   + the update's own fixed delays (5000 + 500 before the worker starts, 1000
//     of casting before the module reset, 20 after stage 2's length bytes,
//     100 + 20 + 200 in the firmware stage)
//   + the caster's time after the reset until the boot ROM's 0xA0, as the
//     report shows it (the module's boot delay and the next 0x55's turn).
//
// The exchange is strictly alternating (a block, then its acknowledgement), so
// the two directions add up rather than overlap. The 0x55 bytes are left out
// because they are sent while the casting time runs anyway.
//
// A run whose module needed a second handshake or a stage attempt more would
// not fit this limit (the retry delays are not in it), so it fails the bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "figures.h"
#include "stats.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr double kFixedDelaysMs = 5000 + 500 + 1000 + 20 + 100 + 20 + 200;
constexpr double kBitsPerByte = 1 + 8 + 1.5;
constexpr double kLineBaud = 115200;

struct UpdateRun {
  ExitInfo duplink;
  nlohmann::json report;
  fs::path dir;
  double update_ms = 0;  // hang-up request to device reset, simulator's clock
  double caster_ms = 0;  // module reset to 0xA0
  double casting_before_reset_ms = 0;
  std::uint64_t to_module = 0, from_module = 0;  // line bytes without the caster's
  std::uint64_t x55 = 0;
  double transfer_ms() const { return update_ms - kFixedDelaysMs - caster_ms; }
};

double FindTime(const nlohmann::json& list, const char* key, const std::string& value, const fs::path& dir,
                const std::string& what) {
  for (const auto& e : list)
    if (e.value(key, "") == value) return e.at("time_ms").get<double>();
  throw BenchFailure("the simulator's report has no " + what + " (" + (dir / "report.json").string() + ")");
}

// The simulator's reason for turning a stage attempt down, "" when it gives none.
std::string ReasonOf(const nlohmann::json& stage) {
  const auto it = stage.find("reason");
  return it != stage.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Holds the run to the single clean pass the limit describes.
void CheckCleanPass(const nlohmann::json& r, const fs::path& dir) {
  const std::string where = " (" + (dir / "report.json").string() + ")";
  const auto& hs = r.at("handshakes");
  if (hs.size() != 1 || hs[0].value("answer", "") != "0xA0")
    throw BenchFailure("the update needed " + std::to_string(hs.size()) + " handshakes, not one" + where);
  const auto& st = r.at("stages");
  if (st.size() != 3)
    throw BenchFailure("the module saw " + std::to_string(st.size()) + " stage attempts, not three" + where);
  for (const auto& s : st) {
    if (s.value("outcome", "") != "accepted")
      throw BenchFailure("stage " + std::to_string(s.value("stage", 0)) + " was " + s.value("outcome", "?") +
                         (ReasonOf(s).empty() ? "" : ": " + ReasonOf(s)) + where);
  }
  if (r.at("unexpected_bytes").value("count", 0) != 0)
    throw BenchFailure("the module heard bytes it did not expect" + where);
}

// `settings`, when given, makes the platform settings duplink runs on out of
// the simulator's (figure 8 puts ser2net between them).
// `duplink_args` go on duplink's command line after the bench's own.
UpdateRun RunUpdate(const Config& config, const fs::path& run_dir, const std::vector<std::string>& sim_args,
                    Millis timeout, const std::function<void(Duplink&, Sim&)>& during = {},
                    const std::function<fs::path(Sim&)>& settings = {},
                    const std::vector<std::string>& duplink_args = {}) {
  fs::remove_all(run_dir);
  Sim sim = Sim::Start(config.tools, run_dir, sim_args);
  const fs::path platform_file = settings ? settings(sim) : sim.platform_file();
  // The trace goes beside the simulator's directory, not into it: the simulator
  // watches that directory for the device-reset record, and every trace line
  // written there would wake it in the middle of the exchange being measured.
  std::vector<std::string> args = {"--yes", "--trace", (run_dir / "trace.log").string()};
  args.insert(args.end(), duplink_args.begin(), duplink_args.end());
  Duplink duplink = Duplink::Start(config.tools, platform_file, run_dir / "console.out", args);
  if (during) during(duplink, sim);

  UpdateRun run;
  run.dir = sim.dir();
  // Until duplink ends; a stage the module turns down fails the run at once
  // instead of after the time limit (the update would retry, or stop for good).
  Child& child = duplink.child();
  try {
    sim.WaitForReport(
        [&](const nlohmann::json& r) {
          if (child.WaitFor(Millis(0))) return true;
          for (const auto& s : r.at("stages")) {
            if (s.value("outcome", "") == "rejected")
              throw BenchFailure("the module rejected stage " + std::to_string(s.value("stage", 0)) + ": " +
                                 (ReasonOf(s).empty() ? "no reason given" : ReasonOf(s)));
          }
          return false;
        },
        timeout, "the end of the update (duplink's exit)", child.pidfd());
  } catch (const BenchFailure& e) {
    const auto r = sim.Report();
    throw BenchFailure(std::string(e.what()) + "; module state " + r.value("module_state", "?") + ", firmware bytes " +
                       std::to_string(r.at("firmware").value("bytes_received", 0)) + " (" + run_dir.string() + ")" +
                       duplink.EndingNote());
  }
  run.duplink = *child.exit_info();
  if (!run.duplink.exited_ok())
    throw BenchFailure("duplink ended with " + run.duplink.Describe() + " after the update, not exit 0 (" +
                       run_dir.string() + ")");
  // The device reset is the update's last act; the simulator notes it from its record file.
  sim.WaitForReport(
      [](const nlohmann::json& j) {
        for (const auto& d : j.at("device_resets"))
          if (d.value("request", "") == "power-reset") return true;
        return false;
      },
      Millis(5000), "the device reset (\"power-reset\") in the simulator's report");
  run.report = sim.Stop();
  sim.CheckFirmwareWhole(run.report, config.tools.firmware_image);
  CheckCleanPass(run.report, run.dir);

  const auto& r = run.report;
  const double hang_up = FindTime(r.at("ril_requests"), "name", "hang_up_all", run.dir, "hang-up request");
  const double reset = FindTime(r.at("device_resets"), "request", "power-reset", run.dir, "device reset");
  run.update_ms = reset - hang_up;
  run.caster_ms = r.at("handshakes")[0].at("since_reset_ms").get<double>();
  if (!r.at("module_resets").empty()) run.casting_before_reset_ms = r.at("module_resets")[0].value("casting_ms", 0.0);
  run.x55 = r.at("cadence").value("count", std::uint64_t{0});
  run.to_module = r.at("bytes").at("to_module").get<std::uint64_t>() - run.x55;
  run.from_module = r.at("bytes").at("from_module").get<std::uint64_t>();
  return run;
}

nlohmann::json RunJson(const UpdateRun& run) {
  return {{"update_ms", run.update_ms},
          {"caster_after_reset_ms", run.caster_ms},
          {"casting_before_reset_ms", run.casting_before_reset_ms},
          {"fixed_delays_ms", kFixedDelaysMs},
          {"bytes_to_module", run.to_module},
          {"bytes_from_module", run.from_module},
          {"caster_bytes", run.x55},
          {"duplink_wall_s", run.duplink.wall_seconds()},
          {"duplink_cpu_s", run.duplink.cpu_seconds()},
          {"duplink_max_rss_kib", run.duplink.max_rss_kib()},
          {"report_timings", run.report.at("timings")},
          {"dir", run.dir.string()}};
}

// A loopback TCP port that nobody listens on just now.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) throw BenchFailure("no free loopback port for ser2net");
  return ntohs(a.sin_port);
}

// Until `child` listens on 127.0.0.1:`port` (/proc/net/tcp, state 0A): a probe
// connection would make ser2net open its device for nothing.
void WaitForLoopbackListener(int port, Millis limit, Child& child) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const TimePoint end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::istringstream tcp(ReadFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if (address == local && state == "0A") return;
    }
    if (child.WaitFor(Millis(5)))
      throw BenchFailure(child.name() + " ended (" + child.exit_info()->Describe() + ") before it listened on port " +
                         std::to_string(port));
  }
  throw BenchFailure(child.name() + " did not listen on port " + std::to_string(port) + " within " +
                     std::to_string(limit.count()) + " ms");
}

const std::vector<std::string> kPacedLine = {"--pace", "115200", "--stop-bits", "1.5"};

// A paced run against the line-rate limit: its details under `key` and the
// ratio as row `id`. Returns the details.
nlohmann::json& AddPacedRatio(const UpdateRun& run, const std::string& key, const std::string& id,
                              const std::string& what, Results& results) {
  const double line_ms = double(run.to_module + run.from_module) * kBitsPerByte / kLineBaud * 1000.0;
  const double limit_ms = line_ms + kFixedDelaysMs + run.caster_ms;
  const double ratio = run.update_ms / limit_ms;
  // Every answer ends one turn of the exchange; the time over the limit spread over them.
  const double excess_per_turn_ms = (run.update_ms - limit_ms) / double(std::max<std::uint64_t>(run.from_module, 1));

  auto& d = results.details(key);
  d = RunJson(run);
  d["excess_per_answer_ms"] = excess_per_turn_ms;
  d["line_ms"] = line_ms;
  d["limit_ms"] = limit_ms;
  d["ratio"] = ratio;
  results.Add({id, what, ratio, "x",
               "update " + Fixed(run.update_ms / 1000, 2) + " s, limit " + Fixed(limit_ms / 1000, 2) + " s (line " +
                   Fixed(line_ms / 1000, 2) + " s for " + std::to_string(run.to_module) + "+" +
                   std::to_string(run.from_module) + " B, delays " + Fixed(kFixedDelaysMs / 1000, 2) + " s, caster " +
                   Fixed(run.caster_ms, 0) + " ms); " + Fixed(excess_per_turn_ms, 2) + " ms over per module answer",
               4});
  return d;
}

}  // namespace

void FigureUpdatePaced(const Config& config, Results& results) {
  const UpdateRun run = RunUpdate(config, config.tools.out_dir / "update-paced", kPacedLine, Millis(15 * 60 * 1000));
  const double cpu_share = run.duplink.cpu_seconds() / run.duplink.wall_seconds();
  auto& d = AddPacedRatio(run, "update_paced", "1a", "paced update: wall / line-rate limit", results);
  d["cpu_share"] = cpu_share;
  results.Add({"1b", "paced update: duplink CPU / wall", cpu_share * 100, "%",
               "CPU " + Fixed(run.duplink.cpu_seconds(), 2) + " s over " + Fixed(run.duplink.wall_seconds(), 1) +
                   " s from exec to exit",
               3});
}

// Figure 8: the paced update with the module's line behind ser2net on
// loopback, as on a remote bench: "COM1:" is rfc2217://127.0.0.1:PORT, and
// ser2net's telnet(rfc2217) accepter serves the simulator's pty. The limit is
// figure 1's: the network hop must add next to nothing to a line this slow.
void FigureUpdatePacedRfc2217(const Config& config, Results& results) {
  const fs::path run_dir = config.tools.out_dir / "update-paced-rfc2217";
  const fs::path ser2net_dir = config.tools.out_dir / "update-paced-rfc2217-ser2net";
  FreshDir(ser2net_dir);
  Child ser2net;
  int port = 0;
  const auto settings = [&](Sim& sim) {
    const std::string original = ReadFile(sim.platform_file());
    const std::string key = "\"COM1:\" = \"";
    const auto at = original.find(key);
    if (at == std::string::npos) throw BenchFailure("the simulator's settings name no \"COM1:\"");
    const auto from = at + key.size();
    const std::string pty = original.substr(from, original.find('"', from) - from);
    port = FreeLoopbackPort();
    const fs::path yaml = ser2net_dir / "ser2net.yaml";
    // The README's remote bench: the accepter on one address, a second client
    // refused (kickolduser off), and chardelay off: by default ser2net holds
    // what the device sends for a couple of character times (1 ms at least)
    // to send it in fewer packets, a delay on every one of the module's answers.
    WriteFile(yaml, "connection: &module\n  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port) +
                        "\n  connector: serialdev," + pty +
                        ",115200n81,local\n  options:\n    kickolduser: false\n    chardelay: false\n");
    SpawnOptions o;
    o.argv = {config.tools.ser2net.string(), "-n", "-c", yaml.string()};
    o.stderr_path = (ser2net_dir / "ser2net.stderr").string();
    ser2net = Child::Spawn(o);
    WaitForLoopbackListener(port, Millis(10000), ser2net);
    const fs::path file = ser2net_dir / "platform.toml";
    WriteFile(file, original.substr(0, from) + "rfc2217://127.0.0.1:" + std::to_string(port) +
                        original.substr(original.find('"', from)));
    return file;
  };
  const UpdateRun run = RunUpdate(config, run_dir, kPacedLine, Millis(15 * 60 * 1000), {}, settings);
  if (ReadFile(run_dir / "trace.log").find("connected to \"ser2net\"") == std::string::npos)
    throw BenchFailure("duplink's trace shows no connection to ser2net (" + (run_dir / "trace.log").string() + ")");
  ser2net.Terminate();
  AddPacedRatio(run, "update_paced_rfc2217", "8a", "paced update through ser2net (RFC 2217): wall / line-rate limit",
                results);
}

// Figure 9: the flight recorder's cost. The paced update twice, one after the
// other on the same machine: without a recording, then with --record (the
// file beside the simulator's directory, as the trace). The recording taps
// every read and write of the line and writes each packet as it goes; on a
// line this slow that must cost no time the update would notice, and little
// CPU next to the run without it.
void FigureUpdatePacedRecorded(const Config& config, Results& results) {
  const UpdateRun plain =
      RunUpdate(config, config.tools.out_dir / "update-paced-unrecorded", kPacedLine, Millis(15 * 60 * 1000));
  const fs::path file = config.tools.out_dir / "update-paced-recording.pcapng";
  fs::remove(file);
  const UpdateRun recorded = RunUpdate(config, config.tools.out_dir / "update-paced-recorded", kPacedLine,
                                       Millis(15 * 60 * 1000), {}, {}, {"--record", file.string()});
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const double wall = recorded.update_ms / plain.update_ms;
  const double cpu = recorded.duplink.cpu_seconds() / std::max(plain.duplink.cpu_seconds(), 1e-6);
  auto& d = results.details("update_paced_recorded");
  d = {{"unrecorded", RunJson(plain)},
       {"recorded", RunJson(recorded)},
       {"recording_bytes", ec ? 0 : size},
       {"wall_ratio", wall},
       {"cpu_ratio", cpu}};
  results.Add({"9a", "paced update recorded: wall / the same without", wall, "x",
               "update " + Fixed(recorded.update_ms / 1000, 2) + " s recorded, " + Fixed(plain.update_ms / 1000, 2) +
                   " s without; recording " + Fixed(double(size) / 1048576.0, 2) + " MiB",
               4});
  results.Add({"9b", "paced update recorded: duplink CPU / the same without", cpu, "x",
               "CPU " + Fixed(recorded.duplink.cpu_seconds(), 2) + " s recorded, " +
                   Fixed(plain.duplink.cpu_seconds(), 2) + " s without",
               2});
}

void FigureUpdateUnpaced(const Config& config, Results& results) {
  std::vector<double> transfer, cpu, wall;
  nlohmann::json runs = nlohmann::json::array();
  long max_rss = 0;
  for (int i = 0; i < config.update_runs; ++i) {
    const UpdateRun run =
        RunUpdate(config, config.tools.out_dir / ("update-" + std::to_string(i + 1)), {}, Millis(5 * 60 * 1000));
    transfer.push_back(run.transfer_ms());
    cpu.push_back(run.duplink.cpu_seconds() * 1000);
    wall.push_back(run.update_ms);
    max_rss = std::max(max_rss, run.duplink.max_rss_kib());
    runs.push_back(RunJson(run));
  }
  auto& d = results.details("update_unpaced");
  d = {{"runs", runs},
       {"transfer_ms_median", Median(transfer)},
       {"cpu_ms_median", Median(cpu)},
       {"update_ms_median", Median(wall)},
       {"max_rss_kib", max_rss}};
  const std::string n = std::to_string(config.update_runs);
  results.Add({"2a", "unpaced update: wall minus fixed delays", Median(transfer), "ms",
               "median of " + n + " (min " + Fixed(Min(transfer), 0) + ", max " + Fixed(Max(transfer), 0) +
                   "); update " + Fixed(Median(wall) / 1000, 2) + " s, delays " + Fixed(kFixedDelaysMs / 1000, 2) +
                   " s + caster",
               1});
  results.Add({"2b", "unpaced update: duplink CPU", Median(cpu), "ms",
               "median of " + n + " (min " + Fixed(Min(cpu), 0) + ", max " + Fixed(Max(cpu), 0) + "), exec to exit",
               1});
  results.Add({"5c", "peak memory, update (ru_maxrss)", double(max_rss) / 1024.0, "MiB",
               "largest of the " + n + " unpaced updates", 1});
}

// Figure 5a: the CPU duplink uses while it waits for a module answer. The module
// delays its firmware verdict; from the moment both checksum bytes have arrived
// duplink has nothing to do but wait for that one byte, its caster paused.
// The update still has to end accepted, so the wait is a real one.
void FigureSilentWait(const Config& config, Results& results) {
  const double window_s = config.wait_seconds;
  const int verdict_delay_ms = int(window_s * 1000) + 2000;
  double cpu_ms = 0, window_ms = 0;
  const UpdateRun run = RunUpdate(
      config, config.tools.out_dir / "silent-wait", {"--slow-verdict", std::to_string(verdict_delay_ms)},
      Millis(5 * 60 * 1000), [&](Duplink& duplink, Sim& sim) {
        sim.WaitForReport([](const nlohmann::json& j) { return !j.at("firmware").at("odd_sum_received").is_null(); },
                          Millis(120000), "the firmware's checksum bytes at the module");
        // The last traces of the stage are written right after the sums; let them
        // pass, with room for a loaded machine.
        std::this_thread::sleep_for(Millis(500));
        const auto c0 = duplink.child().CpuTime();
        const TimePoint t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        const auto c1 = duplink.child().CpuTime();
        const TimePoint t1 = Clock::now();
        // duplink shows the verdict on its pane as soon as it has it: still absent, so it waited throughout.
        if (ReadFile(duplink.console()).find("Firmware Updated") != std::string::npos)
          throw BenchFailure("duplink had the firmware verdict inside the measuring window; the wait was not silent");
        cpu_ms = std::chrono::duration<double, std::milli>(c1 - c0).count();
        window_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      });
  results.details("silent_wait") = {{"cpu_ms", cpu_ms}, {"window_ms", window_ms}, {"run", RunJson(run)}};
  results.Add({"5a", "CPU while waiting on a silent module", cpu_ms, "ms",
               "over " + Fixed(window_ms / 1000, 1) + " s awaiting the firmware verdict (" +
                   Fixed(cpu_ms / window_ms * 100, 4) + "% of a core); the update then ended accepted",
               3});
}

}  // namespace bench
