// FailCall and CallCount take only names that a platform call answers to: a
// misspelt name (wrong case, a missing letter, a name of no call) is refused at
// once instead of injecting nothing, and a real name still makes its call fail.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/test/test_platform.h"

namespace {

class FaultNames : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { platform::test::Reset(); }
};

TEST_P(FaultNames, UnknownNameIsRefused) {
  const std::string name = GetParam();
  EXPECT_THROW(platform::test::FailCall(name, ERROR_GEN_FAILURE), std::invalid_argument);
  EXPECT_THROW(platform::test::CallCount(name), std::invalid_argument);
  try {
    platform::test::FailCall(name, ERROR_GEN_FAILURE);
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find('"' + name + '"'), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Misspelt, FaultNames,
                         ::testing::Values("CreateFile", "createfilew", "SetCommStat", "ReadFileW", "OpenComPort", ""));

TEST(FaultNamesKnown, RealNameStillInjects) {
  platform::test::Reset();
  platform::test::AddSerialDevice(L"COM1:");
  platform::test::FailCall("CreateFileW", ERROR_ACCESS_DENIED);
  const int before = platform::test::CallCount("CreateFileW");
  EXPECT_EQ(CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::test::CallCount("CreateFileW"), before + 1);
}

}  // namespace
