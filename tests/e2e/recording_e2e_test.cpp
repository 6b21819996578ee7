// The flight recorder as a support engineer meets it: `duplink --update
// --record FILE.pcapng` against the simulated handheld, the file read by the
// packet analyser (tshark, with and without the protocol's dissector) and by
// hand; a run killed in the middle; the files it refuses to record into; the
// failed updates kept by [trace] record_failed; and recordings played back by
// `q731-sim --replay`.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/pcapng_file.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using recording_test::PcapngFile;

std::string InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return {};
}

// What tshark said about a file: its status, its rows, its complaints (the
// warning a root user always gets left out).
struct Tshark {
  int status = -1;
  std::string out, err;
};
Tshark RunTshark(const std::vector<std::string>& args) {
  const std::string tshark = InPath("tshark");
  EXPECT_FALSE(tshark.empty()) << "tshark is missing: scripts/install-deps installs it";
  if (tshark.empty()) return {};
  std::vector<std::string> argv = {tshark};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, {{"HOME", "/nonexistent"}});
  Tshark t;
  t.status = child.Wait(120s).value_or(-1);
  t.out = child.out().Text();
  std::istringstream lines(child.err().Text());
  for (std::string line; std::getline(lines, line);)
    if (line.find("Running as user") == std::string::npos) t.err += line + "\n";
  return t;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Recording : public ::testing::Test {
 protected:
  std::unique_ptr<Handheld> StartHandheld(const std::string& name, std::vector<std::string> options = {}) {
    auto handheld = std::make_unique<Handheld>(tmp_ / name, std::move(options));
    EXPECT_TRUE(handheld->ready()) << handheld->process().err().Text();
    return handheld;
  }
  std::map<std::string, std::string> Env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }
  // `duplink --platform SETTINGS --update ARGS`, as the README shows it.
  std::unique_ptr<Child> Update(const std::string& settings, std::vector<std::string> args) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--platform", settings, "--update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, Env());
  }
  // The handheld's settings with `trace` added to its [trace] table and
  // `extra` at the end, as FILE in the test's directory.
  std::string Settings(const Handheld& handheld, const std::string& file, const std::string& trace,
                       const std::string& extra = {}) const {
    const std::string path = tmp_ / file;
    std::string text = ReadWholeFile(handheld.PlatformFile());
    text.replace(text.find("[trace]\n"), 8, "[trace]\n" + trace);
    WriteWholeFile(path, text + "\n" + extra);
    return path;
  }
  static Json Report(Handheld& handheld) {
    handheld.process().Signal(SIGTERM);
    EXPECT_TRUE(handheld.process().Wait(20s).has_value());
    return Json::parse(ReadWholeFile(handheld.dir() + "/report.json"));
  }

  TempDir tmp_;
  TempDir runtime_;
};

// ---- a whole update --------------------------------------------------------------

