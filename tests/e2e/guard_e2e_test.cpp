// duplink and q731-sim as separate processes, with the mistakes users make:
// a "COM1:" path that is wrong, a port another program holds, a done button
// or a reset chosen in the middle of the firmware. Each shows what the user
// sees (the pane on standard output, the final line on standard error) and
// what the simulated module and radio interface got (the simulator's report).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <filesystem>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/event_stream.h"
#include "support/handheld_test.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One test's world (support/handheld_test.h), duplink started on the console
// with a trace.
class Guard : public HandheldTest {
 protected:
  std::unique_ptr<Child> StartDuplink(const std::string& platformFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console", "--trace", tmp_ / "trace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, Env(platformFile));
  }
  // The simulator's settings with "COM1:" on another path.
  std::string SettingsWithCom1(const std::string& path) {
    const std::string text = ReadWholeFile(handheld_->PlatformFile());
    const std::string changed =
        std::regex_replace(text, std::regex("\"COM1:\" = \"[^\"]*\""), "\"COM1:\" = \"" + path + "\"");
    const std::string file = tmp_ / "changed.toml";
    WriteWholeFile(file, changed);
    return file;
  }
  nlohmann::json Report() const { return nlohmann::json::parse(ReadWholeFile(handheld_->dir() + "/report.json")); }
};

// A wrong path fails before the radio interface is asked anything, and the
// final line says which path and why.
TEST_F(Guard, WrongPortPathStopsTheUpdateBeforeTheRadioIsTouched) {
  StartHandheld();
  auto duplink = StartDuplink(SettingsWithCom1("/dev/duplink-no-such-tty"), {"--yes"});
  ASSERT_TRUE(duplink->err().WaitForText(
      "Update failed: cannot open COM1: /dev/duplink-no-such-tty: No such file or directory\n", 30s))
      << duplink->err().Text();
  EXPECT_TRUE(duplink->out().WaitForText("Please plug in AC first!!\nOpen Comport fail!!\n", 10s))
      << duplink->out().Text();
  EXPECT_THAT(duplink->out().Text(), Not(HasSubstr("Confirming GPRS state")));
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  const nlohmann::json report = Report();
  EXPECT_TRUE(report["ril_requests"].empty()) << report["ril_requests"].dump();
  EXPECT_EQ(report["cadence"]["count"], 0);
}

// Another program that holds the module's line, with or without a lock, is
// named, and the module hears nothing.
struct HolderCase {
  const char* name;
  std::vector<std::string> holder;  // "{port}" is the module's line
  std::string named;                // in the refusal
};
void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class Holders : public Guard, public ::testing::WithParamInterface<HolderCase> {};

