// A service's trace: each line begins with the service's name (after the
// device, where one is given), and a failure's words for the user carry the
// service's name but never the device's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/test/test_platform.h"

namespace {

using ::testing::ElementsAre;

struct ServiceTraceCase {
  const char* name;
  platform::ServiceTrace trace;
  const wchar_t* line;     // the trace line of "cannot list the modems"
  const wchar_t* failure;  // LastDeviceFailure after Failed
};

const ServiceTraceCase kCases[] = {
    {"Service", platform::ServiceTrace{"sleep block"}, L"sleep block: cannot list the modems\r\n",
     L"sleep block: cannot list the modems"},
    {"DeviceAndService", platform::ServiceTrace{"modem manager", "RIL1:"},
     L"RIL1: modem manager: cannot list the modems\r\n", L"modem manager: cannot list the modems"},
};

class ServiceTraceTest : public ::testing::TestWithParam<ServiceTraceCase> {
 protected:
  void SetUp() override { platform::test::Reset(); }
};

TEST_P(ServiceTraceTest, LineAndFailureWords) {
  const ServiceTraceCase& c = GetParam();
  c.trace("cannot list the modems");
  EXPECT_THAT(platform::test::TraceLines(), ElementsAre(c.line));
  EXPECT_EQ(platform::LastDeviceFailure(), L"") << "a plain line notes no failure";

  platform::test::ClearTrace();
  c.trace.Failed("cannot list the modems");
  EXPECT_THAT(platform::test::TraceLines(), ElementsAre(c.line));
  EXPECT_EQ(platform::LastDeviceFailure(), c.failure);
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceTraceTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
