// The set-ups of a real bench and a real handheld, with the simulated handheld
// standing in for the hardware and python3-dbusmock for the system's services
// on a private bus: whole updates through the "bench" radio interface (its reset
// command pulses the simulator's reset line) and through "modemmanager", the
// logind inhibitor around them, a reset on a line the port does not have, and
// vendor images from a directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/handheld_test.h"
#include "support/mock_bus.h"
#include "support/pane_texts.h"
#include "support/rfc2217_peer.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;

const std::string kUpdated = kBanner + "Confirming GPRS state to discconect\n" +
                             "Auto Update Firmware processing...\n" + "Bootload1 updated!!\n" +
                             "Bootload2 updated!!\n" + "Wait a moment please...\n" + Marks() +
                             "\nFirmware Updated....Done\n";

// One test's world (support/handheld_test.h), with the services of a real
// setup beside it: a bus with mock services, ser2net.
class RealSetups : public HandheldTest {
 protected:
  // The simulator's settings with "RIL1:" replaced by `ril` (and "COM1:" by
  // `com1` when given) and `extra` tables added.
  std::string Settings(const std::string& ril, const std::string& extra, const std::string& com1 = "") const {
    const std::string original = ReadWholeFile(handheld_->PlatformFile());
    std::string text =
        std::regex_replace(original, std::regex("\"RIL1:\" = \"[^\"]*\""), "\"RIL1:\" = \"" + ril + "\"");
    if (!com1.empty())
      text = std::regex_replace(text, std::regex("\"COM1:\" = \"[^\"]*\""), "\"COM1:\" = \"" + com1 + "\"");
    // The simulator's own [images] table (its last) gives way to the test's.
    if (extra.find("[images]") != std::string::npos)
      text = std::regex_replace(text, std::regex("\n\\[images\\]\n[^\\[]*$"), "\n");
    const std::string path = tmp_ / "platform.toml";
    WriteWholeFile(path, text + "\n" + extra);
    return path;
  }
  // The reset command that pulses the simulator's reset line.
  std::string ResetCommand() const {
    return "[module_reset]\nline = \"command\"\ncommand = [\"socat\", \"-u\", \"OPEN:/dev/null\", \"UNIX-CONNECT:" +
           handheld_->dir() + "/reset-line.sock\"]\n";
  }
  std::unique_ptr<Child> StartDuplink(const std::string& platformFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console", "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DUPLINK_PLATFORM", platformFile}};
    if (bus_) env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
    return std::make_unique<Child>(argv, env);
  }
  void ExpectUpdated(Child& duplink, const std::string& images) {
    const auto status = duplink.Wait(180s);
    ASSERT_TRUE(status.has_value()) << "duplink did not end; stdout:\n" << duplink.out().Text();
    EXPECT_EQ(*status, 0) << duplink.err().Text();
    ASSERT_TRUE(duplink.out().WaitEnded(10s));
    EXPECT_EQ(duplink.out().Text(), kUpdated);
    EXPECT_TRUE(ReadWholeFile(handheld_->dir() + "/received/firmware.bin") == ReadWholeFile(images + "/firmware.bin"))
        << "the module received other firmware than the image";
  }
  std::string Trace() const { return ReadWholeFile(handheld_->dir() + "/trace.log"); }
  // ser2net serving the module's pty with a telnet(rfc2217) accepter, as a
  // remote bench's host does (with the README's options when asked).
  void StartSer2net(bool readmeOptions = false) {
    ser2net_ = readmeOptions
                   ? std::make_unique<rfc2217_test::Ser2net>(tmp_.path(), "serialdev," + Com1() + ",115200n81,local",
                                                             rfc2217_test::kReadmeOptions)
                   : std::make_unique<rfc2217_test::Ser2net>(tmp_.path(), "serialdev," + Com1() + ",115200n81,local");
    ASSERT_TRUE(ser2net_->ready()) << ser2net_->log();
  }

  std::unique_ptr<mock_bus::MockBus> bus_;
  std::unique_ptr<rfc2217_test::Ser2net> ser2net_;
};