TEST_F(Recording, AnUpdateIsRecordedAsTheModuleSawItWithItsLandmarks) {
  auto handheld = StartHandheld("hh");
  const std::string file = tmp_ / "update.pcapng";
  auto run = Update(handheld->PlatformFile(), {"--record", file});
  ASSERT_EQ(run->Wait(120s), 0) << run->err().Text();
  const Json report = Report(*handheld);

  const Tshark plain = RunTshark({"-r", file});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  const PcapngFile rec = recording_test::ParsePcapng(ReadWholeFile(file));
  ASSERT_TRUE(rec.headerOk);
  ASSERT_FALSE(rec.interfaces.empty());
  EXPECT_EQ(rec.interfaces[0], "COM1:");
  EXPECT_EQ(rec.linkTypes[0], 250);
  // Byte for byte both ways: as many as the module counted, and after the
  // caster's 0x55 exactly the exchange of an update with these images.
  const std::string tx = rec.Stream(true), rx = rec.Stream(false);
  EXPECT_EQ(tx.size(), report["bytes"]["to_module"].get<std::uint64_t>());
  EXPECT_EQ(rx.size(), report["bytes"]["from_module"].get<std::uint64_t>());
  auto image = [](const char* name) { return ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/" + name); };
  auto xorOf = [](const std::string& bytes, std::size_t from, std::size_t step) {
    char x = 0;
    for (std::size_t i = from; i < bytes.size(); i += step) x = static_cast<char>(x ^ bytes[i]);
    return std::string(1, x);
  };
  const std::string boot1 = image("boot1.bin"), boot2 = image("boot2.bin"), firmware = image("firmware.bin");
  const std::string exchange = "\xB8" + boot1 + xorOf(boot1, 0, 1) + "\x1C\xF6" + boot2 + xorOf(boot2, 0, 1) +
                               std::string("\x50\x54\x3F\xA0\x00\x26\x93\xF0", 8) + firmware + xorOf(firmware, 0, 2) +
                               xorOf(firmware, 1, 2);
  const std::size_t cast = tx.find_first_not_of('\x55');
  ASSERT_NE(cast, std::string::npos);
  EXPECT_GT(cast, 0u);
  const std::string sent = tx.substr(cast);
  const auto differ = std::mismatch(sent.begin(), sent.end(), exchange.begin(), exchange.end());
  EXPECT_TRUE(differ.first == sent.end() && differ.second == exchange.end())
      << "the host's bytes after its casting differ from the exchange at byte " << (differ.first - sent.begin())
      << " of " << sent.size() << " (" << exchange.size() << " expected)";
  const std::string answers =
      "\xA0\xA5" + std::string(7, '\xAA') + "\xA5\xA5\xA5\xA5\xA5" + std::string(632, '\xAA') + "\xA5";
  EXPECT_TRUE(rx == answers) << "the module's bytes differ from its answers";
  for (const auto& p : rec.packets) {
    if (p.Tx() || p.Rx()) {
      EXPECT_EQ(p.flags & 3, p.Tx() ? 2u : 1u) << "frame " << p.frame;
    }
  }

  const std::vector<std::string> comments = rec.Comments();
  for (const char* landmark :
       {"stage handshake start: handshake attempt 1", "radio request reset: done", "stage handshake end: 0xA0 received",
        "stage first-loader start", "stage first-loader end: accepted", "stage second-loader start",
        "stage second-loader end: accepted", "stage firmware start", "firmware block 23 of 633, 92000 of 2528240 bytes",
        "firmware block 621 of 633, 2484000 of 2528240 bytes", "firmware block 633 of 633, 2528240 of 2528240 bytes",
        "verdict: accepted (0xA5)", "stage firmware end: accepted", "outcome: Update done"})
    EXPECT_THAT(comments, Contains(landmark));
  EXPECT_THAT(comments, Contains(StartsWith("line 115200 8N")));

  // The dissector names the blocks and the verdict, and finds nothing broken.
  const Tshark named = RunTshark({"-X", std::string("lua_script:") + DUPLINK_DISSECTOR, "-r", file, "-Y",
                                  "duplink.block == 23 || duplink.verdict", "-T", "fields", "-e", "duplink.item", "-e",
                                  "duplink.block", "-e", "duplink.verdict"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_THAT(Lines(named.out), Contains("firmware block\t23\t"));
  EXPECT_THAT(Lines(named.out), Contains("0xAA\t23\t"));
  EXPECT_THAT(Lines(named.out), Contains("verdict accepted\t\taccepted"));
  const Tshark broken = RunTshark({"-X", std::string("lua_script:") + DUPLINK_DISSECTOR, "-r", file, "-Y",
                                   "duplink.checksum.bad || duplink.ack.missing || duplink.refused"});
  EXPECT_EQ(broken.out, "");
}

// What breaks the protocol, flagged by the dissector: the recording of a good
// update with one firmware byte changed (its checksum no longer matches) and
// one block's 0xAA changed (the next block then comes without it).
TEST_F(Recording, TheDissectorFlagsAWrongChecksumAndAMissingAck) {
  auto handheld = StartHandheld("hh");
  const std::string file = tmp_ / "update.pcapng";
  auto run = Update(handheld->PlatformFile(), {"--record", file});
  ASSERT_EQ(run->Wait(120s), 0) << run->err().Text();

  std::string bytes = ReadWholeFile(file);
  const std::string firmware = ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin");
  const std::size_t firstBlock = bytes.find(firmware.substr(0, 4000));
  ASSERT_NE(firstBlock, std::string::npos);
  bytes[firstBlock + 100] = static_cast<char>(bytes[firstBlock + 100] ^ 0x01);
  // The module's answers to the firmware's blocks are single-byte packets: the
  // tenth 0xAA after the first block goes.
  int acks = 0;
  std::size_t at = firstBlock;
  while (acks < 10) {
    at = bytes.find(std::string("\x02\x18\x00\x00\xAA", 5), at + 1);  // event, lines, footer, the byte
    ASSERT_NE(at, std::string::npos);
    ++acks;
  }
  bytes[at + 4] = '\x00';
  const std::string changed = tmp_ / "changed.pcapng";
  WriteWholeFile(changed, bytes);

  const Tshark flagged =
      RunTshark({"-X", std::string("lua_script:") + DUPLINK_DISSECTOR, "-r", changed, "-Y",
                 "duplink.checksum.bad || duplink.ack.missing", "-T", "fields", "-e", "duplink.item"});
  EXPECT_EQ(flagged.status, 0) << flagged.err;
  EXPECT_THAT(flagged.out, HasSubstr("firmware even checksum"));
  EXPECT_THAT(flagged.out, HasSubstr("missing 0xAA"));
  EXPECT_THAT(flagged.out, ::testing::Not(HasSubstr("firmware odd checksum")));
}

// Killed in the middle of the firmware (the module holding an answer back),
// the recording reads up to its last packet.
TEST_F(Recording, ARunKilledMidFirmwareLeavesAReadableFile) {
  auto handheld = StartHandheld("hh", {"--slow-answer", "14:20000:50"});
  const std::string file = tmp_ / "killed.pcapng";
  auto run = Update(handheld->PlatformFile(), {"--record", file});
  ASSERT_TRUE(test_support::Eventually(
      [&] { return ReadWholeFile(file).find("firmware block 46 of 633") != std::string::npos; }, 60s, 20ms));
  // Block 50 is on its way or through, its answer held back.
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        const PcapngFile rec = recording_test::ParsePcapng(ReadWholeFile(file));
        return rec.Stream(true).size() > 50 * 4000;
      },
      60s, 20ms));
  run->Signal(SIGKILL);
  ASSERT_EQ(run->Wait(20s), 128 + SIGKILL);

  const std::string bytes = ReadWholeFile(file);
  const PcapngFile rec = recording_test::ParsePcapng(bytes);
  EXPECT_EQ(rec.wholeBytes, bytes.size());
  const Tshark read = RunTshark({"-r", file});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(Lines(read.out).size(), rec.packets.size());
  EXPECT_THAT(rec.Comments(), Contains("firmware block 46 of 633, 184000 of 2528240 bytes"));
}