// Waits until process `pid` runs as `name` and has `path` open (its fd folder
// links to it). The name matters: a holder that is a shell opens the port and
// takes its lock before it becomes the program it names, and the refusal names
// whatever the holder is at that moment.
bool HoldsOpen(pid_t pid, const std::string& name, const std::string& path) {
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkEc;
      if (std::filesystem::read_symlink(fd.path(), linkEc) == path) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_P(Holders, PortHeldByAnotherProgramIsRefusedWithItNamed) {
  const HolderCase& c = GetParam();
  StartHandheld();
  const std::string port = Com1();
  ASSERT_FALSE(port.empty());
  std::vector<std::string> argv;
  for (const std::string& a : c.holder) argv.push_back(std::regex_replace(a, std::regex("\\{port\\}"), port));
  Child holder(argv, {});
  ASSERT_TRUE(HoldsOpen(holder.pid(), c.named.substr(0, c.named.find(" (pid ")), port)) << holder.err().Text();
  auto duplink = StartDuplink(handheld_->PlatformFile(), {"--yes"});
  ASSERT_TRUE(duplink->err().WaitForText("Update failed: cannot open COM1: " + port + " is open in " + c.named, 60s))
      << duplink->err().Text();
  EXPECT_TRUE(duplink->out().WaitForText("Open Comport fail!!\n", 10s)) << duplink->out().Text();
  EXPECT_THAT(ReadWholeFile(tmp_ / "trace"), HasSubstr("COM1: " + port + " is open in " + c.named));
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_EQ(Report()["cadence"]["count"], 0) << "0x55 reached the module";
}

// A one-shot update refused so ends with the port's status, its last line
// naming the holder.
TEST_F(Guard, OneShotUpdateOnAHeldPortEndsWithThePortStatus) {
  StartHandheld();
  const std::string port = Com1();
  Child holder({"/usr/bin/socat", "-u", "OPEN:" + port + ",rdonly,noctty", "-"}, {});
  ASSERT_TRUE(HoldsOpen(holder.pid(), "socat", port));
  Child run({DUPLINK_PATH, "--update", "--platform", handheld_->PlatformFile()}, Env());
  EXPECT_EQ(run.Wait(60s), 25) << run.err().Text();
  ASSERT_TRUE(run.err().WaitEnded(10s));
  EXPECT_THAT(run.err().Text(), HasSubstr("Update failed: cannot open COM1: " + port + " is open in socat (pid " +
                                          std::to_string(holder.pid()) + ")"));
  EXPECT_EQ(Report()["cadence"]["count"], 0) << "0x55 reached the module";
}

// A line that floods the program (a stuck transmitter, a noisy cable): the
// update traces every unexpected byte, and the trace stays bounded and says
// how much it left out; --trace none turns a file the settings name off.
TEST_F(Guard, FloodedLineKeepsTheTraceBounded) {
  StartHandheld();
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);  // only duplink holds the module's end
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::vector<char> zeros(4096, 0);
    while (flooding) {
      pollfd p{master, POLLOUT, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLOUT) != 0) {
        if (::write(master, zeros.data(), zeros.size()) < 0) std::this_thread::sleep_for(1ms);
      }
      char drain[4096];
      while (::read(master, drain, sizeof drain) > 0) {
      }
    }
  });
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const std::string settings = SettingsWithCom1(name);
  const std::string trace = tmp_ / "flood.trace";
  Child run({DUPLINK_PATH, "--update", "--attempts", "1", "--platform", settings, "--trace", trace}, Env());
  const auto status = run.Wait(120s);
  flooding = false;
  flood.join();
  ::close(master);
  EXPECT_EQ(status, 26) << run.err().Text();
  const std::string text = ReadWholeFile(trace);
  EXPECT_THAT(text, HasSubstr(" lines dropped, more than the trace takes in a second"));
  // Unbounded, a flood writes tens of megabytes a second.
  EXPECT_LT(text.size(), 16u << 20);

  // The simulator's settings name a trace file of their own.
  const std::filesystem::path bySettings = handheld_->dir() + "/trace.log";
  ASSERT_THAT(ReadWholeFile(handheld_->PlatformFile()), HasSubstr(bySettings.string()));
  std::filesystem::remove(bySettings);
  Child quiet({DUPLINK_PATH, "--update", "--platform", handheld_->PlatformFile(), "--trace", "none"}, Env());
  EXPECT_EQ(quiet.Wait(120s), 0) << quiet.err().Text();
  EXPECT_FALSE(std::filesystem::exists(bySettings));
}

INSTANTIATE_TEST_SUITE_P(
    Update, Holders,
    ::testing::Values(
        HolderCase{"SocatWithoutALock", {"/usr/bin/socat", "-u", "OPEN:{port},rdonly,noctty", "-"}, "socat (pid "},
        // One process that holds the line and its lock.
        HolderCase{"FlockHolder", {"/bin/sh", "-c", "exec 9<>{port} && flock -n 9 && exec sleep 60"}, "sleep (pid "}),
    [](const auto& test) { return std::string(test.param.name); });

