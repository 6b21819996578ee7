#include "handheld.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

#include <toml++/toml.h>

#include "pty.h"
#include "relay.h"
#include "replay.h"
#include "reset_line.h"
#include "ril_server.h"
#include "watchers.h"

extern char** environ;

namespace q731 {
namespace {

namespace fs = std::filesystem;

// Time the tool gets to end by itself once the firmware run is over, and then
// after SIGTERM, before it is stopped harder.
constexpr Millis kChildGrace{3000};

// With --reset-reply after-boot, how long after the module's restart is over
// its reset is answered: a radio service or a power cycle notices that the
// module is up a little later, and the boot ROM meanwhile answers whatever
// 0x55 reaches it.
constexpr Millis kRestartNoticed{100};

// The exit status of a --replay run in which the tool departed from the recording.
constexpr int kReplayDeparted = 3;

// A TOML basic string: quotes and backslashes escaped, control characters as \u.
std::string TomlString(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned, bytes of 0x80 and above are not mistaken for control characters, so UTF-8
  // text passes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct PlatformPaths {
  std::vector<std::pair<std::string, std::string>> devices;  // in file order
  std::string supply_dir, resets, trace;
  std::string images;  // the folder of the images the module expects; empty: none
};

// Written by hand so the file keeps the documented order and quoting; read back
// with the TOML parser before anyone else gets to read it.
void WritePlatformFile(const std::string& path, const PlatformPaths& p) {
  std::ostringstream t;
  t << "# Platform settings of the simulated handheld (q731-sim); rewritten on every start.\n";
  t << "[devices]\n";
  for (const auto& [name, dev] : p.devices) t << TomlString(name) << " = " << TomlString(dev) << "\n";
  t << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = 1\n";
  t << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial2\"]\nIndex = 2\n";
  t << "\n[power]\nsupply_dir = " << TomlString(p.supply_dir) << "\n";
  t << "\n[device_reset]\nmethod = \"simulated\"\nrecord = " << TomlString(p.resets) << "\n";
  t << "\n[trace]\nfile = " << TomlString(p.trace) << "\n";
  // The images this simulated module expects, which are the generated
  // stand-ins unless --images named others: duplink sends only those, and the
  // stand-ins only where the settings allow them.
  if (!p.images.empty()) t << "\n[images]\ndir = " << TomlString(p.images) << "\nstand_ins = true\n";
  const std::string text = t.str();
  try {
    const toml::table parsed = toml::parse(text);
    for (const auto& [name, dev] : p.devices) {
      if (parsed["devices"][name].value<std::string>() != dev)
        throw std::runtime_error("device " + name + " does not read back");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("platform settings " + path + " came out malformed: " + e.what());
  }
  WriteFileAtomically(path, text);
}

nlohmann::json OptionsJson(const HandheldOptions& o, const std::vector<std::string>& argv) {
  nlohmann::json fail = nlohmann::json::object();
  for (const auto& [stage, k] : o.module.fail_stage) fail[std::to_string(stage)] = k;
  return {{"argv", argv},
          {"images", o.com1_far ? nlohmann::json(nullptr) : nlohmann::json(o.images_dir)},
          {"com1_far", o.com1_far},
          {"ril", o.ril},
          {"ac", o.ac_online},
          {"refuse_hangup", o.refuse_hangup},
          {"exit_after_firmware", o.exit_after_firmware},
          {"boot_rom", o.module.start_in_boot_rom},
          {"boot_delay_ms", o.module.boot_delay.count()},
          {"noise", o.module.noise},
          {"seed", o.module.seed},
          {"wrong_answer_step", o.module.wrong_answer_step ? nlohmann::json(*o.module.wrong_answer_step) : nullptr},
          {"silent_at_step", o.module.silent_step ? nlohmann::json(*o.module.silent_step) : nullptr},
          {"fail_stage", fail},
          {"bad_checksum", o.module.bad_checksum},
          {"slow_verdict_ms", o.module.slow_verdict.count()},
          {"hang_up_at", o.module.hang_up_step ? nlohmann::json(std::to_string(*o.module.hang_up_step) + ":" +
                                                                std::to_string(o.module.hang_up_nth))
                                               : nullptr},
          {"offer_again_ms", o.offer_again ? nlohmann::json(o.offer_again->count()) : nullptr},
          {"slow_answer", o.module.slow_answer ? nlohmann::json(std::to_string(o.module.slow_answer->step) + ":" +
                                                                std::to_string(o.module.slow_answer->delay.count()) +
                                                                ":" + std::to_string(o.module.slow_answer->nth))
                                               : nullptr},
          {"reset_reply", o.reset_reply_after_boot ? "after-boot" : "at-once"},
          {"boot_rom_answers", o.module.boot_rom_answers_each ? "each" : "once"},
          {"replay", o.replay_file.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.replay_file)},
          {"replay_fast", o.replay_fast},
          {"imei", o.module.imei},
          {"revision", o.module.revision},
          {"new_revision", o.module.new_revision},
          {"keep_revision", o.module.keep_revision},
          {"dead_after_flash", o.module.dead_after_flash},
          {"power_cut_at", o.module.power_cut_block ? nlohmann::json(*o.module.power_cut_block) : nullptr},
          {"pace_baud", o.pace.baud},
          {"stop_bits", o.pace.stop_bits}};
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // The shell's convention: a child killed by SIGKILL, signal 9, yields 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

pid_t SpawnChild(const std::vector<std::string>& command, const std::string& platform_file) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // An inherited setting is dropped so that the one appended below is the sole entry of that
    // name.
    if (std::string_view(*e).starts_with("DUPLINK_PLATFORM=")) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("DUPLINK_PLATFORM=" + platform_file);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_store is complete, because a growing vector moves its strings
  // and would leave them dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals carry over into a new program. Without this reset the child would
  // start with SIGTERM and the others from RunHandheld blocked, and with SIGPIPE ignored.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, which is what SysError reads.
    errno = rc;
    throw SysError("cannot start " + command.front());
  }
  return pid;
}

// Decides when the run ends: a signal, the child's exit, or the end of the
// firmware run with --exit-after-firmware.
class Supervisor : public Source {
 public:
  Supervisor(EventLoop& loop, Report& report, const HandheldOptions& options, ModuleLine* module)
      : loop_(loop), report_(report), options_(options), module_(module) {}

