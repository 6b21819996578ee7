// Whole updates against the simulated handheld over a real pty: started with
// StartUpdate on the user-interface thread, the pane transcript compared
// exactly, the images the module received compared byte for byte, and the
// module's report (stages, resets, 0x55 cadence, timings) checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/pane.h"
#include "platform/run.h"
#include "platform/wide_utf8.h"
#include "support/eventually.h"
#include "support/update_harness.h"
#include "support/wire_facts.h"
#include "update/module_link.h"
#include "update/update_sequence.h"
#include "update/update_session.h"

namespace {

using namespace update_harness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

const std::wstring kConfirming = L"Confirming GPRS state to discconect\r\n";
const std::wstring kLoadersDone = L"Bootload1 updated!!\r\nBootload2 updated!!\r\nWait a moment please...\r\n";
const std::wstring kDone = L"\r\nFirmware Updated....Done\r\n";
const std::wstring kPortGone = L"COM1: went away, update stopped\r\n";

// The pane's marks after `blocks` firmware blocks.
std::wstring MarksOf(int blocks) {
  std::wstring marks;
  for (int b = 1; b <= blocks; ++b) {
    marks += L'#';
    if (b % 23 == 0) marks += L"\r\n";
  }
  return marks;
}

// The final state of the task progress, as the renderer last got it.
std::wstring FinalProgress(UpdateRig& rig) {
  const auto p = rig.renderer().LatestProgress();
  return p.active && p.final ? p.stage : L"(no final state)";
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Descriptors of this process that still refer to `path`.
int DescriptorsOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(path, 0) == 0) ++n;
  }
  return n;
}

