// The device reboot and the GPIO block on the test platform: every failure of
// the reboot path with its pane texts in order (and silent with LogMode 0), the
// library always released, and the block's reservation, mapping and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/pane.h"
#include "device/device_io.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/test/test_platform.h"
#include "platform/ui.h"
#include "platform/ui/test/test_ui.h"
#include "support/pane_window.h"

namespace {

using platform::test::CallCount;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeviceIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::Reset();
    UnmapGpioBlock();
    window = test_support::CreatePaneWindow();
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window);
    UnmapGpioBlock();
    LogMode = 3;
  }
  std::wstring Pane() const { return platform::test::PaneText(window); }

  // Notes where the handle counter stands, for ReleaseLeftLibrary.
  void NoteHandles() {
    HMODULE probe = LoadLibraryW(L"COREDLL.DLL");
    probeValue_ = reinterpret_cast<std::uintptr_t>(probe);
    FreeLibrary(probe);
  }
  // A library whose release the platform refused stays in its handle table;
  // let go of it so that later tests start from an empty table. Handle values
  // only grow, so it is a live library handle above the probe's.
  void ReleaseLeftLibrary() const {
    for (std::uintptr_t value = probeValue_ + 1; value < probeValue_ + 4096; ++value) {
      HMODULE h = reinterpret_cast<HMODULE>(value);
      if (GetProcAddressW(h, L"KernelIoControl") != nullptr) FreeLibrary(h);
    }
  }

  HWND window = nullptr;
  std::uintptr_t probeValue_ = 0;
};

struct RebootCase {
  const char* name;
  std::vector<const char*> failing;  // platform calls that fail once
  int result;
  std::wstring pane;  // with LogMode not 0; nothing with LogMode 0
  bool requested;     // the reboot request reached the platform and was accepted
  int frees;          // FreeLibrary calls
};
void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class RebootTest : public DeviceIoTest, public ::testing::WithParamInterface<std::tuple<RebootCase, int>> {};

TEST_P(RebootTest, TextsInOrderResultAndLibraryReleased) {
  const auto& [c, logMode] = GetParam();
  LogMode = logMode;
  NoteHandles();
  for (const char* call : c.failing) platform::test::FailCall(call, ERROR_ACCESS_DENIED);
  const std::size_t handles = platform::test::OpenHandles();

  EXPECT_EQ(RebootDevice(window), c.result);

  EXPECT_EQ(Pane(), logMode != 0 ? c.pane : L"");
  EXPECT_EQ(platform::test::ResetRequests(),
            c.requested ? std::vector<std::string>{"reboot"} : std::vector<std::string>{});
  EXPECT_EQ(CallCount("FreeLibrary"), c.frees + 1);  // with the probe's
  // Released within the call, except where the platform refused to let go of it.
  const bool freeFailed =
      std::find(c.failing.begin(), c.failing.end(), std::string_view("FreeLibrary")) != c.failing.end();
  EXPECT_EQ(platform::test::OpenHandles(), handles + (freeFailed ? 1 : 0));
  if (freeFailed) ReleaseLeftLibrary();
}

const RebootCase kRebootCases[] = {
    {"Accepted", {}, 0, L"", true, 1},
    {"NoLibrary", {"LoadLibraryW"}, 1, L"LoadLibrary() call fails !\r\n", false, 0},
    {"NoRoutine", {"GetProcAddressW"}, 1, L"GetProcAddress() call fails !\r\n", false, 1},
    {"Refused", {"KernelIoControl"}, 1, L"Failed to call KernelIoControl() to reboot!\r\n", false, 1},
    {"NotFreed", {"FreeLibrary"}, 0, L"Coredll.dll is not freed !\r\n", true, 1},
    {"NotFreedAndRefused",
     {"FreeLibrary", "KernelIoControl"},
     1,
     L"Coredll.dll is not freed !\r\nFailed to call KernelIoControl() to reboot!\r\n",
     false,
     1},
};

INSTANTIATE_TEST_SUITE_P(Reboot, RebootTest,
                         ::testing::Combine(::testing::ValuesIn(kRebootCases), ::testing::Values(3, 0)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) + "_LogMode" +
                                  std::to_string(std::get<1>(test.param));
                         });

TEST_F(DeviceIoTest, RebootWithoutAWindowShowsNothing) {
  platform::test::FailCall("KernelIoControl", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RebootDevice(nullptr), 1);
  EXPECT_EQ(Pane(), L"");
}

TEST_F(DeviceIoTest, RebootAsksForTheLibraryEachTime) {
  const std::size_t handles = platform::test::OpenHandles();
  EXPECT_EQ(RebootDevice(window), 0);
  EXPECT_EQ(RebootDevice(window), 0);
  EXPECT_EQ(CallCount("LoadLibraryW"), 2);
  EXPECT_EQ(CallCount("FreeLibrary"), 2);
  EXPECT_EQ(platform::test::OpenHandles(), handles);
  EXPECT_THAT(platform::test::ResetRequests(), ElementsAre("reboot", "reboot"));
}

// ---- the GPIO block ---------------------------------------------------------

TEST_F(DeviceIoTest, MapHoldsTheBlockAndUnmapReleasesItOnce) {
  ASSERT_TRUE(MapGpioBlock());
  ASSERT_NE(GpioBlock, nullptr);
  EXPECT_TRUE(platform::test::IsMapped(GpioBlock));
  EXPECT_EQ(platform::test::ReservedRanges(), 1);

  UnmapGpioBlock();
  EXPECT_EQ(GpioBlock, nullptr);
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
  UnmapGpioBlock();  // a second call finds nothing to release
  EXPECT_EQ(CallCount("VirtualFree"), 1);
}

TEST_F(DeviceIoTest, ReservationFailingLeavesNothingToRelease) {
  platform::test::FailCall("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(MapGpioBlock());
  EXPECT_EQ(GpioBlock, nullptr);
  EXPECT_EQ(CallCount("VirtualCopy"), 0);
  UnmapGpioBlock();
  EXPECT_EQ(CallCount("VirtualFree"), 0);
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
}

TEST_F(DeviceIoTest, MappingFailingKeepsTheReservationForUnmap) {
  platform::test::FailCall("VirtualCopy", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MapGpioBlock());
  ASSERT_NE(GpioBlock, nullptr) << "the reservation stays recorded";
  EXPECT_FALSE(platform::test::IsMapped(GpioBlock));
  EXPECT_EQ(platform::test::ReservedRanges(), 1);
  UnmapGpioBlock();
  EXPECT_EQ(GpioBlock, nullptr);
  EXPECT_EQ(platform::test::ReservedRanges(), 0);
  EXPECT_EQ(CallCount("VirtualFree"), 1);
}

}  // namespace
