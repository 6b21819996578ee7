// duplink-station with the real duplink against simulated handhelds, as the
// README shows it: sixteen units at once (one whose line hangs up at firmware
// block 300 and comes back, retried and then done; one whose firmware is
// refused, not retried), and the hot plug of a by-path link to a simulator's
// line in a folder the station watches. The simulators are unpaced, so an
// update takes seconds, not minutes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/shell_process.h"
#include "support/station_support.h"

namespace {

using namespace std::chrono_literals;
using shell_e2e::Child;
using shell_e2e::Handheld;
using shell_e2e::ReadWholeFile;
using shell_e2e::TempDir;
using shell_e2e::WriteWholeFile;
using station_test::CausesOf;
using station_test::kStation;
namespace fs = std::filesystem;

// Hang guards only, wide for sanitizer builds on a two-core machine.
constexpr auto kLimit = 600s;

bool SameBytes(const std::string& a, const std::string& b) {
  return fs::exists(a) && fs::exists(b) && ReadWholeFile(a) == ReadWholeFile(b);
}

bool Eventually(const std::function<bool()>& done) { return station_test::Eventually(done, kLimit); }

// The station's exit status once it has ended and all it wrote is read.
std::optional<int> Ended(Child& station) {
  const auto status = station.Wait(kLimit);
  if (status) {
    station.out().WaitEnded(kLimit);
    station.err().WaitEnded(kLimit);
  }
  return status;
}

// Each station's duplinks get a runtime folder of their own: tests that run
// at once name their units alike ("bench"), and duplink's instances, keyed by
// name in the runtime folder, would refuse each other's second copy.
std::unique_ptr<Child> Station(const std::vector<std::string>& args) {
  static std::vector<std::unique_ptr<TempDir>> runtimes;  // until the test process ends
  runtimes.push_back(std::make_unique<TempDir>());
  ::chmod(runtimes.back()->path().c_str(), 0700);
  std::vector<std::string> argv = {kStation, "--duplink", DUPLINK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv,
                                 std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtimes.back()->path()}});
}

TEST(StationWithDuplink, SixteenUnitsAtOnce) {
  TempDir dir;
  constexpr int kUnits = 16;
  std::vector<std::unique_ptr<Handheld>> sims;
  std::string file =
      "[station]\nretries = 2\nsummary = \"" + dir / "summary.jsonl" + "\"\nlogs = \"" + dir / "logs" + "\"\n";
  for (int i = 1; i <= kUnits; ++i) {
    std::vector<std::string> faults;
    if (i == 1) faults = {"--hang-up-at", "14:300", "--offer-again", "300"};  // its line comes back
    if (i == 2) faults = {"--bad-checksum"};
    sims.push_back(std::make_unique<Handheld>(dir / ("sim" + std::to_string(i)), faults));
    ASSERT_TRUE(sims.back()->ready()) << "simulator " << i;
    file +=
        "[[unit]]\nname = \"bench-" + std::to_string(i) + "\"\nplatform = \"" + sims.back()->PlatformFile() + "\"\n";
  }
  WriteWholeFile(dir / "station.toml", file);

  auto station = Station({"--once", dir / "station.toml"});
  const auto status = Ended(*station);
  ASSERT_TRUE(status) << "the station did not end";
  EXPECT_EQ(*status, 1) << "bench-2's last run was refused";

  const auto rows = station_test::SummaryRows(dir / "summary.jsonl");
  EXPECT_EQ(CausesOf(rows, "bench-1"), (std::vector<std::string>{"went-away", "done"}));
  EXPECT_EQ(CausesOf(rows, "bench-2"), std::vector<std::string>{"refused"}) << "a refusal is never retried";
  for (int i = 3; i <= kUnits; ++i)
    EXPECT_EQ(CausesOf(rows, "bench-" + std::to_string(i)), std::vector<std::string>{"done"}) << i;
  for (const auto& r : rows) {
    const int status_of_row = r["status"];
    EXPECT_EQ(status_of_row, r["cause"] == "done" ? 0 : r["cause"] == "refused" ? 20 : 22) << r.dump();
    EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u) << r.dump();
    EXPECT_GE(r["attempts"].get<int>(), 1) << r.dump();
    EXPECT_EQ(station_test::EventsAgainstSchema(r["log"]), "");
  }
  // A failed run leaves its recording in its unit's folder; a done one none.
  const auto recordings = [&](const std::string& unit) {
    int n = 0;
    for (const auto& r : rows)
      if (r["unit"] == unit)
        for (const auto& f :
             std::filesystem::directory_iterator(std::filesystem::path(r["log"].get<std::string>()).parent_path()))
          n += f.path().extension() == ".pcapng" ? 1 : 0;
    return n;
  };
  EXPECT_GE(recordings("bench-2"), 1) << "the refused run's recording";
  EXPECT_EQ(recordings("bench-3"), 0);
  // Each module got the whole image, bench-1's on its retry.
  for (int i = 1; i <= kUnits; ++i) {
    if (i == 2) continue;
    EXPECT_TRUE(
        SameBytes(sims[i - 1]->dir() + "/received/firmware.bin", std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin"))
        << "bench-" << i;
  }
  // The final table, and the CSV with a row per run.
  const std::string out = station->out().Text();
  EXPECT_NE(out.find("bench-2"), std::string::npos);
  EXPECT_NE(out.find("failed: refused (20)"), std::string::npos) << out;
  std::istringstream csv(ReadWholeFile(dir / "summary.csv"));
  std::size_t lines = 0;
  for (std::string line; std::getline(csv, line);) ++lines;
  EXPECT_EQ(lines, rows.size() + 1);
}

// The station's children as the kernel lists them.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> pids;
  std::istringstream list(ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; list >> child;) pids.push_back(child);
  return pids;
}