std::vector<std::string> Names(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

// "stage:outcome" of every stage attempt, in order.
std::vector<std::string> Attempts(const json& report) {
  std::vector<std::string> out;
  for (const auto& s : report.at("stages"))
    out.push_back(std::to_string(s.at("stage").get<int>()) + ":" + s.at("outcome").get<std::string>());
  return out;
}

double TimeOf(const json& list, const char* key, const std::string& name, int nth = 0) {
  for (const auto& item : list)
    if (item.at(key).get<std::string>() == name && nth-- == 0) return item.at("time_ms").get<double>();
  ADD_FAILURE() << "no " << name;
  return 0;
}

// The images the module received are the build's, byte for byte.
void ExpectImagesReceived(SimProcess& sim) {
  EXPECT_EQ(sim.Received("boot1.bin"), ImageFile("boot1.bin"));
  EXPECT_EQ(sim.Received("boot2.bin"), ImageFile("boot2.bin"));
  EXPECT_EQ(sim.Received("firmware.bin"), ImageFile("firmware.bin"));
}

// A span that the program makes with a wait of `at_least`: never shorter
// (less the first byte's way to the simulator), and longer only by what a
// loaded machine adds; the upper bound guards against a wait that never ends,
// not against a slow one.
void ExpectWaitOf(double span, double at_least) {
  EXPECT_GE(span, at_least - 50);
  EXPECT_LT(span, at_least + 10000);
}

// Each module reset was preceded by `casting` of 0x55 at the caster's cadence:
// one 0x55 at most every 10 ms, and a caster that goes on (a stalled one would
// send a few bytes in the second).
void ExpectCastingBefore(const json& reset, double castingMs) {
  SCOPED_TRACE(reset.dump());
  ExpectWaitOf(reset.at("casting_ms").get<double>(), castingMs);
  const double perByte = reset.at("casting_ms").get<double>() / reset.at("casting_count").get<double>();
  EXPECT_GT(perByte, 9.0);
  EXPECT_LT(perByte, 100.0);
}

TEST(UpdateProtocol, StraightRun) {
  UpdateRig rig;
  std::vector<bool> resetsBeforeBox;  // hardware / device reset seen when the box came up
  rig.renderer().onBox = [&] {
    const json now = rig.sim().Report();
    resetsBeforeBox = {!Names(now.at("module_resets"), "kind").empty() &&
                           Names(now.at("module_resets"), "kind").back() == "hardware_reset",
                       !now.at("device_resets").empty()};
  };
  std::int32_t keepForegroundAtRestart = -1;
  rig.onRestart = [&] { keepForegroundAtRestart = KeepForeground.load(); };

  ASSERT_EQ(rig.Start(), 1);
  // A second request while the update runs is refused and leaves it alone.
  EXPECT_EQ(rig.Start(), 0);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kUpdateAlreadyRunningText + kLoadersDone + FirmwareMarks() + kDone);
  ExpectImagesReceived(rig.sim());

  // Every stage accepted at its first attempt, after one handshake.
  EXPECT_THAT(Attempts(report), ElementsAre("1:accepted", "2:accepted", "3:accepted"));
  const json& s1 = report.at("stages")[0];
  EXPECT_EQ(s1.at("declared_length"), 184);  // 0xB8
  EXPECT_EQ(s1.at("bytes"), 184);
  EXPECT_EQ(s1.at("checksum_received"), "0x00");  // the stand-in loader XORs to 0
  const json& s2 = report.at("stages")[1];
  EXPECT_EQ(s2.at("declared_length"), 7414);  // 0x1C 0xF6
  EXPECT_EQ(s2.at("acks_sent"), 7);
  EXPECT_EQ(s2.at("checksum_received"), s2.at("checksum_expected"));
  const json& fw = report.at("firmware");
  EXPECT_EQ(fw.at("declared_length"), 2528240);
  EXPECT_EQ(fw.at("full_blocks"), wire::kFullBlocks);
  EXPECT_EQ(fw.at("last_block_length"), 240);
  EXPECT_EQ(fw.at("even_sum_received"), fw.at("even_sum_expected"));
  EXPECT_EQ(fw.at("odd_sum_received"), fw.at("odd_sum_expected"));
  EXPECT_EQ(fw.at("verdict"), "accepted");
  EXPECT_EQ(report.at("stages")[2].at("fixed_size_field"), "0x3F 0xA0 0x00");
  // Nothing stray on the line: no 0x55 once the caster is paused, no byte the
  // module did not expect where it came.
  EXPECT_EQ(report.at("unexpected_bytes").at("count"), 0);
  EXPECT_EQ(report.at("bytes").at("to_module").get<long>() - report.at("cadence").at("count").get<long>() -
                report.at("handshakes")[0].at("late_x55").get<long>(),
            186 + 2 + 7414 + 1 + 1 + 1 + 3 + 3 + 2528240 + 2);

  // The radio interface: hang-up (8 zero bytes in, 4 out), suspend, the module
  // reset, and after the notice the hardware reset.
  const json& ril = report.at("ril_requests");
  EXPECT_THAT(Names(ril, "name"), ElementsAre("hang_up_all", "suspend", "reset_module", "hardware_reset_module"));
  EXPECT_EQ(ril[0].at("input_length"), 8);
  EXPECT_EQ(ril[0].at("input_all_zero"), true);
  EXPECT_EQ(ril[0].at("output_capacity"), 4);
  ExpectWaitOf(TimeOf(ril, "name", "suspend") - TimeOf(ril, "name", "hang_up_all"), 5000);
  // 500 ms, the worker's open, then 1 s of 0x55 before the reset.
  ExpectWaitOf(TimeOf(ril, "name", "reset_module") - TimeOf(ril, "name", "suspend"), 1500);
  EXPECT_EQ(report.at("ril").at("radio_suspended"), true);

  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "hardware_reset"));
  ExpectCastingBefore(report.at("module_resets")[0], 1000);
  const double median = report.at("cadence").at("median_interval_ms").get<double>();
  EXPECT_GT(median, 9.5);
  EXPECT_LT(median, 100.0);  // the caster goes on; its cadence under load is the bench's to measure

  // Completion: pane text, KeepForeground cleared, 200 ms, the notice, the
  // hardware reset, the device reset.
  const auto boxes = rig.renderer().Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Reboot device/Reset module !");
  EXPECT_EQ(boxes[0].caption, L"Successful");
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].type, MB_OK);
  EXPECT_EQ(boxes[0].keepForeground, 0);
  const auto appends = rig.renderer().TimedAppends();
  ASSERT_FALSE(appends.empty());
  EXPECT_EQ(appends.back().text, kDone);
  EXPECT_GE(boxes[0].at - appends.back().at, milliseconds(195));
  EXPECT_THAT(resetsBeforeBox, ElementsAre(false, false));
  ASSERT_EQ(rig.Restarts().size(), 1u);
  EXPECT_GT(rig.Restarts()[0], boxes[0].at);
  EXPECT_EQ(keepForegroundAtRestart, 0);
  ASSERT_EQ(report.at("device_resets").size(), 1u);
  EXPECT_EQ(report.at("device_resets")[0].at("request"), "power-reset");
  EXPECT_LT(TimeOf(report.at("module_resets"), "kind", "hardware_reset"),
            report.at("device_resets")[0].at("time_ms").get<double>());

  const auto traces = rig.Traces();
  EXPECT_EQ(CountOf(traces, "!Cast 55h!"), 1);
  EXPECT_EQ(CountOf(traces, " Upgrade succeed!! "), 1);
  EXPECT_EQ(CountOf(traces, " Communication Port Closed!!"), 2);
  EXPECT_EQ(FinalProgress(rig), L"Update done");
}

