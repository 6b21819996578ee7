// duplink-station run as a user runs it, with a stand-in duplink
// (fake_duplink.py) whose runs end as each test's script says: the retries
// and what is never retried, the summary's rows, the station's status, the
// hot plug through a watched by-path folder, SIGINT once and twice, the live
// view on a terminal and the plain lines in a pipe, a bad station file.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/shell_process.h"
#include "support/station_support.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Child;
using shell_e2e::ReadWholeFile;
using shell_e2e::TempDir;
using shell_e2e::WriteWholeFile;
using station_test::kStation;
using station_test::RowsOf;
using station_test::SummaryRows;
namespace fs = std::filesystem;

// Hang guards only: a run of the stand-in takes well under a second.
constexpr auto kLimit = 60s;

const std::string kFake = std::string(DUPLINK_STATION_TEST_DIR) + "/fake_duplink.py";

bool Eventually(const std::function<bool()>& done) { return station_test::Eventually(done, kLimit); }

// A station folder: the template, the station file and the summary in one place.
struct StationDir {
  TempDir dir;
  StationDir() { WriteWholeFile(dir / "template.toml", "[devices]\n\"RIL1:\" = \"bench\"\n"); }
  std::string File(const std::string& body) const {
    WriteWholeFile(dir / "station.toml", "[station]\ntemplate = \"" + dir / "template.toml" + "\"\nsummary = \"" +
                                             dir / "summary.jsonl" + "\"\nlogs = \"" + dir / "logs" + "\"\n" + body);
    return dir / "station.toml";
  }
  // A device whose runs end as `script` says (fake_duplink.py).
  std::string Device(const std::string& name, const std::string& script) const {
    WriteWholeFile(dir / name, script);
    return dir / name;
  }
  std::string Unit(const std::string& name, const std::string& script) const {
    return "[[unit]]\nname = \"" + name + "\"\ndevice = \"" + Device(name, script) + "\"\n";
  }
  std::vector<nlohmann::json> Rows() const { return SummaryRows(dir / "summary.jsonl"); }
  int Runs(const std::string& device) const {
    std::istringstream in(ReadWholeFile(device + ".runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

// The station's exit status once it has ended and all it wrote is read (its
// streams are read on threads of their own, which may lag its end).
std::optional<int> Ended(Child& station) {
  const auto status = station.Wait(kLimit);
  if (status) {
    station.out().WaitEnded(kLimit);
    station.err().WaitEnded(kLimit);
  }
  return status;
}

std::unique_ptr<Child> StartStation(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kStation, "--duplink", kFake};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, std::map<std::string, std::string>{});
}

struct OnceCase {
  const char* name;
  int retries;
  const char* script;
  std::vector<const char*> causes;  // of the unit's runs, in order
};

TEST(StationOnce, RetriesWhatMayPassAndNeverARefusal) {
  const OnceCase cases[] = {
      {"passes", 2, "0", {"done"}},
      {"silent_then_passes", 2, "21 0", {"no-answer", "done"}},
      {"attempts_then_passes", 2, "26 0", {"attempts", "done"}},
      {"refused", 2, "20 0", {"refused"}},
      {"silent_every_time", 2, "21", {"no-answer", "no-answer", "no-answer"}},
      {"no_ac", 2, "23 0", {"no-ac"}},
      {"silent_without_retries", 0, "21 0", {"no-answer"}},
  };
  // One station per retries setting, every case of it at once.
  for (const int retries : {0, 2}) {
    StationDir s;
    std::string units;
    for (const auto& c : cases)
      if (c.retries == retries) units += s.Unit(c.name, c.script);
    auto station = StartStation({"--once", s.File("retries = " + std::to_string(retries) + "\n" + units)});
    const auto status = Ended(*station);
    ASSERT_TRUE(status) << "the station did not end";
    EXPECT_EQ(*status, 1) << "not every unit's last run was done";
    const auto rows = s.Rows();
    for (const auto& c : cases) {
      if (c.retries != retries) continue;
      const auto mine = RowsOf(rows, c.name);
      ASSERT_EQ(mine.size(), c.causes.size()) << c.name;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i]["cause"], c.causes[i]) << c.name << " run " << i + 1;
        EXPECT_EQ(mine[i]["run"], i + 1) << c.name;
        EXPECT_EQ(mine[i]["outcome"], std::string(c.causes[i]) == "done" ? "done" : "failed") << c.name;
      }
      EXPECT_EQ(s.Runs(s.dir / c.name), static_cast<int>(c.causes.size())) << c.name;
      // The final table names each unit with its last run.
      EXPECT_NE(station->out().Text().find(c.name), std::string::npos);
    }
    // The CSV beside the summary has a header and a row per run.
    std::istringstream csv(ReadWholeFile(s.dir / "summary.csv"));
    std::size_t lines = 0;
    for (std::string line; std::getline(csv, line);) ++lines;
    EXPECT_EQ(lines, rows.size() + 1);
  }
}

