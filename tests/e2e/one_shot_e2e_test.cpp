// duplink from a script or a jig: `duplink --update` against the simulated
// handheld and its faults. Each outcome's exit status, the last line on
// standard error and the final event; the event stream checked against
// docs/events.schema.json every time it is read; a reader that never reads;
// two instances side by side; and an update after one killed half-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/pane_texts.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The block events' numbers only grow, and the last one is the last block.
void ExpectBlocksGrow(const std::vector<Json>& events) {
  int last = 0;
  for (const Json& e : events) {
    if (e["event"] != "block") continue;
    EXPECT_GT(e["n"].get<int>(), last) << e.dump();
    EXPECT_EQ(e["of"], 633);
    last = e["n"].get<int>();
  }
}

class OneShot : public ::testing::Test {
 protected:
  std::unique_ptr<Handheld> StartHandheld(const std::string& name, std::vector<std::string> options = {}) {
    auto handheld = std::make_unique<Handheld>(tmp_ / name, std::move(options));
    EXPECT_TRUE(handheld->ready()) << handheld->process().err().Text();
    return handheld;
  }
  // The simulator's settings with "RIL1:" or "COM1:" replaced (when given) and
  // `extra` tables added, as FILE in the test's directory.
  std::string Settings(const Handheld& handheld, const std::string& file, const std::string& ril = {},
                       const std::string& com1 = {}, const std::string& extra = {}) const {
    std::string text = ReadWholeFile(handheld.PlatformFile());
    if (!ril.empty())
      text = std::regex_replace(text, std::regex("\"RIL1:\" = \"[^\"]*\""), "\"RIL1:\" = \"" + ril + "\"");
    if (!com1.empty())
      text = std::regex_replace(text, std::regex("\"COM1:\" = \"[^\"]*\""), "\"COM1:\" = \"" + com1 + "\"");
    const std::string path = tmp_ / file;
    WriteWholeFile(path, text + "\n" + extra);
    return path;
  }
  std::map<std::string, std::string> Env() const {
    // No display: the console unless --display qt asks for the window, which
    // then draws offscreen.
    return {{"XDG_RUNTIME_DIR", runtime_.path()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  // `duplink --update --events FILE ARGS` as the README shows it.
  std::unique_ptr<Child> Update(const std::string& settings, const std::string& events,
                                std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--platform", settings, "--update", "--events", events};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, Env());
  }
  // Waits until the stream holds an event for which `match` holds.
  static bool WaitForEvent(const std::string& events, const std::function<bool(const Json&)>& match) {
    return test_support::Eventually(
        [&] {
          std::istringstream in(ReadWholeFile(events));
          for (std::string line; std::getline(in, line);) {
            const Json e = Json::parse(line, nullptr, false);
            if (!e.is_discarded() && match(e)) return true;
          }
          return false;
        },
        120s, 20ms);
  }
  // The simulator's report, once it has ended.
  static Json Report(Handheld& handheld) {
    handheld.process().Signal(SIGTERM);
    EXPECT_TRUE(handheld.process().Wait(20s).has_value());
    return Json::parse(ReadWholeFile(handheld.dir() + "/report.json"));
  }
  static bool ReceivedTheImage(const Handheld& handheld) {
    return ReadWholeFile(handheld.dir() + "/received/firmware.bin") ==
           ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin");
  }

  // `duplink --history --json [--instance NAME]` into FILE, every line checked
  // against docs/history.schema.json.
  std::vector<Json> ValidHistory(const std::string& file, const std::string& instance = {}) const {
    std::vector<std::string> argv = {DUPLINK_PATH, "--history", "--json"};
    if (!instance.empty()) argv.insert(argv.end(), {"--instance", instance});
    Child history(argv, Env());
    EXPECT_EQ(history.Wait(20s), 0);
    history.out().WaitEnded(10s);
    WriteWholeFile(file, history.out().Text());
    const std::string schema = DUPLINK_TEST_SUPPORT_DIR "/../../docs/history.schema.json";
    Child check({"/usr/bin/python3", DUPLINK_TEST_SUPPORT_DIR "/validate_events.py", schema, file}, {});
    EXPECT_EQ(check.Wait(60s), 0) << (check.err().WaitEnded(10s), check.err().Text());
    std::vector<Json> entries;
    std::istringstream in(ReadWholeFile(file));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
  }

  TempDir tmp_;
  TempDir runtime_;
};

// ---- the status table ------------------------------------------------------------

// What a row changes beside the simulator's switches: the settings, or a
// SIGTERM at a moment of the update.
enum class Twist { None, NoPort, NoPortOfALongName, ResetOnRts, SigtermAtBlock100, SigtermAfterTheHangUp };

// A device path longer than any line of the program: its failure is told whole.
const std::string kLongPort = "/nonexistent/" + std::string(240, 'd') + "/tty";

struct OutcomeCase {
  const char* name;
  std::vector<std::string> sim;
  Twist twist;
  std::vector<std::string> args;
  int status;
  std::string line;  // the start of the line on standard error
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

const OutcomeCase kOutcomes[] = {
    {"Done", {}, Twist::None, {}, 0, "Update done"},
    {"Refused", {"--bad-checksum"}, Twist::None, {}, 20, "Update failed: the module refused the firmware"},
    {"NoAnswer",
     {"--silent-at", "14"},
     Twist::None,
     {},
     21,
     "Update failed: no answer within 30 s after block 1 of 633"},
    {"WentAway", {"--hang-up-at", "14:212"}, Twist::None, {}, 22, "Update failed: COM1: went away"},
    {"NoAc", {"--ac", "off"}, Twist::None, {}, 23, "Update failed: no AC power"},
    {"NoAcWithinTheWait", {"--ac", "off"}, Twist::None, {"--wait-ac", "5"}, 23, "Update failed: no AC power"},
    {"HangUpRefused",
     {"--refuse-hangup"},
     Twist::None,
     {},
     24,
     "Update failed: radio interface: the hang-up was refused, error code: 0x0000001F"},
    {"NoRadioInterface",
     {"--ril", "off"},
     Twist::None,
     {},
     24,
     "Update failed: radio interface: no such device in the platform settings ([devices])"},
    {"NoPort",
     {},
     Twist::NoPort,
     {},
     25,
     "Update failed: cannot open COM1: /nonexistent/tty: No such file or directory"},
    {"NoPortOfALongName",
     {},
     Twist::NoPortOfALongName,
     {},
     25,
     "Update failed: cannot open COM1: " + kLongPort + ": No such file or directory"},
    {"AttemptsRunOut",
     {"--fail-stage", "1:99"},
     Twist::None,
     {"--attempts", "3"},
     26,
     "Update failed: 3 handshake attempts without an accepted second loader"},
    {"ResetCannotPulse",
     {},
     Twist::ResetOnRts,
     {"--attempts", "1"},
     27,
     "Update failed: the module reset failed on every attempt (no modem lines on /dev/pts/"},
    {"SigtermAtAFirmwareBlock",
     {"--pace", "2000000"},
     Twist::SigtermAtBlock100,
     {},
     28,
     "Update failed: interrupted at the firmware stage, block "},
    {"SigtermBeforeTheSuspend",
     {},
     Twist::SigtermAfterTheHangUp,
     {},
     28,
     "Update failed: interrupted at the power-check stage; the radio interface was not suspended"},
    // The same run in the window (offscreen): the boxes are answered, the
    // window closes with its update, and the status is the update's.
    {"DoneInTheWindow", {}, Twist::None, {"--display", "qt"}, 0, "Update done"},
    {"NoAcInTheWindow", {"--ac", "off"}, Twist::None, {"--display", "qt"}, 23, "Update failed: no AC power"},
    {"SigtermInTheWindow",
     {"--pace", "2000000"},
     Twist::SigtermAtBlock100,
     {"--display", "qt"},
     28,
     "Update failed: interrupted at the firmware stage, block "},
};

class Outcomes : public OneShot, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, StatusLineAndFinalEventSayTheSame) {
  const OutcomeCase& c = GetParam();
  if (std::find(c.args.begin(), c.args.end(), "qt") != c.args.end() && !DUPLINK_HAS_QT)
    GTEST_SKIP() << "a build without the window";
  auto handheld = StartHandheld("hh", c.sim);
  const std::string events = tmp_ / "events.jsonl";
  const std::string settings = c.twist == Twist::NoPort ? Settings(*handheld, "p.toml", "", "/nonexistent/tty")
                               : c.twist == Twist::NoPortOfALongName ? Settings(*handheld, "p.toml", "", kLongPort)
                               : c.twist == Twist::ResetOnRts
                                   ? Settings(*handheld, "p.toml", "bench", "", "[module_reset]\nline = \"rts\"\n")
                                   : handheld->PlatformFile();
  auto duplink = Update(settings, events, c.args);

  std::optional<Clock::time_point> asked;
  if (c.twist == Twist::SigtermAtBlock100 || c.twist == Twist::SigtermAfterTheHangUp) {
    ASSERT_TRUE(WaitForEvent(events, [&](const Json& e) {
      return c.twist == Twist::SigtermAtBlock100 ? e["event"] == "block" && e["n"].get<int>() >= 100
                                                 : e["event"] == "radio" && e["request"] == "hangup";
    })) << ReadWholeFile(events);
    asked = Clock::now();
    duplink->Signal(SIGTERM);
  }
  const auto status = duplink->Wait(120s);
  ASSERT_TRUE(status.has_value()) << duplink->err().Text();
  // A termination in the 5 s wait before the suspension ends the program
  // then, not when the wait runs out (the bound leaves a loaded machine room).
  if (c.twist == Twist::SigtermAfterTheHangUp) {
    EXPECT_LT(Clock::now() - *asked, 4s);
  }
  EXPECT_EQ(*status, c.status) << duplink->err().Text();
  ASSERT_TRUE(duplink->err().WaitEnded(20s));
  // The outcome's line is the last on standard error, a done update's too
  // (after the "Successful" notice, which the run answers itself).
  const std::string line = LastLine(duplink->err().Text());
  EXPECT_TRUE(line.starts_with(c.line)) << duplink->err().Text();
  EXPECT_THAT(duplink->err().Text(), HasSubstr(line + "\n"));

  const std::vector<Json> all = ValidEvents(events);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front()["event"], "start");
  // The end event; after it only the radio interface's last requests (a done
  // update's module reset, which follows its notice; --resume-radio's resume).
  std::size_t end = all.size() - 1;
  while (end > 0 && all[end]["event"] == "radio") --end;
  const Json& last = all[end];
  EXPECT_EQ(last["event"], c.status == 0 ? "done" : "failed");
  EXPECT_EQ(last["status"], c.status);
  EXPECT_EQ(last["text"], line);
  ExpectBlocksGrow(all);

  const Json report = Report(*handheld);
  if (c.status == 0) {
    EXPECT_TRUE(ReceivedTheImage(*handheld));
  }
  if (c.twist == Twist::SigtermAfterTheHangUp) {
    for (const Json& r : report["ril_requests"])
      EXPECT_NE(r["name"], "suspend") << "nothing more to the radio interface";
    EXPECT_EQ(report["bytes"]["to_module"], 0) << "nothing on the line";
  }
  if (c.twist == Twist::SigtermAtBlock100) {
    EXPECT_THAT(line, HasSubstr("of 633; the radio interface stays suspended until IDM_RIL_RESUME"));
    EXPECT_EQ(last["stage"], "firmware");
    EXPECT_GE(last["block"].get<int>(), 100);
  }
  if (std::string(c.name) == "NoAcWithinTheWait") {
    int waits = 0;
    for (const Json& e : all) waits += e["event"] == "wait" && e["for"] == "AC power";
    EXPECT_GE(waits, 1) << "the wait for AC is told";
  }
}

INSTANTIATE_TEST_SUITE_P(Update, Outcomes, ::testing::ValuesIn(kOutcomes),
                         [](const auto& test) { return std::string(test.param.name); });

// A whole update's stream: the stages in order, the attempt, the radio
// requests, and standard output holding nothing but the stream with "-" (the
// pane's text goes to standard error).
TEST_F(OneShot, EventsOnStandardOutput) {
  auto handheld = StartHandheld("hh");
  std::vector<std::string> argv = {DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--update", "--events", "-"};
  Child duplink(argv, Env());
  EXPECT_EQ(duplink.Wait(120s), 0) << duplink.err().Text();
  ASSERT_TRUE(duplink.out().WaitEnded(20s) && duplink.err().WaitEnded(20s));
  EXPECT_THAT(duplink.err().Text(), HasSubstr("Firmware Updated....Done"));
  const std::string file = tmp_ / "stdout.jsonl";
  WriteWholeFile(file, duplink.out().Text());
  std::vector<std::string> stages, requests;
  for (const Json& e : ValidEvents(file)) {
    if (e["event"] == "stage") stages.push_back(e["name"]);
    if (e["event"] == "radio") requests.push_back(e["request"].get<std::string>() + (e["ok"] ? "" : " failed"));
    if (e["event"] == "start") {
      EXPECT_EQ(e["instance"], "default");
      EXPECT_EQ(e["device"]["path"],
                std::regex_replace(ReadWholeFile(handheld->PlatformFile()),
                                   std::regex("[\\s\\S]*\"COM1:\" = \"([^\"]*)\"[\\s\\S]*"), "$1"));
      EXPECT_EQ(e["images"]["files"].size(), 4u);
      // Each device with its path and where it came from: here each from its
      // line of the simulator's settings file ("COM1:" from line 3).
      std::map<std::string, Json> devices;
      for (const Json& d : e["devices"]) devices[d["name"]] = d;
      ASSERT_TRUE(devices.contains("COM1:")) << e.dump();
      EXPECT_EQ(devices["COM1:"]["path"], e["device"]["path"]);
      EXPECT_EQ(devices["COM1:"]["origin"], handheld->PlatformFile() + ":3");
      for (const char* name : {"COM3:", "RIL1:"}) {
        ASSERT_TRUE(devices.contains(name)) << e.dump();
        EXPECT_THAT(devices[name]["origin"].get<std::string>(), HasSubstr(handheld->PlatformFile() + ":"));
      }
    }
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"power-check", "handshake", "first-loader", "second-loader", "firmware"}));
  EXPECT_EQ(requests, (std::vector<std::string>{"hangup", "suspend", "reset", "reset"}));
}

// A reader that never reads (a FIFO whose buffer is already full) neither
// blocks nor slows the update; what reaches it is whole lines.
TEST_F(OneShot, AReaderThatNeverReadsDoesNotHoldTheUpdate) {
  auto handheld = StartHandheld("hh");
  const std::string fifo = tmp_ / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  {
    Fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string newlines(4096, '\n');
    while (::write(filler.get(), newlines.data(), newlines.size()) > 0) {
    }
  }
  auto duplink = Update(handheld->PlatformFile(), fifo);
  EXPECT_EQ(duplink->Wait(120s), 0) << duplink->err().Text();
  EXPECT_TRUE(ReceivedTheImage(*handheld));
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  const std::string file = tmp_ / "got.jsonl";
  WriteWholeFile(file, got.substr(std::min(got.find_first_not_of('\n'), got.size())));
  ValidEvents(file);
}

// --resume-radio gives the radio interface back however the update ends: done
// (with the simulated device restart, which ends the program at once), failed,
// or interrupted.
struct ResumeCase {
  const char* name;
  std::vector<std::string> sim;
  bool sigterm;  // at block 100
  int status;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
class ResumeRadio : public OneShot, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeRadio, TheRadioInterfaceComesBackAtEveryEnd) {
  const ResumeCase& c = GetParam();
  auto handheld = StartHandheld("hh", c.sim);
  const std::string events = tmp_ / "events.jsonl";
  auto duplink = Update(handheld->PlatformFile(), events, {"--resume-radio"});
  if (c.sigterm) {
    ASSERT_TRUE(WaitForEvent(events, [](const Json& e) { return e["event"] == "block" && e["n"].get<int>() >= 100; }))
        << ReadWholeFile(events);
    duplink->Signal(SIGTERM);
  }
  EXPECT_EQ(duplink->Wait(240s), c.status) << duplink->err().Text();
  // Nor does the copy leave its channel's socket behind, whichever way it ended.
  if (std::filesystem::exists(runtime_.path() + "/duplink")) {
    for (const auto& entry : std::filesystem::directory_iterator(runtime_.path() + "/duplink")) {
      EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
    }
  }
  const Json report = Report(*handheld);
  std::vector<std::string> requests;
  for (const Json& r : report["ril_requests"]) requests.push_back(r["name"]);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "resume") << report["ril_requests"].dump();
  EXPECT_EQ(report["ril"]["radio_suspended"], false);
}

