#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "run_failure.h"
#include "unit_settings.h"

namespace station {

namespace fs = std::filesystem;

namespace {

// The live block is redrawn at most this often: duplink's block events come at
// up to 4 a second per unit, and 16 units would otherwise redraw 64 times.
constexpr std::chrono::milliseconds kRedrawEvery{250};

// "2026-12-19T00:45:12.123Z" and "20261219T004512.123Z" (for file names).
std::string UtcStamp(std::chrono::system_clock::time_point t, bool for_file) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, for_file ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

void WriteFileWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, path);
}

// A unit's device as the view shows it: with the module's identity when it is known.
std::string WithModule(const std::string& device, const std::string& identity) {
  return identity.empty() ? device : device + " [" + identity + "]";
}

}  // namespace

struct Station::Unit {
  // kGone: a matched path that vanished before its run began; dropped at the next Prune().
  enum class State { kIdle, kRunning, kRetryWait, kFinished, kGone };

  std::string name, instance, device, base;
  std::string base_kind;  // "settings template" or "platform settings file"
  std::optional<toml::table> module_reset;
  bool listed = false;
  std::size_t name_line = 0, device_line = 0;  // where the station file names it (listed units)
  std::string device_at;                       // where the device is named: "FILE:LINE"
  std::size_t module_reset_line = 0;
  std::map<std::string, std::size_t> module_reset_lines;
  State state = State::kIdle;
  DeviceState seen;        // at the last look
  DeviceState started_on;  // when the last run started
  int run = 0;             // runs in this plug-in: 1, then 2 for the first retry ...
  int runs_total = 0;
  bool need_new_device = false;        // a went-away retry waits for the device to come back
  Clock::time_point retry_deadline{};  // --once: how long it waits
  // The run in progress.
  std::optional<Child> child;
  std::string pending;  // an event line not yet whole
  Progress progress;
  UniqueFd events_log;
  std::string events_path, console_path, trace_path, settings_path;
  bool log_write_failed = false;  // told once a run
  Clock::time_point started{};
  std::string start_iso;
  std::string tty;  // what the device path led to at the start
  // The last run's end.
  std::optional<Outcome> last;
  std::string last_identity;  // the module it was for, "" when it did not say
  double last_duration_s = 0;
};

Station::Station(StationFile file, StationOptions options, ConsoleView& view)
    : file_(std::move(file)), options_(std::move(options)), view_(view), summary_(file_.summary) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) throw SysError("signalfd");
  fs::create_directories(file_.logs);
  for (const auto& spec : file_.units) {
    Unit& u = AddUnit(spec.name, spec.device, spec.platform.empty() ? file_.template_path : spec.platform,
                      spec.module_reset, true);
    u.base_kind = spec.platform.empty() ? "settings template" : "platform settings file";
    u.name_line = spec.name_line;
    // A unit's own file names its device itself; a device unit's is the station file's.
    u.device_line = spec.platform.empty() ? spec.device_line : 0;
    u.device_at = spec.platform.empty()  ? Where(spec.device_line)
                  : spec.device_line > 0 ? spec.platform + ":" + std::to_string(spec.device_line)
                                         : spec.platform;
    u.module_reset_line = spec.module_reset_line;
    u.module_reset_lines = spec.module_reset_lines;
  }
  for (const auto& pattern : file_.match) watch_.Want(fs::path(pattern).parent_path().string());
}

Station::~Station() = default;

Station::Unit& Station::AddUnit(std::string name, std::string device, std::string base,
                                std::optional<toml::table> module_reset, bool listed) {
  auto u = std::make_unique<Unit>();
  // Listed units' instance names are distinct (the station file is refused
  // otherwise); a matched unit's is made distinct from every other unit's, so
  // no two ever share a log folder, a settings copy or a lock.
  const auto taken = [&](const std::string& instance) {
    return std::any_of(units_.begin(), units_.end(), [&](const auto& o) { return o->instance == instance; });
  };
  u->instance = InstanceName(name);
  for (int n = 2; taken(u->instance); ++n) u->instance = InstanceName(name + "-" + std::to_string(n));
  u->base_kind = "settings template";
  u->name = std::move(name);
  u->device = std::move(device);
  u->base = std::move(base);
  u->module_reset = std::move(module_reset);
  u->listed = listed;
  watch_.Want(fs::path(u->device).parent_path().string());
  units_.push_back(std::move(u));
  dirty_ = true;
  return *units_.back();
}