// ---- where it will not record -------------------------------------------------------

TEST_F(Recording, FilesItWillNotRecordIntoAreRefusedAndLeftAlone) {
  auto handheld = StartHandheld("hh");
  const std::string settings = Settings(*handheld, "platform.toml", "");
  const std::string existing = tmp_ / "existing.pcapng";
  WriteWholeFile(existing, "an earlier recording");
  // A folder anyone may write to, with a link someone put there.
  const std::string shared = tmp_ / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string victim = tmp_ / "victim";
  WriteWholeFile(victim, "not yours");
  std::filesystem::create_symlink(victim, shared + "/link.pcapng");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;  // what must be left as it was
    std::string why;
  };
  const Case cases[] = {
      {"existing file", {"--record", existing}, existing, "it exists; --record-overwrite replaces it"},
      {"the settings", {"--record", settings, "--record-overwrite"}, settings, "not a recording"},
      {"the event stream",
       {"--record", existing, "--record-overwrite", "--events", existing},
       existing,
       "also named for another output"},
      {"a link in a shared folder",
       {"--record", shared + "/link.pcapng", "--record-overwrite"},
       victim,
       "a symbolic link in a folder others may write to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadWholeFile(c.file);
    auto run = Update(settings, c.args);
    EXPECT_EQ(run->Wait(30s), 2);
    EXPECT_THAT(run->err().Text(), HasSubstr("duplink: --record: "));
    EXPECT_THAT(run->err().Text(), HasSubstr(c.why));
    EXPECT_EQ(ReadWholeFile(c.file), before);
  }
  // Asked to, it replaces an earlier recording.
  auto run = Update(settings, {"--record", existing, "--record-overwrite", "--attempts", "1"});
  EXPECT_EQ(run->Wait(120s), 0) << run->err().Text();
  EXPECT_TRUE(recording_test::ParsePcapng(ReadWholeFile(existing)).headerOk);
}