// Gone, or a zombie nobody has collected yet: in either case no longer running.
bool Gone(pid_t pid) {
  std::error_code ec;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat, ec)) return true;
  const std::string text = ReadWholeFile(stat);
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
}

// Whether any run log under `dir` shows a firmware block sent.
bool SomeBlockSent(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && ReadWholeFile(it->path()).find("\"event\":\"block\"") != std::string::npos)
      return true;
  return false;
}

// The station killed outright mid-update (SIGKILL: nothing of its own runs):
// its duplink is told by the kernel and ends, it does not go on flashing alone.
TEST(StationWithDuplink, KilledMidUpdateLeavesNoDuplink) {
  TempDir dir;
  Handheld sim(dir / "sim", {"--pace", "115200"});
  ASSERT_TRUE(sim.ready());
  WriteWholeFile(dir / "station.toml", "[station]\nsummary = \"" + dir / "summary.jsonl" + "\"\nlogs = \"" +
                                           dir / "logs" + "\"\n[[unit]]\nname = \"bench\"\nplatform = \"" +
                                           sim.PlatformFile() + "\"\n");
  auto station = Station({"--once", dir / "station.toml"});
  std::vector<pid_t> duplinks;
  ASSERT_TRUE(Eventually([&] {
    duplinks = ChildrenOf(station->pid());
    return !duplinks.empty() && SomeBlockSent(dir / "logs");
  })) << "the update never got under way";
  station->Signal(SIGKILL);
  ASSERT_TRUE(station->Wait(kLimit));
  for (pid_t pid : duplinks) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "duplink " << pid << " goes on";
}

