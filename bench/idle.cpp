// Figures 4 and 5b: what duplink costs while nothing happens, and how fast it
// shows its window.
//
// Idle: one duplink with the console renderer on the bench's own platform
// settings: pty pairs for "COM1:" and "COM3:", and a power-supply directory with
// no supply in it, so AC is never online and no update starts. Its CPU clock is
// read at the start and the end of the window; the one-second AC check and the
// ten-second keep-awake timer go on throughout, as on a handheld waiting to be
// plugged in. Then the bridge is opened and the same window measured again,
// with no byte on either line.
//
// Start-up: the time from just before exec to the first byte of the banner on
// the console renderer's stdout, read through a pipe; each run then closes the
// window with SIGTERM and must end with exit code 0.
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <thread>

#include "figures.h"
#include "stats.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

double CpuMsOver(Child& c, double seconds, double& window_ms) {
  const auto c0 = c.CpuTime();
  const TimePoint t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto c1 = c.CpuTime();
  window_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return std::chrono::duration<double, std::milli>(c1 - c0).count();
}

}  // namespace

void FigureIdle(const Config& config, Results& results) {
  const BenchLines lines = BenchLines::Make(config.tools.out_dir / "idle", config.peer);
  Duplink d = StartAtBanner(config.tools, lines);
  // Past start-up and the first AC check before the window opens.
  std::this_thread::sleep_for(Millis(1500));
  double idle_window = 0, bridge_window = 0;
  const double idle_ms = CpuMsOver(d.child(), config.idle_seconds, idle_window);

  OpenBridge(d, config.peer, "idle bridge");
  std::this_thread::sleep_for(Millis(500));
  const double bridge_ms = CpuMsOver(d.child(), config.idle_seconds, bridge_window);
  CloseBridge(d);
  const ExitInfo e = d.Close();

  results.details("idle") = {{"window_cpu_ms", idle_ms},
                             {"window_ms", idle_window},
                             {"bridge_window_cpu_ms", bridge_ms},
                             {"bridge_window_ms", bridge_window},
                             {"max_rss_kib", e.max_rss_kib()}};
  results.Add({"4a", "idle window: duplink CPU", idle_ms, "ms",
               "over " + Fixed(idle_window / 1000, 1) + " s (" + Fixed(idle_ms / idle_window * 100, 4) +
                   "% of a core), no AC, timers running",
               3});
  results.Add({"4b", "idle bridge: duplink CPU", bridge_ms, "ms",
               "over " + Fixed(bridge_window / 1000, 1) + " s (" + Fixed(bridge_ms / bridge_window * 100, 4) +
                   "% of a core), bridge open, no traffic",
               3});
  results.Add({"5c", "peak memory, idle (ru_maxrss)", double(e.max_rss_kib()) / 1024.0, "MiB",
               "whole life of the idle run", 1});
}

namespace {

// One start: exec to the first byte of stdout; returns milliseconds.
double StartupOnce(const Config& config, const fs::path& platform, std::string& first_text) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw SysError("pipe for duplink's stdout");
  UniqueFd read_end(p[0]), write_end(p[1]);
  SpawnOptions o;
  o.argv = {config.tools.duplink.string(), "--display", "console", "--platform", platform.string()};
  SetDuplinkEnv(config.tools, o);
  o.stdout_fd = write_end.get();
  o.stderr_path = (platform.parent_path() / "startup.stderr").string();
  Child c = Child::Spawn(o);
  write_end.reset();

  pollfd pfd{read_end.get(), POLLIN, 0};
  const int r = ::poll(&pfd, 1, 10000);
  const TimePoint first = Clock::now();
  if (r <= 0) throw BenchFailure("duplink printed nothing within 10 s of its start");
  const double ms = std::chrono::duration<double, std::milli>(first - c.started()).count();
  // The whole banner, to be sure the first byte was the banner's.
  first_text.clear();
  const TimePoint deadline = Clock::now() + Millis(5000);
  char buf[256];
  while (first_text.find(Duplink::kBanner) == std::string::npos && Clock::now() < deadline) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    first_text.append(buf, std::size_t(n));
  }
  const auto end = first_text.find(Duplink::kBanner);
  if (end == std::string::npos) throw BenchFailure("duplink's first output was not the banner: \"" + first_text + "\"");
  // Keep reading while it closes, so its last pane text can never block on a
  // full pipe; the end of file comes when it has exited.
  c.Signal(SIGTERM);
  const TimePoint close_deadline = Clock::now() + Millis(10000);
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(close_deadline - Clock::now()).count();
    pollfd q{read_end.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&q, 1, int(left)) <= 0) break;
    if (::read(read_end.get(), buf, sizeof buf) <= 0) break;
  }
  c.Wait(Millis(10000));
  const ExitInfo& e = *c.exit_info();
  if (!e.exited_ok()) throw BenchFailure("duplink did not close cleanly on SIGTERM (" + e.Describe() + ")");
  return ms;
}

}  // namespace

void FigureSmall(const Config& config, Results& results) {
  FigureSilentWait(config, results);

  const BenchLines lines = BenchLines::Make(config.tools.out_dir / "startup", config.peer);
  std::vector<double> ms;
  std::string text;
  for (int i = 0; i < config.startup_runs; ++i) ms.push_back(StartupOnce(config, lines.platform, text));
  results.details("startup") = {{"ms", ms}, {"median_ms", Median(ms)}};
  results.Add({"5b", "start-up to the banner", Median(ms), "ms",
               "median of " + std::to_string(ms.size()) + " (min " + Fixed(Min(ms), 1) + ", max " + Fixed(Max(ms), 1) +
                   "), exec to first stdout byte, console renderer",
               1});
}

}  // namespace bench