INSTANTIATE_TEST_SUITE_P(Update, ResumeRadio,
                         ::testing::Values(ResumeCase{"DoneWithTheSimulatedRestart", {}, false, 0},
                                           ResumeCase{"WentAway", {"--hang-up-at", "14:212"}, false, 22},
                                           ResumeCase{"Interrupted", {"--pace", "2000000"}, true, 28}),
                         [](const auto& test) { return std::string(test.param.name); });

// In the window (here the console's, with someone at it), the done event
// comes when the module's verdict came, while the "Successful" notice is still
// up: the notice's time is no part of the update's duration.
TEST_F(OneShot, DoneIsToldWhenTheVerdictCameNotWhenTheNoticeIsAnswered) {
  auto handheld = StartHandheld("hh");
  const std::string events = tmp_ / "events.jsonl";
  Child duplink({DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--display", "console", "--events", events},
                Env());
  ASSERT_TRUE(duplink.err().WaitForText("Successful\nReboot device/Reset module !\n[OK]", 240s))
      << duplink.err().Text();
  const std::vector<Json> atTheNotice = ValidEvents(events);
  ASSERT_TRUE(std::any_of(atTheNotice.begin(), atTheNotice.end(), [](const Json& e) { return e["event"] == "done"; }))
      << "no done event while the notice is up";
  duplink.WriteStdin("\n");
  EXPECT_EQ(duplink.Wait(60s), 0) << duplink.err().Text();
  EXPECT_TRUE(ReceivedTheImage(*handheld));
}

// --wait-ac while AC stays off: the stream has a wait event each second of
// the wait after its first two, in order before the update's own events, and
// the progress line on a terminal says what the run waits for.
TEST_F(OneShot, TheWaitForAcIsSeenOnTheStreamAndTheTerminal) {
  auto handheld = StartHandheld("hh", {"--ac", "off"});
  const std::string events = tmp_ / "events.jsonl";
  Child duplink(
      {DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--update", "--wait-ac", "5", "--events", events}, Env(),
      /*errOnTerminal=*/true);
  EXPECT_EQ(duplink.Wait(60s), 23) << duplink.err().Text();
  EXPECT_THAT(duplink.err().Text(), HasSubstr("\rWaiting for AC power 0:0"));
  std::vector<std::string> order;
  double waited = 0;
  for (const Json& e : ValidEvents(events)) {
    const std::string name = e["event"];
    if (name == "wait") {
      EXPECT_EQ(e["for"], "AC power");
      EXPECT_GE(e["seconds"].get<double>(), waited);
      waited = e["seconds"].get<double>();
    }
    // (A "resumed" after the start tells of another run's update, cut short.)
    if (name != "resumed" && (order.empty() || order.back() != name)) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "wait", "stage", "power", "failed"}));
  EXPECT_GE(waited, 2.0);
}

