// duplink and q731-sim as separate processes: a whole update that starts by
// itself, with the pane transcript on standard output compared exactly and the
// firmware the module received compared byte for byte; the single instance; the
// termination signals; the bridge driven by `duplink --command`, bytes checked
// both ways through the simulator's peer ptys; the reboot command refused by the
// default settings and carried out by the simulated handheld.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/bridge_pty.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/handheld_test.h"
#include "support/pane_texts.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

// One test's world (support/handheld_test.h), duplink started on the console.
class E2E : public HandheldTest {
 protected:
  // duplink on the console renderer, answering every box at once.
  std::unique_ptr<Child> StartDuplink(const std::string& platformFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DUPLINK_PATH, "--display", "console", "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, Env(platformFile));
  }
  std::unique_ptr<Child> StartDuplink() { return StartDuplink(handheld_->PlatformFile()); }
};

TEST_F(E2E, UpdateStartsByItselfAndRestartsTheDevice) {
  StartHandheld({});
  auto duplink = StartDuplink();
  const auto status = duplink->Wait(180s);
  ASSERT_TRUE(status.has_value()) << "duplink did not end; stdout:\n" << duplink->out().Text();
  // The simulated device restart ends the program as a restart would.
  EXPECT_EQ(*status, 0) << duplink->err().Text();
  ASSERT_TRUE(duplink->out().WaitEnded(10s));
  EXPECT_EQ(duplink->out().Text(), kBanner + "Confirming GPRS state to discconect\n" +
                                       "Auto Update Firmware processing...\n" + "Bootload1 updated!!\n" +
                                       "Bootload2 updated!!\n" + "Wait a moment please...\n" + Marks() +
                                       "\nFirmware Updated....Done\n");
  // The completion box went to standard error and was answered.
  EXPECT_THAT(duplink->err().Text(), ::testing::HasSubstr("Reboot device/Reset module !"));
  EXPECT_THAT(duplink->err().Text(), ::testing::HasSubstr("Successful"));

  const std::string received = ReadWholeFile(handheld_->dir() + "/received/firmware.bin");
  const std::string image = ReadWholeFile(std::string(DUPLINK_IMAGE_DIR) + "/firmware.bin");
  EXPECT_EQ(received.size(), 2528240u);
  EXPECT_TRUE(received == image) << "the module received other firmware than the image";
  EXPECT_EQ(ReadWholeFile(handheld_->dir() + "/resets"), "power-reset\n");
}

// AC plugged in while the window waits: the simulator renames a new `online`
// into its supply directory, and the next AC check (a second or so later) starts
// the update, however long the record had been kept before.
TEST_F(E2E, UpdateStartsByItselfWhenAcAppearsLater) {
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink();
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  std::this_thread::sleep_for(2500ms);  // a few checks without AC
  EXPECT_EQ(duplink->out().Text(), kBanner) << "no update without AC";
  handheld_->process().Signal(SIGUSR1);  // AC on
  EXPECT_TRUE(duplink->out().WaitForText("Auto Update Firmware processing...\n", 20s)) << duplink->out().Text();
  const auto status = duplink->Wait(180s);
  ASSERT_TRUE(status.has_value()) << "duplink did not end; stdout:\n" << duplink->out().Text();
  EXPECT_EQ(*status, 0) << duplink->err().Text();
  ASSERT_TRUE(duplink->out().WaitEnded(10s));
  EXPECT_THAT(duplink->out().Text(), ::testing::EndsWith("\nFirmware Updated....Done\n"));
}

TEST_F(E2E, SecondCopyExits255AndTheFirstGoesOn) {
  StartHandheld({"--ac", "off"});
  auto first = StartDuplink();
  ASSERT_TRUE(first->out().WaitForText(kBanner, 20s)) << first->err().Text();

  auto second = StartDuplink();
  EXPECT_EQ(second->Wait(20s), 255);
  EXPECT_EQ(second->out().Text(), "") << "the second copy shows nothing";

  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(first->Wait(20s), 0);
  EXPECT_EQ(first->out().Text(), kBanner);
}

class SignalTest : public E2E, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, TerminationSignalClosesTheWindowWithExitZero) {
  StartHandheld({"--ac", "off", "--com1-far"});
  auto duplink = StartDuplink();
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  // A running bridge is stopped by the close, without its stop text.
  ASSERT_EQ(SendCommand("IDM_BRIDGE_OPEN"), 0);
  ASSERT_TRUE(duplink->out().WaitForText("Stopbits:1,Databits:8\n", 20s)) << duplink->out().Text();