  void SetChild(pid_t pid) { child_ = pid; }
  // The handheld's power went with the module's: the tool dies where it is,
  // with no chance to tidy up, and the run ends with it.
  void PowerCut() {
    report_.exit_reason = "power_cut";
    report_.Touch();
    if (child_running()) ::kill(child_, SIGKILL);
  }
  bool child_running() const { return child_ > 0; }
  std::optional<int> child_status() const { return child_status_; }

  // SIGUSR1 also arrives here and is dropped; the handler in RunHandheld has already toggled the
  // power supply.
  void OnSignal(int signo) {
    if (signo == SIGCHLD) return Reap();
    if (signo != SIGINT && signo != SIGTERM) return;
    if (!child_running()) {
      report_.exit_reason = signo == SIGINT ? "sigint" : "sigterm";
      return loop_.Stop();
    }
    // Pass it on and keep serving the tool while it shuts down; a second one
    // stops it for good.
    if (report_.exit_reason.empty()) report_.exit_reason = signo == SIGINT ? "sigint" : "sigterm";
    ::kill(child_, ++signals_forwarded_ > 1 ? SIGKILL : signo);
  }

  // With exit_after_firmware set, the end of the firmware run or a recorded device reset fixes
  // finished_at_ once, and the grace periods count from there. If that is at 10 s, a child still
  // running gets SIGTERM at 13 s and SIGKILL at 16 s.
  void Tick(TimePoint now) override {
    if (options_.exit_after_firmware && !finished_at_) {
      const bool firmware_done = module_ && module_->firmware_finished();
      if (firmware_done || !report_.device_resets.empty()) {
        finished_at_ = now;
        if (report_.exit_reason.empty()) report_.exit_reason = firmware_done ? "firmware_finished" : "device_reset";
        report_.Touch();
        if (!child_running()) return loop_.Stop();
      }
    }
    if (finished_at_ && child_running()) {
      if (!termed_ && now >= *finished_at_ + kChildGrace) {
        ::kill(child_, SIGTERM);
        termed_ = true;
      } else if (termed_ && !killed_ && now >= *finished_at_ + 2 * kChildGrace) {
        ::kill(child_, SIGKILL);
        killed_ = true;
      }
    }
  }

  void Arm(PollSet& set, TimePoint /*now*/) override {
    // Wakes the loop 3 s or, after SIGTERM, 6 s past the end, matching Tick. After SIGKILL no wake
    // time is needed, as the child's SIGCHLD leads to Reap.
    if (finished_at_ && child_running() && !killed_) set.WakeAt(*finished_at_ + (termed_ ? 2 : 1) * kChildGrace);
  }

 private:
  void Reap() {
    int status = 0;
    while (child_running()) {
      const pid_t r = ::waitpid(child_, &status, WNOHANG);
      // SIGCHLD also comes when a child merely stops, so zero here means it has not ended.
      if (r == 0) return;
      if (r < 0 && errno == EINTR) continue;
      // If waitpid itself fails, the child counts as ended with status 1, so the loop still stops.
      child_status_ = r < 0 ? 1 : StatusOf(status);
      child_ = -1;
      report_.child_exit_status = child_status_;
      if (report_.exit_reason.empty()) report_.exit_reason = "child_exited";
      report_.Touch();
      loop_.Stop();
    }
  }