// An event stream that cannot be written (its reader has gone) is told once
// on standard error, and the final line says the stream is incomplete; the
// update's outcome is its own.
TEST_F(OneShot, EventsThatCannotBeWrittenAreTold) {
  auto handheld = StartHandheld("hh");
  const std::string fifo = tmp_ / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  auto duplink = Update(handheld->PlatformFile(), fifo);
  // The start event is read, then the reader goes: the next write fails.
  std::string got;
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
          got.append(buffer, static_cast<std::size_t>(n));
        return got.find('\n') != std::string::npos;
      },
      30s, 10ms));
  reader.Reset();
  EXPECT_EQ(duplink->Wait(120s), 0) << duplink->err().Text();
  ASSERT_TRUE(duplink->err().WaitEnded(20s));
  const std::string err = duplink->err().Text();
  const std::string told =
      "duplink: --events: cannot write " + fifo + ": Broken pipe; the events from here on are lost\n";
  ASSERT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told, err.find(told) + 1), std::string::npos) << "told more than once: " << err;
  EXPECT_THAT(err, HasSubstr("Update done (the event stream is incomplete: cannot write " + fifo + ": Broken pipe)\n"));
  EXPECT_TRUE(ReceivedTheImage(*handheld));
}

// Standard output closed by the caller: the program's own descriptors (the
// signals' among them) do not take its number, so the events on "-" go
// nowhere and SIGTERM still ends the run as an interrupted update.
TEST_F(OneShot, ClosedStandardOutputLeavesTheSignalsWorking) {
  auto handheld = StartHandheld("hh", {"--pace", "2000000"});
  Child duplink({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", DUPLINK_PATH, "--platform", handheld->PlatformFile(),
                 "--update", "--events", "-"},
                Env());
  // With the events on standard output, the pane's text goes to standard error.
  ASSERT_TRUE(duplink.err().WaitForText("Wait a moment please...\n", 120s)) << duplink.err().Text();
  duplink.Signal(SIGTERM);
  const auto status = duplink.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did nothing: " << duplink.err().Text();
  EXPECT_EQ(*status, 28) << duplink.err().Text();
  ASSERT_TRUE(duplink.err().WaitEnded(20s));
  EXPECT_THAT(LastLine(duplink.err().Text()), ::testing::StartsWith("Update failed: interrupted"));
}

