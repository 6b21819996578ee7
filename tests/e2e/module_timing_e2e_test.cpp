// A real module's timing against the real programs: duplink on the console
// (its progress line on a terminal) updating the simulated handheld whose
// module answers late where a flash loader erases and writes, and whose reset
// returns at once or only once the module has restarted, through the radio
// interface service and through a reset command. Each run must update with one
// reset and leave nothing unexpected on the module's line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/handheld_test.h"
#include "support/pane_texts.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kUpdated = kBanner + "Confirming GPRS state to discconect\n" +
                             "Auto Update Firmware processing...\n" + "Bootload1 updated!!\n" +
                             "Bootload2 updated!!\n" + "Wait a moment please...\n" + Marks() +
                             "\nFirmware Updated....Done\n";

// One test's world (support/handheld_test.h) and what its update left.
class ModuleTiming : public HandheldTest {
 protected:
  // The simulator's settings, or with "RIL1:" = "bench" and a reset command
  // that pulses the simulator's reset line and waits for its answer (which
  // comes once the module has restarted with --reset-reply after-boot).
  std::string Settings(bool resetCommand) const {
    if (!resetCommand) return handheld_->PlatformFile();
    const std::string original = ReadWholeFile(handheld_->PlatformFile());
    const std::string text =
        std::regex_replace(original, std::regex("\"RIL1:\" = \"[^\"]*\""), "\"RIL1:\" = \"bench\"");
    const std::string path = tmp_ / "platform.toml";
    WriteWholeFile(path, text + "\n[module_reset]\nline = \"command\"\ncommand = [\"socat\", \"-u\", \"UNIX-CONNECT:" +
                             handheld_->dir() + "/reset-line.sock\", \"OPEN:/dev/null\"]\n");
    return path;
  }
  // duplink as the README shows it, standard error on a terminal; it ends
  // with the simulated device restart after the update.
  void RunUpdate(const std::string& platformFile) {
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime_.path()},
                                                    {"DUPLINK_PLATFORM", platformFile}};
    Child duplink({DUPLINK_PATH, "--display", "console", "--yes"}, env, true);
    const auto status = duplink.Wait(240s);
    ASSERT_TRUE(status.has_value()) << "duplink did not end; stdout:\n" << duplink.out().Text();
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(duplink.out().WaitEnded(10s));
    ASSERT_TRUE(duplink.err().WaitEnded(10s));
    pane_ = duplink.out().Text();
    terminal_ = duplink.err().Text();
    handheld_.reset();  // the final report
    report_ = json::parse(ReadWholeFile(tmp_ / "hh/report.json"));
  }
  // Accepted with one reset, and the module saw nothing it did not expect.
  // The completion's hardware reset follows the verdict; a reset command
  // pulses the same line for it.
  void ExpectUpdatedWithOneReset(bool byCommand = false) {
    EXPECT_EQ(pane_, kUpdated) << terminal_;
    std::vector<std::string> resets;
    for (const auto& r : report_.at("module_resets")) resets.push_back(r.at("kind").get<std::string>());
    EXPECT_THAT(resets, ElementsAre("reset", byCommand ? "reset" : "hardware_reset"));
    if (resets.size() == 2) {
      EXPECT_GT(report_.at("module_resets")[1].at("time_ms").get<double>(),
                report_.at("firmware").at("verdict_ms").get<double>());
    }
    EXPECT_EQ(report_.at("firmware").at("verdict"), "accepted");
    EXPECT_EQ(report_.at("unexpected_bytes").at("count"), 0) << report_.at("unexpected_bytes").dump();
    EXPECT_TRUE(ReadWholeFile(tmp_ / "hh/received/firmware.bin") == ReadWholeFile(DUPLINK_IMAGE_DIR "/firmware.bin"))
        << "the module received other firmware than the image";
  }

  std::string pane_, terminal_;
  json report_;
};

// ---- answers that come late -------------------------------------------------