// ---- failed updates kept --------------------------------------------------------------

TEST_F(Recording, FailedUpdatesAreKeptInTheirFolderTheNewestOnly) {
  auto handheld = StartHandheld("hh", {"--fail-stage", "1:99"});
  const std::string dir = tmp_ / "failed";
  const std::string settings =
      Settings(*handheld, "platform.toml", "record_failed = \"" + dir + "\"\nrecord_failed_keep = 2\n",
               "[instance]\nname = \"unit-7\"\n");
  for (int i = 0; i < 3; ++i) {
    auto run = Update(settings, {"--attempts", "1"});
    EXPECT_EQ(run->Wait(120s), 26) << run->err().Text();
  }
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir)) kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
  for (const std::string& name : kept) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}T\d{6}\.\d{3}Z-unit-7\.pcapng)"))) << name;
    const PcapngFile rec = recording_test::ParsePcapng(ReadWholeFile(dir + "/" + name));
    EXPECT_THAT(rec.Comments(), Contains("stage first-loader start"));
    EXPECT_THAT(rec.Comments(),
                Contains("outcome: Update failed: 1 handshake attempts without an accepted second loader"));
  }
}

// ---- the size bound ------------------------------------------------------------------

// A far end of one of the simulator's ptys, raw.
int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// A bridge that carries many times the recording's limit: the file stays
// within it, the oldest bytes summarised, the bridge's landmarks and the
// ports' settings kept, and tshark reads it.
TEST_F(Recording, ALongBridgeSessionStaysWithinTheLimitWithItsLandmarks) {
  auto handheld = StartHandheld("hh", {"--ac", "off", "--com1-far"});
  const std::string file = tmp_ / "bridge.pcapng";
  const std::string settings = Settings(*handheld, "platform.toml", "record_limit_kib = 256\n");
  Child duplink({DUPLINK_PATH, "--platform", settings, "--display", "console", "--yes", "--record", file}, Env());
  ASSERT_TRUE(duplink.out().WaitForText("Please plug in AC first!!", 20s)) << duplink.err().Text();
  Child open({DUPLINK_PATH, "--command", "IDM_BRIDGE_OPEN"}, Env());
  ASSERT_EQ(open.Wait(20s), 0);
  ASSERT_TRUE(duplink.out().WaitForText("IRDA(COM3:) opened", 20s)) << duplink.out().Text();

  const int module = OpenRaw(handheld->Peer("COM1")), peer = OpenRaw(handheld->Peer("COM3"));
  ASSERT_GE(module, 0);
  ASSERT_GE(peer, 0);
  constexpr std::size_t kTotal = 3 * 1024 * 1024;
  std::thread writer([&] {
    std::string chunk(4096, '\0');
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((sent + i) * 7);
      if (::write(module, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return;
    }
  });
  std::size_t received = 0;
  char buffer[8192];
  while (received < kTotal) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  EXPECT_EQ(received, kTotal);
  Child close({DUPLINK_PATH, "--command", "IDM_BRIDGE_CLOSE"}, Env());
  ASSERT_EQ(close.Wait(20s), 0);
  ASSERT_TRUE(duplink.out().WaitForText("COMs released", 20s));
  Child done({DUPLINK_PATH, "--command", "IDOK"}, Env());
  EXPECT_EQ(done.Wait(20s), 0);
  EXPECT_EQ(duplink.Wait(20s), 0);
  ::close(module);
  ::close(peer);

  const std::string bytes = ReadWholeFile(file);
  EXPECT_LE(bytes.size(), 256u * 1024);
  const PcapngFile rec = recording_test::ParsePcapng(bytes);
  EXPECT_EQ(rec.wholeBytes, bytes.size());
  EXPECT_THAT(rec.interfaces, ::testing::ElementsAre("COM1:", "COM3:"));
  const std::vector<std::string> comments = rec.Comments();
  EXPECT_THAT(comments, Contains("bridge open: COM1: <-> COM3:"));
  EXPECT_THAT(comments, Contains(StartsWith("bridge closed: " + std::to_string(kTotal) + " bytes to the peer")));
  EXPECT_THAT(comments, Contains(StartsWith("line 115200 8N1")));
  EXPECT_THAT(comments, Contains(StartsWith("summarised to keep the recording within 256 KiB: ")));
  // Every byte is either in the file or counted in a summary, once.
  std::uint64_t written = rec.Stream(true, 0).size() + rec.Stream(true, 1).size();
  std::uint64_t taken = rec.Stream(false, 0).size() + rec.Stream(false, 1).size();
  const std::regex summary(R"(: (\d+) bytes written and (\d+) read in \d+ packets, )");
  for (const std::string& c : comments) {
    std::smatch m;
    if (std::regex_search(c, m, summary)) {
      written += std::stoull(m[1]);
      taken += std::stoull(m[2]);
    }
  }
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(taken, kTotal);
  // The newest bytes are there: the last the module sent.
  EXPECT_FALSE(rec.Stream(false, 0).empty());
  const Tshark read = RunTshark({"-r", file});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.err, "");
}