TEST_F(RealSetups, BenchUpdateWithAResetCommandAndTheSleepBlock) {
  bus_ = std::make_unique<mock_bus::MockBus>(std::vector<std::string>{"logind"});
  StartHandheld();
  auto duplink = StartDuplink(Settings("bench", ResetCommand()));
  ASSERT_TRUE(duplink->out().WaitForText("Bootload1 updated!!\n", 60s))
      << duplink->out().Text() << duplink->err().Text();
  const mock_bus::MockBus::Inhibitor held{"sleep:idle:handle-lid-switch:handle-power-key", "duplink",
                                          "Updating the radio module's firmware", "block"};
  EXPECT_THAT(bus_->Inhibitors(), ::testing::ElementsAre(held));
  ExpectUpdated(*duplink, DUPLINK_IMAGE_DIR);
  // The restart ended the program, and with it the inhibitor.
  EXPECT_TRUE(bus_->WaitNoInhibitors(5000ms));
  EXPECT_THAT(Trace(), HasSubstr("module reset: socat done"));
  // The module was reset by its reset line, not through the simulator's radio interface service.
  const auto report = nlohmann::json::parse(ReadWholeFile(handheld_->dir() + "/report.json"));
  EXPECT_GE(report["module_resets"].size(), 2u);
  EXPECT_TRUE(report["ril_requests"].empty());
}