TEST(UpdateProtocol, Stage1FailingTwiceThenSucceeding) {
  UpdateRig rig({"--fail-stage", "1:2"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks() + kDone);
  ExpectImagesReceived(rig.sim());
  EXPECT_THAT(Attempts(report), ElementsAre("1:rejected", "1:rejected", "1:accepted", "2:accepted", "3:accepted"));
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "reset", "reset", "hardware_reset"));
  // After a failed stage 1: a second of silence, then a second of 0x55 before the reset.
  for (int i = 0; i < 3; ++i) ExpectCastingBefore(report.at("module_resets")[i], 1000);
  const auto traces = rig.Traces();
  EXPECT_EQ(CountOf(traces, "!Cast 55h!"), 3);
  EXPECT_EQ(CountOf(traces, " BootLoad1 upload fail!!  Restart sending 55h again!!"), 2);
  EXPECT_EQ(rig.renderer().Boxes().size(), 1u);
  // Each failure and the new attempt show as they happen.
  EXPECT_THAT(rig.renderer().ProgressStages(), ElementsAre(L"Power and radio", L"Handshake attempt 1", L"First loader",
                                                           L"Stage 1 failed, handshake attempt 2", L"First loader",
                                                           L"Stage 1 failed, handshake attempt 3", L"First loader",
                                                           L"Second loader", L"Firmware", L"Update done"));
}

TEST(UpdateProtocol, Stage2FailingSendsTheFirstLoaderAgain) {
  UpdateRig rig({"--fail-stage", "2:1"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + L"Bootload1 updated!!\r\n" + kLoadersDone + FirmwareMarks() + kDone);
  ExpectImagesReceived(rig.sim());
  EXPECT_THAT(Attempts(report), ElementsAre("1:accepted", "2:rejected", "1:accepted", "2:accepted", "3:accepted"));
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "reset", "hardware_reset"));
  // After a failed stage 2 the caster resumes at once: 2 s of 0x55 before the reset.
  ExpectCastingBefore(report.at("module_resets")[1], 2000);
}

TEST(UpdateProtocol, NoiseBeforeEveryAnswerAndASlowVerdict) {
  UpdateRig rig({"--noise", "4", "--slow-verdict", "2000"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks() + kDone);
  ExpectImagesReceived(rig.sim());
  EXPECT_THAT(Attempts(report), ElementsAre("1:accepted", "2:accepted", "3:accepted"));
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "hardware_reset"));
}

TEST(UpdateProtocol, WithheldA0StartsANewHandshakeAttempt) {
  UpdateRig rig({"--silent-at", "2"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks() + kDone);
  EXPECT_THAT(Names(report.at("handshakes"), "answer"), ElementsAre("withheld", "0xA0"));
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "reset", "hardware_reset"));
  const json& resets = report.at("module_resets");
  // The limit for 0xA0 (15 s, room for a slow boot ROM), then the new attempt's
  // second of 0x55.
  const double gap = resets[1].at("time_ms").get<double>() - resets[0].at("time_ms").get<double>();
  ExpectWaitOf(gap, 16000);
  EXPECT_EQ(CountOf(rig.Traces(), "!Cast 55h!"), 2);
  EXPECT_THAT(rig.renderer().ProgressStages(), ::testing::Contains(L"No 0xA0, handshake attempt 2"));
}

// A module already in its boot ROM answers the casting before the reset; a boot
// ROM that takes 6 s after its reset answers late. Both update with one reset:
// the stale answer is purged after the reset, and the 0xA0 wait outlasts 6 s.
class BootRomTiming : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BootRomTiming, UpdatesWithOneReset) {
  UpdateRig rig(GetParam());
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks() + kDone);
  ExpectImagesReceived(rig.sim());
  EXPECT_THAT(Attempts(report), ElementsAre("1:accepted", "2:accepted", "3:accepted"));
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "hardware_reset"));
  EXPECT_EQ(CountOf(rig.Traces(), "!Cast 55h!"), 1);
  EXPECT_EQ(report.at("unexpected_bytes").at("count"), 0);
}