// With the module's identity asked for, the summary and the view name the
// module itself, as duplink read it before the update.
TEST(StationWithDuplink, TheModulesIdentityInTheSummary) {
  TempDir dir;
  Handheld sim(dir / "sim", {"--imei", "356938035643809", "--revision", "R7"});
  ASSERT_TRUE(sim.ready());
  WriteWholeFile(dir / "unit.toml", ReadWholeFile(sim.PlatformFile()) + "\n[update]\nidentify = \"at\"\n");
  WriteWholeFile(dir / "station.toml", "[station]\nsummary = \"" + dir / "summary.jsonl" + "\"\nlogs = \"" +
                                           dir / "logs" + "\"\n[[unit]]\nname = \"bench\"\nplatform = \"" +
                                           dir / "unit.toml" + "\"\n");
  auto station = Station({"--once", dir / "station.toml"});
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << station->out().Text() << station->err().Text();
  const auto rows = station_test::SummaryRows(dir / "summary.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["cause"], "done") << rows[0].dump();
  EXPECT_EQ(rows[0]["identity"], "356938035643809") << rows[0].dump();
  EXPECT_EQ(rows[0]["revision"], "R7") << rows[0].dump();
  EXPECT_EQ(station_test::EventsAgainstSchema(rows[0]["log"]), "");
  EXPECT_NE(station->out().Text().find("bench: module 356938035643809, revision R7"), std::string::npos)
      << station->out().Text();
}

// The line of `text` at which `piece` is.
std::size_t LineOf(const std::string& text, const std::string& piece) {
  const auto at = text.find(piece);
  if (at == std::string::npos) return 0;
  const std::string before = text.substr(0, at);
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

// Units that fail before their update begins say why, at the user's own file
// and line: a template duplink refuses, a unit's reset it refuses, a device
// that is not there.
TEST(StationWithDuplink, FailuresBeforeTheRunSayWhereAndWhy) {
  TempDir dir;
  const std::string tpl = "[devices]\n\"RIL1:\" = \"bench\"\n\n[module_reset]\nline = \"bogus\"\n";
  WriteWholeFile(dir / "template.toml", tpl);
  const std::string text = "[station]\ntemplate = \"" + dir / "template.toml" + "\"\nsummary = \"" +
                           dir / "summary.jsonl" + "\"\nlogs = \"" + dir / "logs" +
                           "\"\n"
                           "[[unit]]\nname = \"tpl\"\ndevice = \"/dev/null\"\n"
                           "[[unit]]\nname = \"reset\"\ndevice = \"/dev/null\"\n"
                           "[unit.module_reset]\nline = \"rts\"\nwidth_ms = \"long\"\n"
                           "[[unit]]\nname = \"missing\"\ndevice = \"" +
                           dir / "ttyNone" + "\"\n";
  WriteWholeFile(dir / "station.toml", text);
  auto station = Station({"--once", dir / "station.toml"});
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const auto rows = station_test::SummaryRows(dir / "summary.jsonl");
  struct Want {
    const char* unit;
    const char* cause;
    std::string message;
  };
  const Want wants[] = {
      {"tpl", "exit-2",
       dir / "template.toml:" + std::to_string(LineOf(tpl, "line = ")) +
           ": module_reset.line: expected \"dtr\", \"rts\", \"gpio\" or \"command\", found \"bogus\""},
      {"reset", "exit-2",
       dir / "station.toml:" + std::to_string(LineOf(text, "width_ms")) +
           ": module_reset.width_ms: expected an integer, found a string"},
      {"missing", "not-started",
       dir / "station.toml:" + std::to_string(LineOf(text, "ttyNone")) + ": " + dir / "ttyNone" + ": no such device"},
  };
  const std::string out = station->out().Text();
  for (const auto& w : wants) {
    const auto mine = station_test::RowsOf(rows, w.unit);
    ASSERT_EQ(mine.size(), 1u) << w.unit;
    EXPECT_EQ(mine[0]["cause"], w.cause) << w.unit;
    EXPECT_EQ(mine[0]["message"], w.message) << w.unit;
    // In the view too: the plain line of its end.
    EXPECT_NE(out.find(std::string(w.unit) + ": failed: "), std::string::npos) << out;
    EXPECT_NE(out.find(w.message), std::string::npos) << out;
  }
  EXPECT_TRUE(station_test::RowsOf(rows, "missing")[0]["status"].is_null()) << "duplink never ran for it";
}

TEST(StationWithDuplink, HotPlugOfAByPathLink) {
  TempDir dir;
  // The line hangs up at block 100 and comes back as a new pty, as an adapter unplugged and plugged in again.
  Handheld sim(dir / "sim", {"--hang-up-at", "14:100", "--offer-again", "100"});
  ASSERT_TRUE(sim.ready());
  const std::string by_path = dir / "dev/serial/by-path";
  WriteWholeFile(dir / "station.toml", "[station]\ntemplate = \"" + sim.PlatformFile() + "\"\nsummary = \"" +
                                           dir / "summary.jsonl" + "\"\nlogs = \"" + dir / "logs" +
                                           "\"\n[match]\ndevices = \"" + by_path + "/*-port0\"\n");
  auto station = Station({dir / "station.toml"});
  const std::string link = by_path + "/pci-0000:00:14.0-usb-0:1.4:1.0-port0";
  auto plug = [&] {
    fs::create_directories(by_path);
    fs::create_symlink(fs::canonical(sim.dir() + "/line-COM1"), link);
  };
  plug();
  auto rows = [&] {
    return fs::exists(dir / "summary.jsonl") ? station_test::SummaryRows(dir / "summary.jsonl")
                                             : std::vector<nlohmann::json>{};
  };
  ASSERT_TRUE(Eventually([&] { return rows().size() == 1; })) << station->out().Text() << station->err().Text();
  EXPECT_EQ(rows()[0]["cause"], "went-away");
  EXPECT_EQ(rows()[0]["device"], link);
  // udev removes the link of the gone adapter and makes one for the new tty.
  fs::remove(link);
  ASSERT_TRUE(Eventually([&] {
    const auto r = nlohmann::json::parse(ReadWholeFile(sim.dir() + "/report.json"), nullptr, false);
    return !r.is_discarded() && !r["hang_up"].is_null() && !r["hang_up"]["offered_again_ms"].is_null();
  }));
  plug();
  EXPECT_TRUE(Eventually([&] { return rows().size() == 2; }));
  station->Signal(SIGINT);
  const auto status = Ended(*station);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << station->out().Text() << station->err().Text();
  ASSERT_EQ(rows().size(), 2u) << "one run per plug-in";
  EXPECT_EQ(rows()[1]["cause"], "done");
  EXPECT_EQ(rows()[1]["unit"], "pci-0000:00:14.0-usb-0:1.4:1.0-port0");
  EXPECT_TRUE(SameBytes(sim.dir() + "/received/firmware.bin", std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin"));
}

}  // namespace