TEST(StationOnce, StatusZeroWhenEveryLastRunWasDone) {
  StationDir s;
  auto station =
      StartStation({"--once", s.File("retries = 1\n" + s.Unit("a", "0") + s.Unit("b", "22 0") + s.Unit("c", "21 0"))});
  // b's line went away: its retry waits for the device to come back as a new node.
  ASSERT_TRUE(Eventually([&] { return s.Runs(s.dir / "b") == 1 && RowsOf(s.Rows(), "b").size() == 1; }));
  fs::rename(s.dir / "b", s.dir / "b.away");
  fs::copy_file(s.dir / "b.away", s.dir / "b");
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << station->out().Text() << station->err().Text();
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["usb_serial"], "FAKE-" + r["unit"].get<std::string>());
    EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u) << "the firmware image's, from the start event";
    EXPECT_TRUE(fs::exists(r["log"].get<std::string>())) << "each run's events are kept";
    // The stand-in keeps to the event stream's schema, as duplink does.
    EXPECT_EQ(station_test::EventsAgainstSchema(r["log"]), "");
  }
  EXPECT_EQ(RowsOf(rows, "b").back()["cause"], "done");
  // Each unit ran on its own instance, with its own settings.
  const std::string settings = ReadWholeFile(s.dir / "logs/b/platform.toml");
  EXPECT_NE(settings.find("name = 'b'"), std::string::npos) << settings;
}

TEST(StationHotPlug, StartsOncePerPlugIn) {
  StationDir s;
  // The by-path folder does not exist yet, as on a host with no adapter plugged in.
  const std::string by_path = s.dir / "serial/by-path";
  auto station = StartStation({s.File("[match]\ndevices = \"" + by_path + "/*-port0\"\n")});
  const std::string adapter = s.Device("adapter", "gone 0");
  fs::create_directories(by_path);
  const std::string link = by_path + "/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
  fs::create_symlink(adapter, by_path + "/pci-0000:00:14.0-usb-0:1.3:1.0-port1");  // another pattern: no unit
  fs::create_symlink(adapter, link);
  // Plugged in: the run starts; unplugged mid-update: it ends as went-away.
  ASSERT_TRUE(Eventually([&] { return s.Runs(link) == 1; })) << station->err().Text();
  fs::remove(link);
  ASSERT_TRUE(Eventually([&] { return s.Rows().size() == 1; }));
  EXPECT_EQ(s.Rows()[0]["cause"], "went-away");
  EXPECT_EQ(s.Rows()[0]["device"], link);
  EXPECT_EQ(s.Rows()[0]["tty"], fs::canonical(adapter).string()) << "where the link led, not the link";
  // Plugged in again: a new run, which passes; the link stays, and nothing starts again.
  fs::create_symlink(adapter, link);
  ASSERT_TRUE(Eventually([&] { return s.Rows().size() == 2; }));
  station->Signal(SIGINT);
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << "the unit's last run was done";
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["cause"], "done");
  EXPECT_EQ(rows[1]["unit"], "pci-0000:00:14.0-usb-0:1.2:1.0-port0");
  EXPECT_EQ(s.Runs(link), 2);
  // Plain lines in a pipe.
  EXPECT_NE(station->out().Text().find("pci-0000:00:14.0-usb-0:1.2:1.0-port0: started on " + link), std::string::npos)
      << station->out().Text();
}