INSTANTIATE_TEST_SUITE_P(UpdateProtocol, BootRomTiming,
                         ::testing::Values(std::vector<std::string>{"--boot-rom"},
                                           std::vector<std::string>{"--boot-delay", "6000"}),
                         [](const auto& test) {
                           return test.param[0] == "--boot-rom" ? "AlreadyInBootRom" : "SixSecondBoot";
                         });

// The same module already in its boot ROM, with one attempt only: its answer
// to the casting before the reset is no answer to the reset (it is purged
// before the reset is asked for), so the one attempt takes the boot ROM's
// answer after its restart, and the update needs no second.
TEST(UpdateProtocol, AnAnswerFromBeforeTheResetIsNotTaken) {
  const platform::RunOptions before = platform::CurrentRunOptions();
  platform::RunOptions once = before;
  once.attempts = 1;
  platform::InstallRunOptions(once);
  UpdateRig rig({"--boot-rom"});
  ASSERT_EQ(rig.Start(), 1);
  const bool ended = rig.WaitWorker();
  platform::InstallRunOptions(before);
  ASSERT_TRUE(ended);
  const json report = rig.StopSim();
  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks() + kDone);
  EXPECT_THAT(Attempts(report), ElementsAre("1:accepted", "2:accepted", "3:accepted"));
}

// "COM1:" going away (the far end of the line closed, as an unplugged adapter)
// stops the update at once wherever it happens: the pane says so within a
// second, no further attempt, block or mark follows, the port is let go, the
// worker ends and the process then takes no CPU.
struct HangUpCase {
  const char* name;
  const char* at;  // --hang-up-at
  std::wstring paneBefore;
  int marks;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name << " (--hang-up-at " << c.at << ")"; }

class PortGone : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(PortGone, StopsTheUpdateAtOnce) {
  const HangUpCase& c = GetParam();
  UpdateRig rig({"--hang-up-at", c.at});
  const std::string com1 = rig.sim().Com1Path();
  ASSERT_EQ(rig.Start(), 1);

  json report;
  test_support::Eventually([&] { return !(report = rig.sim().Report()).at("hang_up").is_null(); }, milliseconds(120000),
                           milliseconds(10));
  ASSERT_FALSE(report.at("hang_up").is_null()) << "the simulator never hung up";
  const auto hungUp = Clock::now();
  ASSERT_TRUE(rig.WaitWorker(milliseconds(5000)));

  // The message starts a line of its own after a line of marks it cuts short.
  const std::wstring lineEnd = c.marks % 23 != 0 ? L"\r\n" : L"";
  EXPECT_EQ(rig.Pane(), kConfirming + c.paneBefore + MarksOf(c.marks) + lineEnd + kPortGone);
  const auto appends = rig.renderer().TimedAppends();
  ASSERT_FALSE(appends.empty());
  // At once: well inside the shortest wait the update could have been in (15 s).
  EXPECT_LT(appends.back().at - hungUp, milliseconds(5000));
  EXPECT_FALSE(TheUpdate().Running());
  EXPECT_EQ(CurrentModuleLink().port->portHandle, nullptr);
  EXPECT_EQ(DescriptorsOn(com1), 0) << "COM1 is still held";
  EXPECT_EQ(FinalProgress(rig), L"Update failed: COM1: went away");
  const auto traces = rig.Traces();
  EXPECT_EQ(CountOf(traces, "!Cast 55h!"), 1);
  EXPECT_EQ(CountOf(traces, " Communication Port Closed!!"), 2);

  // Nothing goes on: no CPU, no trace, no pane text over the next two seconds.
  const double cpuBefore = CpuSeconds();
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_LT(CpuSeconds() - cpuBefore, 0.05);
  EXPECT_EQ(rig.Traces().size(), traces.size());
  EXPECT_EQ(rig.renderer().Appends().size(), appends.size());

  // The update flag is back (that a new request then updates once the port is
  // back is a unit test: a pty's name, once gone, may belong to someone else).
  EXPECT_FALSE(TheUpdate().Running());
}

const std::wstring kLoader1Done = L"Bootload1 updated!!\r\n";

INSTANTIATE_TEST_SUITE_P(UpdateProtocol, PortGone,
                         ::testing::Values(HangUpCase{"Handshake", "2", L"", 0}, HangUpCase{"Loader1", "4", L"", 0},
                                           HangUpCase{"Loader2Block3", "6:3", kLoader1Done, 0},
                                           HangUpCase{"Loader2Verdict", "8", kLoader1Done, 0},
                                           HangUpCase{"FirmwareBlock212", "14:212", kLoadersDone, 212},
                                           HangUpCase{"Verdict", "16", kLoadersDone, wire::kBlocks}),
                         [](const auto& test) { return std::string(test.param.name); });