// In the middle of the firmware: commands that would break the update (a
// module reset, the bridge on COM1:, the radio interface's suspension or its
// resumption, which would hand the module back to the driver mid-flash) are
// refused on the pane, and the update goes on to its successful end with no
// request of theirs reaching the radio interface.
TEST_F(Guard, CommandsThatWouldBreakTheFirmwareAreRefusedAndTheUpdateEndsWell) {
  // The verdict keeps the update in its firmware stage for a while.
  StartHandheld({"--slow-verdict", "8000"});
  auto duplink = StartDuplink(handheld_->PlatformFile());
  duplink->CloseStdin();
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n#", 120s)) << duplink->out().Text();
  // The module resets of a request for one (not the hardware reset at the end).
  const auto resets = [this] {
    int n = 0;
    const nlohmann::json report = Report();  // the loop walks into it: it must outlive the loop
    for (const auto& r : report["module_resets"]) n += r["kind"] == "reset" ? 1 : 0;
    return n;
  };
  const auto radioRequests = [this] { return Report()["ril_requests"].size(); };
  const int resetsBefore = resets();
  const std::size_t requestsBefore = radioRequests();
  for (const char* command : {"IDM_MODULE_RESET", "IDM_BRIDGE_OPEN", "IDM_RIL_RESUME", "IDM_RIL_SUSPEND"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(SendCommand(command), 0);
  }
  ASSERT_TRUE(duplink->out().WaitFor(
      [](const std::string& t) {
        std::size_t n = 0;
        for (std::size_t at = t.find("Update running, request ignored\n"); at != std::string::npos;
             at = t.find("Update running, request ignored\n", at + 1))
          ++n;
        return n == 4;
      },
      20s))
      << duplink->out().Text();
  // Each refusal on a line of its own, whatever progress marks came before.
  EXPECT_THAT(duplink->out().Text(), Not(HasSubstr("#Update running")));
  EXPECT_EQ(radioRequests(), requestsBefore) << Report()["ril_requests"].dump();
  ASSERT_TRUE(duplink->out().WaitForText("\nFirmware Updated....Done\n", 180s)) << duplink->out().Text();
  EXPECT_EQ(resets(), resetsBefore) << "the refused reset reached the module: " << Report()["module_resets"].dump();
  EXPECT_EQ(Report()["firmware"]["matches_image"], true);
  // The device restart after a done update ends the program.
  const auto status = duplink->Wait(60s);
  ASSERT_TRUE(status.has_value()) << duplink->out().Text();
  EXPECT_EQ(*status, 0) << duplink->err().Text();
  EXPECT_EQ(ReadWholeFile(handheld_->dir() + "/resets"), "power-reset\n");
}

// A close sent from another process in the middle of the firmware is carried
// out, with nobody at the window (input at its end) and no question: status
// 28, the failure told with what closed it, the failed event last.
TEST_F(Guard, ExitFromAnotherProcessDuringTheFirmwareEndsAsAnInterruptedUpdate) {
  StartHandheld({"--slow-verdict", "8000"});
  const std::string events = tmp_ / "events.jsonl";
  auto duplink = StartDuplink(handheld_->PlatformFile(), {"--events", events});
  duplink->CloseStdin();
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n#", 120s)) << duplink->out().Text();
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 28) << duplink->err().Text();
  ASSERT_TRUE(duplink->err().WaitEnded(10s));
  EXPECT_THAT(duplink->err().Text(), Not(HasSubstr("[OK] [Cancel]")));
  EXPECT_THAT(duplink->err().Text(), HasSubstr("Update failed: interrupted at the firmware stage, block "));
  EXPECT_THAT(duplink->err().Text(), HasSubstr("; closed by a command from another process\n"));
  EXPECT_THAT(duplink->out().Text(), Not(HasSubstr("Firmware Updated")));
  const std::vector<nlohmann::json> all = ValidEvents(events);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["event"], "failed") << all.back().dump();
  EXPECT_EQ(all.back()["cause"], "interrupted");
  EXPECT_EQ(ReadWholeFile(handheld_->dir() + "/resets"), "") << "no device restart";
}