// ---- replay ---------------------------------------------------------------------------

// The events a person would compare between two runs: every one but the
// waits and the blocks (as many as the rate allows) and without the times.
std::vector<std::string> EventOutline(const std::string& events) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(events)) {
    const Json e = Json::parse(line, nullptr, false);
    if (e.is_discarded() || e["event"] == "wait" || e["event"] == "start" || e["event"] == "block") continue;
    std::string text = e["event"].get<std::string>();
    for (const char* key : {"name", "number", "previous", "request", "ok", "n", "outcome", "cause", "stage", "block"})
      if (e.contains(key)) text += std::string(" ") + key + "=" + e[key].dump();
    out.push_back(text);
  }
  return out;
}

struct Replayed {
  int status = -1;   // duplink's
  std::string line;  // its last line on standard error
  std::string events;
  int simStatus = -1;
  Json replay;
};

class Replay : public Recording {
 protected:
  // An update against the handheld started with `sim`, recorded.
  Replayed Record(const std::string& file, std::vector<std::string> sim, std::vector<std::string> args = {}) {
    auto handheld = StartHandheld("recorded-" + std::to_string(++runs_), std::move(sim));
    return Run(*handheld, file, args, true);
  }
  // The same update against the recording played back.
  Replayed Play(const std::string& file, std::vector<std::string> sim = {}, std::vector<std::string> args = {}) {
    sim.insert(sim.begin(), {"--replay", file});
    auto handheld = StartHandheld("replayed-" + std::to_string(++runs_), sim);
    return Run(*handheld, file, args, false);
  }