  EventLoop& loop_;
  Report& report_;
  const HandheldOptions& options_;
  ModuleLine* module_;
  pid_t child_ = -1;
  std::optional<int> child_status_;
  int signals_forwarded_ = 0;
  std::optional<TimePoint> finished_at_;
  bool termed_ = false, killed_ = false;
};

// Points DIR/line-COM1 at the line's tty: a new link renamed into place, as
// udev replaces a device link, so a reader never finds it missing or half made.
void PointLineLink(const std::string& link, const std::string& target) {
  const std::string tmp = link + ".new";
  fs::remove(tmp);
  fs::create_symlink(target, tmp);
  fs::rename(tmp, link);
}

// Cuts "COM1:" once the module asks for it (--hang-up-at): on the loop's next
// turn, so that the module line is not in the middle of a read of the master.
// With --offer-again the line comes back later as a new pty, and the link
// DIR/line-COM1 follows it.
class LineCutter : public Source {
 public:
  LineCutter(ModuleLine& line, PtyPair& pair, std::optional<Millis> offer_again, std::string link, Report& report)
      : line_(line), pair_(pair), offer_again_(offer_again), link_(std::move(link)), report_(report) {
    line_.OnHangUp([this] { requested_ = true; });
  }
  void Tick(TimePoint now) override {
    if (requested_ && !done_) {
      done_ = true;
      line_.Detach();
      pair_.Close();
      if (offer_again_) offer_at_ = now + *offer_again_;
    }
    if (offer_at_ && now >= *offer_at_) {
      offer_at_.reset();
      pair_ = PtyPair::Open();
      line_.Attach(pair_.master(), now);
      PointLineLink(link_, pair_.slave_path());
      if (report_.hang_up) report_.hang_up->offered_again_ms = report_.Ms(now);
      report_.Touch();
    }
  }
  void Arm(PollSet& set, TimePoint now) override {
    if (requested_ && !done_) set.WakeAt(now);
    if (offer_at_) set.WakeAt(*offer_at_);
  }

 private:
  ModuleLine& line_;
  PtyPair& pair_;
  std::optional<Millis> offer_again_;
  std::string link_;
  Report& report_;
  bool requested_ = false, done_ = false;
  std::optional<TimePoint> offer_at_;
};

}  // namespace