// A termination at any moment of the start, sent twice as `timeout` sends it
// (to the program and again to its group): each run ends as an interrupted
// update, with its final line and its final event, and no event after it.
// "After start" counts from the moment the program has blocked the signals,
// which is as early as a program can (before it, the signal's own default
// ends any process).
TEST_F(OneShot, SignalsAtAnyMomentEndTheRunAsInterrupted) {
  auto handheld = StartHandheld("hh");
  const auto blocked = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
  };
  for (int delayMs = 0; delayMs <= 200; delayMs += 10) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms after the start");
    const std::string events = tmp_ / ("events-" + std::to_string(delayMs) + ".jsonl");
    auto duplink = Update(handheld->PlatformFile(), events);
    ASSERT_TRUE(test_support::Eventually([&] { return blocked(duplink->pid()); }, 20s, 1ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    duplink->Signal(SIGTERM);
    duplink->Signal(SIGTERM);
    const auto status = duplink->Wait(60s);
    ASSERT_TRUE(status.has_value()) << duplink->err().Text();
    EXPECT_EQ(*status, 28) << duplink->err().Text();
    ASSERT_TRUE(duplink->err().WaitEnded(20s));
    const std::string line = LastLine(duplink->err().Text());
    EXPECT_THAT(line, ::testing::StartsWith("Update failed: interrupted")) << duplink->err().Text();
    const std::vector<Json> all = ValidEvents(events);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front()["event"], "start");
    EXPECT_EQ(all.back()["event"], "failed") << all.back().dump();
    EXPECT_EQ(all.back()["status"], 28);
    EXPECT_EQ(all.back()["text"], line);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_NE(all[i]["event"], "failed") << "an event after failed";
  }
}