struct SlowCase {
  const char* name;
  const char* slowAnswer;  // --slow-answer
  const char* waiting;     // the progress line while it waits, up to its seconds
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowAnswer : public ModuleTiming, public ::testing::WithParamInterface<SlowCase> {};

// 20 s of silence where a loader erases or writes flash: the update waits,
// the terminal says for what and for how long, and the module is updated.
TEST_P(SlowAnswer, IsWaitedForAndTheTerminalSaysSo) {
  const SlowCase& c = GetParam();
  StartHandheld({"--slow-answer", c.slowAnswer});
  RunUpdate(Settings(false));
  ExpectUpdatedWithOneReset();
  EXPECT_FALSE(report_.at("slow_answer_ms").is_null());
  // The seconds go on past 10 s: the line is redrawn as the wait lasts.
  EXPECT_THAT(terminal_, HasSubstr(std::string(c.waiting) + " 0:1"));
  EXPECT_THAT(terminal_, HasSubstr("Update done"));
}

INSTANTIATE_TEST_SUITE_P(ModuleTiming, SlowAnswer,
                         ::testing::Values(SlowCase{"SpeedCommand", "10:20000", "Firmware: waiting for the module"},
                                           SlowCase{"SecondOfTheFileSizeAnswers", "12:20000:2",
                                                    "Firmware: waiting for the module (erasing?)"},
                                           SlowCase{"Block300", "14:20000:300",
                                                    "Firmware 47 %: waiting for the module"},
                                           SlowCase{"Verdict", "16:20000", "Firmware 100 %: waiting for the verdict"}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- the kinds of reset -------------------------------------------------------

struct ResetCase {
  const char* name;
  std::vector<std::string> sim;
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetKind : public ModuleTiming, public ::testing::WithParamInterface<std::tuple<ResetCase, bool>> {};

// Whichever way the reset returns and however the boot ROM answers, one reset
// updates: no answer from before the reset is taken, none after it is thrown
// away, and the caster keeps its cadence.
TEST_P(ResetKind, UpdatesWithOneReset) {
  const auto& [c, byCommand] = GetParam();
  StartHandheld(c.sim);
  RunUpdate(Settings(byCommand));
  ExpectUpdatedWithOneReset(byCommand);
  if (byCommand) {
    EXPECT_TRUE(report_.at("ril_requests").empty());
  }
  const json& cadence = report_.at("cadence");
  EXPECT_GT(cadence.at("median_interval_ms").get<double>(), 9.5);
  // 10 ms a byte; the upper bounds leave a loaded machine's late wake-ups room
  // and still catch a caster that stops between bytes.
  EXPECT_LT(cadence.at("median_interval_ms").get<double>(), 20.0);
  // A second of 0x55 before the reset, at 10 ms a byte.
  const json& reset = report_.at("module_resets")[0];
  EXPECT_GT(reset.at("casting_count").get<int>(), 30);
  EXPECT_LT(reset.at("casting_ms").get<double>() / reset.at("casting_count").get<double>(), 25.0);
}

INSTANTIATE_TEST_SUITE_P(
    ModuleTiming, ResetKind,
    ::testing::Combine(
        ::testing::Values(
            // The reset returns at once, the module restarts later.
            ResetCase{"ReturnsAtOnce", {}},
            // The reset returns once the module has restarted; its boot ROM
            // answers the first 0x55 after the restart, and only that one.
            ResetCase{"ReturnsAfterTheRestartAnsweringOnce",
                      {"--reset-reply", "after-boot", "--boot-delay", "300", "--boot-rom-answers", "once"}},
            ResetCase{"ReturnsAfterTheRestartAnsweringEach",
                      {"--reset-reply", "after-boot", "--boot-delay", "300", "--boot-rom-answers", "each"}},
            // Already in the boot ROM, answering every 0x55 before the reset.
            ResetCase{"AlreadyInTheBootRom", {"--boot-rom", "--boot-rom-answers", "each"}}),
        ::testing::Bool()),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) + (std::get<1>(test.param) ? "ByCommand" : "ByRadioService");
    });

}  // namespace
}  // namespace shell_e2e
