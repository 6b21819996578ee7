// The sleep block as a logind inhibitor, against dbusmock's logind on a private
// bus: what is asked for, held until the end, and nothing but a trace without
// a bus or without logind.
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "platform/core/settings.h"
#include "platform/sleep_block.h"
#include "platform/trace.h"
#include "support/mock_bus.h"
#include "support/platform_test_util.h"

namespace {

class SleepBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_bus::NoSystemBus();
    platform::Settings s;
    platform_test::TraceTo(dir.path() / "trace.log", s);
  }
  void TearDown() override {
    EndSleepBlock();
    platform::ConfigureTrace(platform::Settings{});
  }
  std::string TraceText() const { return platform_test::TraceWritten(dir.path() / "trace.log"); }
  platform_test::TempDir dir;
};

TEST_F(SleepBlock, HeldFromBeginToEnd) {
  mock_bus::MockBus bus({"logind"});
  BeginSleepBlock(L"Updating the radio module's firmware");
  BeginSleepBlock(L"a second begin keeps the first");
  const mock_bus::MockBus::Inhibitor expected{"sleep:idle:handle-lid-switch:handle-power-key", "duplink",
                                              "Updating the radio module's firmware", "block"};
  EXPECT_THAT(bus.Inhibitors(), ::testing::ElementsAre(expected));
  EndSleepBlock();
  EXPECT_TRUE(bus.WaitNoInhibitors(std::chrono::milliseconds(5000)));
  EXPECT_THAT(TraceText(), ::testing::HasSubstr("sleep block: released"));
}

TEST_F(SleepBlock, WithoutBusOrLogindOnlyTraced) {
  BeginSleepBlock(L"no bus");  // the test environment names a bus that does not exist
  EndSleepBlock();
  {
    mock_bus::MockBus bus({"mm-empty"});
    BeginSleepBlock(L"no logind");
    EndSleepBlock();
  }
  const std::string trace = TraceText();
  EXPECT_THAT(trace, ::testing::HasSubstr("sleep block: cannot reach the system bus"));
  EXPECT_THAT(
      trace, ::testing::HasSubstr("sleep block: logind gives no inhibitor (org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_THAT(trace, ::testing::Not(::testing::HasSubstr("released")));
}

}  // namespace