// ---- instances ----------------------------------------------------------------------

// A second copy of a running instance is refused with 255, and its event
// stream says so with a failed event (cause "instance"). Given the running
// copy's own event file, it appends and never truncates it.
TEST_F(OneShot, ARefusedSecondCopyEndsItsStreamAndKeepsTheFirstCopys) {
  auto handheld = StartHandheld("hh", {"--ac", "off"});
  const std::string first = tmp_ / "first.jsonl";
  Child running({DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--display", "console", "--events", first},
                Env());
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        Child probe({DUPLINK_PATH, "--command", "IDM_LOG_BOTH"}, Env());
        return probe.Wait(20s) == 0;
      },
      30s, 100ms));
  const std::string own = tmp_ / "own.jsonl";
  for (const std::string& events : {own, first}) {
    SCOPED_TRACE(events);
    auto second = Update(handheld->PlatformFile(), events);
    EXPECT_EQ(second->Wait(30s), 255) << second->err().Text();
    const std::vector<Json> all = ValidEvents(events);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2]["event"], "start");
    EXPECT_EQ(all[all.size() - 2]["pid"], second->pid());
    EXPECT_EQ(all.back()["event"], "failed");
    EXPECT_EQ(all.back()["cause"], "instance");
    EXPECT_EQ(all.back()["status"], 255);
    EXPECT_THAT(all.back()["text"].get<std::string>(), HasSubstr("another copy of instance \"default\""));
  }
  // The running copy's stream still begins with its own start.
  const std::vector<Json> kept = ValidEvents(first);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front()["event"], "start");
  EXPECT_EQ(kept.front()["pid"], running.pid());
}