// Two devices of one file name in two folders are two units: each runs on its
// own instance with its own settings and files, and each row is its own run's.
TEST(StationMatch, TwoDevicesOfOneFileNameAreTwoUnits) {
  StationDir s;
  fs::create_directories(s.dir / "dev/a");
  fs::create_directories(s.dir / "dev/b");
  const std::string a = s.Device("dev/a/ttyQ", "0"), b = s.Device("dev/b/ttyQ", "20");
  auto station = StartStation({"--once", s.File("[match]\ndevices = \"" + s.dir / "dev/*/ttyQ" + "\"\n")});
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << "b's run was refused";
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 2u) << station->out().Text();
  std::set<std::string> names, folders, instances;
  for (const auto& r : rows) {
    const std::string device = r["device"];
    ASSERT_TRUE(device == a || device == b) << r.dump();
    EXPECT_EQ(r["cause"], device == a ? "done" : "refused") << r.dump();
    EXPECT_EQ(r["tty"], device) << r.dump();
    // The instance the fake ran as, from that device's own record of its run.
    std::istringstream runs(ReadWholeFile(device + ".runs"));
    std::string instance;
    runs >> instance;
    EXPECT_EQ(r["usb_serial"], "FAKE-" + instance) << "the identity from this unit's own run";
    instances.insert(instance);
    names.insert(r["unit"].get<std::string>());
    folders.insert(fs::path(r["log"].get<std::string>()).parent_path().string());
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_EQ(instances.size(), 2u);
  EXPECT_EQ(s.Runs(a), 1);
  EXPECT_EQ(s.Runs(b), 1);
}

// A module is known by its identity: one that failed on one port and was then
// done on another is done, and the station's status says so; without an
// identity each port's last run counts.
TEST(StationOnce, AModuleMovedToAnotherPortIsOneModule) {
  for (const bool identified : {true, false}) {
    StationDir s;
    const std::string imei = identified ? "imei:352099001761481 " : "";
    auto station = StartStation({"--once", s.File(s.Unit("a", imei + "21") + s.Unit("b", imei + "release"))});
    // a fails first; then b, the same module on another port, is done.
    ASSERT_TRUE(Eventually([&] { return RowsOf(s.Rows(), "a").size() == 1 && fs::exists(s.dir / "b.holding"); }));
    WriteWholeFile(s.dir / "b.release", "");
    const auto status = Ended(*station);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, identified ? 0 : 1) << station->out().Text();
    const auto rows = s.Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(station_test::EventsAgainstSchema(r["log"]), "") << "the stand-in's module event is duplink's";
      EXPECT_EQ(r["identity"], identified ? nlohmann::json("352099001761481") : nlohmann::json()) << r.dump();
      EXPECT_EQ(r["revision"], identified ? nlohmann::json("R1") : nlohmann::json()) << r.dump();
    }
    if (identified) {
      EXPECT_NE(station->out().Text().find("a: module 352099001761481, revision R1"), std::string::npos)
          << station->out().Text();
      EXPECT_NE(station->out().Text().find("[352099001761481]"), std::string::npos) << "in the final table";
    }
  }
}

TEST(StationOnce, NothingMatchedIsAStatusOfItsOwn) {
  StationDir s;
  auto station = StartStation({"--once", s.File("[match]\ndevices = \"" + s.dir / "serial/by-path/*-port0" + "\"\n")});
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_NE(station->err().Text().find("nothing to run: [match] devices matched no device (" +
                                       s.dir / "serial/by-path/*-port0)"),
            std::string::npos)
      << station->err().Text();
  EXPECT_TRUE(s.Rows().empty());
}

