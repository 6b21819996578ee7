// The window's display going away: duplink in its Qt window on an X server of
// the test's own (Xvfb), which is killed in the middle of an update, while
// nothing runs, and while the "Successful" box is up. Each is an end like any
// other: the documented status, the final line and event, and the instance
// free for the next copy; never a hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/handheld_test.h"
#include "support/shell_process.h"

namespace shell_e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

enum class When { MidUpdate, Idle, SuccessfulBoxUp };

struct DisplayCase {
  const char* name;
  When when;
  std::vector<std::string> sim;
  int status;
  std::string line;  // on standard error
};
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayGone : public HandheldTest, public ::testing::WithParamInterface<DisplayCase> {
 protected:
  // An X server nobody else uses; false when none could be started.
  bool StartX() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int number = 3000 + static_cast<int>((::getpid() * 7 + attempt * 131) % 20000);
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(socket)) continue;
      x_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(number), "-nolisten",
                                                            "tcp", "-screen", "0", "480x640x24"},
                                   std::map<std::string, std::string>{});
      if (test_support::Eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20),
                                   std::chrono::milliseconds(20))) {
        display_ = ":" + std::to_string(number);
        return true;
      }
      x_->Signal(SIGKILL);
      x_->Wait(std::chrono::seconds(10));
    }
    return false;
  }
  std::map<std::string, std::string> WindowEnv() const {
    auto env = Env(handheld_->PlatformFile());
    env["DISPLAY"] = display_;
    env["QT_QPA_PLATFORM"] = "xcb";
    return env;
  }
  static bool WaitForEvent(const std::string& events, const std::function<bool(const Json&)>& match) {
    return test_support::Eventually(
        [&] {
          std::istringstream in(ReadWholeFile(events));
          for (std::string line; std::getline(in, line);) {
            const Json e = Json::parse(line, nullptr, false);
            if (!e.is_discarded() && match(e)) return true;
          }
          return false;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
  }

  std::unique_ptr<Child> x_;
  std::string display_;
};

TEST_P(DisplayGone, EndsWithItsStatusLineAndEventAndFreesTheInstance) {
  const DisplayCase& c = GetParam();
  if (!DUPLINK_HAS_QT) GTEST_SKIP() << "a build without the window";
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb on this machine";
  ASSERT_TRUE(StartX()) << "Xvfb did not start";
  StartHandheld(c.sim);
  const std::string events = tmp_ / "events.jsonl";
  Child duplink({DUPLINK_PATH, "--display", "qt", "--events", events, "--trace", tmp_ / "trace"}, WindowEnv());

  switch (c.when) {
    case When::MidUpdate:
      ASSERT_TRUE(WaitForEvent(events, [](const Json& e) { return e["event"] == "block" && e["n"].get<int>() >= 50; }))
          << duplink.err().Text();
      break;
    case When::Idle:
      // Up and answering: a harmless command is delivered.
      ASSERT_TRUE(test_support::Eventually([&] { return SendCommand("IDM_LOG_BOTH") == 0; }, std::chrono::seconds(30),
                                           std::chrono::milliseconds(100)));
      break;
    case When::SuccessfulBoxUp:
      // The module has taken the firmware, then the box comes, which nobody
      // answers; it follows the trace's line by a fifth of a second.
      ASSERT_TRUE(test_support::Eventually(
          [&] { return ReadWholeFile(tmp_ / "trace").find("Firmware Updated....Done") != std::string::npos; },
          std::chrono::seconds(240), std::chrono::milliseconds(50)))
          << duplink.err().Text();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      break;
  }
  x_->Signal(SIGKILL);
  x_->Wait(std::chrono::seconds(10));
  const auto status = duplink.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the program hung when its display went away: " << duplink.err().Text();
  EXPECT_EQ(*status, c.status) << duplink.err().Text();
  ASSERT_TRUE(duplink.err().WaitEnded(std::chrono::seconds(10)));
  EXPECT_THAT(duplink.err().Text(), HasSubstr(c.line)) << duplink.err().Text();

  const std::vector<Json> all = ValidEvents(events);
  ASSERT_FALSE(all.empty());
  if (c.when == When::MidUpdate) {
    EXPECT_EQ(all.back()["event"], "failed") << all.back().dump();
    EXPECT_EQ(all.back()["cause"], "interrupted");
    EXPECT_EQ(all.back()["status"], 28);
  }
  // The instance is free: a command finds no running copy.
  EXPECT_EQ(SendCommand("IDM_LOG_BOTH"), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Window, DisplayGone,
    ::testing::Values(
        DisplayCase{"MidUpdate",
                    When::MidUpdate,
                    {"--pace", "2000000"},
                    28,
                    "; the radio interface stays suspended until IDM_RIL_RESUME; the display went away\n"},
        DisplayCase{"Idle", When::Idle, {"--ac", "off"}, 17, "duplink: the display went away\n"},
        DisplayCase{"SuccessfulBoxUp", When::SuccessfulBoxUp, {}, 17, "duplink: the display went away\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace shell_e2e