// Two modules on one host: two instances, each with its own simulator,
// updated at once; and `--command` reaching one of them by --instance or by
// its settings file.
TEST_F(OneShot, TwoInstancesSideBySide) {
  auto a = StartHandheld("a");
  auto b = StartHandheld("b");
  const std::string aSettings = Settings(*a, "a.toml", "", "", "[instance]\nname = \"a\"\n");
  const std::string bSettings = Settings(*b, "b.toml", "", "", "[instance]\nname = \"b\"\n");
  auto aRun = Update(aSettings, tmp_ / "a.jsonl");
  auto bRun = Update(bSettings, tmp_ / "b.jsonl");
  EXPECT_EQ(aRun->Wait(120s), 0) << aRun->err().Text();
  EXPECT_EQ(bRun->Wait(120s), 0) << bRun->err().Text();
  EXPECT_EQ(ValidEvents(tmp_ / "a.jsonl").front()["instance"], "a");
  EXPECT_EQ(ValidEvents(tmp_ / "b.jsonl").front()["instance"], "b");
  EXPECT_TRUE(ReceivedTheImage(*a));
  EXPECT_TRUE(ReceivedTheImage(*b));

  // With auto_start off, AC alone starts nothing; IDM_UPDATE to one instance
  // updates that one.
  const std::string idle = "[update]\nauto_start = false\n";
  const std::string aIdle = Settings(*a, "a-idle.toml", "", "", "[instance]\nname = \"a\"\n" + idle);
  const std::string bIdle = Settings(*b, "b-idle.toml", "", "", "[instance]\nname = \"b\"\n" + idle);
  Child aCopy({DUPLINK_PATH, "--platform", aIdle, "--display", "console", "--yes"}, Env());
  Child bCopy({DUPLINK_PATH, "--platform", bIdle, "--display", "console", "--yes"}, Env());
  ASSERT_TRUE(aCopy.out().WaitForText(kBanner, 20s)) << aCopy.err().Text();
  ASSERT_TRUE(bCopy.out().WaitForText(kBanner, 20s)) << bCopy.err().Text();
  std::this_thread::sleep_for(2500ms);  // two AC checks have passed
  EXPECT_EQ(aCopy.out().Text(), kBanner);
  Child toA({DUPLINK_PATH, "--command", "IDM_UPDATE", "--instance", "a"}, Env());
  EXPECT_EQ(toA.Wait(20s), 0) << toA.err().Text();
  EXPECT_TRUE(aCopy.out().WaitForText("Confirming GPRS state to discconect\n", 20s)) << aCopy.out().Text();
  Child toB({DUPLINK_PATH, "--command", "IDM_EXIT", "--platform", bIdle}, Env());
  EXPECT_EQ(toB.Wait(20s), 0) << toB.err().Text();
  EXPECT_EQ(bCopy.Wait(20s), 0);
  EXPECT_EQ(bCopy.out().Text(), kBanner) << "b was only closed";
  // a's update ends with the simulated restart.
  EXPECT_EQ(aCopy.Wait(120s), 0) << aCopy.err().Text();
  EXPECT_THAT(aCopy.out().Text(), HasSubstr("Firmware Updated....Done"));
}

