// The sleep block as a logind inhibitor, against dbusmock's logind on a private
// bus: what is asked for, held until the end, and nothing but a trace without
// a bus or without logind.
#include <systemd/sd-bus.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "mock_bus.h"
#include "platform/settings.h"
#include "platform/sleep_block.h"
#include "platform/trace.h"

namespace {

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode

// logind's list of inhibitors, read on the mock bus.
std::vector<Inhibitor> Inhibitors(const std::string& address) {
  std::vector<Inhibitor> out;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return out;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_start(bus) >= 0 &&
      sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "ListInhibitors", &error, &reply, "") >= 0) {
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    unsigned uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
      out.emplace_back(what, who, why, mode);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return out;
}

class SleepBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::NoSystemBus();
    platform::Settings s;
    s.traceFile = (dir.path() / "trace.log").string();
    platform::ConfigureTrace(s);
  }
  void TearDown() override {
    EndSleepBlock();
    platform::ConfigureTrace(platform::Settings{});
  }
  std::string TraceText() const {
    platform::FlushTrace();
    std::ifstream in(dir.path() / "trace.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  platform_test::TempDir dir;
};

TEST_F(SleepBlock, HeldFromBeginToEnd) {
  platform_test::MockBus bus({"logind"});
  BeginSleepBlock(L"Updating the radio module's firmware");
  BeginSleepBlock(L"a second begin keeps the first");
  const Inhibitor expected{"sleep:idle:handle-lid-switch:handle-power-key", "duplink",
                           "Updating the radio module's firmware", "block"};
  EXPECT_THAT(Inhibitors(bus.address()), ::testing::ElementsAre(expected));
  EndSleepBlock();
  // logind lets go once it sees the descriptor closed.
  std::vector<Inhibitor> left = Inhibitors(bus.address());
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = Inhibitors(bus.address());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
  EXPECT_THAT(TraceText(), ::testing::HasSubstr("sleep block: released"));
}

TEST_F(SleepBlock, WithoutBusOrLogindOnlyTraced) {
  BeginSleepBlock(L"no bus");  // the test environment names a bus that does not exist
  EndSleepBlock();
  {
    platform_test::MockBus bus({"mm-empty"});
    BeginSleepBlock(L"no logind");
    EndSleepBlock();
  }
  const std::string trace = TraceText();
  EXPECT_THAT(trace, ::testing::HasSubstr("sleep block: cannot reach the system bus"));
  EXPECT_THAT(trace, ::testing::HasSubstr("sleep block: logind gives no inhibitor (org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_THAT(trace, ::testing::Not(::testing::HasSubstr("released")));
}

}  // namespace