int RunHandheld(const HandheldOptions& options, const std::vector<std::string>& argv_for_report) {
  const TimePoint origin = Clock::now();
  Report report(origin);
  report.options = OptionsJson(options, argv_for_report);
  report.mode = !options.replay_file.empty() ? "replay" : options.com1_far ? "com1_far" : "emulator";

  fs::create_directories(options.dir);
  const std::string dir = fs::canonical(options.dir).string();
  report.dir = dir;

  const bool replaying = !options.replay_file.empty();
  std::optional<Images> images;
  if (!options.com1_far && !replaying) images = LoadImages(options.images_dir);
  // Read before anything exists: a recording that cannot be played stops the start.
  std::vector<ReplayStep> replay_steps;
  if (replaying) replay_steps = ReplayScript(ReadPcapng(options.replay_file), options.replay_file);

  // Signals arrive through a signalfd; block them before anything else starts.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaddset(&signals, s);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) throw SysError("sigprocmask");
  std::signal(SIGPIPE, SIG_IGN);

  // Serial ports: the tool's side of each, and the far end of every relayed one.
  struct Port {
    std::string name;
    PtyPair near;
    std::optional<PtyPair> far;
    std::string link;
  };
  std::vector<Port> ports;
  for (const char* name : {"COM1:", "COM2:", "COM3:", "COM5:"}) {
    Port p{name, PtyPair::Open(), std::nullopt, {}};
    const bool relayed = p.name != "COM1:" || options.com1_far;
    if (relayed) {
      p.far = PtyPair::Open();
      std::string base = p.name;
      base.pop_back();  // the colon
      p.link = dir + "/peer-" + base;
      fs::remove(p.link);
      fs::create_symlink(p.far->slave_path(), p.link);
    }
    ports.push_back(std::move(p));
  }

  const std::string received_dir = dir + "/received";
  fs::create_directories(received_dir);
  for (const char* f : {"boot1.bin", "boot2.bin", "firmware.bin"}) fs::remove(received_dir + "/" + f);

  PowerSupply power(dir + "/power_supply", options.ac_online, report);
  ResetsWatcher resets(dir, "resets", report);

  EventLoop loop;
  std::unique_ptr<ModuleLine> module;
  std::unique_ptr<ReplayLine> replay;
  if (replaying) {
    replay = std::make_unique<ReplayLine>(ports[0].near.master(), std::move(replay_steps), options.replay_fast,
                                          options.replay_file, report, Clock::now());
    loop.Add(replay.get());
  } else if (!options.com1_far) {
    module = std::make_unique<ModuleLine>(
        ports[0].near.master(), *images, options.module, options.pace, report,
        [received_dir](const std::string& file, std::span<const std::uint8_t> bytes) {
          WriteFileAtomically(received_dir + "/" + file, bytes);
        },
        Clock::now());
    loop.Add(module.get());
  }
  std::optional<LineCutter> cutter;
  const std::string line_link = dir + "/line-COM1";
  if (options.offer_again) PointLineLink(line_link, ports[0].near.slave_path());
  if (module && options.module.hang_up_step) {
    cutter.emplace(*module, ports[0].near, options.offer_again, line_link, report);
    loop.Add(&*cutter);
  }
  std::vector<std::unique_ptr<Relay>> relays;
  for (auto& p : ports) {
    if (!p.far) continue;
    relays.push_back(std::make_unique<Relay>(p.near.master(), p.far->master(), report.relays[p.name], report));
    loop.Add(relays.back().get());
  }

  const std::string ril_path = dir + "/ril1.sock";
  std::unique_ptr<RilServer> ril;
  if (options.ril) {
    ril = std::make_unique<RilServer>(ril_path, options.refuse_hangup, options.reset_reply_after_boot, report,
                                      [&module, &replay](bool hw, TimePoint t) {
                                        if (replay) return replay->Reset(hw, t);
                                        return module ? module->Reset(hw, t) + kRestartNoticed : t;
                                      });
    loop.Add(ril.get());
  } else {
    fs::remove(ril_path);
  }
  // The module's reset line for a bench-style reset command (reset_line.h).
  std::unique_ptr<ResetLine> reset_line;
  if (module || replay) {
    reset_line = std::make_unique<ResetLine>(dir + "/reset-line.sock", options.reset_reply_after_boot,
                                             [&module, &replay](TimePoint t) {
                                               if (replay) return replay->Reset(false, t);
                                               return module->Reset(false, t) + kRestartNoticed;
                                             });
    loop.Add(reset_line.get());
  }
  loop.Add(&resets);

  Supervisor supervisor(loop, report, options, module.get());
  SignalSource signal_source(signals, [&](int signo) {
    if (signo == SIGUSR1) power.Toggle(Clock::now());
    supervisor.OnSignal(signo);
  });
  loop.Add(&signal_source);
  loop.Add(&supervisor);
  if (module) module->OnPowerCut([&supervisor] { supervisor.PowerCut(); });

  PlatformPaths paths;
  // With --offer-again the tool is pointed at the link, which outlives the line's ptys.
  for (const auto& p : ports)
    paths.devices.emplace_back(p.name, p.name == "COM1:" && options.offer_again ? line_link : p.near.slave_path());
  if (options.ril) paths.devices.emplace_back("RIL1:", "unix:" + ril_path);
  paths.supply_dir = dir + "/power_supply";
  paths.resets = dir + "/resets";
  paths.trace = dir + "/trace.log";
  if (!options.com1_far) paths.images = std::filesystem::absolute(options.images_dir).string();
  const std::string platform_file = dir + "/platform.toml";
  WritePlatformFile(platform_file, paths);

  ReportWriter writer(report, dir + "/report.json");
  writer.WriteNow(Clock::now());
  loop.Add(&writer);

  std::cout << "ready " << platform_file << std::endl;

  int status = 0;
  if (!options.command.empty()) {
    report.child_command = options.command;
    try {
      supervisor.SetChild(SpawnChild(options.command, platform_file));
    } catch (const std::system_error& e) {
      std::cerr << "q731-sim: " << e.what() << "\n";
      report.exit_reason = "command_not_started";
      status = 127;
      loop.Stop();
    }
  }

  loop.Run();

  const TimePoint end = Clock::now();
  if (module) module->Finish(end);
  if (replay) replay->Finish();
  const std::string text = writer.WriteNow(end);
  if (options.report_copy == "-") {
    std::cout << text << std::flush;
  } else if (!options.report_copy.empty()) {
    std::ofstream copy(options.report_copy, std::ios::binary | std::ios::trunc);
    copy << text;
    if (!copy.flush()) std::cerr << "q731-sim: cannot write the report to " << options.report_copy << "\n";
  }
  for (const auto& p : ports)
    if (!p.link.empty()) fs::remove(p.link);  // their pty pairs end with this process
  if (options.offer_again) fs::remove(line_link);
  // A tool that departed from the recording it was played fails the run.
  if (replay && replay->departed()) return kReplayDeparted;
  return supervisor.child_status().value_or(status);
}

}  // namespace q731