// A module that stops answering after a block: the stage fails at its limit,
// and the final state says where.
TEST(UpdateProtocol, SilenceAfterABlockEndsInAFinalStateThatSaysWhere) {
  UpdateRig rig({"--silent-at", "14"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  rig.StopSim();
  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + MarksOf(1));
  EXPECT_EQ(FinalProgress(rig),
            L"Update failed: no answer within 30 s after block 1 " + platform::FromUtf8(wire::OfBlocks()));
  EXPECT_THAT(rig.renderer().Boxes(), IsEmpty());
}

TEST(UpdateProtocol, FailingVerdictShowsNoNoticeAndResetsNothing) {
  UpdateRig rig({"--bad-checksum"});
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + kLoadersDone + FirmwareMarks());
  EXPECT_EQ(report.at("firmware").at("verdict"), "rejected");
  EXPECT_THAT(rig.renderer().Boxes(), IsEmpty());
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset"));
  EXPECT_THAT(report.at("device_resets"), IsEmpty());
  EXPECT_THAT(rig.Restarts(), IsEmpty());
  EXPECT_EQ(KeepForeground.load(), 1);
  const auto traces = rig.Traces();
  EXPECT_EQ(CountOf(traces, "Update firmware FAIL!!!"), 1);
  EXPECT_EQ(CountOf(traces, " Write to flash  fail!!  !!"), 1);
  EXPECT_EQ(report.at("unexpected_bytes").at("count"), 0);  // no 0x55 after the last pause
  EXPECT_EQ(FinalProgress(rig), L"Update failed: the module refused the firmware");
}

TEST(UpdateProtocol, LogModeZeroShowsNothingYetCompletes) {
  UpdateRig rig;
  LogMode = 0;
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), L"");
  ExpectImagesReceived(rig.sim());
  EXPECT_EQ(rig.renderer().Boxes().size(), 1u);
  EXPECT_THAT(Names(report.at("module_resets"), "kind"), ElementsAre("reset", "hardware_reset"));
  EXPECT_EQ(rig.Restarts().size(), 1u);
  EXPECT_EQ(report.at("device_resets").size(), 1u);
}

TEST(UpdateProtocol, Com1HeldByAnotherProcess) {
  UpdateRig rig;
  PortHolder holder(rig.sim().Com1Path());
  ASSERT_TRUE(holder.holding());
  ASSERT_EQ(rig.Start(), 1);
  ASSERT_TRUE(rig.WaitWorker());
  const json report = rig.StopSim();

  EXPECT_EQ(rig.Pane(), kConfirming + L"Open Comport fail!!\r\n");
  EXPECT_THAT(Names(report.at("ril_requests"), "name"), ElementsAre("hang_up_all", "suspend"));
  EXPECT_EQ(report.at("bytes").at("to_module"), 0);
  EXPECT_EQ(CountOf(rig.Traces(), "Open com port failed!!"), 1);
  EXPECT_FALSE(TheUpdate().Running());
}

// Refused starts: the pane text, result 0, and no waiting.
TEST(UpdateProtocol, RefusedStarts) {
  struct Case {
    std::vector<std::string> simArgs;
    std::wstring pane;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {{"--ac", "off"}, L"Please plug in AC first and re-try!!\r\n", {}},
      {{"--refuse-hangup"}, L"Please disconnect GPRS or hangup all call and re-try\r\n", {"hang_up_all"}},
      {{"--ril", "off"},
       L"Failed to open RIL1,CANNOT hang up:, error code: 0x00000002\r\n"
       L"Please disconnect GPRS or hangup all call and re-try\r\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simArgs[0]);
    UpdateRig rig(c.simArgs);
    const auto start = Clock::now();
    EXPECT_EQ(rig.Start(), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(4000));  // before the 5 s wait that follows the hang-up
    const json report = rig.StopSim();
    EXPECT_EQ(rig.Pane(), c.pane);
    EXPECT_THAT(Names(report.at("ril_requests"), "name"), ElementsAreArray(c.requests));
    EXPECT_EQ(report.at("bytes").at("to_module"), 0);
    EXPECT_FALSE(TheUpdate().Running());
  }
}

}  // namespace