TEST_F(RealSetups, ModemManagerUpdateInhibitsTheModem) {
  bus_ = std::make_unique<mock_bus::MockBus>(std::vector<std::string>{"mm", "logind"});
  StartHandheld();
  auto duplink = StartDuplink(Settings("modemmanager", ResetCommand() + "\n[modemmanager]\nport = \"ttyUSB2\"\n"));
  ExpectUpdated(*duplink, DUPLINK_IMAGE_DIR);
  EXPECT_EQ(bus_->Calls("mm", {"InhibitDevice", "HangupAll", "Disconnect"}),
            (std::vector<std::string>{"HangupAll", "Disconnect \"/\"", "InhibitDevice \"usb-q731\" True"}))
      << "the update never resumes the radio interface";
  // Which module, as the manager lists it, in the trace and the history.
  EXPECT_THAT(Trace(), HasSubstr("Module identity from the radio interface: 356938035643809, revision Q731-R1.2"));
  Child history({DUPLINK_PATH, "--history", "--json"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(history.Wait(20s), 0);
  ASSERT_TRUE(history.out().WaitEnded(10s));
  const auto entry = nlohmann::json::parse(history.out().Text());
  EXPECT_EQ(entry["identity"], "356938035643809");
  EXPECT_EQ(entry["from_revision"], "Q731-R1.2");
  EXPECT_EQ(entry["outcome"], "done");
}

// No system bus: the update's hang-up cannot open "RIL1:"; the pane shows the
// open-failure text with its code and the start is refused.
TEST_F(RealSetups, ModemManagerOutOfReach) {
  StartHandheld();
  auto duplink = StartDuplink(Settings("modemmanager", ResetCommand() + "\n[modemmanager]\nmodem = \"usb-q731\"\n"));
  const std::string refused =
      "Failed to open RIL1,CANNOT hang up:, error code: 0x00000002\n"
      "Please disconnect GPRS or hangup all call and re-try\n";
  ASSERT_TRUE(duplink->out().WaitForText(refused, 20s)) << duplink->out().Text();
  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(exit.Wait(20s), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_EQ(duplink->out().Text(), kBanner + refused);
  EXPECT_THAT(Trace(), HasSubstr("RIL1: modem manager: cannot reach the system bus"));
}

// A failed firmware stage ends the worker: the inhibitor goes while the
// program stays.
TEST_F(RealSetups, SleepBlockReleasedWhenTheUpdateFails) {
  bus_ = std::make_unique<mock_bus::MockBus>(std::vector<std::string>{"logind"});
  StartHandheld({"--bad-checksum"});
  auto duplink = StartDuplink(Settings("bench", ResetCommand()));
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n", 60s)) << duplink->out().Text();
  EXPECT_EQ(bus_->Inhibitors().size(), 1u);
  // The refused verdict is waited for up to its limit (60 s) after the blocks.
  test_support::Eventually([&] { return Trace().find(" Write to flash  fail!!") != std::string::npos; }, 240s, 100ms);
  EXPECT_TRUE(bus_->WaitNoInhibitors(5000ms)) << Trace();
  EXPECT_EQ(duplink->Wait(1s), std::nullopt) << "the program goes on";
  duplink->Signal(SIGTERM);
  EXPECT_EQ(duplink->Wait(20s), 0);
}

// Closing the program in the middle of the update ends the inhibitor with it.
TEST_F(RealSetups, SleepBlockEndsWithTheProgram) {
  bus_ = std::make_unique<mock_bus::MockBus>(std::vector<std::string>{"logind"});
  StartHandheld({"--slow-verdict", "60000"});
  auto duplink = StartDuplink(Settings("bench", ResetCommand()));
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n", 60s)) << duplink->out().Text();
  EXPECT_EQ(bus_->Inhibitors().size(), 1u);
  Child done({DUPLINK_PATH, "--command", "IDOK"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(done.Wait(20s), 0);
  EXPECT_EQ(duplink->Wait(20s), 28) << "closed in the middle of the update";
  EXPECT_TRUE(bus_->WaitNoInhibitors(5000ms));
}

// "COM1:" is a pty: a DTR pulse fails with the request-failure text and a
// platform code, and the trace says why.
TEST_F(RealSetups, ResetOnAPortWithoutModemLines) {
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink(Settings("bench", "[module_reset]\nline = \"dtr\"\n"));
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  Child sender({DUPLINK_PATH, "--command", "IDM_MODULE_RESET"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(sender.Wait(20s), 0);
  EXPECT_TRUE(duplink->out().WaitForText("Failed to reset GSM/GPRS module, error code: 0x00000001\n", 20s))
      << duplink->out().Text();
  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(exit.Wait(20s), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_THAT(Trace(), HasSubstr("COM1: cannot drive DTR (TIOCMBIS), error 0x00000001: the device has no modem lines"));
}

// ---- a module on a remote bench, behind ser2net (RFC 2217) -------------------------

// With the README's ser2net options: a second client in the middle of the
// update is refused by ser2net ("Port already in use") and the update goes
// on; ser2net never confirms 1.5 stop bits, so the line runs 2, as a local
// port does, and the trace says so once.
TEST_F(RealSetups, RemoteBenchUpdateThroughSer2net) {
  StartHandheld();
  ASSERT_NO_FATAL_FAILURE(StartSer2net(true));
  auto duplink = StartDuplink(Settings("bench", ResetCommand(), ser2net_->address()));
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n#", 60s))
      << duplink->out().Text() << duplink->err().Text();
  {
    rfc2217_test::FakeClient second(ser2net_->port());
    EXPECT_THAT(second.ReadUntilClosed(10s), HasSubstr("Port already in use"));
  }
  ExpectUpdated(*duplink, DUPLINK_IMAGE_DIR);
  const std::string trace = Trace();
  EXPECT_THAT(trace, HasSubstr("COM1: " + ser2net_->address() + ": connected to \"ser2net\""));
  const std::string fallback = "1.5 stop bits not confirmed by the server (no answer); asking for 2 stop bits";
  EXPECT_THAT(trace, HasSubstr("COM1: " + ser2net_->address() + ": " + fallback));
  EXPECT_EQ(trace.find(fallback), trace.rfind(fallback)) << "said more than once";
}

// A DTR reset through ser2net to the simulator's pty, which has no modem
// lines: ser2net does not confirm the line, so every reset fails as a reset
// (27) naming the server, and no pulse ever reaches the module (the
// simulator's report shows no module reset).
TEST_F(RealSetups, RemoteDtrResetNotConfirmedIsAResetFailure) {
  StartHandheld();
  ASSERT_NO_FATAL_FAILURE(StartSer2net(true));
  auto duplink = StartDuplink(Settings("bench", "[module_reset]\nline = \"dtr\"\n", ser2net_->address()),
                              {"--update", "--attempts", "2"});
  const auto status = duplink->Wait(120s);
  ASSERT_TRUE(status.has_value()) << duplink->out().Text() << duplink->err().Text();
  EXPECT_EQ(*status, 27) << duplink->err().Text();
  EXPECT_THAT(duplink->err().Text(), HasSubstr("Update failed: the module reset failed on every attempt (DTR not "
                                               "confirmed by " +
                                               ser2net_->address() + ")"));
  EXPECT_THAT(Trace(), HasSubstr("DTR on not confirmed by the server (no answer)"));
  const auto report = nlohmann::json::parse(ReadWholeFile(handheld_->dir() + "/report.json"));
  EXPECT_TRUE(report["module_resets"].empty()) << report["module_resets"].dump();
  EXPECT_EQ(report["firmware"].value("bytes_received", 0), 0);
}

// The host of the bench goes down in the middle of the firmware: the update
// ends as when a local adapter is unplugged.
TEST_F(RealSetups, Ser2netStoppedMidUpdateIsAGonePort) {
  StartHandheld();
  ASSERT_NO_FATAL_FAILURE(StartSer2net());
  auto duplink = StartDuplink(Settings("bench", ResetCommand(), ser2net_->address()));
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n#", 60s))
      << duplink->out().Text() << duplink->err().Text();
  ser2net_->Stop();
  // The line names the server that ended the connection.
  ASSERT_TRUE(duplink->err().WaitForText("Update failed: COM1: went away (" + ser2net_->address() + ": ", 60s))
      << duplink->err().Text();
  EXPECT_TRUE(duplink->out().Text().ends_with("COM1: went away, update stopped\n")) << duplink->out().Text();
  duplink->Signal(SIGTERM);
  EXPECT_EQ(duplink->Wait(20s), 0);
}

// `--check` leaves a network port alone; `--check --connect` connects, gives
// it the update's line settings and says which ser2net confirmed; on the
// simulator's pty ser2net confirms neither 1.5 stop bits nor DTR, so a DTR
// reset line is a problem (status 2).
TEST_F(RealSetups, CheckConnectSaysWhatTheServerConfirmed) {
  StartHandheld({"--ac", "off"});
  ASSERT_NO_FATAL_FAILURE(StartSer2net(true));
  const std::string settings = Settings("bench", "[module_reset]\nline = \"dtr\"\n", ser2net_->address());
  {
    Child check({DUPLINK_PATH, "--platform", settings, "--check"}, Env());
    EXPECT_EQ(check.Wait(20s), 0) << check.err().Text();
    ASSERT_TRUE(check.out().WaitEnded(10s));
    EXPECT_THAT(check.out().Text(),
                HasSubstr(ser2net_->address() + " (" + settings + ":3): the host resolves; not connected"));
  }
  Child check({DUPLINK_PATH, "--platform", settings, "--check", "--connect"}, Env());
  EXPECT_EQ(check.Wait(20s), 2) << check.err().Text();
  ASSERT_TRUE(check.out().WaitEnded(10s));
  EXPECT_THAT(check.out().Text(),
              HasSubstr("COM1: " + ser2net_->address() + " (" + settings +
                        ":3): connected to \"ser2net\"; confirmed 115200 baud, 8 data bits, no parity, no flow "
                        "control; not confirmed 1.5 stop bits (no answer, 2 stop bits in their place: confirmed), DTR "
                        "on (no answer), RTS on (no answer)\n"));
  EXPECT_THAT(check.out().Text(), HasSubstr("module reset: DTR not confirmed by " + ser2net_->address() + "\n"));
  EXPECT_THAT(check.err().Text(),
              HasSubstr("duplink: " + settings + ": module reset: DTR not confirmed by " + ser2net_->address()));
}

// Nobody serves the address: the open fails, the pane says so and the trace
// names the address and the reason.
TEST_F(RealSetups, RemoteBenchRefusedIsAFailedOpen) {
  StartHandheld();
  const std::string address = rfc2217_test::Address(rfc2217_test::FreePort());
  auto duplink = StartDuplink(Settings("bench", ResetCommand(), address));
  ASSERT_TRUE(duplink->out().WaitForText("Open Comport fail!!\n", 60s)) << duplink->out().Text();
  EXPECT_THAT(Trace(), HasSubstr("COM1: " + address + ": connect: Connection refused"));
  // The update has ended once its final line is out; a signal before that
  // would interrupt it (28).
  ASSERT_TRUE(duplink->err().WaitForText("Update failed: cannot open COM1: " + address, 20s)) << duplink->err().Text();
  duplink->Signal(SIGTERM);
  EXPECT_EQ(duplink->Wait(20s), 0);
}

// ---- calls that take long, beside the window ------------------------------------------

// The live processes that carry the mark of a reset command of `duplink`
// (what it started, also what left its group or outlived its parent).
std::vector<pid_t> CommandProcessesOf(pid_t duplink) {
  const std::string mark = "DUPLINK_RESET_COMMAND_OF=" + std::to_string(duplink);
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    const std::string environ = ReadWholeFile(entry.path() / "environ");
    if ((std::string(1, '\0') + environ).find(std::string(1, '\0') + mark + '\0') != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// What a failing run left (it holds duplink's standard error open, which the
// test's reader waits for): ended, so that the failure is reported, not a hang.
void EndLeftovers(pid_t duplink) {
  for (const pid_t pid : CommandProcessesOf(duplink)) ::kill(pid, SIGKILL);
}

// Ends what is left of duplink's reset commands however the test ends (a
// failed assertion included): a leftover holds duplink's standard error open,
// and the end of the test waits for that stream to end. Declared after
// duplink's Child, so that it runs first.
struct LeftoverGuard {
  pid_t duplink;
  ~LeftoverGuard() { EndLeftovers(duplink); }
};

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  return test_support::Eventually(done, limit, 10ms);
}

// How the program is ended while its reset command runs.
struct EndCase {
  const char* name;
  bool bySignal;  // SIGTERM, else IDM_EXIT
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ResetCommandEnds : public RealSetups, public ::testing::WithParamInterface<EndCase> {};

// A reset command that hangs, and starts one child that leaves its process
// group: the window answers meanwhile, the end of the program comes at once,
// and nothing of the command is left.
TEST_P(ResetCommandEnds, WithTheProgramAndNeverHoldsTheWindow) {
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink(
      Settings("bench",
               "[module_reset]\nline = \"command\"\ncommand = [\"sh\", \"-c\", \"sleep 999 & setsid sleep 998 & "
               "sleep 997\"]\ntimeout_ms = 120000\n"));
  const LeftoverGuard leftovers{duplink->pid()};
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  Child reset({DUPLINK_PATH, "--command", "IDM_MODULE_RESET"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(reset.Wait(20s), 0);
  // sh and its three sleeps.
  ASSERT_TRUE(WaitUntil([&] { return CommandProcessesOf(duplink->pid()).size() >= 4; }, 20s));

  Child about({DUPLINK_PATH, "--command", "IDM_ABOUT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(about.Wait(20s), 0);
  // Hang guards, generous for loaded machines: the command runs for 120 s.
  EXPECT_TRUE(duplink->err().WaitForText("[OK]\n", 5s)) << "the window did not answer";

  const auto asked = Clock::now();
  if (GetParam().bySignal) {
    duplink->Signal(SIGTERM);
  } else {
    Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
    EXPECT_EQ(exit.Wait(20s), 0);
  }
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_TRUE(WaitUntil([&] { return CommandProcessesOf(duplink->pid()).empty(); }, 10s))
      << CommandProcessesOf(duplink->pid()).size() << " processes of the command are left";
  EXPECT_THAT(Trace(), HasSubstr("module reset: stopped, the program ends"));
}

INSTANTIATE_TEST_SUITE_P(Ends, ResetCommandEnds, ::testing::Values(EndCase{"IdmExit", false}, EndCase{"Sigterm", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A reset command that ends but leaves a child behind that left its group: the
// child ends with the program.
TEST_F(RealSetups, WhatAResetCommandLeavesEndsWithTheProgram) {
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink(Settings(
      "bench", "[module_reset]\nline = \"command\"\ncommand = [\"sh\", \"-c\", \"setsid sleep 996 & exit 0\"]\n"));
  const LeftoverGuard leftovers{duplink->pid()};
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  Child reset({DUPLINK_PATH, "--command", "IDM_MODULE_RESET"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(reset.Wait(20s), 0);
  ASSERT_TRUE(WaitUntil([&] { return Trace().find("module reset: sh done") != std::string::npos; }, 20s)) << Trace();
  ASSERT_TRUE(WaitUntil([&] { return CommandProcessesOf(duplink->pid()).size() == 1; }, 20s));
  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(exit.Wait(20s), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_TRUE(WaitUntil([&] { return CommandProcessesOf(duplink->pid()).empty(); }, 10s));
}

// The live processes whose command line holds `tag` (a reset command's
// processes that dropped the mark with their environment).
std::vector<pid_t> ProcessesTagged(const std::string& tag) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmdline = ReadWholeFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(tag) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Kills what a failing run left, however the test ends.
struct TaggedLeftovers {
  std::string tag;
  ~TaggedLeftovers() {
    for (const pid_t pid : ProcessesTagged(tag)) ::kill(pid, SIGKILL);
  }
};

// How a reset command tries to outlive the program, and how the program ends.
struct EscapeCase {
  const char* name;
  const char* script;  // TAG: a sleep's length that names this test's processes
  int processes;       // of the command's, alive once it has done what it does
  int endSignal;       // SIGTERM, or SIGKILL: the program has no say in its end
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ResetCommandEscapes : public RealSetups, public ::testing::WithParamInterface<EscapeCase> {};

// Whatever the command does to get away (its own session, an empty
// environment, a parent that is gone), nothing of it outlives the program,
// even one killed with no chance to clean up.
TEST_P(ResetCommandEscapes, NothingOutlivesTheProgram) {
  const EscapeCase& c = GetParam();
  const std::string tag = std::to_string(3000 + ::getpid() % 1000) + "." + std::to_string(1 + ::getpid() % 97);
  std::string script = c.script;
  for (std::size_t at; (at = script.find("TAG")) != std::string::npos;) script.replace(at, 3, tag);
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink(Settings("bench", "[module_reset]\nline = \"command\"\ncommand = [\"sh\", \"-c\", \"" +
                                                    script + "\"]\ntimeout_ms = 120000\n"));
  // After duplink's Child, so that it runs first: a leftover holds duplink's
  // standard error open, which the Child's end waits for.
  const TaggedLeftovers leftovers{"sleep " + tag};
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  Child reset({DUPLINK_PATH, "--command", "IDM_MODULE_RESET"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(reset.Wait(20s), 0);
  ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(ProcessesTagged("sleep " + tag).size()) >= c.processes; }, 20s))
      << ProcessesTagged("sleep " + tag).size() << " of " << c.processes;

  duplink->Signal(c.endSignal);
  duplink->Wait(20s);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesTagged("sleep " + tag).empty(); }, 10s))
      << ProcessesTagged("sleep " + tag).size() << " processes of the command outlived the program";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ResetCommandEscapes,
    ::testing::Values(
        // Its own session, no environment, in the background; the command hangs.
        EscapeCase{"SessionAndNoEnvironment_SIGTERM", "setsid env -i sh -c 'sleep TAG &'; exec sleep TAG", 2, SIGTERM},
        EscapeCase{"SessionAndNoEnvironment_SIGKILL", "setsid env -i sh -c 'sleep TAG &'; exec sleep TAG", 2, SIGKILL},
        // A double fork: the sleeper's parent is gone at once.
        EscapeCase{"Orphan_SIGKILL", "(sleep TAG &); exec sleep TAG", 2, SIGKILL},
        // The command is done and leaves a daemon behind.
        EscapeCase{"LeftByADoneCommand_SIGTERM", "(setsid env -i sleep TAG &); exit 0", 1, SIGTERM},
        EscapeCase{"LeftByADoneCommand_SIGKILL", "(setsid env -i sleep TAG &); exit 0", 1, SIGKILL}),
    [](const auto& test) { return std::string(test.param.name); });

// A modem manager that never answers InhibitDevice: the window answers
// meanwhile, and the request fails once its call's limit has passed.
TEST_F(RealSetups, ModemManagerThatNeverAnswersLeavesTheWindowAnswering) {
  bus_ = std::make_unique<mock_bus::MockBus>(std::vector<std::string>{"mm-stuck"});
  StartHandheld({"--ac", "off"});
  auto duplink =
      StartDuplink(Settings("modemmanager", "[module_reset]\nline = \"dtr\"\n\n[modemmanager]\nport = \"ttyUSB2\"\n"));
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  Child suspend({DUPLINK_PATH, "--command", "IDM_RIL_SUSPEND"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(suspend.Wait(20s), 0);
  ASSERT_TRUE(WaitUntil([&] { return !bus_->Calls("mm-stuck", {"InhibitDevice"}).empty(); }, 20s));

  const auto asked = Clock::now();
  Child about({DUPLINK_PATH, "--command", "IDM_ABOUT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(about.Wait(20s), 0);
  EXPECT_TRUE(duplink->err().WaitForText("[OK]\n", 20s));
  // Sooner than the call's 5 s limit (a hang guard, not a measurement).
  EXPECT_LT(Clock::now() - asked, 4s) << "the window waited for the modem manager";

  EXPECT_TRUE(duplink->out().WaitForText("Failed to suspend RIL action, error code: 0x000005B4\n", 20s))
      << duplink->out().Text();
  Child exit({DUPLINK_PATH, "--command", "IDM_EXIT"}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
  EXPECT_EQ(exit.Wait(20s), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
}

// ---- vendor images from a directory ------------------------------------------------

// A set of the same lengths as the built-in one, with other contents.
std::string VendorImages(const TempDir& tmp) {
  const std::string dir = tmp / "vendor";
  std::filesystem::create_directories(dir);
  for (const char* name : {"boot1.bin", "boot2.bin", "file_size.bin", "firmware.bin"}) {
    std::string bytes = ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/" + name);
    if (std::string(name) != "file_size.bin")
      for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    WriteWholeFile(dir + "/" + name, bytes);
  }
  return dir;
}

TEST_F(RealSetups, VendorImagesAreUsedAndReported) {
  const std::string vendor = VendorImages(tmp_);
  Child version({DUPLINK_PATH, "--images", vendor, "--version"}, {});
  EXPECT_EQ(version.Wait(20s), 0);
  ASSERT_TRUE(version.out().WaitEnded(10s));
  EXPECT_THAT(version.out().Text(), HasSubstr("images in use: " + vendor + "\n"));
  EXPECT_THAT(version.out().Text(), ::testing::ContainsRegex("firmware.bin 2528240 [0-9a-f]{64}\n"));

  // The module expects the vendor's set: only those bytes make the update pass.
  StartHandheld({"--images", vendor});
  auto duplink =
      StartDuplink(Settings("unix:" + handheld_->dir() + "/ril1.sock", "[images]\ndir = \"" + vendor + "\"\n"));
  ExpectUpdated(*duplink, vendor);
  EXPECT_THAT(Trace(), HasSubstr("images in use: " + vendor));
}

TEST_F(RealSetups, VendorImageOfAWrongLengthIsRefused) {
  const std::string vendor = VendorImages(tmp_);
  std::string boot2 = ReadWholeFile(vendor + "/boot2.bin");
  boot2.pop_back();
  WriteWholeFile(vendor + "/boot2.bin", boot2);
  const std::string empty = tmp_ / "empty.toml";  // the built-in defaults
  WriteWholeFile(empty, "");
  for (const bool version : {false, true}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console", "--images", vendor};
    if (version) argv.push_back("--version");
    Child duplink(argv, {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DUPLINK_PLATFORM", empty}});
    EXPECT_EQ(duplink.Wait(20s), 2);
    ASSERT_TRUE(duplink.err().WaitEnded(10s));
    EXPECT_THAT(duplink.err().Text(), HasSubstr(vendor + "/boot2.bin: 7413 bytes, the image must be 7414 bytes"));
  }
}

// ---- which sets may reach a module ---------------------------------------------------

const std::string kStandInRefusal =
    "the built-in images are generated stand-ins; give --images DIR (the vendor's images) or set [images] "
    "stand_ins = true for a simulator";

// Whether the simulated module and its radio interface heard nothing at all:
// the simulator's report, once it has ended.
void ExpectNothingReachedTheModule(Handheld& handheld) {
  handheld.process().Signal(SIGTERM);
  ASSERT_TRUE(handheld.process().Wait(20s).has_value());
  const auto report = nlohmann::json::parse(ReadWholeFile(handheld.dir() + "/report.json"));
  EXPECT_EQ(report["bytes"]["to_module"], 0) << "bytes went to the module";
  EXPECT_TRUE(report["ril_requests"].empty()) << "the radio interface was asked: " << report["ril_requests"];
}

// Settings without the simulator's [images] table carry no stand_ins key: the
// built-in stand-ins are refused, by a one-shot update, by --check, and by the
// window's start when AC comes, before the radio interface or the line hears a
// thing. With the simulator's own settings (stand_ins = true) the update runs.
TEST_F(RealSetups, StandInsAreRefusedUnlessTheSettingsAllowThem) {
  StartHandheld();
  const std::string plain = Settings("unix:" + handheld_->dir() + "/ril1.sock", "[images]\n");
  ASSERT_THAT(ReadWholeFile(plain), ::testing::Not(HasSubstr("stand_ins")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {"one-shot update", {"--update"}, "Update failed: " + kStandInRefusal + "\n"},
      {"check", {"--check"}, "duplink: " + kStandInRefusal + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto duplink = StartDuplink(plain, c.args);
    EXPECT_EQ(duplink->Wait(30s), 2);
    ASSERT_TRUE(duplink->err().WaitEnded(10s));
    EXPECT_THAT(duplink->err().Text(), HasSubstr(c.line));
  }
  // The window's start on AC: the pane says why, and the program stays for
  // the bridge and the operator.
  auto window = StartDuplink(plain);
  EXPECT_TRUE(window->out().WaitForText("Update failed: " + kStandInRefusal + "\n", 30s)) << window->out().Text();
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(window->Wait(20s), 0);
  ExpectNothingReachedTheModule(*handheld_);

  StartHandheld();
  ExpectUpdated(*StartDuplink(handheld_->PlatformFile()), DUPLINK_IMAGE_DIR);
}

// A vendor's set signed as docs/images.md shows, with the openssl command line.
struct SignedSet {
  std::string dir, keys, otherKey;
};
SignedSet SignImages(const TempDir& tmp, const std::string& images) {
  SignedSet set{images, tmp / "keys", tmp / "other.pem"};
  std::filesystem::create_directories(set.keys);
  std::string manifest = "version = \"vendor 2.1\"\n";
  for (const char* name : {"boot1.bin", "boot2.bin", "file_size.bin", "firmware.bin"}) {
    const std::string bytes = ReadWholeFile(images + "/" + name);
    Child sum({"/usr/bin/env", "sha256sum", images + "/" + name}, {});
    EXPECT_EQ(sum.Wait(20s), 0);
    EXPECT_TRUE(sum.out().WaitEnded(10s));
    manifest += "\n[[image]]\nfile = \"" + std::string(name) + "\"\nlength = " + std::to_string(bytes.size()) +
                "\nsha256 = \"" + sum.out().Text().substr(0, 64) + "\"\n";
  }
  WriteWholeFile(images + "/manifest.toml", manifest);
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/env", "openssl", "genpkey", "-algorithm", "ed25519", "-out", tmp / "key.pem"},
      {"/usr/bin/env", "openssl", "pkey", "-in", tmp / "key.pem", "-pubout", "-out", set.keys + "/vendor.pem"},
      {"/usr/bin/env", "openssl", "genpkey", "-algorithm", "ed25519", "-out", set.otherKey},
      {"/usr/bin/env", "openssl", "pkeyutl", "-sign", "-rawin", "-inkey", tmp / "key.pem", "-in",
       images + "/manifest.toml", "-out", images + "/manifest.toml.sig"},
  };
  for (const auto& argv : commands) {
    Child c(argv, {});
    EXPECT_EQ(c.Wait(20s), 0) << argv[2] << ": " << c.err().Text();
  }
  return set;
}

// With [images] keys, only a set whose manifest one of the keys signed, and
// whose images are what the manifest says, is sent; every other is refused at
// start (status 2, the reason), with nothing sent.
TEST_F(RealSetups, SignedSets) {
  const std::string vendor = VendorImages(tmp_);
  const SignedSet set = SignImages(tmp_, vendor);
  const std::string good = tmp_ / "good";
  std::filesystem::copy(vendor, good);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
    std::string reason;
  };
  const Case refused[] = {
      {"a changed image",
       [](const std::string& dir) {
         std::string fw = ReadWholeFile(dir + "/firmware.bin");
         fw[123456] = static_cast<char>(fw[123456] ^ 1);
         WriteWholeFile(dir + "/firmware.bin", fw);
       },
       "/firmware.bin: SHA-256 "},
      {"a changed manifest",
       [](const std::string& dir) {
         std::string m = ReadWholeFile(dir + "/manifest.toml");
         m.replace(m.find("vendor 2.1"), 10, "vendor 2.2");
         WriteWholeFile(dir + "/manifest.toml", m);
       },
       "/manifest.toml.sig: no key in " + set.keys + " verifies the signature of "},
      {"a key not in the folder",
       [&set](const std::string& dir) {
         Child c({"/usr/bin/env", "openssl", "pkeyutl", "-sign", "-rawin", "-inkey", set.otherKey, "-in",
                  dir + "/manifest.toml", "-out", dir + "/manifest.toml.sig"},
                 {});
         EXPECT_EQ(c.Wait(20s), 0);
       },
       "/manifest.toml.sig: no key in " + set.keys + " verifies the signature of "},
      {"no signature", [](const std::string& dir) { std::filesystem::remove(dir + "/manifest.toml.sig"); },
       "/manifest.toml.sig: no such file; [images] keys = \"" + set.keys + "\" takes only a signed set"},
  };
  StartHandheld({"--images", good});
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / "case";
    std::filesystem::remove_all(dir);
    std::filesystem::copy(vendor, dir);
    c.change(dir);
    auto duplink = StartDuplink(Settings("unix:" + handheld_->dir() + "/ril1.sock",
                                         "[images]\ndir = \"" + dir + "\"\nkeys = \"" + set.keys + "\"\n"),
                                {"--update"});
    EXPECT_EQ(duplink->Wait(30s), 2);
    ASSERT_TRUE(duplink->err().WaitEnded(10s));
    EXPECT_THAT(duplink->err().Text(), HasSubstr("duplink: " + dir + c.reason));
  }
  ExpectNothingReachedTheModule(*handheld_);

  // The good set: sent, and the trace and --version say it was verified.
  const std::string settings = tmp_ / "signed.toml";
  StartHandheld({"--images", good});
  WriteWholeFile(settings, ReadWholeFile(Settings("unix:" + handheld_->dir() + "/ril1.sock",
                                                  "[images]\ndir = \"" + good + "\"\nkeys = \"" + set.keys + "\"\n")));
  Child version({DUPLINK_PATH, "--platform", settings, "--version"}, {});
  EXPECT_EQ(version.Wait(20s), 0) << version.err().Text();
  ASSERT_TRUE(version.out().WaitEnded(10s));
  EXPECT_THAT(version.out().Text(), HasSubstr("images version: vendor 2.1\n"));
  EXPECT_THAT(version.out().Text(), HasSubstr("images verified: signature by " + set.keys + "/vendor.pem\n"));
  ExpectUpdated(*StartDuplink(settings), good);
  EXPECT_THAT(Trace(), HasSubstr("images verified: signature by " + set.keys + "/vendor.pem"));
}

}  // namespace
}  // namespace shell_e2e