void Station::Scan(bool first) {
  // The watches first: a link made while the folders are looked at then
  // wakes the loop for another look, never goes unseen.
  watch_.Rearm();
  // Matched devices that are new become units (in --once only those there at the start).
  if (!options_.once || first) {
    for (const auto& pattern : file_.match) {
      for (const auto& path : MatchDevices(pattern)) {
        const bool known = std::any_of(units_.begin(), units_.end(), [&](const auto& u) { return u->device == path; });
        // A link to nothing (or one already gone again) is not a device yet.
        if (known || !ProbeDevice(path).present) continue;
        // Named after the link's file name; by its whole path when another
        // unit has that name already (two folders' links of one name).
        std::string name = fs::path(path).filename().string();
        if (std::any_of(units_.begin(), units_.end(), [&](const auto& u) { return u->name == name; })) name = path;
        Unit& u = AddUnit(std::move(name), path, file_.template_path, std::nullopt, false);
        u.device_line = file_.match_line;
        u.device_at = Where(file_.match_line);
      }
    }
  }
  const auto now = Clock::now();
  for (auto& up : units_) {
    Unit& u = *up;
    const DeviceState d = ProbeDevice(u.device);
    const bool plugged = d.present && !(d == u.seen);
    switch (u.state) {
      case Unit::State::kIdle:
        if (!u.listed && u.runs_total == 0 && !d.present) {
          // A matched path gone before its first run: it was never a unit.
          u.state = Unit::State::kGone;
        } else if (first && options_.once) {
          // --once starts every listed unit at the start, there or not: its row says what is missing.
          Start(u);
        } else if (plugged && !stopping_ && !options_.once) {
          u.run = 0;
          Start(u);
        }
        break;
      case Unit::State::kRetryWait:
        if (stopping_) {
          u.state = Unit::State::kFinished;
        } else if (d.present && (!u.need_new_device || !(d == u.started_on))) {
          Start(u);
        } else if (options_.once && now >= u.retry_deadline) {
          view_.Note(u.name + ": " + u.device + " did not come back within " +
                     std::to_string(file_.retry_wait.count()) + " s; no retry");
          u.state = Unit::State::kFinished;
        }
        break;
      case Unit::State::kFinished:
        if (plugged && !stopping_ && !options_.once) {
          u.run = 0;
          Start(u);
        }
        break;
      case Unit::State::kRunning:
      case Unit::State::kGone: break;
    }
    if (!(d == u.seen)) dirty_ = true;
    u.seen = d;
  }
}

std::string Station::Where(std::size_t line) const {
  return line > 0 ? file_.path + ":" + std::to_string(line) : file_.path;
}