// Paths that appear in a watched folder and go again at once (links made and
// removed, links to nothing) are no units: no rows, no "not run" line, and the
// status is the real unit's alone.
TEST(StationHotPlug, PathsThatComeAndGoAreNoUnits) {
  StationDir s;
  const std::string by_path = s.dir / "serial/by-path";
  fs::create_directories(by_path);
  auto station = StartStation({s.File("[match]\ndevices = \"" + by_path + "/*-port0\"\n")});
  const std::string adapter = s.Device("adapter", "release");
  const std::string other = s.Device("other", "0");
  const std::string link = by_path + "/real-port0";
  fs::create_symlink(adapter, link);
  ASSERT_TRUE(Eventually([&] { return fs::exists(link + ".holding"); })) << station->err().Text();
  for (int i = 0; i < 10000; ++i) {
    const std::string flood = by_path + "/flood-" + std::to_string(i) + "-port0";
    fs::create_symlink(i % 2 ? other : s.dir / "nothing", flood);
    fs::remove(flood);
  }
  WriteWholeFile(link + ".release", "");
  ASSERT_TRUE(Eventually([&] { return !RowsOf(s.Rows(), "real-port0").empty(); }));
  station->Signal(SIGINT);
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << station->out().Text() << station->err().Text();
  for (const auto& r : s.Rows())
    // A path that stayed long enough for its run to be flashed is a unit, honestly recorded.
    EXPECT_TRUE(r["unit"] == "real-port0" || r["outcome"] == "done") << r.dump();
  EXPECT_EQ(station->out().Text().find("not run"), std::string::npos) << station->out().Text();
  // Nor are their logs kept: a folder for each unit on record only.
  std::set<std::string> folders;
  for (const auto& r : s.Rows()) folders.insert(fs::path(r["log"].get<std::string>()).parent_path().string());
  for (const auto& entry : fs::directory_iterator(s.dir / "logs"))
    EXPECT_TRUE(folders.count(entry.path().string())) << entry.path();
}

TEST(StationSignals, FirstInterruptLetsRunsEndSecondInterruptsThem) {
  StationDir s;
  const std::string late = s.dir / "late";
  auto station = StartStation({s.File(s.Unit("a", "hold") + s.Unit("b", "hold") +
                                      "[[unit]]\nname = \"late\"\n"
                                      "device = \"" +
                                      late + "\"\n")});
  ASSERT_TRUE(Eventually([&] { return fs::exists(s.dir / "a.holding") && fs::exists(s.dir / "b.holding"); }));
  station->Signal(SIGINT);
  ASSERT_TRUE(station->err().WaitForText("no new runs; 2 running", kLimit)) << station->err().Text();
  // A device that appears now starts nothing.
  s.Device("late", "0");
  EXPECT_FALSE(station->Wait(200ms)) << "the station ended while its runs went on";
  station->Signal(SIGINT);
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const auto rows = s.Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["cause"], "interrupted");
    EXPECT_EQ(r["status"], 28);
  }
  EXPECT_FALSE(fs::exists(late + ".runs"));
  EXPECT_NE(station->out().Text().find("not run"), std::string::npos) << station->out().Text();
}

// The live view on a terminal: the block of unit lines redrawn in place.
TEST(StationView, RedrawsInPlaceOnATerminal) {
  StationDir s;
  const std::string file = s.File(s.Unit("a", "0") + s.Unit("b", "20"));
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 50;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  shell_e2e::Fd master_fd(master), slave_fd(slave);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> args = {kStation, "--duplink", kFake, "--once", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  slave_fd.Reset();
  std::string screen;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the station has closed its end
    screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(screen.find("\x1b[2A"), std::string::npos) << "the two lines are drawn over";
  EXPECT_NE(screen.find("failed: refused (20)"), std::string::npos);
  EXPECT_EQ(screen.find(": started on"), std::string::npos) << "no plain lines on a terminal";
  EXPECT_NE(screen.find("LAST RUN"), std::string::npos) << "the final table";
}

// What a terminal shows after the bytes a program wrote: the few controls the
// live view uses (carriage return, line feed, cursor up, erase line, erase
// below); anything else is drawn as it is.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      int n = 0;
      while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) n = n * 10 + (bytes[j++] - '0');
      if (j == bytes.size()) break;
      if (bytes[j] == 'A') row -= std::min<std::size_t>(row, n ? n : 1);
      if (bytes[j] == 'K' && n == 2) rows[row].clear();
      if (bytes[j] == 'J') {
        rows[row].resize(std::min(rows[row].size(), col));
        rows.resize(row + 1);
      }
      i = j;
    } else {
      if (rows[row].size() < col + 1) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::size_t RowsWith(const std::vector<std::string>& screen, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(screen.begin(), screen.end(), [&](const auto& r) { return r.find(text) != std::string::npos; }));
}