// `duplink --check` on the simulator's settings: every device it gives, with
// the line of the file that gave it, checked and good.
TEST_F(Guard, CheckOnGoodSettingsNamesEachDeviceAndItsLine) {
  StartHandheld();
  Child check({DUPLINK_PATH, "--platform", handheld_->PlatformFile(), "--check"}, Env());
  EXPECT_EQ(check.Wait(20s), 0) << check.err().Text();
  ASSERT_TRUE(check.out().WaitEnded(10s));
  EXPECT_THAT(check.out().Text(), HasSubstr("COM1: " + Com1() + " (" + handheld_->PlatformFile() + ":3): ok\n"));
  EXPECT_THAT(check.out().Text(),
              HasSubstr("RIL1: unix:" + handheld_->dir() + "/ril1.sock (" + handheld_->PlatformFile() + ":"));
  EXPECT_EQ(check.err().Text(), "");
  EXPECT_EQ(Report()["cadence"]["count"], 0);
  EXPECT_TRUE(Report()["ril_requests"].empty()) << "the check asked the radio interface";
}

// Each kind of device that cannot be used: status 2 and what is wrong, on
// standard error and in the table.
struct BadSetup {
  const char* name;
  std::string settings;  // "{dir}" is a private folder, "{pty}" a pty of the test's
  std::string problem;
  int line;  // of the settings that gave it; 0: the file as a whole
};
void PrintTo(const BadSetup& c, std::ostream* os) { *os << c.name; }
class CheckRefuses : public Guard, public ::testing::WithParamInterface<BadSetup> {};

TEST_P(CheckRefuses, WhatCannotBeUsedWithStatusTwo) {
  const BadSetup& c = GetParam();
  WriteWholeFile(tmp_ / "plain", "not a tty");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pty = ::ptsname(master);
  std::string text = std::regex_replace(c.settings, std::regex("\\{dir\\}"), tmp_.path());
  text = std::regex_replace(text, std::regex("\\{pty\\}"), pty);
  WriteWholeFile(tmp_ / "p.toml", text);
  Child check({DUPLINK_PATH, "--platform", tmp_ / "p.toml", "--check"}, Env());
  EXPECT_EQ(check.Wait(20s), 2) << check.err().Text();
  ASSERT_TRUE(check.err().WaitEnded(10s));
  ASSERT_TRUE(check.out().WaitEnded(10s));
  const std::string problem = std::regex_replace(std::regex_replace(c.problem, std::regex("\\{dir\\}"), tmp_.path()),
                                                 std::regex("\\{pty\\}"), pty);
  // On standard error at the FILE:LINE that gave it.
  const std::string where = tmp_ / "p.toml" + (c.line != 0 ? ":" + std::to_string(c.line) : std::string());
  EXPECT_THAT(check.err().Text(), HasSubstr("duplink: " + where + ": " + problem + "\n"));
  EXPECT_THAT(check.out().Text(), HasSubstr(problem.substr(problem.find(' ') + 1)));
  ::close(master);
}

