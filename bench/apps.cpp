/*
 * Runs duplink and q731-sim as child processes whose output goes to files, and reads those files
 * to learn how far each program has got. Waits pair a text or report condition with a check that
 * the child still lives, so an early exit is reported with its cause instead of as a timeout. For
 * a bridge run, the lines and settings file come first, then the start up to the banner, then
 * opening and closing the bridge by command, and last Close().
 */
#include "apps.h"

#include <fstream>
#include <sstream>

#include "watch.h"

namespace bench {

namespace fs = std::filesystem;

// Used for the long-running copy and for each `--command` sender alike: both must see the same
// runtime directory, or the sender would not reach the copy under test.
void SetDuplinkEnv(const Tools& tools, SpawnOptions& options) {
  options.env.emplace_back("XDG_RUNTIME_DIR", tools.runtime_dir.string());
  options.unset.insert(options.unset.end(), {"DISPLAY", "WAYLAND_DISPLAY", "DUPLINK_PLATFORM"});
}

Duplink Duplink::Start(const Tools& tools, const fs::path& platform_file, const fs::path& console,
                       const std::vector<std::string>& extra) {
  Duplink d;
  // Only the address is kept and Command() reads through it later, so the Tools object must
  // outlive this Duplink.
  d.tools_ = &tools;
  d.platform_ = platform_file;
  d.console_ = console;
  d.stderr_ = console.string() + ".stderr";
  fs::remove(d.stderr_);
  SpawnOptions o;
  o.argv = {tools.duplink.string(), "--display", "console", "--platform", platform_file.string()};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  SetDuplinkEnv(tools, o);
  o.stdout_path = console.string();
  o.stderr_path = d.stderr_.string();
  d.child_ = Child::Spawn(o);
  return d;
}

// The text is looked for before the child's state, so a program that printed it and then ended
// still counts as a success.
std::string Duplink::WaitForText(const std::string& text, std::chrono::milliseconds timeout, const std::string& what) {
  try {
    return bench::WaitForFile(
        console_,
        [&](const std::string& c) {
          if (c.find(text) != std::string::npos) return true;
          // A zero timeout makes this a poll. WaitFor is reached only while running() holds, and
          // after either test exit_info() is used to describe the end.
          if (!child_.running() || child_.WaitFor(Millis(0)))
            throw BenchFailure("duplink ended (" + child_.exit_info()->Describe() + ") before " + what);
          return false;
        },
        timeout, what);
  } catch (const BenchFailure& e) {
    // An unreadable stderr file is ignored here so that the failure already caught is the one that
    // gets reported.
    std::string err;
    try {
      err = ReadFile(stderr_);
    } catch (...) {
    }
    throw BenchFailure(std::string(e.what()) + (err.empty() ? "" : "\nduplink's stderr:\n" + err));
  }
}

// Runs a second, short-lived duplink to its end. Returning means the sender succeeded, not that
// the running copy has acted on the command; callers that need the effect wait for its console
// text.
void Duplink::Command(const std::string& name) {
  SpawnOptions o;
  o.argv = {tools_->duplink.string(), "--platform", platform_.string(), "--command", name};
  SetDuplinkEnv(*tools_, o);
  // Every command shares this file name, so it is removed first and a failure quotes only its own
  // sender.
  const fs::path err = console_.string() + ".command.stderr";
  o.stderr_path = err.string();
  fs::remove(err);
  const ExitInfo e = RunToEnd(o, Millis(10000));
  if (!e.exited_ok()) {
    std::string text;
    try {
      text = ReadFile(err);
    } catch (...) {
    }
    throw BenchFailure("duplink --command " + name + " failed (" + e.Describe() + ")" +
                       (text.empty() ? "" : ": " + text));
  }
}

std::string Duplink::EndingNote() {
  std::string note;
  if (child_.WaitFor(Millis(0))) note = "\nduplink ended: " + child_.exit_info()->Describe();
  try {
    const std::string err = ReadFile(stderr_);
    if (!err.empty()) note += "\nduplink's stderr:\n" + err;
  } catch (const BenchFailure&) {
  }
  return note;
}

ExitInfo Duplink::Close() {
  const ExitInfo e = child_.Terminate(Millis(10000));
  if (!e.exited_ok()) {
    std::string err;
    try {
      err = ReadFile(stderr_);
    } catch (...) {
    }
    throw BenchFailure("duplink did not close cleanly on SIGTERM (" + e.Describe() + ")" +
                       (err.empty() ? "" : "; stderr:\n" + err));
  }
  return e;
}

Sim Sim::Start(const Tools& tools, const fs::path& run_dir, const std::vector<std::string>& args) {
  Sim s;
  s.dir_ = run_dir / "handheld";
  s.platform_ = s.dir_ / "platform.toml";
  s.stdout_ = run_dir / "sim.stdout";
  fs::create_directories(run_dir);
  // A "ready " line left by an earlier run in the same directory would end the wait below at once.
  fs::remove(s.stdout_);
  SpawnOptions o;
  o.argv = {tools.sim.string(), "--dir", s.dir_.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_path = s.stdout_.string();
  o.stderr_path = (run_dir / "sim.stderr").string();
  s.child_ = Child::Spawn(o);
  WaitForFile(
      s.stdout_,
      [&](const std::string& c) {
        if (c.find("ready ") != std::string::npos) return true;
        if (s.child_.WaitFor(Millis(0)))
          throw BenchFailure("q731-sim ended (" + s.child_.exit_info()->Describe() + ") before it was ready; see " +
                             o.stderr_path);
        return false;
      },
      Millis(15000), "q731-sim's \"ready\" line");
  return s;
}

// Reads once without waiting: a missing file throws from ReadFile, and malformed JSON is turned
// into a BenchFailure that names the path.
nlohmann::json Sim::Report() const {
  const fs::path p = dir_ / "report.json";
  try {
    return nlohmann::json::parse(ReadFile(p));
  } catch (const nlohmann::json::exception& e) {
    throw BenchFailure("cannot parse " + p.string() + ": " + e.what());
  }
}

nlohmann::json Sim::WaitForReport(const std::function<bool(const nlohmann::json&)>& holds,
                                  std::chrono::milliseconds timeout, const std::string& what, int also) const {
  nlohmann::json found;
  WaitForFile(
      dir_ / "report.json",
      [&](const std::string& c) {
        // The simulator replaces the file by a rename: a read sees a whole report or none.
        if (c.empty()) return false;
        // With exceptions off, bad JSON gives a discarded value, which counts as "not yet" and
        // keeps the wait going; `holds` sees only parsed reports.
        auto j = nlohmann::json::parse(c, nullptr, false);
        if (j.is_discarded() || !holds(j)) return false;
        found = std::move(j);
        return true;
      },
      timeout, what, also);
  return found;
}

nlohmann::json Sim::Stop() {
  const ExitInfo e = child_.Terminate(Millis(10000));
  // Any exit code passes here, unlike in Duplink::Close(); only an end without a normal exit
  // fails. The report is read after that, so it is the last one written.
  if (!WIFEXITED(e.status)) throw BenchFailure("q731-sim did not end cleanly on SIGTERM (" + e.Describe() + ")");
  return Report();
}

void Sim::CheckFirmwareWhole(const nlohmann::json& report, const fs::path& image) const {
  const fs::path got = dir_ / "received" / "firmware.bin";
  const std::string want = ReadFile(image);
  std::string have;
  try {
    have = ReadFile(got);
  } catch (const BenchFailure&) {
    throw BenchFailure("the module saved no firmware (" + got.string() + " missing)");
  }
  if (have.size() != want.size())
    throw BenchFailure("the module received " + std::to_string(have.size()) + " firmware bytes, the image has " +
                       std::to_string(want.size()) + " (" + got.string() + ")");
  if (have != want) {
    // No bound is needed: the sizes are equal and the contents differ, so a mismatch exists. For
    // "abcd" against "abxd" the loop stops at 2.
    std::size_t i = 0;
    while (have[i] == want[i]) ++i;
    throw BenchFailure("the firmware the module received differs from " + image.string() + " at byte " +
                       std::to_string(i));
  }
  // A report without "firmware" makes at() throw, while a missing "verdict" becomes an empty
  // string and fails the comparison below.
  const auto verdict = report.at("firmware").value("verdict", "");
  if (verdict != "accepted")
    throw BenchFailure("the module's firmware verdict was \"" + verdict + "\", not \"accepted\" (" +
                       (dir_ / "report.json").string() + ")");
}

fs::path WriteBridgePlatform(const fs::path& dir, const std::string& com1, Peer peer, const std::string& peer_device) {
  fs::create_directories(dir / "no_supply");
  std::ostringstream t;
  t << "# Platform settings of a bench run: the bench's own pty pairs, no AC supply.\n[devices]\n";
  t << "\"COM1:\" = \"" << com1 << "\"\n";
  t << (peer == Peer::Irda ? "\"COM3:\"" : "\"COM2:\"") << " = \"" << peer_device << "\"\n";
  // Each four backslashes here become two in the file, which a TOML basic string reads as one.
  t << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = 1\n";
  if (peer == Peer::Bt) t << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial2\"]\nIndex = 2\n";
  t << "\n[power]\nsupply_dir = \"" << (dir / "no_supply").string() << "\"\n";
  t << "\n[device_reset]\nmethod = \"refuse\"\n";
  const fs::path file = dir / "platform.toml";
  WriteFile(file, t.str());
  return file;
}

BenchLines BenchLines::Make(const fs::path& dir, Peer peer) {
  FreshDir(dir);
  // The platform path starts empty because the settings file needs the slave paths, known only
  // once the pairs are open. FreshDir has to run before the file is written, since it empties the
  // directory.
  BenchLines lines{dir, PtyPair::Open(), PtyPair::Open(), {}};
  lines.platform = WriteBridgePlatform(dir, lines.ff.slave_path(), peer, lines.peer.slave_path());
  return lines;
}

Duplink StartAtBanner(const Tools& tools, const BenchLines& lines) {
  Duplink d = Duplink::Start(tools, lines.platform, lines.dir / "console.out");
  d.WaitForText(Duplink::kBanner, Millis(10000), "duplink's banner");
  return d;
}

// The peer is chosen before the open command; for Peer::Irda nothing is sent, as it is the
// default.
void OpenBridge(Duplink& duplink, Peer peer, const std::string& what) {
  if (peer == Peer::Bt) duplink.Command("IDM_PEER_BT");
  duplink.Command("IDM_BRIDGE_OPEN");
  // Commands are handled in order: once the bridge reports its line settings,
  // every command sent before it has taken effect.
  const std::string opened =
      duplink.WaitForText("Baudrate:115200,Parity:none", Millis(10000), what + ": the bridge's start text");
  if (opened.find("INVALID_HANDLE_VALUE") != std::string::npos)
    throw BenchFailure(what + ": a bridge port did not open:\n" + opened);
}

void CloseBridge(Duplink& duplink) {
  duplink.Command("IDM_BRIDGE_CLOSE");
  duplink.WaitForText("COMs released, R/W threads stopped", Millis(10000), "the bridge's stop text");
}

}  // namespace bench