 private:
  Replayed Run(Handheld& handheld, const std::string& file, std::vector<std::string> args, bool record) {
    const std::string events = tmp_ / ("events-" + std::to_string(runs_) + ".jsonl");
    args.insert(args.end(), {"--events", events});
    if (record) args.insert(args.end(), {"--record", file});
    auto run = Update(handheld.PlatformFile(), args);
    Replayed r;
    r.status = run->Wait(180s).value_or(-1);
    std::string err = run->err().Text();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    r.line = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    r.events = ReadWholeFile(events);
    handheld.process().Signal(SIGTERM);
    r.simStatus = handheld.process().Wait(20s).value_or(-1);
    r.replay = Json::parse(ReadWholeFile(handheld.dir() + "/report.json"))["replay"];
    return r;
  }
  int runs_ = 0;
};

// A done update, a refused one and a silent module each replay as they
// were recorded: the same status, the same last line, the same events, with
// no module behind the line. Played at the recorded pace and at once.
TEST_F(Replay, ARecordedOutcomeReplaysAsTheSameOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> sim;   // the recorded module's fault
    std::vector<std::string> args;  // duplink's
    bool fast;
    int status;
  };
  const Case cases[] = {
      {"done", {}, {}, false, 0},
      {"a refused loader", {"--fail-stage", "1:99"}, {"--attempts", "1"}, true, 26},
      {"silent after block 1", {"--silent-at", "14"}, {}, true, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp_ / (std::string(c.name) + ".pcapng");
    const Replayed recorded = Record(file, c.sim, c.args);
    ASSERT_EQ(recorded.status, c.status) << recorded.line;
    std::vector<std::string> sim;
    if (c.fast) sim.push_back("--replay-fast");
    const Replayed replayed = Play(file, sim, c.args);
    EXPECT_EQ(replayed.status, c.status);
    EXPECT_EQ(replayed.line, recorded.line);
    EXPECT_EQ(EventOutline(replayed.events), EventOutline(recorded.events));
    EXPECT_EQ(replayed.simStatus, 0);
    EXPECT_TRUE(replayed.replay["departure"].is_null()) << replayed.replay.dump();
    EXPECT_EQ(replayed.replay["complete"], true) << replayed.replay.dump();
  }
}

// A host that sends one byte differently is caught at that byte: the
// recording is changed in one firmware byte, the real duplink sends the
// image's own.
TEST_F(Replay, AHostThatDepartsIsReportedAtTheFrame) {
  const std::string file = tmp_ / "done.pcapng";
  ASSERT_EQ(Record(file, {}).status, 0);
  std::string bytes = ReadWholeFile(file);
  const PcapngFile rec = recording_test::ParsePcapng(bytes);
  const std::string firmware = ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin");
  // The packet that carries firmware block 100 (bytes 396000..399999).
  const std::string block = firmware.substr(99 * 4000, 4000);
  const recording_test::Packet* carrier = nullptr;
  for (const auto& p : rec.packets)
    if (p.Tx() && p.data.find(block.substr(0, 64)) != std::string::npos) carrier = &p;
  ASSERT_NE(carrier, nullptr);
  const std::size_t at = carrier->dataOffset + carrier->data.find(block.substr(0, 64)) + 17;
  const auto original = static_cast<unsigned char>(bytes[at]);
  bytes[at] = static_cast<char>(original ^ 0xFF);
  const std::string changed = tmp_ / "changed.pcapng";
  WriteWholeFile(changed, bytes);

  const Replayed replayed = Play(changed, {"--replay-fast"});
  EXPECT_EQ(replayed.simStatus, 3);
  ASSERT_TRUE(replayed.replay["departure"].is_object()) << replayed.replay.dump();
  EXPECT_EQ(replayed.replay["departure"]["frame"], carrier->frame);
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", original ^ 0xFF);
  EXPECT_THAT(replayed.replay["departure"]["expected"].get<std::string>(), StartsWith(hex));
  std::snprintf(hex, sizeof hex, "0x%02X", original);
  EXPECT_THAT(replayed.replay["departure"]["received"].get<std::string>(), StartsWith(hex));
}

}  // namespace
}  // namespace shell_e2e