// A second copy of the same instance ends with 255 and says why; two
// instances on the same serial device cannot both hold it.
TEST_F(OneShot, OneModuleOneHolder) {
  auto handheld = StartHandheld("hh", {"--ac", "off"});
  Child first({DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--display", "console"}, Env());
  ASSERT_TRUE(first.out().WaitForText(kBanner, 20s)) << first.err().Text();
  Child second({DUPLINK_PATH, "--platform", handheld->PlatformFile(), "--display", "console"}, Env());
  EXPECT_EQ(second.Wait(20s), 255);
  EXPECT_TRUE(second.err().WaitEnded(20s));
  EXPECT_THAT(second.err().Text(), HasSubstr("duplink: another copy of instance \"default\" is already running"));
  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, Env());
  EXPECT_EQ(exit.Wait(20s), 0);
  EXPECT_EQ(first.Wait(20s), 0);

  // Once x holds "COM1:", y finds it held before it asks the radio interface anything.
  auto online = StartHandheld("on", {"--pace", "2000000"});
  auto x = Update(Settings(*online, "x.toml", "", "", "[instance]\nname = \"x\"\n"), tmp_ / "x.jsonl");
  ASSERT_TRUE(WaitForEvent(tmp_ / "x.jsonl", [](const Json& e) { return e["event"] == "attempt"; }));
  auto y = Update(Settings(*online, "y.toml", "", "", "[instance]\nname = \"y\"\n"), tmp_ / "y.jsonl");
  EXPECT_EQ(y->Wait(120s), 25) << y->err().Text();
  EXPECT_EQ(ValidEvents(tmp_ / "y.jsonl").back()["cause"], "port");
  EXPECT_EQ(x->Wait(120s), 0) << x->err().Text();
}

// ---- recovery ----------------------------------------------------------------------

// A copy killed in the middle of the firmware leaves the module in its loader
// and its lock and channel behind; the next --update needs no step by hand.
// The next start says where the killed one stopped, and the history keeps
// both updates.
TEST_F(OneShot, UpdateAfterAKillAtBlock300) {
  auto handheld = StartHandheld("hh", {"--pace", "2000000"});
  const std::string events = tmp_ / "killed.jsonl";
  auto killed = Update(handheld->PlatformFile(), events);
  int seen = 0;
  ASSERT_TRUE(WaitForEvent(events, [&](const Json& e) {
    if (e["event"] != "block" || e["n"].get<int>() < 300) return false;
    seen = e["n"].get<int>();
    return true;
  })) << killed->err().Text();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(20s), 128 + SIGKILL);
  auto next = Update(handheld->PlatformFile(), tmp_ / "next.jsonl");
  EXPECT_EQ(next->Wait(180s), 0) << next->err().Text();
  const std::vector<Json> after = ValidEvents(tmp_ / "next.jsonl");
  // The done event; only the radio interface's last requests follow it.
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const Json& e) { return e["event"] == "done"; }));
  EXPECT_TRUE(ReceivedTheImage(*handheld));
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1]["event"], "resumed") << "told right after the start event";
  EXPECT_EQ(after[1]["stage"], "firmware");
  // The kill came after block `seen` was told, so the journal had it.
  EXPECT_GE(after[1]["block"].get<int>(), seen);
  EXPECT_LT(after[1]["block"].get<int>(), 633);
  EXPECT_THAT(next->err().Text(), HasSubstr("was cut short at the firmware stage, block "));

  const std::vector<Json> kept = ValidHistory(tmp_ / "history.jsonl");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["outcome"], "interrupted");
  EXPECT_EQ(kept[0]["block"], after[1]["block"]);
  EXPECT_EQ(kept[1]["outcome"], "done");
  EXPECT_EQ(kept[1]["block"], 633);
}

