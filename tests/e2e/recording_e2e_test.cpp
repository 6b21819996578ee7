// The flight recorder as a support engineer meets it: `duplink --update
// --record FILE.pcapng` against the simulated handheld, the file read by the
// packet analyser (tshark, with and without the protocol's dissector) and by
// hand; a run killed in the middle; the files it refuses to record into; the
// failed updates kept by [trace] record_failed; and recordings played back by
// `q731-sim --replay`.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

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
  // Byte for byte both ways: the counts the module kept, and the images inside.
  const std::string tx = rec.Stream(true), rx = rec.Stream(false);
  EXPECT_EQ(tx.size(), report["bytes"]["to_module"].get<std::uint64_t>());
  EXPECT_EQ(rx.size(), report["bytes"]["from_module"].get<std::uint64_t>());
  for (const char* image : {"boot1.bin", "boot2.bin", "firmware.bin"})
    EXPECT_NE(tx.find(ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/" + image)), std::string::npos) << image;
  EXPECT_EQ(std::count(rx.begin(), rx.end(), '\xAA'), 7 + 632);
  EXPECT_EQ(rx.back(), '\xA5');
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

}  // namespace
}  // namespace shell_e2e