INSTANTIATE_TEST_SUITE_P(
    Check, CheckRefuses,
    ::testing::Values(
        BadSetup{"MissingPath", "[devices]\n\"COM1:\" = \"{dir}/ttyUSB9\"\n",
                 "COM1: {dir}/ttyUSB9: No such file or directory", 2},
        BadSetup{"RegularFile", "[devices]\n\"COM1:\" = \"{dir}/plain\"\n",
                 "COM1: {dir}/plain: not a terminal (a regular file)", 2},
        BadSetup{"Fifo", "[devices]\n\"COM1:\" = \"{dir}/fifo\"\n", "COM1: {dir}/fifo: not a terminal (a FIFO)", 2},
        BadSetup{"DevNull", "[devices]\n\"COM1:\" = \"/dev/null\"\n",
                 "COM1: /dev/null: not a terminal (a character device that is no tty)", 2},
        BadSetup{"BridgePortNamedButMissing", "[devices]\n\"COM1:\" = \"{pty}\"\n\"COM3:\" = \"{dir}/ttyS2\"\n",
                 "COM3: {dir}/ttyS2: No such file or directory", 3},
        BadSetup{"RadioSocketMissing", "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"unix:{dir}/ril.sock\"\n",
                 "RIL1: unix:{dir}/ril.sock: No such file or directory", 3},
        BadSetup{"ModemLineResetOnAPty",
                 "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = \"rts\"\n",
                 "module_reset.line \"rts\": COM1: {pty} is a pty, which has no modem lines", 0},
        BadSetup{"ResetCommandNotOnPath",
                 "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = "
                 "\"command\"\ncommand = [\"duplink-no-such-relay\", \"cycle\"]\n",
                 "module_reset.command: \"duplink-no-such-relay\" is not an executable program on PATH", 0},
        BadSetup{"GpioChipMissing",
                 "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = "
                 "\"gpio\"\nchip = \"{dir}/gpiochip9\"\ngpio_line = 17\n",
                 "module_reset.chip: cannot open GPIO chip {dir}/gpiochip9: No such file or directory", 0},
        // What reads but will fail: the bridge's port number as a string, or
        // out of its range, and no radio interface for the update's hang-up.
        BadSetup{
            "RegistryIndexAString",
            "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = \"command\"\n"
            "command = [\"true\"]\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = \"1\"\n",
            "registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\".Index: a string (REG_SZ), which the "
            "bridge cannot take as its port's number: give an integer, 0 to 9",
            8},
        BadSetup{
            "RegistryIndexOutOfRange",
            "[devices]\n\"COM1:\" = \"{pty}\"\n\"RIL1:\" = \"bench\"\n[module_reset]\nline = \"command\"\n"
            "command = [\"true\"]\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = 12\n",
            "registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\".Index: 12 is out of range: the "
            "bridge's ports are \"COM0:\" to \"COM9:\" (0 to 9)",
            8},
        BadSetup{"NoRadioInterface", "[devices]\n\"COM1:\" = \"{pty}\"\n",
                 "RIL1: none (no [devices] entry): the update is refused at its hang-up (give \"unix:PATH\", "
                 "\"bench\" or \"modemmanager\")",
                 0}),
    [](const auto& test) { return std::string(test.param.name); });

// A port over the network: --check resolves its host but never connects,
// since the access server would open its device for the connection and move
// that device's modem lines.
TEST_F(Guard, CheckResolvesANetworkPortWithoutConnecting) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  WriteWholeFile(tmp_ / "good.toml", "[devices]\n\"COM1:\" = \"rfc2217://127.0.0.1:" + port +
                                         "\"\n\"RIL1:\" = \"bench\"\n\n[module_reset]\nline = \"command\"\ncommand = "
                                         "[\"true\"]\n\n[images]\nstand_ins = true\n");
  Child good({DUPLINK_PATH, "--platform", tmp_ / "good.toml", "--check"}, Env());
  EXPECT_EQ(good.Wait(20s), 0) << good.err().Text();
  ASSERT_TRUE(good.out().WaitEnded(10s));
  EXPECT_THAT(good.out().Text(), HasSubstr("COM1: rfc2217://127.0.0.1:" + port + " (" +
                                           std::string(tmp_ / "good.toml") + ":2): the host resolves; not connected"));
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the check connected to the access server";

  WriteWholeFile(tmp_ / "bad.toml", "[devices]\n\"COM1:\" = \"rfc2217://no-such-host.invalid:2217\"\n");
  Child bad({DUPLINK_PATH, "--platform", tmp_ / "bad.toml", "--check"}, Env());
  EXPECT_EQ(bad.Wait(60s), 2) << bad.err().Text();
  ASSERT_TRUE(bad.err().WaitEnded(10s));
  EXPECT_THAT(bad.err().Text(),
              HasSubstr("duplink: " + std::string(tmp_ / "bad.toml") +
                        ":2: COM1: rfc2217://no-such-host.invalid:2217: resolve no-such-host.invalid: "));
  ::close(listener);
}

}  // namespace
}  // namespace shell_e2e