void Station::Start(Unit& u) {
  const auto wall = std::chrono::system_clock::now();
  const fs::path dir = fs::path(file_.logs) / u.instance;
  const std::string stamp = UtcStamp(wall, true);
  ++u.run;
  ++u.runs_total;
  u.progress = Progress{};
  u.pending.clear();
  u.log_write_failed = false;
  u.events_path.clear();
  u.console_path.clear();
  u.trace_path.clear();
  u.settings_path.clear();
  u.started = Clock::now();
  u.start_iso = UtcStamp(wall, false);
  u.started_on = ProbeDevice(u.device);
  // Where the link leads now: the tty this run is for, whatever the link does later.
  std::error_code ec;
  u.tty = fs::canonical(u.device, ec).string();
  u.state = Unit::State::kRunning;
  dirty_ = true;
  const std::string retry =
      u.run > 1 ? " (retry " + std::to_string(u.run - 1) + " of " + std::to_string(file_.retries) + ")" : "";
  try {
    if (!u.started_on.present) {
      // A listed unit whose device is not there: the station knows why before any run.
      throw StationFileError(u.device_at + ": " + u.device + ": no such device");
    }
    fs::create_directories(dir);
    u.settings_path = (dir / "platform.toml").string();
    WriteFileWhole(u.settings_path, UnitSettings(u.base, u.device, u.module_reset, u.instance, u.base_kind));
    // One set of files per run: a second run within the same millisecond
    // (a retry of a run that failed at once) gets a suffix, never the first's files.
    std::string stem = stamp;
    for (int n = 2;; ++n) {
      u.events_path = (dir / (stem + ".events.jsonl")).string();
      u.events_log.reset(
          ::open(u.events_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (u.events_log || errno != EEXIST || n > 1000) break;
      stem = stamp + "-" + std::to_string(n);
    }
    if (!u.events_log) throw SysError("event log " + u.events_path);
    ChildSpec spec;
    u.trace_path = (dir / (stem + ".trace.log")).string();
    spec.argv = {options_.duplink, "--update", "--platform", u.settings_path, "--events", "-", "--trace", u.trace_path};
    spec.argv.insert(spec.argv.end(), file_.duplink_args.begin(), file_.duplink_args.end());
    spec.stderr_path = u.console_path = (dir / (stem + ".console.log")).string();
    u.child = Child::Start(spec);
    view_.Note(u.name + ": started on " + u.device + retry);
  } catch (const std::exception& e) {
    // The run could not begin: on record as such, with why, never retried.
    u.child.reset();
    u.progress.message = e.what();
    Finish(u, -1);
  }
}

void Station::ReadEvents(Unit& u) {
  char buf[16384];
  while (u.child && u.child->output() >= 0) {
    const ssize_t n = ::read(u.child->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: all read for now
    if (n == 0) {
      u.child->CloseOutput();
      return;
    }
    // The log gets the bytes as they came; a failed write loses log lines, not
    // the run, and is told once a run.
    errno = 0;
    if (::write(u.events_log.get(), buf, static_cast<std::size_t>(n)) != n && !u.log_write_failed) {
      u.log_write_failed = true;
      const std::string why = errno != 0 ? std::strerror(errno) : "short write";
      view_.Tell(u.name + ": event log " + u.events_path + ": cannot write: " + why + "; the run goes on");
    }
    u.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0, nl;
    while ((nl = u.pending.find('\n', from)) != std::string::npos) {
      const std::string line = u.pending.substr(from, nl - from);
      from = nl + 1;
      const Change c = ApplyEventLine(u.progress, line);
      if (c == Change::kNone) continue;
      dirty_ = true;
      const Progress& p = u.progress;
      switch (c) {
        case Change::kModule:
          view_.Note(u.name + ": module " + (p.identity.empty() ? "unknown" : p.identity) +
                     (p.revision.empty() ? "" : ", revision " + p.revision));
          break;
        case Change::kStage: view_.Note(u.name + ": " + p.stage); break;
        case Change::kAttempt: view_.Note(u.name + ": handshake attempt " + std::to_string(p.attempt)); break;
        case Change::kWait: view_.Note(u.name + ": waiting for " + p.waiting); break;
        case Change::kProgressStep:
          view_.Note(u.name + ": " + p.stage + " " + std::to_string(p.percent()) + "%" +
                     (p.rate > 0 ? " " + FormatRate(p.rate) : "") +
                     (p.left_s && p.block < p.blocks ? " " + FormatDuration(*p.left_s) + " left" : ""));
          break;
        default: break;
      }
    }
    u.pending.erase(0, from);
  }
}

SettingsOrigin Station::OriginOf(const Unit& u) const {
  SettingsOrigin o;
  o.copy = u.settings_path;
  o.base = u.base;
  o.station = file_.path;
  o.name_line = u.listed ? u.name_line : 0;
  o.device_line = u.device_line;
  o.module_reset_line = u.module_reset_line;
  o.module_reset_lines = u.module_reset_lines;
  return o;
}

void Station::Finish(Unit& u, int wait_status) {
  Outcome o;
  if (wait_status < 0) {
    o.cause = "not-started";
  } else {
    o = OutcomeOfWaitStatus(wait_status);
  }
  const double duration = std::chrono::duration<double>(Clock::now() - u.started).count();
  u.child.reset();
  u.events_log.reset();
  dirty_ = true;

  // A matched path that went before its first run could even begin the
  // handshake was a name passing through the folder, not a unit: no row, no
  // effect on the status.
  if (!u.listed && u.runs_total == 1 && !o.done() && u.progress.attempt == 0 && !ProbeDevice(u.device).present) {
    view_.Note(u.name + ": " + u.device + " went before its run began; not a unit");
    // Its run's files go with it (the folder may hold an earlier station's runs of the same name).
    std::error_code ignored;
    for (const auto& f : {u.events_path, u.console_path, u.trace_path, u.settings_path})
      if (!f.empty()) fs::remove(f, ignored);
    fs::remove(fs::path(file_.logs) / u.instance, ignored);  // only when nothing else is in it
    u.state = Unit::State::kGone;
    return;
  }
  u.last = o;
  u.last_duration_s = duration;

  if (!o.done() && u.progress.message.empty() && !u.console_path.empty()) {
    try {
      u.progress.message = FailureFromConsole(ReadRegularFile(u.console_path, "console log"), OriginOf(u));
    } catch (const StationFileError&) {
      // No console log to read: the status says what it can.
    }
  }
  RunRecord r;
  r.unit = u.name;
  r.device = u.device;
  // Where the link led when the run started, not the link itself.
  r.tty = !u.tty.empty() ? u.tty : u.progress.device_path;
  r.by_id = u.progress.by_id;
  r.by_path = u.progress.by_path;
  r.usb_serial = u.progress.usb_serial;
  r.image_sha256 = u.progress.firmware_sha256;
  r.start = u.start_iso;
  r.duration_s = duration;
  r.attempts = u.progress.attempt;
  r.run = u.run;
  r.outcome = o.done() ? "done" : "failed";
  r.cause = o.cause;
  r.status = o.signal || wait_status < 0 ? -1 : o.status;
  r.message = o.done() ? "" : u.progress.message;
  r.log = u.events_path;
  r.identity = u.progress.identity;
  r.revision = u.progress.revision;
  u.last_identity = u.progress.identity;
  // A module is known by its identity wherever it is plugged in: its latest
  // run, on this unit or another, is its outcome.
  if (!r.identity.empty()) module_done_[r.identity] = o.done();
  try {
    summary_.Append(r);
  } catch (const std::exception& e) {
    // The record is lost: a failure of the station, said where a person sees it.
    ++summary_failures_;
    view_.Tell("summary: " + u.name + "'s run (" + o.text() + ") not recorded: " + e.what());
  }

  const bool retry = o.retriable() && u.run <= file_.retries && !stopping_;
  view_.Note(u.name + ": " + o.text() + " in " + FormatDuration(duration) +
             (u.progress.message.empty() || o.done() ? "" : ": " + u.progress.message) + (retry ? "; will retry" : ""));
  if (!retry) {
    u.state = Unit::State::kFinished;
    return;
  }
  u.state = Unit::State::kRetryWait;
  u.need_new_device = o.cause == "went-away";
  u.retry_deadline = Clock::now() + file_.retry_wait;
}

void Station::OnSignal(int signo) {
  std::size_t running = 0;
  for (const auto& u : units_) running += u->state == Unit::State::kRunning;
  if (signo == SIGINT && ++sigints_ == 1) {
    stopping_ = true;
    view_.Tell("stopping: no new runs; " + std::to_string(running) +
               " running go on to their end (interrupt again to stop them)");
    dirty_ = true;
    return;
  }
  stopping_ = true;
  view_.Tell("interrupting " + std::to_string(running) + " running update(s)");
  dirty_ = true;
  for (const auto& u : units_)
    if (u->child) u->child->Signal(SIGINT);
}

bool Station::Finished() const {
  bool active = false;
  for (const auto& u : units_) active |= u->state == Unit::State::kRunning || u->state == Unit::State::kRetryWait;
  if (active) return false;
  return options_.once || stopping_;
}

std::vector<UnitLine> Station::Lines() const {
  std::vector<UnitLine> lines;
  for (const auto& up : units_) {
    const Unit& u = *up;
    const Progress& p = u.progress;
    UnitLine l{
        u.name, WithModule(u.device, u.state == Unit::State::kRunning ? p.identity : u.last_identity), {}, -1, {}, {},
        {}};
    switch (u.state) {
      case Unit::State::kIdle: l.state = u.seen.present ? "ready" : "waiting for the device"; break;
      case Unit::State::kRunning:
        l.stage = p.stage;
        if (p.blocks > 0) l.percent = p.percent();
        if (p.rate > 0) l.rate = FormatRate(p.rate);
        if (p.left_s) l.left = FormatDuration(*p.left_s);
        l.state = !p.waiting.empty() ? "waiting for " + p.waiting
                  : p.attempt > 1    ? "attempt " + std::to_string(p.attempt)
                                     : "running";
        break;
      case Unit::State::kRetryWait:
        l.state = (u.last ? u.last->text() + "; " : std::string()) + "retry waits for the device";
        break;
      case Unit::State::kFinished:
        l.state = !u.last                                        ? "not run"
                  : u.last->done() || u.progress.message.empty() ? u.last->text()
                                                                 : u.last->text() + ": " + u.progress.message;
        break;
      case Unit::State::kGone: continue;
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

void Station::Redraw(bool force) {
  const auto now = Clock::now();
  if (!view_.terminal() || (!force && (!dirty_ || now - last_draw_ < kRedrawEvery))) return;
  view_.Redraw(Lines());
  dirty_ = false;
  last_draw_ = now;
}

int Station::Status() const {
  if (summary_failures_ > 0) return kStatusStation;
  for (const auto& u : units_) {
    if (!u->last) return kStatusNotDone;
    // A unit whose last module is known counts through that module's latest run.
    if (!u->last_identity.empty() ? !module_done_.at(u->last_identity) : !u->last->done()) return kStatusNotDone;
  }
  for (const auto& [identity, done] : module_done_)
    if (!done) return kStatusNotDone;
  return kStatusDone;
}

int Station::Run() {
  Scan(true);
  Prune();
  if (options_.once && units_.empty()) {
    std::string patterns;
    for (const auto& p : file_.match) patterns += (patterns.empty() ? "" : ", ") + p;
    view_.Tell("--once: nothing to run: [match] devices matched no device (" + patterns + ") and no unit is listed");
    return kStatusNothing;
  }
  Redraw(true);
  while (!Finished()) {
    std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
    std::vector<std::pair<Unit*, bool>> owners;  // the unit, and whether the fd is its pidfd
    for (auto& u : units_) {
      if (!u->child) continue;
      fds.push_back({u->child->pidfd(), POLLIN, 0});
      owners.emplace_back(u.get(), true);
      if (u->child->output() >= 0) {
        fds.push_back({u->child->output(), POLLIN, 0});
        owners.emplace_back(u.get(), false);
      }
    }
    // Wake for a redraw that is due, and once a second while a --once retry waits for its device.
    int timeout = -1;
    if (dirty_ && view_.terminal())
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(last_draw_ + kRedrawEvery - Clock::now()).count()));
    for (const auto& u : units_)
      if (u->state == Unit::State::kRetryWait && options_.once) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw SysError("poll");

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      while (::read(signals_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        OnSignal(static_cast<int>(si.ssi_signo));
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Unit& u = *owners[i - 2].first;
      if (!fds[i].revents || !u.child) continue;
      if (!owners[i - 2].second) {
        ReadEvents(u);
        continue;
      }
      if (const auto status = u.child->Poll()) {
        ReadEvents(u);  // the lines written just before the end
        Finish(u, *status);
        rescan_ = true;
      }
    }
    // A look at the devices after every change in their folders and after every
    // run's end (a retry may start at once).
    if ((fds[1].revents & POLLIN) && watch_.Drain()) rescan_ = true;
    if (rescan_ || n == 0) {
      rescan_ = false;
      Scan(false);
    }
    Prune();
    Redraw(false);
  }
  Redraw(true);
  std::vector<FinalRow> rows;
  for (const auto& u : units_)
    rows.push_back({u->name, WithModule(u->device, u->last_identity), u->runs_total,
                    u->last ? u->last->text() : "not run", u->last ? FormatDuration(u->last_duration_s) : ""});
  view_.Final(rows);
  if (summary_failures_ > 0)
    view_.Tell("summary: " + std::to_string(summary_failures_) + " run record(s) could not be written to " +
               summary_.path() + " or " + summary_.csv_path());
  return Status();
}

void Station::Prune() {
  const auto gone = [](const auto& u) { return u->state == Unit::State::kGone; };
  if (std::any_of(units_.begin(), units_.end(), gone)) {
    units_.erase(std::remove_if(units_.begin(), units_.end(), gone), units_.end());
    dirty_ = true;
  }
}

}  // namespace station