  duplink->Signal(GetParam());
  EXPECT_EQ(duplink->Wait(20s), 0);
  EXPECT_EQ(duplink->out().Text(),
            kBanner + "COM1: opened\nIRDA(COM3:) opened\n" + "Baudrate:115200,Parity:none\nStopbits:1,Databits:8\n");
  // The ports were released: a new copy opens them again.
  auto next = StartDuplink();
  ASSERT_TRUE(next->out().WaitForText(kBanner, 20s));
  ASSERT_EQ(SendCommand("IDM_BRIDGE_OPEN"), 0);
  EXPECT_TRUE(next->out().WaitForText("IRDA(COM3:) opened\n", 20s)) << next->out().Text();
  EXPECT_EQ(SendCommand("IDOK"), 0);
  EXPECT_EQ(next->Wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Shell, SignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) { return test.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// Closing in the middle of the update is told as such: status 28 and one line
// on standard error that says where it stopped and what it leaves behind.
TEST_F(E2E, ClosingWhileTheUpdateRunsExitsInterrupted) {
  // The firmware's verdict keeps the update waiting; the close does not.
  StartHandheld({"--slow-verdict", "60000"});
  auto duplink = StartDuplink();
  ASSERT_TRUE(duplink->out().WaitForText("Wait a moment please...\n", 60s)) << duplink->out().Text();
  EXPECT_EQ(SendCommand("IDOK"), 0);
  EXPECT_EQ(duplink->Wait(20s), 28);
  EXPECT_TRUE(duplink->err().WaitEnded(20s));
  // At the firmware stage (how many blocks have gone by then varies).
  EXPECT_THAT(duplink->err().Text(), ::testing::HasSubstr("Update failed: interrupted at the firmware stage"));
  EXPECT_THAT(duplink->err().Text(), ::testing::HasSubstr("; the radio interface stays suspended until IDM_RIL_RESUME; "
                                                          "closed by a command from another process\n"));
  EXPECT_THAT(duplink->out().Text(), ::testing::Not(::testing::HasSubstr("Firmware Updated")));
  EXPECT_EQ(ReadWholeFile(handheld_->dir() + "/resets"), "") << "no device restart";
}

// ---- a faulty bench ---------------------------------------------------------------------

// How an update on a faulty bench ends, as a user of the console sees it: the
// pane's text on standard output, the final state as one line on standard
// error (a pipe here); and whatever state the update is in, IDM_EXIT and
// SIGTERM end the program when asked (with 28 while it runs), not when the
// wait it is in runs out.
struct BenchCase {
  const char* name;
  std::vector<std::string> sim;
  std::string paneEnd;    // standard output ends so
  std::string finalLine;  // the line on standard error; empty: the update is still running
};
void PrintTo(const BenchCase& c, std::ostream* os) { *os << c.name; }

std::string MarksOf(int blocks) {
  std::string marks;
  for (int b = 1; b <= blocks; ++b) {
    marks += '#';
    if (b % 23 == 0) marks += '\n';
  }
  return marks;
}

const std::string kLoaders = "Bootload1 updated!!\nBootload2 updated!!\nWait a moment please...\n";
const std::string kGone = "COM1: went away, update stopped\n";

const BenchCase kBenchCases[] = {
    {"HangUpInTheHandshake",
     {"--hang-up-at", "2"},
     "Auto Update Firmware processing...\n" + kGone,
     "Update failed: COM1: went away\n"},
    {"HangUpAtBlock212",
     {"--hang-up-at", "14:212"},
     kLoaders + MarksOf(212) + "\n" + kGone,  // a line of its own after the marks
     "Update failed: COM1: went away\n"},
    {"RefusedVerdict", {"--bad-checksum"}, kLoaders + MarksOf(633), "Update failed: the module refused the firmware\n"},
    // The boot ROM keeps its first 0xA0 back: the update sits in the 15 s wait.
    {"SilentBootRom", {"--silent-at", "2"}, "Auto Update Firmware processing...\n", ""},
};

class BenchFaults : public E2E, public ::testing::WithParamInterface<std::tuple<BenchCase, bool>> {};

TEST_P(BenchFaults, EndsAsTheUserIsToldAndExitsWhenAsked) {
  const auto& [c, bySignal] = GetParam();
  StartHandheld(c.sim);
  auto duplink = StartDuplink();
  const std::string pane = kBanner + "Confirming GPRS state to discconect\n" + "Auto Update Firmware processing...\n";
  if (!c.finalLine.empty()) {
    ASSERT_TRUE(duplink->err().WaitForText(c.finalLine, 240s)) << duplink->err().Text();
    // The line comes once, whole, and nothing follows it on either stream.
    std::this_thread::sleep_for(1s);
    const std::string err = duplink->err().Text();
    EXPECT_EQ(err.find(c.finalLine), err.size() - c.finalLine.size()) << err;
    EXPECT_TRUE(duplink->out().Text().ends_with(c.paneEnd)) << duplink->out().Text();
    EXPECT_TRUE(duplink->out().Text().starts_with(pane)) << duplink->out().Text();
  } else {
    ASSERT_TRUE(duplink->out().WaitForText(pane, 60s)) << duplink->out().Text();
    std::this_thread::sleep_for(3s);  // the module reset has come and the wait for 0xA0 runs
    EXPECT_EQ(duplink->out().Text(), pane);
  }

  const auto asked = Clock::now();
  if (bySignal)
    duplink->Signal(SIGTERM);
  else
    ASSERT_EQ(SendCommand("IDM_EXIT"), 0);
  const auto status = duplink->Wait(20s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(status.has_value());
  // An update that has ended leaves a normal close; one that runs is interrupted.
  EXPECT_EQ(*status, c.finalLine.empty() ? 28 : 0);
  // Status 28 already shows that the running update was interrupted rather
  // than left to its 15 s wait; the bound only guards against a hang, with
  // room for a loaded machine under a sanitizer.
  EXPECT_LT(took, 10s) << "the program is to stay responsive";
  if (c.finalLine.empty()) {
    EXPECT_TRUE(duplink->err().WaitEnded(20s));
    // A close sent from another process says so; a signal adds nothing.
    const std::string closedBy = bySignal ? "" : "; closed by a command from another process";
    EXPECT_THAT(duplink->err().Text(),
                ::testing::HasSubstr("Update failed: interrupted at the handshake stage; the radio interface stays "
                                     "suspended until IDM_RIL_RESUME" +
                                     closedBy + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Update, BenchFaults, ::testing::Combine(::testing::ValuesIn(kBenchCases), ::testing::Bool()),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) +
                                  (std::get<1>(test.param) ? "_SIGTERM" : "_IDM_EXIT");
                         });

// ---- the reboot command -----------------------------------------------------------

// A reboot that the platform cannot carry out: the refusal's text, and the
// window goes on answering (a record that is a FIFO is refused without
// waiting on it, with or without a reader at its other end).
struct RebootRefusal {
  const char* name;
  // Extra settings (with {tmp} for the test's directory), and what to make there first.
  std::string settings;
  std::function<void(const std::string& tmp, std::vector<Fd>& held)> arrange;
};
void PrintTo(const RebootRefusal& c, std::ostream* os) { *os << c.name; }

class RebootRefused : public E2E, public ::testing::WithParamInterface<RebootRefusal> {};

TEST_P(RebootRefused, TellsWhyAndTheWindowGoesOn) {
  // The defaults, but for a power-supply directory without AC: a normal user,
  // no reboot permission, private GPIO memory.
  std::filesystem::create_directories(tmp_ / "supplies");
  std::vector<Fd> held;
  if (GetParam().arrange) GetParam().arrange(tmp_.path(), held);
  std::string extra = GetParam().settings;
  for (std::size_t at; (at = extra.find("{tmp}")) != std::string::npos;) extra.replace(at, 5, tmp_.path());
  const std::string settings = tmp_ / "platform.toml";
  WriteWholeFile(settings, "[power]\nsupply_dir = \"" + (tmp_ / "supplies") + "\"\n" + extra);
  auto duplink = StartDuplink(settings);
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  EXPECT_EQ(SendCommand("IDM_REBOOT"), 0);
  EXPECT_TRUE(duplink->out().WaitForText("Failed to call KernelIoControl() to reboot!\n", 20s));
  const auto asked = Clock::now();
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  // A hang guard, generous for loaded machines: the window was never held.
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(duplink->out().Text(), kBanner + "Failed to call KernelIoControl() to reboot!\n");
}

INSTANTIATE_TEST_SUITE_P(
    Reboot, RebootRefused,
    ::testing::Values(
        RebootRefusal{"ByTheDefaultSettings", "", {}},
        RebootRefusal{"RecordIsAFifo", "[device_reset]\nmethod = \"simulated\"\nrecord = \"{tmp}/resets\"\n",
                      [](const std::string& tmp, std::vector<Fd>&) { ::mkfifo((tmp + "/resets").c_str(), 0600); }},
        RebootRefusal{"RecordIsAFifoWithAReader", "[device_reset]\nmethod = \"simulated\"\nrecord = \"{tmp}/resets\"\n",
                      [](const std::string& tmp, std::vector<Fd>& held) {
                        ::mkfifo((tmp + "/resets").c_str(), 0600);
                        held.emplace_back(::open((tmp + "/resets").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                      }},
        RebootRefusal{"RecordIsADirectory", "[device_reset]\nmethod = \"simulated\"\nrecord = \"{tmp}\"\n", {}}),
    [](const auto& test) { return std::string(test.param.name); });

// A reboot through systemd that waits (for a polkit agent's question, say):
// the window answers meanwhile. The stand-in systemctl ends only once the test
// lets it, so the About box can only have come while it ran.
TEST_F(E2E, RebootThatWaitsLeavesTheWindowAnswering) {
  std::filesystem::create_directories(tmp_ / "supplies");
  std::filesystem::create_directories(tmp_ / "bin");
  const std::string started = tmp_ / "started";
  const std::string release = tmp_ / "release";
  const std::string fake = tmp_ / "bin/systemctl";
  WriteWholeFile(fake, "#!/bin/sh\necho \"$*\" > '" + started + "'\nwhile [ ! -e '" + release +
                           "' ]; do sleep 0.05; done\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  const std::string settings = tmp_ / "platform.toml";
  WriteWholeFile(settings,
                 "[power]\nsupply_dir = \"" + (tmp_ / "supplies") + "\"\n[device_reset]\nmethod = \"systemd\"\n");
  auto env = Env(settings);
  env["PATH"] = (tmp_ / "bin") + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  Child duplink({DUPLINK_PATH, "--display", "console", "--yes"}, env);
  ASSERT_TRUE(duplink.out().WaitForText(kBanner, 20s)) << duplink.err().Text();
  EXPECT_EQ(SendCommand("IDM_REBOOT"), 0);
  test_support::Eventually([&] { return ReadWholeFile(started) == "reboot\n"; }, 20s, 20ms);
  ASSERT_EQ(ReadWholeFile(started), "reboot\n") << "systemctl never started";
  EXPECT_EQ(SendCommand("IDM_ABOUT"), 0);
  EXPECT_TRUE(duplink.err().WaitForText("[OK]\n", 20s)) << duplink.err().Text();
  EXPECT_FALSE(std::filesystem::exists(release));
  WriteWholeFile(release, "");
  EXPECT_TRUE(duplink.out().WaitForText("Failed to call KernelIoControl() to reboot!\n", 20s)) << duplink.out().Text();
  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink.Wait(20s), 0);
}

TEST_F(E2E, RebootCarriedOutByTheSimulatedHandheld) {
  StartHandheld({"--ac", "off"});
  auto duplink = StartDuplink();
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  EXPECT_EQ(SendCommand("IDM_REBOOT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0) << "the restart ends the program";
  EXPECT_EQ(duplink->out().Text(), kBanner);
  EXPECT_EQ(ReadWholeFile(handheld_->dir() + "/resets"), "reboot\n");
}

// ---- the bridge -----------------------------------------------------------------------

// A far end of one of the simulator's ptys, raw.
Fd OpenPeer(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fd.get() >= 0) {
    termios t{};
    ::tcgetattr(fd.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd.get(), TCSANOW, &t);
  }
  return fd;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// One side of the bridge: what it writes to `to`, what arrives on `from`.
struct Direction {
  int to, from;
  std::string out, in;
};

// Moves both directions at once; false when the bytes stopped coming.
bool Exchange(Direction& a, Direction& b, Clock::duration limit) {
  auto writer = [](int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  };
  std::thread wa(writer, a.to, std::cref(a.out));
  std::thread wb(writer, b.to, std::cref(b.out));
  const auto deadline = Clock::now() + limit;
  bool ok = true;
  while (a.in.size() < b.out.size() || b.in.size() < a.out.size()) {
    // a.from receives what b sent and the other way round.
    pollfd fds[2] = {{a.from, POLLIN, 0}, {b.from, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? a.in : b.in).append(buffer, static_cast<std::size_t>(n));
    }
  }
  wa.join();
  wb.join();
  return ok;
}

// The counts of the pane's traffic lines in each direction.
struct Traffic {
  long ffToPeer = 0, peerToFf = 0;
  bool onlyTrafficLines = true;
};
Traffic CountTraffic(const std::string& lines) {
  Traffic t;
  const std::regex ffToPeer(R"(^(\d+) bytes <-BT<-FF<- <<<$)"), peerToFf(R"(^>>> (\d+) bytes ->BT->FF->$)");
  std::istringstream in(lines);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, ffToPeer))
      t.ffToPeer += std::stol(m[1]);
    else if (std::regex_match(line, m, peerToFf))
      t.peerToFf += std::stol(m[1]);
    else
      t.onlyTrafficLines = false;
  }
  return t;
}

struct PeerCase {
  const char* name;
  const char* command;  // the peer's selection, or none for the default (IrDA)
  const char* port;     // the simulator's far end
  const char* opened;   // the peer's open text
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class BridgeTest : public E2E, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(BridgeTest, BytesPassBothWaysAndAreReported) {
  const PeerCase& c = GetParam();
  StartHandheld({"--ac", "off", "--com1-far"});
  const std::string events = tmp_ / "events.jsonl";
  auto duplink = StartDuplink(handheld_->PlatformFile(), {"--events", events});
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  if (c.command != nullptr) {
    ASSERT_EQ(SendCommand(c.command), 0);
  }
  ASSERT_EQ(SendCommand("IDM_BRIDGE_OPEN"), 0);
  const std::string opened =
      kBanner + "COM1: opened\n" + c.opened + "Baudrate:115200,Parity:none\nStopbits:1,Databits:8\n";
  ASSERT_TRUE(duplink->out().WaitForText(opened, 20s)) << duplink->out().Text();

  Fd module = OpenPeer(handheld_->Peer("COM1"));
  Fd peer = OpenPeer(handheld_->Peer(c.port));
  ASSERT_GE(module.get(), 0);
  ASSERT_GE(peer.get(), 0);
  Direction fromModule{module.get(), module.get(), RandomBytes(48 * 1024, 1), {}};
  Direction fromPeer{peer.get(), peer.get(), RandomBytes(40 * 1024, 2), {}};
  ASSERT_TRUE(Exchange(fromModule, fromPeer, 60s))
      << "received " << fromPeer.in.size() << " and " << fromModule.in.size();
  EXPECT_TRUE(fromPeer.in == fromModule.out) << "FFUART to the peer: bytes changed";
  EXPECT_TRUE(fromModule.in == fromPeer.out) << "the peer to FFUART: bytes changed";

  // Every chunk is reported (LogMode 3): the counts add up to what was sent.
  ASSERT_TRUE(duplink->out().WaitFor(
      [&](const std::string& t) {
        const Traffic traffic = CountTraffic(t.substr(std::min(t.size(), opened.size())));
        return traffic.ffToPeer >= 48 * 1024 && traffic.peerToFf >= 40 * 1024;
      },
      20s));
  ASSERT_EQ(SendCommand("IDM_BRIDGE_CLOSE"), 0);
  const std::string released = "COMs released, R/W threads stopped\n";
  ASSERT_TRUE(duplink->out().WaitFor([&](const std::string& t) { return t.ends_with(released); }, 20s));
  const std::string text = duplink->out().Text();
  ASSERT_TRUE(text.starts_with(opened));
  const Traffic traffic = CountTraffic(text.substr(opened.size(), text.size() - opened.size() - released.size()));
  EXPECT_TRUE(traffic.onlyTrafficLines);
  EXPECT_EQ(traffic.ffToPeer, 48 * 1024);
  EXPECT_EQ(traffic.peerToFf, 40 * 1024);

  EXPECT_EQ(SendCommand("IDOK"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  // The event stream's close carries the bytes each direction wrote.
  const std::vector<nlohmann::json> bridge = ValidEventsNamed(events, "bridge");
  ASSERT_EQ(bridge.size(), 2u) << nlohmann::json(bridge).dump();
  EXPECT_EQ(bridge[0]["action"], "open");
  EXPECT_EQ(bridge[1]["action"], "close");
  EXPECT_EQ(bridge[1]["ff_to_peer"], 48 * 1024);
  EXPECT_EQ(bridge[1]["peer_to_ff"], 40 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Peers, BridgeTest,
                         ::testing::Values(PeerCase{"IrdaByDefault", nullptr, "COM3", "IRDA(COM3:) opened\n"},
                                           PeerCase{"Btuart", "IDM_PEER_BT", "COM2", "COM2: opened\n"},
                                           PeerCase{"Infrared", "IDM_PEER_IR", "COM5", "COM5: (IR)opened\n"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The bridge's peer unplugged while the module keeps sending: the peer's
// direction and then the module's each stop with one went-away line, and no
// write-failure box floods the console. The event stream tells the same: the
// bridge opened, each direction stopped with the pane's text, and closed.
TEST_F(E2E, BridgePeerThatGoesAwayStopsBothDirectionsWithoutBoxes) {
  bridge_test::PtyPair ff, irda;
  ASSERT_TRUE(ff.ok() && irda.ok());
  std::filesystem::create_directory(tmp_ / "no-supplies");
  const std::string settings = tmp_ / "bridge.toml";
  WriteWholeFile(settings, "[power]\nsupply_dir = \"" + tmp_ / "no-supplies" + "\"\n[devices]\n\"COM1:\" = \"" +
                               ff.path() + "\"\n\"COM3:\" = \"" + irda.path() +
                               "\"\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = 1\n");
  const std::string events = tmp_ / "events.jsonl";
  auto duplink = StartDuplink(settings, {"--events", events});
  ASSERT_TRUE(duplink->out().WaitForText(kBanner, 20s)) << duplink->err().Text();
  ASSERT_EQ(SendCommand("IDM_BRIDGE_OPEN"), 0);
  const std::string opened =
      kBanner + "COM1: opened\nIRDA(COM3:) opened\nBaudrate:115200,Parity:none\nStopbits:1,Databits:8\n";
  ASSERT_TRUE(duplink->out().WaitForText(opened, 20s)) << duplink->out().Text();

  irda.CloseMaster();
  const std::string wentAway = "COM3: went away, bridge direction stopped\n";
  ASSERT_TRUE(duplink->out().WaitForText(opened + wentAway, 20s)) << duplink->out().Text();
  const auto until = Clock::now() + 1s;
  for (std::uint32_t seed = 1; Clock::now() < until; ++seed) ff.SendUntilFull(bridge_test::Stream(1024, seed), 20ms);
  ASSERT_TRUE(duplink->out().WaitForText(opened + wentAway + wentAway, 20s)) << duplink->out().Text();

  EXPECT_EQ(SendCommand("IDM_EXIT"), 0);
  EXPECT_EQ(duplink->Wait(20s), 0);
  ASSERT_TRUE(duplink->out().WaitEnded(20s) && duplink->err().WaitEnded(20s));
  EXPECT_EQ(duplink->out().Text(), opened + wentAway + wentAway);
  EXPECT_EQ(duplink->err().Text(), "");

  const std::vector<nlohmann::json> bridge = ValidEventsNamed(events, "bridge");
  ASSERT_EQ(bridge.size(), 4u) << nlohmann::json(bridge).dump();
  EXPECT_EQ(bridge[0]["action"], "open");
  EXPECT_EQ(bridge[0]["ff"], "COM1:");
  EXPECT_EQ(bridge[0]["peer"], "COM3:");
  // Each direction stops once, with the went-away text; which one tells it
  // first is the two pumps' race (the one writing to COM3 may see the hang-up
  // before the one reading it).
  std::set<std::string> stopped;
  for (const auto& e : {bridge[1], bridge[2]}) {
    EXPECT_EQ(e["action"], "stopped");
    EXPECT_EQ(e["text"], "COM3: went away, bridge direction stopped");
    stopped.insert(e.value("direction", ""));
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"peer-to-ff", "ff-to-peer"}));
  EXPECT_EQ(bridge[3]["action"], "close");
  EXPECT_EQ(bridge[3]["ff_to_peer"], 0) << "the peer was gone before the module sent";
  EXPECT_EQ(bridge[3]["peer_to_ff"], 0);
}

}  // namespace
}  // namespace shell_e2e