// Ctrl-C typed on the terminal the station runs on (its controlling terminal,
// as in a shell): each answer stays on the screen above the live block, the
// block is drawn once, and a name's control characters reach the screen
// escaped, never as controls.
TEST(StationView, CtrlCOnATerminalIsSeenAndLeavesNoStaleRows) {
  StationDir s;
  const std::string file =
      s.File(s.Unit("a", "hold") + "[[unit]]\nname = \"b\\u001b[31m\"\ndevice = \"" + s.Device("b", "hold") + "\"\n");
  int master = -1, slave = -1;
  char slave_name[256];
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 50;
  ASSERT_EQ(::openpty(&master, &slave, slave_name, nullptr, &ws), 0);
  shell_e2e::Fd master_fd(master), slave_fd(slave);
  // A session of its own that opens the terminal: it becomes the station's
  // controlling terminal, and Ctrl-C on it goes to the station's process group.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, slave);
  posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {kStation, "--duplink", kFake, file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  slave_fd.Reset();
  std::string bytes;
  // Reads what the station writes until `done` holds of it (or the terminal closes).
  const auto read_until = [&](const std::function<bool()>& done) {
    char buf[4096];
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;  // EIO once the station has closed its end
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  };
  const auto holding = [&] { return fs::exists(s.dir / "a.holding") && fs::exists(s.dir / "b.holding"); };
  read_until([&] { return holding() && bytes.find("running") != std::string::npos; });
  ASSERT_TRUE(holding());
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  read_until([&] { return bytes.find("interrupt again to stop them") != std::string::npos; });
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  read_until([] { return false; });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "both runs were interrupted";

  const auto screen = Screen(bytes);
  std::string shown;
  for (const auto& r : screen) shown += r + "\n";
  EXPECT_EQ(RowsWith(screen, "duplink-station: stopping: no new runs; 2 running go on to their end"), 1u) << shown;
  EXPECT_EQ(RowsWith(screen, "duplink-station: interrupting 2 running update(s)"), 1u) << shown;
  // Each unit once in the block and once in the final table; the messages above the block.
  EXPECT_EQ(RowsWith(screen, s.dir / "a "), 2u) << shown;
  EXPECT_EQ(RowsWith(screen, "b\\x1B[31m"), 2u) << shown;
  EXPECT_EQ(bytes.find("b\x1b[31m"), std::string::npos) << "the name's escape went to the terminal raw";
  EXPECT_EQ(RowsWith(screen, "^C"), 0u) << "the echoed ^C is cleared by the next redraw\n" << shown;
  EXPECT_LT(std::find_if(screen.begin(), screen.end(),
                         [](const auto& r) { return r.find("stopping:") != std::string::npos; }) -
                screen.begin(),
            std::find_if(screen.begin(), screen.end(),
                         [&](const auto& r) { return r.find(s.dir / "a ") != std::string::npos; }) -
                screen.begin())
      << shown;
}

// A summary that cannot take a run's record (a full disk) fails the station:
// said on standard error and in the view, and in the status.
TEST(StationSummary, AFullDiskFailsTheStation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a full tmpfs is mounted in a mount namespace of its own";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (util-linux)";
  StationDir s;
  const std::string full = s.dir / "full";
  fs::create_directories(full);
  // The station file with its summary on the tmpfs.
  const std::string file = s.File(s.Unit("a", "0"));
  std::string text = ReadWholeFile(file);
  text.replace(text.find(s.dir / "summary.jsonl"), (s.dir / "summary.jsonl").size(), full + "/summary.jsonl");
  WriteWholeFile(file, text);
  // The CSV already has a whole page (its header is not written again) and the
  // JSON Lines file none, then the rest of the tmpfs is filled: no record fits.
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 99; "
      "head -c 4096 /dev/zero | tr '\\0' x > \"$0/summary.csv\"; : > \"$0/summary.jsonl\"; "
      "cat /dev/zero > \"$0/fill\" 2>/dev/null; exec \"$@\"";
  Child station({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, full, kStation,
                 "--duplink", kFake, "--once", file},
                {});
  const auto status = Ended(station);
  ASSERT_TRUE(status);
  if (*status == 99 || station.err().Text().find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << station.err().Text();
  EXPECT_EQ(*status, 2) << station.out().Text() << station.err().Text();
  const std::string said =
      "summary: a's run (done) not recorded: " + full + "/summary.jsonl: write: No space left on device";
  EXPECT_NE(station.err().Text().find("duplink-station: " + said), std::string::npos) << station.err().Text();
  EXPECT_NE(station.out().Text().find(said), std::string::npos) << "in the view too\n" << station.out().Text();
  EXPECT_NE(station.err().Text().find("1 run record(s) could not be written"), std::string::npos)
      << station.err().Text();
  EXPECT_EQ(s.Runs(s.dir / "a"), 1) << "the run itself went on";
}

// A summary that is no regular file stops the start at once (a FIFO with no
// reader would otherwise hold the open for ever).
TEST(StationSummary, OneThatIsNoFileStopsTheStart) {
  const std::pair<const char*, const char*> cases[] = {{"fifo", "not a regular file (a FIFO, socket or device)"},
                                                       {"folder", "Is a directory"}};
  for (const auto& [kind, why] : cases) {
    StationDir s;
    const std::string summary = s.dir / "summary.jsonl";
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(summary.c_str(), 0600), 0);
    else
      fs::create_directories(summary);
    auto station = StartStation({"--once", s.File(s.Unit("a", "0"))});
    const auto status = Ended(*station);
    ASSERT_TRUE(status) << kind;
    EXPECT_EQ(*status, 2) << kind;
    EXPECT_TRUE(station->err().WaitForText("summary " + summary + ": " + why, kLimit))
        << kind << ": " << station->err().Text();
    EXPECT_FALSE(fs::exists(s.dir / "a.runs")) << kind;
  }
}

// The station's files as the program meets them: none holds up the start (a
// FIFO no one writes, /dev/zero) or brings it down (32,000 dotted keys).
TEST(StationFile, FilesThatAreNoSettingsAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string deep = "[station]\nx";
  for (int i = 0; i < 32000; ++i) deep += ".x";
  WriteWholeFile(dir / "deep.toml", deep + " = 1\n");
  WriteWholeFile(dir / "zero.toml", "[station]\ntemplate = \"/dev/zero\"\n[match]\ndevices = \"/dev/x*\"\n");
  WriteWholeFile(dir / "unit.toml", "[[unit]]\nname = \"a\"\nplatform = \"" + fifo + "\"\n");
  const std::string not_regular = ": not a regular file (a FIFO, socket or device), so not a ";
  const std::pair<std::string, std::string> cases[] = {
      {fifo, fifo + not_regular + "station file"},
      {dir.path(), dir.path() + ": is a directory, not a station file"},
      {dir / "deep.toml", dir / "deep.toml:2: keys, tables and arrays nest deeper than 64 levels"},
      {dir / "zero.toml", "/dev/zero" + not_regular + "settings template"},
      {dir / "unit.toml", fifo + not_regular + "platform settings file"},
  };
  for (const auto& [file, said] : cases) {
    auto station = StartStation({"--once", file});
    const auto status = Ended(*station);
    ASSERT_TRUE(status) << file << ": the station did not end";
    EXPECT_EQ(*status, 2) << file;
    EXPECT_NE(station->err().Text().find("duplink-station: " + said), std::string::npos)
        << file << ": " << station->err().Text();
  }
}

TEST(StationFile, ABadOneStopsTheStartWithWhereAndWhy) {
  StationDir s;
  auto station = StartStation({s.File("retries = \"two\"\n" + s.Unit("a", "0"))});
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(
      station->err().WaitForText("station.toml:5: station.retries: expected an integer, found a string", kLimit))
      << station->err().Text();
  EXPECT_FALSE(fs::exists(s.dir / "a.runs"));
}

}  // namespace
