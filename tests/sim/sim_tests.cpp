// q731-sim driven as a process over its ptys and its radio interface socket.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "sim_harness.h"

namespace simtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs handshake and the stages before `stage`, all expected to pass.
bool RunUpTo(ToolSide& tool, const TestImages& im, int stage) {
  // The && chain stops at the first failure, so no later frame goes to a module that is not ready
  // for it. `stage` counts from 1: 1 runs the handshake alone, 3 runs the handshake and stages 1
  // and 2.
  return tool.Handshake() && (stage < 2 || tool.Stage1(im.boot1)) && (stage < 3 || tool.Stage2(im.boot2));
}

// ---------------------------------------------------------------------------
// A whole update as the tool does it, and what the module makes of it.

TEST(ModuleUpdate, AcceptsAllThreeStagesAndReportsTheRun) {
  Sim sim({"--report", "-", "--exit-after-firmware"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket()};
  {
    RilClient ril(sim.RilSocket());
    ASSERT_EQ(ril.greeting(), 0u);
    auto hang = ril.Request(kHangUpAll, Bytes(8, 0), 4);
    ASSERT_TRUE(hang);
    EXPECT_EQ(hang->success, 1u);
    EXPECT_EQ(hang->output.size(), 4u);
    ASSERT_TRUE(ril.Request(kSuspend, {}, 0));
  }
  const auto& im = sim.images();
  ASSERT_TRUE(tool.Handshake(Millis(300), Millis(3000), /*late_x55=*/5));
  ASSERT_TRUE(tool.Stage1(im.boot1));
  ASSERT_TRUE(tool.Stage2(im.boot2));
  ASSERT_TRUE(tool.Stage3(im.firmware));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(tool.Find(6, i) && tool.Find(6, i)->found) << "block " << i;
  EXPECT_EQ(tool.Find(6, 7), nullptr);
  for (int i = 0; i < 632; ++i) ASSERT_TRUE(tool.Find(14, i) && tool.Find(14, i)->found) << "block " << i;
  tool.Reset(/*hardware=*/true);

  // --exit-after-firmware: the verdict and the hardware reset after it end the run.
  const auto status = sim.WaitExit(Millis(10'000));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const json r = json::parse(sim.rest_of_stdout());
  EXPECT_EQ(sim.Report(), r) << "printed and saved alike";

  ASSERT_EQ(r["stages"].size(), 3u);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(r["stages"][s]["stage"], s + 1);
    EXPECT_EQ(r["stages"][s]["outcome"], "accepted") << r["stages"][s];
    EXPECT_EQ(r["stages"][s]["answer"], "0xA5");
  }
  EXPECT_EQ(r["stages"][0]["bytes"], 184);
  EXPECT_EQ(r["stages"][1]["bytes"], 7414);
  EXPECT_EQ(r["stages"][1]["acks_sent"], 7);
  EXPECT_EQ(r["stages"][2]["acks_sent"], 632);
  const auto& fw = r["firmware"];
  EXPECT_EQ(fw["bytes_received"], 2'528'240);
  EXPECT_EQ(fw["full_blocks"], 632);
  EXPECT_EQ(fw["last_block_length"], 240);
  EXPECT_EQ(fw["even_sum_received"], fw["even_sum_expected"]);
  EXPECT_EQ(fw["odd_sum_received"], fw["odd_sum_expected"]);
  EXPECT_TRUE(fw["matches_image"].get<bool>());
  EXPECT_EQ(fw["verdict"], "accepted");

  ASSERT_EQ(r["module_resets"].size(), 2u);
  EXPECT_EQ(r["module_resets"][0]["kind"], "reset");
  EXPECT_EQ(r["module_resets"][0]["state_before"], "firmware");
  EXPECT_GT(r["module_resets"][0]["casting_count"].get<int>(), 5);
  EXPECT_GT(r["module_resets"][0]["casting_ms"].get<double>(), 0.0);
  EXPECT_EQ(r["module_resets"][1]["kind"], "hardware_reset");
  ASSERT_EQ(r["handshakes"].size(), 1u);
  EXPECT_EQ(r["handshakes"][0]["answer"], "0xA0");
  // The tool's five 0x55 after it saw the 0xA0 are late; so is a 0x55 it cast
  // while that answer was still on its way (a loaded machine), hence at least.
  EXPECT_GE(r["handshakes"][0]["late_x55"].get<int>(), 5);
  EXPECT_GT(r["cadence"]["count"].get<int>(), 5);
  EXPECT_FALSE(r["cadence"]["median_interval_ms"].is_null());
  EXPECT_EQ(r["unexpected_bytes"]["count"], 0);
  EXPECT_EQ(r["exit_reason"], "firmware_finished");

  std::vector<std::string> names;
  for (const auto& q : r["ril_requests"]) names.push_back(q["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"hang_up_all", "suspend", "reset_module", "hardware_reset_module"}));
  EXPECT_EQ(r["ril_requests"][0]["input_length"], 8);
  EXPECT_TRUE(r["ril_requests"][0]["input_all_zero"].get<bool>());

  // The bytes the module kept are the images, byte for byte.
  EXPECT_EQ(ReadFile(sim.dir() + "/received/boot1.bin"), im.boot1);
  EXPECT_EQ(ReadFile(sim.dir() + "/received/boot2.bin"), im.boot2);
  EXPECT_EQ(ReadFile(sim.dir() + "/received/firmware.bin"), im.firmware);
}

// ---------------------------------------------------------------------------
// Rejected stages: the module answers a wrong byte, then stays silent until the
// next reset, after which the stage can be sent again.

struct RejectCase {
  const char* name;
  int stage;
  // Switches the simulator is started with. The cases that use one send a correct frame, so the
  // rejection comes from the switch and not from the data.
  std::vector<std::string> args;
  // kContent alters the data and lets the checksum follow it; kChecksum and kOddSum keep the data
  // and spoil a sum. kOddSum goes with stage 3, because stages 1 and 2 are not given the pair of
  // sums.
  enum Fault { kNone, kContent, kChecksum, kOddSum } fault;
  const char* reason;
};

// GoogleTest finds this overload by the argument's namespace and uses it to show the parameter in
// its output. Without it a failure would print the struct as raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class Rejection : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejection, AnswersWrongByteStaysSilentAndRecoversAfterReset) {
  const RejectCase& c = GetParam();
  Sim sim(c.args);
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket(), Millis(500)};
  const auto& im = sim.images();
  ASSERT_TRUE(RunUpTo(tool, im, c.stage));

  // A copy, because the fault is applied to it while the retry further down sends the untouched
  // images again.
  Bytes data = c.stage == 1 ? im.boot1 : c.stage == 2 ? im.boot2 : im.firmware;
  // Left empty, these make the stage calls send the sums that fit the data, so a case sets one
  // just when the sum itself is to be wrong.
  std::optional<std::uint8_t> sum;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> sums;
  if (c.fault == RejectCase::kContent) {
    data[data.size() / 2] ^= 0x01;  // the sender's checksum then agrees with what it sent
  } else if (c.fault == RejectCase::kChecksum) {
    // XOR with a nonzero value changes the sum whatever it was, so the checksum is sure to be
    // wrong.
    sum = static_cast<std::uint8_t>(Xor(data) ^ 0x80);
  } else if (c.fault == RejectCase::kOddSum) {
    std::uint8_t even = 0, odd = 0;
    // Firmware carries two sums, one over the bytes at even offsets and one over those at odd
    // offsets. For bytes 1, 2, 3, 4 the even sum is 1^3 = 2 and the odd sum 2^4 = 6.
    for (std::size_t i = 0; i < data.size(); ++i) (i % 2 ? odd : even) ^= data[i];
    // The even sum stays right, so a module that compared just that one would accept the image and
    // fail this case.
    sums = std::make_pair(even, static_cast<std::uint8_t>(odd ^ 0x01));
  }
  const bool ok = c.stage == 1   ? tool.Stage1(data, sum)
                  : c.stage == 2 ? tool.Stage2(data, sum)
                                 : tool.Stage3(data, sums);
  EXPECT_FALSE(ok);
  // Steps 4, 8 and 16 are the waits for the verdicts of stages 1, 2 and 3. What the wait dropped
  // must be one 0x5A and nothing more.
  const auto* verdict = tool.Find(c.stage == 1 ? 4 : c.stage == 2 ? 8 : 16);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->before, Bytes{0x5A});

  // Silent while the caster runs again.
  for (int i = 0; i < 20; ++i) com1.Write({0x55});
  EXPECT_TRUE(com1.ReadFor(Millis(200)).empty());

  const json r = sim.WaitReport([&](const json& j) { return j["stages"].size() >= std::size_t(c.stage); });
  // The stages before the failing one passed at the first try and left one entry each, so the
  // rejected attempt sits at index stage - 1.
  const auto& a = r["stages"][c.stage - 1];
  EXPECT_EQ(a["outcome"], "rejected");
  EXPECT_EQ(a["reason"], c.reason);
  EXPECT_EQ(a["answer"], "0x5A");
  EXPECT_EQ(r["module_state"], "silent");

  if (c.stage < 3) {
    // A reset brings the boot ROM back, and the stage is taken this time.
    tool.log.clear();
    ASSERT_TRUE(tool.Handshake(Millis(20)));
    ASSERT_TRUE(tool.Stage1(im.boot1));
    if (c.stage == 2) {
      EXPECT_TRUE(tool.Stage2(im.boot2));
    }
    const std::size_t attempts = c.stage == 1 ? 2 : 4;  // stage 2 again means stage 1 again first
    const json r2 = sim.WaitReport([&](const json& j) {
      // The size test comes first because back() must not be called on an empty array. Size alone
      // is not enough: an entry can be listed while its stage is still in progress.
      return j["stages"].size() >= attempts && j["stages"].back()["outcome"] != "in_progress";
    });
    EXPECT_EQ(r2["stages"].back()["outcome"], "accepted") << r2["stages"];
    // Attempts are counted per stage, not per entry. In the stage 2 cases this is the fourth entry
    // of the list but the second attempt at stage 2.
    EXPECT_EQ(r2["stages"].back()["attempt"], 2);
  } else {
    EXPECT_EQ(r["firmware"]["verdict"], "rejected");
    // The comparison with the image is separate from the verdict: with a wrong odd sum or the
    // switch, the bytes received equal the image although the module rejects them.
    EXPECT_EQ(r["firmware"]["matches_image"], c.fault != RejectCase::kContent);
  }
}

// The two --fail-stage cases also show that the switch is used up by one attempt, since the retry
// sends the same correct bytes and is accepted. The last argument turns each case's name into the
// test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Stages, Rejection,
    ::testing::Values(
        RejectCase{"Stage1Content", 1, {}, RejectCase::kContent, "content_mismatch"},
        RejectCase{"Stage1Checksum", 1, {}, RejectCase::kChecksum, "checksum_mismatch"},
        RejectCase{"Stage1Switch", 1, {"--fail-stage", "1:1"}, RejectCase::kNone, "fail_stage_switch"},
        RejectCase{"Stage2Content", 2, {}, RejectCase::kContent, "content_mismatch"},
        RejectCase{"Stage2Checksum", 2, {}, RejectCase::kChecksum, "checksum_mismatch"},
        RejectCase{"Stage2Switch", 2, {"--fail-stage", "2:1"}, RejectCase::kNone, "fail_stage_switch"},
        RejectCase{"FirmwareContent", 3, {}, RejectCase::kContent, "content_mismatch"},
        RejectCase{"FirmwareOddSum", 3, {}, RejectCase::kOddSum, "checksum_mismatch"},
        RejectCase{"FirmwareBadChecksumSwitch", 3, {"--bad-checksum"}, RejectCase::kNone, "bad_checksum_switch"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Noise and the answer switches bend exactly the answers they name.

TEST(ModuleFaults, NoisePrecedesEveryAnswerAndNeverHoldsTheAwaitedByte) {
  Sim sim({"--noise", "4", "--seed", "9"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket()};
  const auto& im = sim.images();
  ASSERT_TRUE(tool.Handshake(Millis(20), Millis(3000)));
  ASSERT_TRUE(tool.Stage1(im.boot1));
  ASSERT_TRUE(tool.Stage2(im.boot2));
  ASSERT_TRUE(tool.Stage3(im.firmware));
  // Every wait drops exactly the noise bytes before its answer: had the noise
  // held the awaited value, a wait would end early and the next one see the rest.
  for (const auto& l : tool.log) {
    ASSERT_TRUE(l.wait.found) << "step " << l.step;
    // Four is the value given to --noise. The log runs from the handshake to the verdict, so the
    // 632 firmware block answers are checked here too.
    ASSERT_EQ(l.wait.before.size(), 4u) << "step " << l.step;
  }
  // The tool can see the verdict before the report shows it, so the test waits until the verdict
  // has left `in_progress`.
  EXPECT_EQ(
      sim.WaitReport([](const json& j) { return j["firmware"]["verdict"] != "in_progress"; })["firmware"]["verdict"],
      "accepted");
}

// The step 2 cases take a separate path in the test that reads `step`, `args` and `first_before`
// and returns, so the last three fields have no effect there.
struct SwitchCase {
  const char* name;
  std::vector<std::string> args;
  int step;            // the step whose first answer is bent
  Bytes first_before;  // what the first wait of that step drops
  bool first_found;    // whether that wait still finds its byte (a later answer of the step)
  int found_total;     // waits of the step that find their byte
  bool stage_ok;       // whether the stage holding the step succeeds
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class AnswerSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(AnswerSwitch, BendsOnlyTheFirstAnswerOfItsStep) {
  const SwitchCase& c = GetParam();
  Sim sim(c.args);
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket(), Millis(400)};
  const auto& im = sim.images();

  if (c.step == 2) {
    // No 0xA0 after the first reset; the next reset is answered.
    EXPECT_FALSE(tool.Handshake(Millis(20), Millis(400)));
    EXPECT_EQ(tool.Find(2)->before, c.first_before);
    ASSERT_TRUE(tool.Handshake(Millis(20)));
    // Stage 1 passing after the second handshake shows that the switch bent one answer and left
    // the module usable.
    EXPECT_TRUE(tool.Stage1(im.boot1));
    return;
  }
  ASSERT_TRUE(tool.Handshake(Millis(20)));
  // Maps a step to the stage that holds it: up to 4 is stage 1, 5 to 8 is stage 2, the rest stage
  // 3. Step 6 gives 2 and step 10 gives 3, and no stage beyond that one is run.
  const int stage = c.step <= 4 ? 1 : c.step <= 8 ? 2 : 3;
  bool ok = tool.Stage1(im.boot1);
  if (stage >= 2 && ok) ok = tool.Stage2(im.boot2);
  if (stage >= 3 && ok) ok = tool.Stage3(im.firmware);
  EXPECT_EQ(ok, c.stage_ok);
  const auto* first = tool.Find(c.step);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->found, c.first_found);
  EXPECT_EQ(first->before, c.first_before);
  int found = 0;
  // += binds more loosely than &&, so each log entry adds 1 when both conditions hold and 0
  // otherwise.
  for (const auto& l : tool.log) found += l.step == c.step && l.wait.found;
  // With one answer missing, step 6 finds 6 of its 7 waits and step 14 finds 631 of 632. A switch
  // that stayed active after the first answer would lower these counts.
  EXPECT_EQ(found, c.found_total);
}

// In these cases a missed answer at step 6, 10, 12 or 14 does not fail the stage, because the tool
// goes on after its wait ends. A missed verdict at step 4 or 16 does fail it.
INSTANTIATE_TEST_SUITE_P(
    Steps, AnswerSwitch,
    ::testing::Values(SwitchCase{"WrongA0", {"--wrong-answer", "2"}, 2, {0x5A}, false, 0, true},
                      SwitchCase{"SilentA0", {"--silent-at", "2"}, 2, {}, false, 0, true},
                      SwitchCase{"WrongStage1", {"--wrong-answer", "4"}, 4, {0x5A}, false, 0, false},
                      SwitchCase{"SilentBlockAck", {"--silent-at", "6"}, 6, {}, false, 6, true},
                      SwitchCase{"WrongSpeedAnswer", {"--wrong-answer", "10"}, 10, {0x5A}, false, 0, true},
                      // The three answers follow each other: the first wait drops the wrong
                      // one and takes the second, so the third wait finds nothing.
                      SwitchCase{"WrongSizeAnswer", {"--wrong-answer", "12"}, 12, {0x5A}, true, 2, true},
                      SwitchCase{"WrongFirmwareAck", {"--wrong-answer", "14"}, 14, {0x5A}, false, 631, true},
                      SwitchCase{"SilentVerdict", {"--silent-at", "16"}, 16, {}, false, 0, false}),
    [](const auto& test) { return std::string(test.param.name); });

struct DelayCase {
  const char* name;
  std::vector<std::string> args;
  int step;         // the wait that is held back
  Millis at_least;  // lower bound only: a slow machine can make it longer, never shorter
  int nth = 0;      // which of the step's waits (0: the first)
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class Delays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Delays, HoldTheAnswerBackAtLeastAsLongAsSet) {
  const DelayCase& c = GetParam();
  Sim sim(c.args);
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket()};
  const auto& im = sim.images();
  ASSERT_TRUE(tool.Handshake());
  ASSERT_TRUE(tool.Stage1(im.boot1));
  if (c.step > 4) {
    ASSERT_TRUE(tool.Stage2(im.boot2));
    ASSERT_TRUE(tool.Stage3(im.firmware));
  }
  const auto* w = tool.Find(c.step, c.nth);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->found);
  // The module's hold runs from the moment it took the last byte it answers,
  // the tool's wait from the moment its write returned, which can come a
  // little later: a few milliseconds of the hold may pass before the wait.
  const Millis kWriteReturn(5);
  if (c.nth == 0) {
    EXPECT_GE(w->took, c.at_least - kWriteReturn);
  } else {
    // A later answer is held back from the moment the module sent the one
    // before it, which the tool sees a little later: the two waits together
    // cover the hold (the first began before the module answered).
    const auto* before = tool.Find(c.step, c.nth - 1);
    EXPECT_GE(before->took + w->took, c.at_least - kWriteReturn);
    // Only that answer: the step's wait before it came at once.
    EXPECT_LT(before->took, c.at_least);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, Delays,
    // 9600 bit/s with 2 stop bits: 11 bits a byte. The module reads the 186-byte
    // stage-1 frame and sends its answer no faster than 187 byte times (214 ms);
    // unpaced the frame passes in well under a millisecond.
    ::testing::Values(DelayCase{"Pace9600TwoStopBits", {"--pace", "9600", "--stop-bits", "2"}, 4, Millis(200)},
                      DelayCase{"SlowVerdict", {"--slow-verdict", "300"}, 16, Millis(300)},
                      DelayCase{"SlowSpeedAnswer", {"--slow-answer", "10:300"}, 10, Millis(300)},
                      // The later answers' holds are long, so that the waits before them, which
                      // come at once, are told from the hold on a loaded machine.
                      DelayCase{"SlowSecondSizeAnswer", {"--slow-answer", "12:1500:2"}, 12, Millis(1500), 1},
                      DelayCase{"SlowAckOfBlock300", {"--slow-answer", "14:1500:300"}, 14, Millis(1500), 299},
                      DelayCase{"SlowAnswerAsVerdict", {"--slow-answer", "16:300"}, 16, Millis(300)}),
    [](const auto& test) { return std::string(test.param.name); });

// When the reset request is answered, and what the restarted boot ROM does
// with the 0x55 bytes after its 0xA0.
struct ResetReplyCase {
  const char* name;
  std::vector<std::string> args;
  bool replyAfterRestart;  // the request returns only once the boot ROM answers
  int moreA0;              // answers to three more 0x55
};
void PrintTo(const ResetReplyCase& c, std::ostream* os) { *os << c.name; }

class ResetReplies : public ::testing::TestWithParam<ResetReplyCase> {};

TEST_P(ResetReplies, ComeAsSetAndTheBootRomAnswersAsSet) {
  const ResetReplyCase& c = GetParam();
  // The boot ROM comes up this long after the reset: long enough that a reply
  // sent at once is told from one sent after the restart on a loaded machine.
  constexpr Millis kBootDelay(1500);
  std::vector<std::string> args = {"--boot-delay", std::to_string(kBootDelay.count())};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Sim sim(args);
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket()};
  const auto start = std::chrono::steady_clock::now();
  tool.Reset();
  const auto took = std::chrono::steady_clock::now() - start;
  if (c.replyAfterRestart) {
    EXPECT_GE(took, kBootDelay);
  } else {
    EXPECT_LT(took, kBootDelay);
  }
  // The boot ROM is up now or soon; it answers the first 0x55.
  ASSERT_TRUE(tool.Handshake(Millis(100000), Millis(3000)));
  com1.Write({0x55, 0x55, 0x55});
  const Bytes more = com1.ReadFor(Millis(300));
  EXPECT_EQ(std::count(more.begin(), more.end(), 0xA0), c.moreA0);
  const auto report = sim.WaitReport([](const auto& j) { return j.at("handshakes").size() == 1; }, Millis(2000));
  EXPECT_GE(report.at("handshakes")[0].at("late_x55").get<int>(), 3);  // as above: one may be in flight
  EXPECT_EQ(report.at("unexpected_bytes").at("count"), 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, ResetReplies,
                         ::testing::Values(ResetReplyCase{"AtOnceAnsweringOnce", {}, false, 0},
                                           ResetReplyCase{"AfterTheRestart", {"--reset-reply", "after-boot"}, true, 0},
                                           ResetReplyCase{"AnsweringEach", {"--boot-rom-answers", "each"}, false, 3},
                                           ResetReplyCase{"AfterTheRestartAnsweringEach",
                                                          {"--reset-reply", "after-boot", "--boot-rom-answers", "each"},
                                                          true,
                                                          3}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// The module outside the boot exchange.

TEST(ModuleStates, FirmwareAnswersLinesAndIgnoresTheCaster) {
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  com1.Write({'A', 'T', '\r'});
  const Bytes ok = {'\r', '\n', 'O', 'K', '\r', '\n'};
  // The first six bytes read must be the answer itself, so this also shows that the module does
  // not echo the command.
  EXPECT_EQ(com1.ReadN(6, Millis(2000)), ok);
  for (int i = 0; i < 30; ++i) com1.Write({0x55});
  EXPECT_TRUE(com1.ReadFor(Millis(200)).empty()) << "no boot ROM without a reset";
}

// ---------------------------------------------------------------------------
// The module's identity: what its firmware answers to AT+CGSN and AT+CGMR
// before an update and after one, and a power cut that loses the image.

// Sends a command line and reads its answer up to the final "OK" (or what
// came until the time ran out).
// With `again`, the line is sent again after each quiet `again` until an
// answer begins, as the tool asks a module that is still starting.
std::string Ask(Line& com1, const std::string& command, Millis timeout = Millis(3000),
                std::optional<Millis> again = std::nullopt) {
  com1.Write(Bytes(command.begin(), command.end()));
  std::string got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find("OK\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    const Bytes b = com1.ReadFor(again.value_or(Millis(50)));
    if (b.empty() && got.empty() && again) com1.Write(Bytes(command.begin(), command.end()));
    got.append(b.begin(), b.end());
  }
  return got;
}

TEST(ModuleIdentity, FirmwareAnswersTheIdentityQueriesFramedAsAGsmModule) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command, answer;
  };
  const Case cases[] = {
      {"DefaultImei", {}, "AT+CGSN\r", "\r\n490154203237518\r\n\r\nOK\r\n"},
      {"GivenImei", {"--imei", "356938035643809"}, "AT+CGSN\r", "\r\n356938035643809\r\n\r\nOK\r\n"},
      {"GivenRevision", {"--revision", "Q731-R2.3"}, "AT+CGMR\r", "\r\nQ731-R2.3\r\n\r\nOK\r\n"},
      {"LowerCaseV250Form", {"--revision", "R9"}, "at+gmr\r", "\r\nR9\r\n\r\nOK\r\n"},
      {"AfterTheCastersBytes", {"--revision", "R9"}, "UUUUAT+CGMR\r", "\r\nR9\r\n\r\nOK\r\n"},
      {"AnyOtherLine", {"--revision", "R9"}, "ATE0\r", "\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.args);
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    Line com1(sim.Device("COM1:"));
    EXPECT_EQ(Ask(com1, c.command), c.answer);
    EXPECT_TRUE(com1.ReadFor(Millis(100)).empty()) << "one answer per line";
  }
}

TEST(ModuleIdentity, BadAnswerTextsAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--imei", ""}, {"--revision", "R1\r\nOK"}, {"--new-revision", std::string(65, 'x')}}) {
    Sim sim(args);
    EXPECT_FALSE(sim.ready()) << args[0];
    EXPECT_EQ(sim.WaitExit(Millis(5000)), 2) << args[0];
  }
}

TEST(ModuleIdentity, BootRomAndLoadersStaySilentToAt) {
  for (const bool start_in_boot_rom : {false, true}) {
    SCOPED_TRACE(start_in_boot_rom ? "--boot-rom" : "reset from the firmware");
    Sim sim(start_in_boot_rom ? std::vector<std::string>{"--boot-rom"} : std::vector<std::string>{});
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    Line com1(sim.Device("COM1:"));
    ToolSide tool{com1, sim.RilSocket()};
    if (!start_in_boot_rom) tool.Reset();
    com1.Write({'A', 'T', '+', 'C', 'G', 'M', 'R', '\r'});
    EXPECT_TRUE(com1.ReadFor(Millis(700)).empty()) << "the boot ROM has no firmware running";
    ASSERT_TRUE(tool.Handshake(Millis(20)));
    com1.Write({'A', 'T', '\r'});
    EXPECT_TRUE(com1.ReadFor(Millis(300)).empty()) << "nor has the boot ROM once it answered";
  }
}

TEST(ModuleIdentity, AnAcceptedFirmwareReportsItsRevisionOnceItRunsAfterTheReset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* manifest_version;  // null: no manifest
    std::string after;
  };
  const Case cases[] = {
      {"ManifestVersion", {"--revision", "R1"}, "Q731-R2.0", "Q731-R2.0"},
      {"NewRevisionSwitchOverManifest", {"--revision", "R1", "--new-revision", "R3"}, "Q731-R2.0", "R3"},
      {"KeepRevision", {"--revision", "R1", "--keep-revision"}, "Q731-R2.0", "R1"},
      {"NoManifest", {"--revision", "R1"}, nullptr, "R1-new"},
      {"DeadAfterFlash", {"--revision", "R1", "--dead-after-flash"}, "Q731-R2.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir images_dir;
    const TestImages im = MakeTestImages(images_dir.path());
    if (c.manifest_version) {
      std::ofstream(images_dir.path() + "/manifest.toml") << "version = \"" << c.manifest_version << "\"\n";
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--images", images_dir.path()});
    Sim sim(args);
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    Line com1(sim.Device("COM1:"));
    ToolSide tool{com1, sim.RilSocket()};
    EXPECT_EQ(Ask(com1, "AT+CGMR\r"), "\r\nR1\r\n\r\nOK\r\n");
    ASSERT_TRUE(RunUpTo(tool, im, 3));
    ASSERT_TRUE(tool.Stage3(im.firmware));
    tool.Reset(/*hardware=*/true);
    if (c.after.empty()) {
      EXPECT_EQ(Ask(com1, "AT+CGMR\r", Millis(1500), Millis(100)), "") << "no firmware starts";
      EXPECT_EQ(sim.Report()["module_state"], "boot_rom");
      continue;
    }
    // Nothing casts after the reset, so the boot ROM starts the new firmware.
    EXPECT_EQ(Ask(com1, "AT+CGMR\r", Millis(5000), Millis(100)), "\r\n" + c.after + "\r\n\r\nOK\r\n");
    const json r = sim.Report();
    EXPECT_EQ(r["identity"]["revision"], c.after);
    EXPECT_EQ(r["identity"]["revision_after_update"], c.after);
    EXPECT_EQ(r["module_state"], "firmware");
  }
}

TEST(ModulePowerCut, LosesThePartialImageAndLeavesOnlyTheBootRom) {
  for (const int block : {1, 633}) {
    SCOPED_TRACE(block);
    Sim sim({"--power-cut-at", std::to_string(block)});
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    Line com1(sim.Device("COM1:"));
    ToolSide tool{com1, sim.RilSocket(), Millis(500)};
    const auto& im = sim.images();
    ASSERT_TRUE(RunUpTo(tool, im, 3));
    EXPECT_FALSE(tool.Stage3(im.firmware, std::nullopt, /*stop_at_silence=*/true));
    int acks = 0;
    for (const auto& l : tool.log) acks += l.step == 14 && l.wait.found;
    EXPECT_EQ(acks, std::min(block - 1, 632)) << "no answer for the block the power went at";

    const json r = sim.WaitReport([](const json& j) { return !j["power_cut"].is_null(); });
    EXPECT_EQ(r["power_cut"]["block"], block);
    EXPECT_EQ(r["stages"].back()["outcome"], "power_cut");
    EXPECT_EQ(r["firmware"]["verdict"], "power_cut");
    EXPECT_EQ(r["module_state"], "boot_rom");
    // No firmware to run, whether reset or not; the boot ROM still loads one.
    tool.Reset(/*hardware=*/true);
    com1.Write({'A', 'T', '+', 'C', 'G', 'M', 'R', '\r'});
    EXPECT_TRUE(com1.ReadFor(Millis(800)).empty());
    EXPECT_TRUE(tool.Handshake(Millis(20)));
  }
}

TEST(ModulePowerCut, TakesTheToolDownWithTheHandheld) {
  Sim sim({"--report", "-", "--power-cut-at", "3"}, {"sleep", "60"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket(), Millis(500)};
  const auto& im = sim.images();
  ASSERT_TRUE(RunUpTo(tool, im, 3));
  EXPECT_FALSE(tool.Stage3(im.firmware, std::nullopt, /*stop_at_silence=*/true));
  const auto status = sim.WaitExit(Millis(10'000));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  const json r = json::parse(sim.rest_of_stdout());
  EXPECT_EQ(r["exit_reason"], "power_cut");
  EXPECT_EQ(r["child"]["exit_status"], 128 + SIGKILL);
}

TEST(ModuleStates, SurvivesGarbageResetsMidStageAndTheToolReopeningCom1) {
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  const auto& im = sim.images();
  {
    Line com1(sim.Device("COM1:"));
    ToolSide tool{com1, sim.RilSocket()};
    ASSERT_TRUE(tool.Handshake(Millis(20)));
    // Half a stage-1 frame, then the tool goes away.
    com1.Write({0xB8});
    com1.Write(Bytes(im.boot1.begin(), im.boot1.begin() + 60));
  }
  Line com1(sim.Device("COM1:"));
  ToolSide tool{com1, sim.RilSocket()};
  // The reset must come before the garbage. Without it the module would still be inside the open
  // frame and would take the next bytes as the 124 missing from the image.
  tool.Reset();
  // Garbage in the boot ROM is recorded and dropped; 0x55 is still answered.
  Bytes garbage(64 * 1024);
  // Setting the top bit keeps 0x55 out of the data, since its top bit is clear. No garbage byte
  // can then pass for the caster, which is what makes the exact `boot_rom` count below possible.
  // The first two bytes are 0x8B and 0xB0.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>((i * 37 + 11) | 0x80);
  com1.Write(garbage);
  ASSERT_TRUE(tool.Handshake(Millis(5000), Millis(3000)));
  EXPECT_TRUE(tool.Stage1(im.boot1));

  const json r = sim.WaitReport([](const json& j) { return j["stages"].size() >= 2; });
  EXPECT_EQ(r["stages"][0]["outcome"], "incomplete");
  EXPECT_EQ(r["stages"][0]["bytes"], 60);
  EXPECT_EQ(r["stages"][1]["outcome"], "accepted");
  // The total is a lower bound because bytes may also be counted in other states; the share of the
  // boot ROM must be exactly 65,536.
  EXPECT_GE(r["unexpected_bytes"]["count"].get<int>(), 64 * 1024);
  EXPECT_EQ(r["unexpected_bytes"]["by_state"]["boot_rom"].get<int>(), 64 * 1024);
}

// ---------------------------------------------------------------------------
// The module holds the tool to the exchange: bytes sent without waiting for the
// answer they must follow, and 0x55 once stage 1 has begun, are unexpected
// bytes with the step they broke, even where the stage is accepted.

TEST(ModuleProtocol, AToolThatSkipsAWaitOrCastsBetweenStagesIsCaught) {
  struct Case {
    const char* name;
    int stages_first;  // stages run properly before the fault
    std::function<void(Line&, const TestImages&)> fault;
    const char* kind;
    // The step the module should report as broken, which is where the exchange stood when the
    // bytes arrived.
    int step;
  };
  // Joins the parts so that they leave in a single write. Separate writes could leave gaps in
  // which the module answers, and the bytes might then no longer count as early.
  const auto burst = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"stage 2 in one burst, no 0xAA awaited", 1,
       [&](Line& com1, const TestImages& im) {
         // The frame is the length with its high byte first (0x1CF6 = 7414), the image and its XOR
         // checksum. Its content is correct; the fault is that it runs past the first block
         // without waiting for the step 6 answer.
         com1.Write(burst({{0x1C, 0xF6}, im.boot2, {Xor(im.boot2)}}));
       },
       "early", 6},
      {"the stage-1 frame before 0xA0", 0,
       [&](Line& com1, const TestImages& im) {
         // A reset, and the frame at once on the caster's heels.
         com1.Write(burst({{0x55}, {0xB8}, im.boot1, {Xor(im.boot1)}}));
       },
       "early", 2},
      {"the download command before the speed command's 0xA5", 2,
       [&](Line& com1, const TestImages&) {
         com1.Write({0x50, 0x54, 0x3F, 0xA0, 0x00});
       },
       "early", 10},
      {"0x55 between stage 1 and stage 2", 1,
       [&](Line& com1, const TestImages&) {
         // Step 5 is the first step of stage 2, the one the module expects next once stage 1 has
         // been accepted.
         com1.Write({0x55, 0x55, 0x55});
       },
       "caster", 5},
      {"0x55 between stage 2 and stage 3", 2, [&](Line& com1, const TestImages&) { com1.Write({0x55}); }, "caster", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({"--boot-delay", "0"});
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    Line com1(sim.Device("COM1:"));
    ToolSide tool{com1, sim.RilSocket()};
    const auto& im = sim.images();
    if (c.stages_first == 0) {
      // Just the reset, no handshake: the handshake would wait for 0xA0, and this case has to send
      // its frame before that answer.
      tool.Reset();
      std::this_thread::sleep_for(Millis(50));
    } else {
      // RunUpTo runs the stages before its argument, hence the + 1: for 1 stage it gets 2 and runs
      // the handshake and stage 1. The pause that follows gives the module time to settle before
      // the fault.
      ASSERT_TRUE(RunUpTo(tool, im, c.stages_first + 1));
      std::this_thread::sleep_for(Millis(50));
    }
    c.fault(com1, im);
    const json r = sim.WaitReport([](const json& j) { return j["unexpected_bytes"]["count"].get<int>() > 0; });
    ASSERT_GT(r["unexpected_bytes"]["count"].get<int>(), 0) << r["unexpected_bytes"];
    // The burst can leave more than one record, so the first is the one compared: it names the
    // step where the exchange broke. `r` is const and indexing does not create elements, so the
    // count is checked beforehand.
    const json& first = r["unexpected_bytes"]["first"][0];
    EXPECT_EQ(first["kind"], c.kind) << first;
    EXPECT_EQ(first["step"], c.step) << first;
  }
}

// ---------------------------------------------------------------------------
// The radio interface service.

TEST(RadioInterface, ServesOneClientAtATime) {
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  // Held by pointer so that the test can close this connection midway while `second` still exists.
  auto first = std::make_unique<RilClient>(sim.RilSocket());
  EXPECT_EQ(first->greeting(), 0u);
  RilClient second(sim.RilSocket());
  EXPECT_EQ(second.greeting(), 32u);  // sharing violation
  EXPECT_TRUE(second.ClosedByServer(Millis(2000)));
  EXPECT_TRUE(first->Request(kSuspend, {}, 0)) << "the first client is untouched";
  first.reset();
  std::optional<std::uint32_t> g;
  // An empty `g` also differs from 0, so the loop runs at least once. `third` is destroyed at the
  // end of each pass, so a refused try does not hold a connection during the next one.
  for (int i = 0; i < 50 && g != 0u; ++i) {  // the server notices the close on its next turn
    RilClient third(sim.RilSocket());
    g = third.greeting();
    if (g != 0u) std::this_thread::sleep_for(Millis(20));
  }
  EXPECT_EQ(g, 0u);
  const json r = sim.WaitReport([](const json& j) { return j["ril"]["busy_refusals"] >= 1; });
  // The refusal of `second` is certain, and early tries by `third` may be refused as well, so the
  // exact number is not fixed.
  EXPECT_GE(r["ril"]["busy_refusals"].get<int>(), 1);
}

TEST(RadioInterface, AnswersEachRequestOnOneConnection) {
  struct Case {
    const char* name;
    bool refuse_hangup;  // run with --refuse-hangup
    std::uint32_t code;
    Bytes input;
    // How many output bytes the caller has room for. A hang-up yields 4; with room for 2 it still
    // succeeds and returns 2.
    std::uint32_t capacity;
    std::uint32_t success, error;
    std::size_t out_len;
  };
  // Order matters within a run because the requests share one connection and one module: resume
  // must follow suspend for the radio to end up not suspended. In the second run the reset after
  // the refused hang-up shows that a failed request leaves the connection usable.
  const std::vector<Case> cases = {
      {"suspend", false, kSuspend, {}, 0, 1, 0, 0},
      {"resume", false, kResume, {}, 0, 1, 0, 0},
      {"reset", false, kReset, {}, 0, 1, 0, 0},
      {"hardware reset", false, kHardwareReset, {}, 0, 1, 0, 0},
      {"hang-up", false, kHangUpAll, Bytes(8, 0), 4, 1, 0, 4},
      {"hang-up, small output", false, kHangUpAll, Bytes(8, 0), 2, 1, 0, 2},
      {"unknown code", false, 0x03001F8C, {}, 0, 0, 50, 0},
      {"hang-up refused", true, kHangUpAll, Bytes(8, 0), 4, 0, 31, 0},
      {"reset with hang-up refused", true, kReset, {}, 0, 1, 0, 0},
  };
  for (bool refuse : {false, true}) {
    // The refusal is chosen when the simulator starts, so each half of the table needs a process
    // of its own.
    Sim sim(refuse ? std::vector<std::string>{"--refuse-hangup"} : std::vector<std::string>{});
    ASSERT_TRUE(sim.ready()) << sim.stderr_text();
    RilClient c(sim.RilSocket());
    ASSERT_EQ(c.greeting(), 0u);
    std::size_t sent = 0;
    for (const auto& rc : cases) {
      if (rc.refuse_hangup != refuse) continue;
      auto a = c.Request(rc.code, rc.input, rc.capacity);
      ++sent;
      ASSERT_TRUE(a) << rc.name;
      EXPECT_EQ(a->success, rc.success) << rc.name;
      EXPECT_EQ(a->error, rc.error) << rc.name;
      EXPECT_EQ(a->output.size(), rc.out_len) << rc.name;
    }
    // `sent` is 7 in the first run and 2 in the second. Requests that fail are recorded too, so
    // they count here.
    const json r = sim.WaitReport([&](const json& j) { return j["ril_requests"].size() == sent; });
    ASSERT_EQ(r["ril_requests"].size(), sent);
    EXPECT_EQ(r["ril"]["radio_suspended"], false);  // suspended, then resumed
  }
}

TEST(RadioInterface, MalformedOrAbandonedFramesEndOnlyThatConnection) {
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  {
    RilClient c(sim.RilSocket());
    ASSERT_EQ(c.greeting(), 0u);
    // The header is two little-endian 32-bit numbers, the code and the input length, here
    // 0x00100000. No input follows, so the service has to refuse on the length alone.
    c.SendRaw({0x80, 0x1F, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00});  // input length 1 MiB
    EXPECT_TRUE(c.ClosedByServer(Millis(2000)));
  }
  {
    RilClient c(sim.RilSocket());
    ASSERT_EQ(c.greeting(), 0u);
    // The header announces 8 bytes of input and one is sent. Leaving the block closes the
    // connection, which the service must count as dropped and not as malformed.
    c.SendRaw({0xFC, 0x01, 0x00, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00});  // hang-up cut off mid-input
  }
  const json r = sim.WaitReport([](const json& j) { return j["ril"]["dropped_mid_request"] == 1; });
  EXPECT_EQ(r["ril"]["malformed_frames"], 1);
  EXPECT_EQ(r["ril"]["dropped_mid_request"], 1);
  // A new client must be greeted and served normally, which shows that neither bad connection
  // still occupies the single place.
  RilClient c(sim.RilSocket());
  ASSERT_EQ(c.greeting(), 0u);
  auto a = c.Request(kHangUpAll, Bytes(8, 0), 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->success, 1u);
}

// ---------------------------------------------------------------------------
// Relays between the tool's peer ports and their far ends.

struct RelayCase {
  const char* name;
  std::vector<std::string> args;
  const char* port;
  std::size_t bytes;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class Relays : public ::testing::TestWithParam<RelayCase> {};

TEST_P(Relays, CarryEveryByteBothWaysAtOnce) {
  const RelayCase& c = GetParam();
  Sim sim(c.args);
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  std::string base = c.port;
  // The tool's port name ends in a colon and the peer name does not: "COM2:" becomes "COM2".
  base.pop_back();
  Line near(sim.Device(c.port));
  Line far(sim.Peer(base));
  Bytes a(c.bytes), b(c.bytes);
  for (std::size_t i = 0; i < c.bytes; ++i) {
    // The product alone repeats after 256 bytes, so a lost piece of that length could go
    // unnoticed. The shifted term moves the pattern by one after each 8192 bytes: a[0] is 0 and
    // a[8192] is 1. `b` uses other factors, so data sent back to its own end would not match.
    a[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
    b[i] = static_cast<std::uint8_t>(i * 13 + (i >> 11) + 1);
  }
  Bytes got_far, got_near;
  // Both directions need a reader while the writers run. The ptys buffer far less than these
  // sizes, so writing everything before reading could block for good.
  std::thread w1([&] { near.Write(a); });
  std::thread w2([&] { far.Write(b); });
  std::thread r1([&] { got_far = far.ReadN(c.bytes, Millis(60'000)); });
  std::thread r2([&] { got_near = near.ReadN(c.bytes, Millis(60'000)); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
  // byte values.
  EXPECT_TRUE(got_far == a) << "to far end: " << got_far.size() << " of " << a.size();
  EXPECT_TRUE(got_near == b) << "from far end: " << got_near.size() << " of " << b.size();
  const json r = sim.WaitReport([&](const json& j) { return j["bytes"]["relays"][c.port]["to_far"] == c.bytes; });
  EXPECT_EQ(r["bytes"]["relays"][c.port]["to_far"], c.bytes);
  EXPECT_EQ(r["bytes"]["relays"][c.port]["from_far"], c.bytes);
}

// The sizes are 4 MiB for COM2 and 1 MiB for the others. COM1 has a far end to relay to just when
// --com1-far is given.
INSTANTIATE_TEST_SUITE_P(Ports, Relays,
                         ::testing::Values(RelayCase{"Com2", {}, "COM2:", 4u << 20},
                                           RelayCase{"Com5", {}, "COM5:", 1u << 20},
                                           RelayCase{"Com1Far", {"--com1-far"}, "COM1:", 1u << 20}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RelayEnds, ClosedOrStalledEndsCostNoCpuAndLoseNoBytes) {
  Sim sim;
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  {
    // Both ends of COM3 talk and close again.
    Line near(sim.Device("COM3:"));
    Line far(sim.Peer("COM3"));
    near.Write({1, 2, 3});
    EXPECT_EQ(far.ReadN(3, Millis(2000)), (Bytes{1, 2, 3}));
  }
  // COM5's far end is not open: what the tool writes waits in the relay.
  Bytes stalled(200 * 1024);
  for (std::size_t i = 0; i < stalled.size(); ++i) stalled[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  {
    Line near(sim.Device("COM5:"));
    std::thread w([&] {
      // An exception leaving a thread's function would end the whole test program. Caught here, a
      // failed write shows up as missing bytes in the comparison below.
      try {
        near.Write(stalled);
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(Millis(300));
    // COM1's tool end closed too (the module keeps its own hold on the pty).
    { Line com1(sim.Device("COM1:")); }
    const double before = sim.CpuSeconds();
    std::this_thread::sleep_for(Millis(1000));
    // Over one second of waiting the process may use 0.2 seconds of CPU, which a busy poll on a
    // closed or full end would exceed. EXPECT is needed here: an ASSERT would return with `w` not
    // joined, and destroying such a thread ends the program.
    EXPECT_LT(sim.CpuSeconds() - before, 0.2) << "the simulator spins";
    Line far(sim.Peer("COM5"));
    // Opening the far end lets the waiting data flow. All 204,800 bytes must arrive in order, both
    // those already in the relay and those the writer was still blocked on.
    EXPECT_TRUE(far.ReadN(stalled.size(), Millis(20'000)) == stalled);
    w.join();
  }
}

// ---------------------------------------------------------------------------
// The handheld's files and the simulator's process behaviour.

TEST(HandheldFiles, PlatformSettingsPowerSupplyAndResetRecord) {
  Sim sim({"--report", "-", "--ac", "off"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  const auto t = toml::parse_file(sim.dir() + "/platform.toml");
  for (const char* port : {"COM1:", "COM2:", "COM3:", "COM5:"}) {
    const auto dev = t["devices"][port].value<std::string>();
    ASSERT_TRUE(dev) << port;
    EXPECT_EQ(dev->rfind("/dev/pts/", 0), 0u) << *dev;
  }
  EXPECT_EQ(t["devices"]["RIL1:"].value<std::string>(), "unix:" + sim.dir() + "/ril1.sock");
  EXPECT_EQ(t["registry"]["HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial"]["Index"].value<int>(), 1);
  EXPECT_EQ(t["registry"]["HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial2"]["Index"].value<int>(), 2);
  EXPECT_EQ(t["power"]["supply_dir"].value<std::string>(), sim.dir() + "/power_supply");
  EXPECT_EQ(t["device_reset"]["method"].value<std::string>(), "simulated");
  EXPECT_EQ(t["device_reset"]["record"].value<std::string>(), sim.dir() + "/resets");
  EXPECT_EQ(t["trace"]["file"].value<std::string>(), sim.dir() + "/trace.log");
  for (const char* peer : {"COM2", "COM3", "COM5"}) EXPECT_TRUE(fs::is_symlink(sim.Peer(peer))) << peer;
  EXPECT_FALSE(fs::exists(sim.Peer("COM1")));

  auto text = [](const std::string& p) {
    const Bytes b = ReadFile(p);
    return std::string(b.begin(), b.end());
  };
  const std::string ac = sim.dir() + "/power_supply/AC";
  EXPECT_EQ(text(ac + "/type"), "Mains\n");
  EXPECT_EQ(text(ac + "/online"), "0\n");
  ::kill(sim.pid(), SIGUSR1);
  auto r = sim.WaitReport([](const json& j) { return j["power"]["ac_online"] == true; });
  EXPECT_EQ(text(ac + "/online"), "1\n");

  {
    std::ofstream out(sim.dir() + "/resets", std::ios::app);
    out << "reboot\n";
  }
  {
    std::ofstream out(sim.dir() + "/resets", std::ios::app);
    out << "power-reset\n";
  }
  r = sim.WaitReport([](const json& j) { return j["device_resets"].size() == 2; });
  ASSERT_EQ(r["device_resets"].size(), 2u);
  EXPECT_EQ(r["device_resets"][0]["request"], "reboot");
  EXPECT_EQ(r["device_resets"][1]["request"], "power-reset");

  EXPECT_EQ(sim.Stop(), 0);
  const json printed = json::parse(sim.rest_of_stdout());
  EXPECT_EQ(printed["device_resets"], r["device_resets"]);
  EXPECT_EQ(printed["exit_reason"], "sigterm");
  EXPECT_FALSE(fs::exists(sim.dir() + "/ril1.sock"));
}

TEST(HandheldFiles, RadioInterfaceOffLeavesNoSocketAndNoDevice) {
  Sim sim({"--ril", "off"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  EXPECT_FALSE(fs::exists(sim.RilSocket()));
  const auto t = toml::parse_file(sim.dir() + "/platform.toml");
  // A key that is absent gives an empty view that converts to false, so this checks that the entry
  // is missing and not merely blank.
  EXPECT_FALSE(t["devices"]["RIL1:"]);
}

struct ImageCase {
  const char* name;
  const char* file;
  long size;  // -1: missing
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class BadImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BadImages, RefuseToStart) {
  TempDir images;
  // A complete valid set is made first and one file is then spoiled, so a refusal can come from
  // that file alone.
  MakeTestImages(images.path());
  const ImageCase& c = GetParam();
  const std::string path = images.path() + "/" + c.file;
  // The wrong sizes are one byte off, 183 for 184 and 7415 for 7414, so a check that merely
  // rejects clearly wrong lengths would not pass. When growing a file, resize_file fills with
  // zeros.
  if (c.size < 0)
    fs::remove(path);
  else
    fs::resize_file(path, static_cast<std::uintmax_t>(c.size));
  Sim sim({"--images", images.path()});
  EXPECT_FALSE(sim.ready());
  EXPECT_EQ(sim.WaitExit(Millis(5000)), 2);
  // The message must hold the full path, so that the user can tell which image was refused.
  EXPECT_NE(sim.stderr_text().find(path), std::string::npos) << sim.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Files, BadImages,
                         ::testing::Values(ImageCase{"FirmwareMissing", "firmware.bin", -1},
                                           ImageCase{"Boot1Short", "boot1.bin", 183},
                                           ImageCase{"Boot2Long", "boot2.bin", 7415}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(HandheldProcess, RunsTheCommandOnTheHandheldAndExitsWithItsStatus) {
  Sim sim({"--report", "-"},
          {"/bin/sh", "-c",
           "test -f \"$DUPLINK_PLATFORM\" && grep -q COM1 \"$DUPLINK_PLATFORM\" && echo child-ran && exit 7"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  const auto status = sim.WaitExit(Millis(10'000));
  EXPECT_EQ(status, 7);
  const std::string& out = sim.rest_of_stdout();
  const auto brace = out.find('{');
  ASSERT_NE(brace, std::string::npos);
  EXPECT_EQ(out.substr(0, brace), "child-ran\n");
  const json r = json::parse(out.substr(brace));
  EXPECT_EQ(r["child"]["exit_status"], 7);
  EXPECT_EQ(r["exit_reason"], "child_exited");
}

// Standard output carries "ready" and the command's own output; the report
// only when asked for (it is always in DIR/report.json).
TEST(HandheldProcess, TheReportGoesToStdoutOnlyWhenAsked) {
  Sim sim({}, {"/bin/sh", "-c", "echo child-ran"});
  ASSERT_TRUE(sim.ready()) << sim.stderr_text();
  EXPECT_EQ(sim.WaitExit(Millis(10'000)), 0);
  EXPECT_EQ(sim.rest_of_stdout(), "child-ran\n");
  EXPECT_EQ(sim.Report()["exit_reason"], "child_exited");
}

TEST(HandheldProcess, VersionAnswersWithoutADirectory) {
  FILE* p = ::popen(Q731_SIM_PATH " --version 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.rfind("q731-sim ", 0), 0u) << out;
}

}  // namespace
}  // namespace simtest
