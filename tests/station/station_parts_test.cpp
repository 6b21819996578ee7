// The station's parts in-process: the station file's checks, the settings a
// unit runs on, the outcome of an exit status, the event stream read into a
// unit's progress, the summary's CSV, the live view's lines and the folder
// watch that waits for a device folder that does not exist yet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "outcome.h"
#include "progress.h"
#include "run_failure.h"
#include "station_file.h"
#include "summary.h"
#include "support/shell_process.h"
#include "unit_settings.h"
#include "view.h"

namespace {

using shell_e2e::TempDir;
using shell_e2e::WriteWholeFile;
namespace fs = std::filesystem;

// One rejected station file: the text to parse and what the refusal has to say. `what` also
// becomes the last part of the generated test's name, so it must be unique in the list and hold
// only letters, digits and underscores.
struct BadFile {
  const char* what;
  std::string text;
  std::string error;  // a piece of the message
};

class StationFileRejects : public ::testing::TestWithParam<BadFile> {};

// Writes a template that does exist, so a case that names it fails for the reason under test and
// not for a missing file. An exception of another type is not caught here and fails the test as
// well.
TEST_P(StationFileRejects, WithFileLineAndKey) {
  TempDir dir;
  WriteWholeFile(dir / "template.toml", "[devices]\n\"COM1:\" = \"/dev/ttyS0\"\n");
  std::string text = GetParam().text;
  // The 8 is the length of "TEMPLATE". Each search starts again from the front, so the loop ends
  // only because the path put in does not hold that word itself; its "template.toml" is lower case
  // and `find` heeds case.
  for (std::size_t at; (at = text.find("TEMPLATE")) != std::string::npos;) text.replace(at, 8, dir / "template.toml");
  try {
    station::ParseStationFile(text, "s.toml");
    FAIL() << "accepted: " << text;
  } catch (const station::StationFileError& e) {
    // A piece is enough, so a case can leave out the file and line where they are not its point.
    // The whole message is printed on a mismatch.
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationFileRejects,
    ::testing::Values(
        BadFile{"unknown_table", "[stations]\n", "s.toml:1: stations: unknown table"},
        BadFile{"unknown_key", "[station]\nretry = 2\n", "s.toml:2: station.retry: unknown key"},
        BadFile{"retries_type", "[station]\nretries = \"2\"\n", "station.retries: expected an integer, found a string"},
        BadFile{"retries_range", "[station]\nretries = -1\n", "station.retries: must be 0 to 100"},
        BadFile{"no_units", "[station]\nretries = 1\n", "s.toml: no units"},
        BadFile{"unit_without_name", "[[unit]]\nplatform = \"TEMPLATE\"\n", "unit[0]: a unit needs a name"},
        BadFile{"unit_with_both",
                "[station]\ntemplate = \"TEMPLATE\"\n[[unit]]\nname = \"a\"\nplatform = \"TEMPLATE\"\ndevice = "
                "\"/dev/x\"\n",
                "needs either platform"},
        BadFile{"unit_with_neither", "[[unit]]\nname = \"a\"\n", "needs either platform"},
        BadFile{"device_without_template", "[[unit]]\nname = \"a\"\ndevice = \"/dev/x\"\n", "[station] template"},
        BadFile{"reset_with_platform",
                "[[unit]]\nname = \"a\"\nplatform = \"TEMPLATE\"\n[unit.module_reset]\nline = \"rts\"\n",
                "module_reset goes with device"},
        BadFile{"name_twice",
                "[station]\ntemplate = \"TEMPLATE\"\n[[unit]]\nname = \"a\"\ndevice = \"/dev/x\"\n[[unit]]\nname = "
                "\"a\"\ndevice = \"/dev/y\"\n",
                "\"a\" is named twice"},
        BadFile{"name_with_slash", "[[unit]]\nname = \"a/b\"\nplatform = \"TEMPLATE\"\n", "must not hold '/'"},
        BadFile{"match_without_template", "[match]\ndevices = \"/dev/serial/by-path/*-port0\"\n",
                "need [station] template"},
        BadFile{"match_relative", "[station]\ntemplate = \"TEMPLATE\"\n[match]\ndevices = \"by-path/*\"\n",
                "absolute path pattern"},
        BadFile{"match_unknown_key", "[match]\ndevice = \"/dev/x\"\n", "match.device: unknown key"},
        BadFile{"missing_platform", "[[unit]]\nname = \"a\"\nplatform = \"/nonexistent/p.toml\"\n",
                "/nonexistent/p.toml: no such platform settings file"},
        BadFile{"missing_template", "[station]\ntemplate = \"/nonexistent/t.toml\"\n[match]\ndevices = \"/dev/x*\"\n",
                "/nonexistent/t.toml: no such settings template"},
        // Names that differ as written but not as instance names (and so log folders).
        BadFile{
            "names_collide_after_mapping",
            "[station]\ntemplate = \"TEMPLATE\"\n[[unit]]\nname = \"Stand \u00c4\"\ndevice = \"/dev/x\"\n"
            "[[unit]]\nname = \"Stand \u00d6\"\ndevice = \"/dev/y\"\n",
            "s.toml:7: unit[1].name: \"Stand \xc3\x96\" and \"Stand \xc3\x84\" (line 4) both become the instance and "
            "log folder name \"Stand___\""},
        BadFile{"names_collide_with_a_prefix",
                "[station]\ntemplate = \"TEMPLATE\"\n[[unit]]\nname = \".x\"\ndevice = \"/dev/x\"\n"
                "[[unit]]\nname = \"unit.x\"\ndevice = \"/dev/y\"\n",
                "both become the instance and log folder name \"unit.x\""},
        // toml++ garbles a quoted key in its own message; the key is shown as written.
        BadFile{"quoted_key_twice", "[station]\n\"retries\" = 1\n  \"retries\"  = 2\n",
                "s.toml:3: Error while parsing key-value pair: cannot redefine existing integer '\"retries\"'"},
        BadFile{"dotted_quoted_key_twice", "[station]\nx.\"y.z\" = 1\nx.\"y.z\" = 2\n",
                "cannot redefine existing integer 'x.\"y.z\"'"},
        BadFile{"inline_key_twice", "a = {\"b\" = 1, \"b\" = 2}\n", "cannot redefine existing integer '\"b\"'"},
        BadFile{"quoted_header_twice", "[\"a.b\"]\n[ \"a.b\" ]\n",
                "s.toml:2: Error while parsing table header: "
                "cannot redefine existing table '\"a.b\"'"},
        BadFile{"bare_key_twice", "[station]\nretries = 1\nretries = 2\n",
                "cannot redefine existing integer 'retries'"},
        BadFile{"nested_too_deep",
                "[station]\n" + std::string("a") +
                    [] {
                      // Built in a lambda called on the spot, because the list needs an expression
                      // here. With the leading "a" the dotted key has 32001 parts, far past the
                      // limit of 64, so a parser that recursed once per part would be put to the
                      // test too.
                      std::string k;
                      for (int i = 0; i < 32000; ++i) k += ".a";
                      return k;
                    }() +
                    " = 1\n",
                "s.toml:2: keys, tables and arrays nest deeper than 64 levels"},
        BadFile{"arrays_too_deep", "x = " + std::string(100, '[') + std::string(100, ']') + "\n",
                "s.toml:1: keys, tables and arrays nest deeper than 64 levels"},
        BadFile{"not_toml", "[station\n", "s.toml:1: "}),
    [](const auto& p) { return std::string(p.param.what); });

// Covers both ways to describe a unit: "own" brings a platform file and its device is read from
// there, while "jig-2" names a device and relies on the station's template. The [match] patterns
// add no units at this point; they are kept as patterns.
TEST(StationFile, ReadsListedAndMatchedUnits) {
  TempDir dir;
  // The platform file's own spelling of "COM1:" is found without regard to case.
  WriteWholeFile(dir / "p.toml", "[devices]\n\"com1:\" = \"/dev/ttyUSB7\"\n");
  // This template has no "COM1:" entry, so the device of "jig-2" can come only from the station
  // file.
  WriteWholeFile(dir / "t.toml", "[devices]\n\"RIL1:\" = \"bench\"\n");
  // `/` binds tighter than `+`, so each `dir / "..."` is a finished path before it is joined to
  // the text around it. [unit.module_reset] follows the second [[unit]] and so, by TOML's rules,
  // belongs to "jig-2" alone.
  const auto f = station::ParseStationFile("[station]\ntemplate = \"" + dir / "t.toml" +
                                               "\"\nretries = 3\nretry_wait = 5\nsummary = \"out/s.jsonl\"\n"
                                               "duplink_args = [\"--attempts\", \"4\"]\n"
                                               "[[unit]]\nname = \"own\"\nplatform = \"" +
                                               dir / "p.toml" +
                                               "\"\n[[unit]]\nname = \"jig-2\"\ndevice = \"/dev/serial/by-id/x\"\n"
                                               "[unit.module_reset]\nline = \"rts\"\nwidth_ms = 50\n"
                                               "[match]\ndevices = [\"/dev/serial/by-path/*-port0\", \"/dev/x*\"]\n",
                                           "s.toml");
  // An assertion that stops the test, since the next lines index both units.
  ASSERT_EQ(f.units.size(), 2u);
  EXPECT_EQ(f.units[0].device, "/dev/ttyUSB7");
  EXPECT_EQ(f.units[1].device, "/dev/serial/by-id/x");
  // Checked before the next line dereferences it. The fallback of 0 there makes a lost key show up
  // as a mismatch with 50.
  ASSERT_TRUE(f.units[1].module_reset);
  EXPECT_EQ((*f.units[1].module_reset)["width_ms"].value_or(0), 50);
  EXPECT_EQ(f.retries, 3);
  EXPECT_EQ(f.retry_wait, std::chrono::seconds(5));
  // The path comes back as written, relative to nothing in particular; parsing does not resolve
  // it.
  EXPECT_EQ(f.summary, "out/s.jsonl");
  EXPECT_EQ(f.duplink_args, (std::vector<std::string>{"--attempts", "4"}));
  EXPECT_EQ(f.match, (std::vector<std::string>{"/dev/serial/by-path/*-port0", "/dev/x*"}));
}

// Every file the station reads is a regular file read whole, refused at once
// (never blocking, never read without bound) when it is anything else.
TEST(StationFile, ReadsOnlyRegularFilesOfBoundedDepth) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, and this one never gets a
  // writer. A reader that opened it plainly would hang the test instead of failing it.
  const std::string fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  // The same depth as the nested key of the rejection cases, but read from a file, so the depth
  // limit is checked on the loading path as well.
  std::string deep = "a";
  for (int i = 0; i < 32000; ++i) deep += ".a";
  WriteWholeFile(dir / "deep.toml", deep + " = 1\n");
  // The one good file of this test, used at the end to show that the refusals come from the files
  // and not from the other arguments.
  WriteWholeFile(dir / "t.toml", "[devices]\n\"RIL1:\" = \"bench\"\n");
  // Each bad file with a piece of its message. /dev/zero opens at once but never ends, so it
  // stands for reading without bound, where the FIFO stands for blocking.
  const std::pair<std::string, std::string> bad[] = {
      {fifo, "not a regular file (a FIFO, socket or device)"},
      {"/dev/zero", "not a regular file (a FIFO, socket or device)"},
      {dir / "folder", "is a directory, not a "},
      {dir / "deep.toml", ":1: keys, tables and arrays nest deeper than 64 levels"},
  };
  // Four bad files in three roles each make twelve loads, followed by one direct call of
  // UnitSettings per file.
  for (const auto& [file, why] : bad) {
    // As the station file, the template and a unit's own settings.
    const std::pair<std::string, std::string> roles[] = {
        {file, ""},
        {dir / "s1.toml", "[station]\ntemplate = \"" + file + "\"\n[match]\ndevices = \"/dev/x*\"\n"},
        {dir / "s2.toml", "[[unit]]\nname = \"a\"\nplatform = \"" + file + "\"\n"},
    };
    for (const auto& [station_file, text] : roles) {
      // An empty text marks the role in which the bad file is itself the station file. It must not
      // be written then: the path is a FIFO, a device or a folder, or the deep file that is
      // already in place.
      if (!text.empty()) WriteWholeFile(station_file, text);
      try {
        station::LoadStationFile(station_file);
        // Records the failure without leaving the test, so the remaining roles and files are still
        // tried.
        ADD_FAILURE() << "accepted " << file << " through " << station_file;
      } catch (const station::StationFileError& e) {
        const std::string what = e.what();
        // `rfind` with position 0 can match only at the very start. The message must therefore
        // open with the bad file's own path, even when s1.toml or s2.toml was the file loaded and
        // merely named it.
        EXPECT_EQ(what.rfind(file, 0), 0u) << what;
        EXPECT_NE(what.find(why), std::string::npos) << what;
      }
    }
    // And when a unit's run reads it again (a file replaced after the start).
    EXPECT_THROW(station::UnitSettings(file, "/dev/x", std::nullopt, "a"), station::StationFileError) << file;
  }
  EXPECT_NO_THROW(station::UnitSettings(dir / "t.toml", "/dev/x", std::nullopt, "a"));
}

// UnitSettings returns the settings as TOML text, so the test parses the result back and compares
// values. Spacing and key order in that text are left free.
TEST(UnitSettings, SetsTheDeviceTheResetAndTheInstance) {
  TempDir dir;
  // The base holds one entry of each kind that matters: a "com1:" in another case, a device and a
  // [power] table to be carried over, and a [module_reset] to be replaced.
  WriteWholeFile(dir / "t.toml",
                 "[devices]\n\"com1:\" = \"/dev/old\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = \"dtr\"\n"
                 "[power]\nsupply_dir = \"/x\"\n");
  // Stands for a unit's own [module_reset], whose "command" has to win over the base's "dtr".
  toml::table reset{{"line", "command"}, {"command", toml::array{"socat", "-u"}}};
  const auto text = station::UnitSettings(dir / "t.toml", "/dev/serial/by-path/p-port0", reset, "p-port0");
  const toml::table t = toml::parse(text);
  // One "COM1:" only: duplink refuses a device named twice, in any case.
  EXPECT_FALSE(t["devices"]["com1:"]);
  // The given device is stored under the upper-case spelling, whatever the base used. The empty
  // fallback turns a missing key into a plain mismatch.
  EXPECT_EQ(t["devices"]["COM1:"].value_or(std::string()), "/dev/serial/by-path/p-port0");
  EXPECT_EQ(t["devices"]["RIL1:"].value_or(std::string()), "bench");
  EXPECT_EQ(t["module_reset"]["line"].value_or(std::string()), "command");
  EXPECT_EQ(t["instance"]["name"].value_or(std::string()), "p-port0");
  EXPECT_EQ(t["power"]["supply_dir"].value_or(std::string()), "/x");
  // Without a device or a reset, the base's own stay.
  const toml::table own = toml::parse(station::UnitSettings(dir / "t.toml", "", std::nullopt, "own"));
  // An empty device leaves even the spelling of the key alone: it is still "com1:" here, while the
  // call above replaced it by "COM1:".
  EXPECT_EQ(own["devices"]["com1:"].value_or(std::string()), "/dev/old");
  EXPECT_EQ(own["module_reset"]["line"].value_or(std::string()), "dtr");
}

TEST(UnitSettings, InstanceNamesAreSafeFolderNames) {
  // Colons and spaces become underscores, while dots, dashes and digits stay. A name that starts
  // with a dot gets "unit" in front, so ".." becomes "unit.." and can no longer mean the parent
  // folder, and ".hidden" is no longer a hidden one.
  const std::pair<const char*, const char*> cases[] = {
      {"jig-1", "jig-1"},         {"pci-0000:00:14.0-usb-0:1.2:1.0-port0", "pci-0000_00_14.0-usb-0_1.2_1.0-port0"},
      {"bench 7", "bench_7"},     {"..", "unit.."},
      {".hidden", "unit.hidden"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(station::InstanceName(in), out) << in;
  // Both names are 75 characters long and differ only in the last one. Cutting them at 64 would
  // make them equal, and two units would then share an instance and a log folder.
  const std::string a =
      station::InstanceName("usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0-on-the-third-hub-of-the-line-1");
  const std::string b =
      station::InstanceName("usb-FTDI_FT232R_USB_UART_A5XK3RJT-if00-port0-on-the-third-hub-of-the-line-2");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b) << "two long names stay apart";
}

// duplink names the line of the copy it ran on; the user is shown their own.
TEST(RunFailure, DuplinksComplaintAtTheUsersLine) {
  TempDir dir;
  const std::string base = dir / "t.toml";
  // The line numbers noted at the side are what the expected places below refer to, so a line
  // added here shifts them.
  WriteWholeFile(base,
                 "# bench\n[devices]\n\"RIL1:\" = \"bench\"\n\n"                         // lines 1-4
                 "[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\GSM\"]\nIndex = \"1\"\n"  // lines 5-6
                 "[module_reset]\nline = \"bogus\"\n");                                  // lines 7-8
  // As the cases show, 4 is the station file's line for the unit's name, 6 the one for its device,
  // 9 its [module_reset] table and 10 the `line` key inside that table.
  station::SettingsOrigin with_reset{"logs/a/platform.toml", base, "s.toml", 4, 6, 9, {{"line", 10}}};
  // Zeros and an empty key list mean that the station file set neither the device nor the reset,
  // so complaints about either are looked up in the base file.
  station::SettingsOrigin own_reset{"logs/a/platform.toml", base, "s.toml", 4, 0, 0, {}};
  struct Case {
    const char* what;
    const station::SettingsOrigin* origin;
    std::string line;
    std::string shown;  // "": not about the copy
  };
  const std::string c = "duplink: logs/a/platform.toml:12: ";
  const Case cases[] = {
      {"reset_key_from_station", &with_reset, c + "module_reset.line: expected \"dtr\"",
       "s.toml:10: module_reset.line: expected \"dtr\""},
      {"reset_table_from_station", &with_reset, c + "module_reset.command: missing",
       "s.toml:9: module_reset.command: missing"},
      {"reset_from_base", &own_reset, c + "module_reset.line: expected \"dtr\"",
       base + ":8: module_reset.line: expected \"dtr\""},
      {"device_from_station", &with_reset, c + "devices.\"COM1:\": the device path is empty",
       "s.toml:6: devices.\"COM1:\": the device path is empty"},
      // A key the base does not have: the deepest one it has.
      {"device_of_own_file", &own_reset, c + "devices.\"COM1:\": empty", base + ":2: devices.\"COM1:\": empty"},
      {"instance_from_station", &with_reset, c + "instance.name: too long", "s.toml:4: instance.name: too long"},
      // Registry names compare without regard to case, as duplink compares them.
      {"registry_value", &with_reset,
       c + "registry.\"HKEY_LOCAL_MACHINE\\\\drivers\\\\gsm\".\"index\": expected an integer",
       base + ":6: registry.\"HKEY_LOCAL_MACHINE\\\\drivers\\\\gsm\".\"index\": expected an integer"},
      {"array_element", &own_reset, c + "module_reset.line[1]: what", base + ":8: module_reset.line[1]: what"},
      {"deepest_known", &with_reset, c + "devices.\"COM7:\": unknown", base + ":2: devices.\"COM7:\": unknown"},
      {"another_file", &with_reset, "duplink: other.toml:3: devices: x", ""},
      {"not_a_place", &with_reset, "duplink: no running copy answered", ""},
  };
  for (const auto& k : cases) {
    const auto shown = station::InUsersFile(k.line, *k.origin);
    // No result is turned into "", so an empty `shown` in the table stands for "nothing to
    // translate": a complaint about another file, or one that names no file at all.
    EXPECT_EQ(shown.value_or(""), k.shown) << k.what;
  }
  // From a console log: the update's own last words first, else duplink's complaint.
  EXPECT_EQ(station::FailureFromConsole("Norvale\nUpdate failed: a\nUpdate failed: b\nduplink: x\n", own_reset),
            "Update failed: b");
  // With no "Update failed" line the complaint is used, and it is translated to the user's file on
  // the way. The earlier complaint is the one shown here, not the later one.
  EXPECT_EQ(station::FailureFromConsole(c + "module_reset.line: bad\nduplink: later\n", own_reset),
            base + ":8: module_reset.line: bad");
  // A complaint that names no place keeps its words and loses only the "duplink: " in front.
  EXPECT_EQ(station::FailureFromConsole("duplink: cannot open x\n", own_reset), "cannot open x");
  EXPECT_EQ(station::FailureFromConsole("", own_reset), "");
}

TEST(Outcome, CauseAndRetryOfEachStatus) {
  struct Case {
    int status;
    const char* cause;
    bool retried;
  };
  // Only 21, 22 and 26 are worth another try. Status 2 has no name of its own and falls back to
  // "exit-2", whereas 255 does have one.
  const Case cases[] = {{0, "done", false},         {20, "refused", false}, {21, "no-answer", true},
                        {22, "went-away", true},    {23, "no-ac", false},   {24, "radio", false},
                        {25, "port", false},        {26, "attempts", true}, {27, "reset", false},
                        {28, "interrupted", false}, {2, "exit-2", false},   {255, "instance", false}};
  for (const auto& c : cases) {
    const auto o = station::OutcomeOfExitStatus(c.status);
    EXPECT_EQ(o.cause, c.cause) << c.status;
    EXPECT_EQ(o.retriable(), c.retried) << c.status;
    EXPECT_EQ(o.done(), c.status == 0) << c.status;
  }
  const auto killed = station::OutcomeOfWaitStatus(9);  // a wait status: killed by SIGKILL
  EXPECT_FALSE(killed.done());
  // On Linux a wait status keeps the signal in its low seven bits and the exit status in the byte
  // above. So 9 means signal 9, while an exit with status 9 would be 9 * 256 = 2304.
  EXPECT_EQ(killed.cause, "signal-9");
  EXPECT_EQ(killed.text(), "failed: killed by signal 9");
  EXPECT_EQ(station::OutcomeOfExitStatus(22).text(), "failed: went-away (22)");
}

// The station names duplink's outcomes as duplink's event stream does: every
// cause and status of the schema, and no other, so that a new outcome of
// duplink's is not shown as "exit-N".
TEST(Outcome, TheEventSchemasCausesAreTheStations) {
  // The folder comes from a macro set at build time, so the test does not depend on the directory
  // it is started in. If the schema cannot be read, the parse throws and the test fails.
  std::ifstream in(std::string(DUPLINK_STATION_TEST_DIR) + "/../../docs/events.schema.json");
  const auto schema = nlohmann::json::parse(in);
  const auto& causes = schema["$defs"]["causeName"]["enum"];
  // Paired with the causes by position, so the two lists in the schema must keep the same order.
  // The check after the loop adds 1 to the last status, which lies outside the schema as long as
  // the list ends with its highest number.
  const auto& statuses = schema["$defs"]["end"]["properties"]["status"]["enum"];
  // Has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(causes.size(), statuses.size());
  for (std::size_t i = 0; i < causes.size(); ++i)
    EXPECT_EQ(station::CauseOfStatus(statuses[i].get<int>()), causes[i].get<std::string>());
  // Past the schema's statuses, the station says only the number.
  EXPECT_EQ(station::CauseOfStatus(statuses.back().get<int>() + 1),
            "exit-" + std::to_string(statuses.back().get<int>() + 1));
}

TEST(Progress, FollowsTheEventStream) {
  // One object takes in all the lines in turn, so their order matters and the checks after the
  // loop see what has built up.
  station::Progress p;
  using station::Change;
  // Each line with the change it should report. A module event of unknowns reports none; nor does
  // block 1 of 633, still at 0 percent, while block 64 brings the progress to 10. A second wait
  // for the same thing reports none, though its seconds differ.
  const std::pair<std::string, Change> lines[] = {
      {R"({"v":1,"time":"t","event":"start","version":"0.1","instance":"a","pid":1,)"
       R"("device":{"name":"COM1:","path":"/dev/ttyUSB0","links":["/dev/serial/by-id/usb-X-if00-port0",)"
       R"("/dev/serial/by-path/pci-1-port0"],"serial":"A5XK"},)"
       R"("images":{"source":"built in","files":[{"name":"boot1.bin","bytes":184,"sha256":"11"},)"
       R"({"name":"firmware.bin","bytes":2528240,"sha256":"ff"}]}})",
       Change::kStart},
      {R"({"v":1,"time":"t","event":"module","identity":"unknown","revision":"unknown","source":"at"})", Change::kNone},
      {R"({"v":1,"time":"t","event":"module","identity":"352099001761481","revision":"V4.3.0","source":"at"})",
       Change::kModule},
      {R"({"v":1,"time":"t","event":"attempt","number":2,"previous":"no-boot-rom"})", Change::kAttempt},
      {R"({"v":1,"time":"t","event":"stage","name":"firmware"})", Change::kStage},
      {R"({"v":1,"time":"t","event":"block","n":1,"of":633,"bytes":4000,"rate":null,"left_s":null})", Change::kNone},
      {R"({"v":1,"time":"t","event":"block","n":64,"of":633,"bytes":256000,"rate":11000.5,"left_s":208})",
       Change::kProgressStep},
      {R"({"v":1,"time":"t","event":"wait","for":"the block's acknowledgement","seconds":2.0})", Change::kWait},
      {R"({"v":1,"time":"t","event":"wait","for":"the block's acknowledgement","seconds":3.0})", Change::kNone},
      {"not json", Change::kNone},
      {R"({"v":1,"time":"t","event":"failed","cause":"no-answer","status":21,"text":"Update failed: no answer",)"
       R"("stage":"firmware","block":64,"duration_s":30.5,"dropped":2})",
       Change::kEnd},
  };
  for (const auto& [line, change] : lines) EXPECT_EQ(station::ApplyEventLine(p, line), change) << line;
  EXPECT_EQ(p.device_path, "/dev/ttyUSB0");
  // The start event gives its links in one list; they are sorted here by the folder they lie in.
  EXPECT_EQ(p.by_id, std::vector<std::string>{"/dev/serial/by-id/usb-X-if00-port0"});
  EXPECT_EQ(p.by_path, std::vector<std::string>{"/dev/serial/by-path/pci-1-port0"});
  EXPECT_EQ(p.usb_serial, "A5XK");
  EXPECT_EQ(p.identity, "352099001761481");
  EXPECT_EQ(p.revision, "V4.3.0");
  // The start event lists boot1.bin first, with "11"; the checksum kept is that of firmware.bin.
  EXPECT_EQ(p.firmware_sha256, "ff");
  EXPECT_EQ(p.attempt, 2);
  EXPECT_EQ(p.stage, "firmware");
  // 64 * 100 / 633 is 10.1, shown as the whole number 10.
  EXPECT_EQ(p.percent(), 10);
  EXPECT_DOUBLE_EQ(p.rate, 11000.5);
  EXPECT_EQ(p.cause, "no-answer");
  EXPECT_EQ(p.message, "Update failed: no answer");
  EXPECT_EQ(p.dropped, 2u);
  // Only "not json" is counted. A line that cannot be read does not stop the ones after it from
  // being applied.
  EXPECT_EQ(p.bad_lines, 1u);
  EXPECT_TRUE(p.waiting.empty()) << "an end clears the wait";
}

TEST(Summary, CsvRowsAndFiles) {
  // A field is quoted only if it holds a comma, a quote or a line break, and a quote inside it is
  // doubled. A space alone needs no quotes. The row ends in CR LF.
  EXPECT_EQ(station::CsvRow({"a", "b c", "x,y", "say \"hi\"", "two\nlines"}),
            "a,b c,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\r\n");
  // Only an extension of the last path component is replaced. The dot in "line.2" belongs to a
  // folder and the one in ".hidden" starts the name, so in both cases ".csv" is added at the end.
  const std::pair<const char*, const char*> paths[] = {{"station-summary.jsonl", "station-summary.csv"},
                                                       {"/var/log/line.2/summary", "/var/log/line.2/summary.csv"},
                                                       {"out/.hidden", "out/.hidden.csv"}};
  for (const auto& [in, out] : paths) EXPECT_EQ(station::CsvPathFor(in), out) << in;

  TempDir dir;
  // The USB serial number is left unset on purpose; the JSON check further down expects null for
  // it.
  station::RunRecord r;
  r.unit = "jig-1";
  r.cause = "done";
  r.outcome = "done";
  r.status = 0;
  r.by_id = {"/dev/serial/by-id/a", "/dev/serial/by-id/b"};
  {
    // The block closes this Summary before the next one opens the same path, as two runs of the
    // station one after the other would.
    station::Summary s(dir / "s.jsonl");
    s.Append(r);
  }
  {
    // A second station run appends, with no second header.
    station::Summary s(dir / "s.jsonl");
    r.unit = "jig-2";
    s.Append(r);
  }
  const std::string csv = shell_e2e::ReadWholeFile(dir / "s.csv");
  EXPECT_EQ(csv.find("unit,device"), 0u);
  // The search starts at 1 to pass over the header at the very front, so a second header anywhere
  // would be found.
  EXPECT_EQ(csv.find("unit,device", 1), std::string::npos);
  EXPECT_NE(csv.find("jig-2,"), std::string::npos);
  // Several links share one CSV field, parted by a space.
  EXPECT_NE(csv.find("/dev/serial/by-id/a /dev/serial/by-id/b"), std::string::npos);
  std::istringstream lines(shell_e2e::ReadWholeFile(dir / "s.jsonl"));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["unit"], n == 0 ? "jig-1" : "jig-2");
    EXPECT_EQ(j["status"], 0);
    EXPECT_TRUE(j["usb_serial"].is_null()) << "no serial number is null, not \"\"";
    ++n;
  }
  // Without this count an empty file would pass, since the loop would check nothing.
  EXPECT_EQ(n, 2);
}

// Names and paths come from files and folders: nothing in them may steer the terminal.
TEST(View, OutsideTextIsPrintable) {
  // Bytes that are escaped appear as \x and two upper-case hex digits. The C1 case is written as
  // two joined literals because a hex escape takes in every hex digit that follows: "\x9b2" would
  // be read as one number.
  const std::pair<std::string, std::string> cases[] = {
      {"jig-1", "jig-1"},
      {"a\x1b[2Jb", "a\\x1B[2Jb"},
      {"bell\a tab\t nl\n", "bell\\x07 tab\\x09 nl\\x0A"},
      {"del\x7f", "del\\x7F"},
      {"Stand \xc3\x84", "Stand \xc3\x84"},  // UTF-8 kept
      {"csi\xc2\x9b"
       "2J",
       "csi\\xC2\\x9B"
       "2J"},                            // C1 control, UTF-8 encoded
      {"raw\x9b", "raw\\x9B"},           // not UTF-8
      {"cut\xe2\x82", "cut\\xE2\\x82"},  // a sequence cut short
      {"\xe2\x82\xac euro \xf0\x9f\x98\x80", "\xe2\x82\xac euro \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(station::Printable(in), out) << in;
  // Eight bytes but seven characters, as the last letter takes two bytes in UTF-8.
  EXPECT_EQ(station::Columns("Stand \xc3\x84"), 7u);
  // A percentage of -1 means there is none, and an empty stage is shown as "-". The second name is
  // measured after escaping: it is 9 columns wide, so the first, 7 wide, gets 2 of padding and the
  // 2 that part the columns, 4 spaces in all.
  const auto lines = station::FormatUnitLines(
      {{"Stand \xc3\x84", "/dev/a", "", -1, "", "", "ready"}, {"x\x1b[31m", "/dev/b", "", -1, "", "", "ready"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Stand \xc3\x84    /dev/a  -        ready") << "columns counted in characters";
  EXPECT_EQ(lines[1], "x\\x1B[31m  /dev/b  -        ready");
}

TEST(View, LinesLineUpAndTimesRead) {
  // The second unit has no stage, percentage, rate or time, yet its state must start in the same
  // column as the first one's. The word "left" is added by the formatting and is not part of the
  // field.
  const auto lines = station::FormatUnitLines({{"a", "/dev/ttyUSB0", "firmware", 42, "11.3 kB/s", "2:13", "running"},
                                               {"long-name", "/dev/x", "", -1, "", "", "waiting for the device"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a          /dev/ttyUSB0  firmware  42%  11.3 kB/s  2:13 left  running");
  EXPECT_EQ(lines[1], "long-name  /dev/x        -                                    waiting for the device");
  // Seconds are rounded before they are split, so 59.6 reads "1:00" and never "0:60". Hours appear
  // only when there are any: 3725 is 3600 + 2 * 60 + 5.
  const std::pair<double, const char*> times[] = {{0, "0:00"}, {59.6, "1:00"}, {133, "2:13"}, {3725, "1:02:05"}};
  for (const auto& [s, text] : times) EXPECT_EQ(station::FormatDuration(s), text) << s;
  // A kilobyte is 1000 bytes here: 11300 gives 11.3, and 950 stays in bytes.
  EXPECT_EQ(station::FormatRate(11300), "11.3 kB/s");
  EXPECT_EQ(station::FormatRate(950), "950 B/s");
}

// udev removes /dev/serial/by-path with its last link: the watch waits for it
// through the folder above and moves down once it is there.
TEST(FolderWatch, WaitsForAFolderThatIsNotThereYet) {
  TempDir dir;
  // Both "serial" and "by-path" are missing at first, so the nearest folder that can be watched is
  // two levels up.
  const std::string folder = dir / "serial/by-path";
  station::FolderWatch w;
  // Want only says which folder is of interest; it is Rearm that places the watch on what exists
  // at that moment.
  w.Want(folder);
  w.Rearm();
  EXPECT_EQ(w.watched(), std::vector<std::string>{dir.path()});
  // Creates both levels at once, while only the top folder is watched. Nothing reports "by-path"
  // separately, so Rearm has to look at the disk again and go all the way down, not one level per
  // event.
  fs::create_directories(folder);
  ASSERT_TRUE(w.Drain());
  w.Rearm();
  EXPECT_EQ(w.watched(), std::vector<std::string>{folder});
  // /dev/null exists on any Linux system, so the link leads to a real device node and the probe
  // below can find it.
  fs::create_symlink("/dev/null", folder + "/x-port0");
  ASSERT_TRUE(w.Drain());
  EXPECT_EQ(station::MatchDevices(folder + "/*-port0"), std::vector<std::string>{folder + "/x-port0"});
  EXPECT_TRUE(station::ProbeDevice(folder + "/x-port0").present);
  // A link to a node that is gone is no device.
  fs::create_symlink(dir / "gone", folder + "/y-port0");
  EXPECT_FALSE(station::ProbeDevice(folder + "/y-port0").present);
  // Takes away the watched folder along with its parent. The watch must notice its own folder
  // going and climb back to the nearest one left, ready for the device to return.
  fs::remove_all(dir / "serial");
  ASSERT_TRUE(w.Drain());
  w.Rearm();
  EXPECT_EQ(w.watched(), std::vector<std::string>{dir.path()});
}

}  // namespace