// The simulator cuts the power at a firmware block, which takes the running
// copy with it; the module then answers only as a boot ROM. The next
// --update says where the last one stopped, updates again, and --history
// shows the cut update with its block and the done one after it.
TEST_F(OneShot, APowerCutIsToldAtTheNextStartAndKeptInTheHistory) {
  for (const int block : {1, 420}) {
    SCOPED_TRACE(block);
    const std::string instance = "cut-" + std::to_string(block);
    const std::string dir = tmp_ / instance;
    const std::string cutEvents = tmp_ / (instance + "-cut.jsonl"), nextEvents = tmp_ / (instance + "-next.jsonl");
    Child cut({DUPLINK_SIM_PATH, "--dir", dir, "--power-cut-at", std::to_string(block), "--", DUPLINK_PATH, "--update",
               "--events", cutEvents, "--instance", instance},
              Env());
    EXPECT_EQ(cut.Wait(180s), 128 + SIGKILL) << cut.err().Text();
    EXPECT_EQ(ValidEventsNamed(cutEvents, "done").size(), 0u);

    Child next({DUPLINK_SIM_PATH, "--dir", dir, "--boot-rom", "--", DUPLINK_PATH, "--update", "--events", nextEvents,
                "--instance", instance},
               Env());
    EXPECT_EQ(next.Wait(180s), 0) << next.err().Text();
    const std::vector<Json> resumed = ValidEventsNamed(nextEvents, "resumed");
    ASSERT_EQ(resumed.size(), 1u);
    // The block the power went at was sent; its answer never came.
    EXPECT_EQ(resumed[0]["block"], block);
    EXPECT_THAT(next.err().Text(), HasSubstr("cut short at the firmware stage, block " + std::to_string(block) +
                                             "; recorded in the history as interrupted; updating again"));
    EXPECT_EQ(ValidEventsNamed(nextEvents, "done").size(), 1u);

    const std::vector<Json> kept = ValidHistory(tmp_ / (instance + ".jsonl"), instance);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["outcome"], "interrupted");
    EXPECT_EQ(kept[0]["block"], block);
    EXPECT_EQ(kept[0]["instance"], instance);
    EXPECT_EQ(kept[1]["outcome"], "done");

    Child table({DUPLINK_PATH, "--history", "--instance", instance}, Env());
    EXPECT_EQ(table.Wait(20s), 0);
    table.out().WaitEnded(10s);
    const std::string text = table.out().Text();
    EXPECT_THAT(text, HasSubstr("interrupted"));
    EXPECT_THAT(text, HasSubstr("block " + std::to_string(block)));
    EXPECT_THAT(text, HasSubstr("  done  "));
  }
}

}  // namespace
}  // namespace shell_e2e
