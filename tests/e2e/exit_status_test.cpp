// The real duplink's exit statuses, one table of the ways a user meets them, and
// the choice of renderer when no display is reachable. Each row runs in its own
// runtime directory; a row that needs a running copy starts one first on
// settings whose power-supply directory is empty (no AC, so nothing starts).
//
// Status 1 (the window class cannot be registered) has no trigger from outside
// on Linux; shell_test's start-failure table gives it through the test platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support/shell_process.h"

namespace shell_e2e {
namespace {

const std::string kBanner =
    "Norvale Q731 Firmware Utility\n<< Firmware Version: V.4.3.0 >>\nPlease plug in AC first!!\n";

// No display of any kind: empty values count as unset.
const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

// Why `--display qt` is refused here: no display for the window renderer, or,
// in a build without Qt (-DDUPLINK_WITH_QT=OFF), no window renderer at all.
const std::string kDisplayQtRefused = DUPLINK_HAS_QT
                                          ? "duplink: --display qt: neither DISPLAY nor WAYLAND_DISPLAY is set"
                                          : "duplink: --display qt: this build has no Qt";

struct World {
  TempDir runtime;
  TempDir files;
  std::string quietSettings;  // no AC: a copy on it only shows its banner

  World() {
    std::filesystem::create_directory(files / "supplies");
    quietSettings = files / "quiet.toml";
    WriteWholeFile(quietSettings, "[power]\nsupply_dir = \"" + (files / "supplies") + "\"\n");
  }
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = kNoDisplay;
    env["XDG_RUNTIME_DIR"] = runtime.path();
    env["DUPLINK_PLATFORM"] = quietSettings;
    return env;
  }
};

struct ExitCase {
  const char* name;
  bool firstCopyRunning;
  // The arguments after the program's name; "{files}" is the row's file directory.
  std::vector<std::string> args;
  // A settings file written as {files}/p.toml before the run, when not empty.
  std::string settings;
  int status;
  std::string stderrHas;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const World& w) {
  for (std::size_t at; (at = text.find("{files}")) != std::string::npos;) text.replace(at, 7, w.files.path());
  return text;
}

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, AsTheReadmeTable) {
  const ExitCase& c = GetParam();
  World w;
  std::unique_ptr<Child> first;
  if (c.firstCopyRunning) {
    first = std::make_unique<Child>(std::vector<std::string>{DUPLINK_PATH, "--display", "console"}, w.Env());
    ASSERT_TRUE(first->out().WaitForText(kBanner, 20s)) << first->err().Text();
  }
  if (!c.settings.empty()) WriteWholeFile(w.files / "p.toml", c.settings);

  std::vector<std::string> argv = {DUPLINK_PATH};
  for (const std::string& a : c.args) argv.push_back(Expand(a, w));
  Child run(argv, w.Env());
  EXPECT_EQ(run.Wait(20s), c.status) << run.err().Text();
  // The child has ended; its last words may still be on their way to the reader.
  EXPECT_TRUE(run.err().WaitEnded(20s));
  EXPECT_THAT(run.err().Text(), ::testing::HasSubstr(Expand(c.stderrHas, w)));
  // Whatever the run was told to write, the settings it read are as they were.
  if (!c.settings.empty()) {
    EXPECT_EQ(ReadWholeFile(w.files / "p.toml"), c.settings);
  }

  if (first) {
    // The first copy is untouched by the second and still answers.
    Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, w.Env());
    EXPECT_EQ(exit.Wait(20s), 0);
    EXPECT_EQ(first->Wait(20s), 0);
    EXPECT_TRUE(first->out().WaitEnded(20s));
    EXPECT_EQ(first->out().Text(), kBanner);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Duplink, ExitStatus,
    ::testing::Values(
        ExitCase{"Version", false, {"--version"}, "", 0, ""},
        ExitCase{"UnknownOption", false, {"--bogus"}, "", 2, "--bogus"},
        ExitCase{"BadSettingsFile",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console"},
                 "[power]\nsupply = 1\n",
                 2,
                 "duplink: {files}/p.toml:2: "},
        // A name that no device or registry value has would leave the device meant on its default.
        ExitCase{"DeviceNameWithoutItsColon",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console"},
                 "[devices]\n\"COM3:\" = \"/dev/null\"\n\"COM1\" = \"/dev/ttyUSB0\"\n",
                 2,
                 "duplink: {files}/p.toml:3: devices.COM1: not a device name (did you mean \"COM1:\"?); the devices "
                 "are \"COM0:\" to \"COM9:\" and \"RIL1:\""},
        ExitCase{"DeviceNameInLowerCase",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console"},
                 "[devices]\n\"com1:\" = \"/dev/ttyUSB0\"\n",
                 2,
                 "duplink: {files}/p.toml:2: devices.\"com1:\": not a device name"},
        ExitCase{"DeviceNameBeyondNine",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console"},
                 "[devices]\n\"COM10:\" = \"/dev/ttyUSB0\"\n",
                 2,
                 "duplink: {files}/p.toml:2: devices.\"COM10:\": not a device name"},
        ExitCase{
            "RegistryValueMisspelt",
            false,
            {"--platform", "{files}/p.toml", "--display", "console"},
            "[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndx = 1\n",
            2,
            "duplink: {files}/p.toml:2: registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\".Indx: not a "
            "value of this key (did you mean \"Index\"?)"},
        ExitCase{"MissingSettingsFile",
                 false,
                 {"--platform", "{files}/none.toml", "--display", "console"},
                 "",
                 2,
                 "duplink: {files}/none.toml: no such settings file"},
        ExitCase{"TraceFileCannotBeOpened",
                 false,
                 {"--display", "console", "--trace", "{files}/no/dir/trace"},
                 "",
                 2,
                 "cannot open the trace file"},
        // An output named over an input of the run, or over the other output.
        ExitCase{"EventsOverTheSettingsFile",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console", "--events", "{files}/p.toml"},
                 "[trace]\nbytes = false\n",
                 2,
                 "duplink: --events: {files}/p.toml: the platform settings file, which the run reads"},
        ExitCase{"TraceOverTheSettingsFile",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console", "--trace", "{files}/p.toml"},
                 "[trace]\nbytes = false\n",
                 2,
                 "duplink: --trace: {files}/p.toml: the platform settings file, which the run reads"},
        ExitCase{"EventsIntoTheImageFolder",
                 false,
                 {"--display", "console", "--images", "{files}", "--events", "{files}/firmware.bin"},
                 "",
                 2,
                 "duplink: --events: {files}/firmware.bin: in the image folder {files}, which the run reads"},
        ExitCase{"TraceAndEventsInOneFile",
                 false,
                 {"--display", "console", "--trace", "{files}/out", "--events", "{files}/out"},
                 "",
                 2,
                 "duplink: --trace: {files}/out: also named for another output"},
        ExitCase{"EventsToADevice",
                 false,
                 {"--display", "console", "--events", "/dev/zero"},
                 "",
                 2,
                 "duplink: --events: /dev/zero: a device, not a file to write"},
        ExitCase{"UnknownCommandName",
                 false,
                 {"--command", "IDM_NO_SUCH"},
                 "",
                 2,
                 "duplink: unknown command \"IDM_NO_SUCH\""},
        ExitCase{"CommandOutOfRange", false, {"--command", "65536"}, "", 2, "unknown command"},
        ExitCase{"CommandEmpty", false, {"--command", ""}, "", 2, "--command: the command is empty"},
        // A number that no command has is refused before any copy is asked, with the names.
        ExitCase{"CommandNumberNoCommandHas", false, {"--command", "9999"}, "", 2, "IDM_BRIDGE_OPEN (153)"},
        ExitCase{"CommandNumberNoCommandHasWithACopy", true, {"--command", "9999"}, "", 2, "IDM_EXIT (101)"},
        ExitCase{"CommandByNumber", true, {"--command", "112"}, "", 0, ""},
        ExitCase{"CommandWithNoRunningCopy",
                 false,
                 {"--command", "IDM_EXIT"},
                 "",
                 3,
                 "duplink: no running copy of instance \"default\" answered"},
        ExitCase{"DisplayQtWithNoDisplay", false, {"--display", "qt"}, "", 2, kDisplayQtRefused},
        // A GPIO register device that cannot be mapped fails the main window's creation.
        ExitCase{"MainWindowCannotBeCreated",
                 false,
                 {"--platform", "{files}/p.toml", "--display", "console"},
                 "[gpio]\ndevice = \"/dev/null\"\n",
                 16,
                 ""},
        ExitCase{"SecondCopy", true, {"--display", "console"}, "", 255, ""},
        ExitCase{"CommandToTheRunningCopy", true, {"--command", "IDM_LOG_NONE"}, "", 0, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Outputs in a folder anybody can write to (a sticky folder such as /tmp): a
// symbolic link put there by someone else is not followed, and a file of
// another user is not cut, so a run as root destroys nobody's file.
TEST(OutputFiles, AnotherUsersFileIsNeverCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
  World w;
  const std::filesystem::path shared = w.files / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::filesystem::path theirs = w.files / "theirs";
  WriteWholeFile(theirs, "their data\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(theirs, shared / "link");
  const std::filesystem::path planted = shared / "planted";
  WriteWholeFile(planted, "their data\n");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stderrHas;
  };
  const Case cases[] = {
      {"events through a link", {"--events", shared / "link"}, "duplink: --events: " + (shared / "link").string()},
      {"trace through a link", {"--trace", shared / "link"}, "a symbolic link in a folder others can write"},
      {"events over another's file", {"--events", planted}, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child run(argv, w.Env());
    EXPECT_EQ(run.Wait(20s), 2) << run.err().Text();
    EXPECT_TRUE(run.err().WaitEnded(20s));
    EXPECT_THAT(run.err().Text(), ::testing::HasSubstr(c.stderrHas));
    EXPECT_EQ(ReadWholeFile(theirs), "their data\n");
    EXPECT_EQ(ReadWholeFile(planted), "their data\n");
  }
}

// An events FIFO that nobody reads yet: the start is refused at once (never
// blocked in the open) and the message says what is missing.
TEST(OutputFiles, EventsFifoWithoutAReaderIsNamedAsSuch) {
  World w;
  const std::string fifo = w.files / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child run({DUPLINK_PATH, "--display", "console", "--events", fifo}, w.Env());
  EXPECT_EQ(run.Wait(20s), 2) << run.err().Text();
  EXPECT_TRUE(run.err().WaitEnded(20s));
  EXPECT_THAT(run.err().Text(), ::testing::HasSubstr(fifo + ": the events FIFO has no reader yet"));
}

// With no display and no --display, the console renderer is chosen: the pane's
// text on standard output, and a termination signal closes the window.
TEST(DisplaySelection, NoDisplayAndNoChoiceRunsOnTheConsole) {
  World w;
  Child run({DUPLINK_PATH}, w.Env());
  ASSERT_TRUE(run.out().WaitForText(kBanner, 20s)) << run.err().Text();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(20s), 0);
  EXPECT_TRUE(run.out().WaitEnded(20s) && run.err().WaitEnded(20s));
  EXPECT_EQ(run.out().Text(), kBanner);
  EXPECT_EQ(run.err().Text(), "");
}

}  // namespace
}  // namespace shell_e2e
