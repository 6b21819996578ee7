// The radio interface requests and the AC-power check on the test platform's
// "RIL1:": every request against every outcome, with and without a window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/pane.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/power.h"
#include "platform/test/test_platform.h"
#include "platform/ui.h"
#include "platform/ui/test/test_ui.h"
#include "support/eventually.h"
#include "support/pane_window.h"

namespace {

using platform::test::Bytes;

class RadioControlTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A reset platform (the earlier window is forgotten with it) and a new window.
  void Fresh() {
    platform::test::Reset();
    window = test_support::CreatePaneWindow();
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window);
    LogMode = 3;
  }
  std::wstring Pane() const { return platform::test::PaneText(window); }

  HWND window = nullptr;
};

enum class Outcome { OpenFails, RequestFails, Succeeds };

struct Request {
  const char* name;
  std::function<int(HWND)> call;
  DWORD code;
  const wchar_t* openFailure;     // with 0x00000020, the open's error below
  const wchar_t* requestFailure;  // with 0xC000001F, the request's error below
  const wchar_t* success;
  int successResult;
  const wchar_t* what;  // in the failure told to the user
};

constexpr DWORD kOpenError = ERROR_SHARING_VIOLATION;  // 0x20
constexpr DWORD kRequestError = 0xC000001F;

const Request kRequestTable[] = {
    {"SuspendRadio", SuspendRadio, 0x03001F80, L"Failed to open RIL1:, error code: 0x00000020\r\n",
     L"Failed to suspend RIL action, error code: 0xC000001F\r\n", L"", 0, L"the suspension"},
    {"ResumeRadio", ResumeRadio, 0x03001F84, L"Failed to open RIL1:, error code: 0x00000020\r\n",
     L"Failed to resume RIL action, error code: 0xC000001F\r\n", L"RIL has been resumed\r\n", 0, L"the resumption"},
    {"ResetModule", ResetModule, 0x03001F88, L"Failed to open RIL1,CANNOT reset:, error code: 0x00000020\r\n",
     L"Failed to reset GSM/GPRS module, error code: 0xC000001F\r\n", L"GSM/GPRS has been reset\r\n", 0,
     L"the module reset"},
    {"HardwareResetModule", HardwareResetModule, 0x03001FE8,
     L"Failed to open RIL1,CANNOT reset:, error code: 0x00000020\r\n",
     L"Failed to reset GSM/GPRS module, error code: 0xC000001F\r\n", L"TARN03 has been HARDWARE reset\r\n", 0,
     L"the hardware reset"},
    {"HangUpAll", HangUpAll, 0x030001FC, L"Failed to open RIL1,CANNOT hang up:, error code: 0x00000020\r\n", L"", L"",
     1, L"the hang-up"},
};

TEST_F(RadioControlTest, EveryRequestAgainstEveryOutcome) {
  LogMode = 0;  // these texts are shown whatever LogMode is
  for (const Request& r : kRequestTable) {
    for (Outcome outcome : {Outcome::OpenFails, Outcome::RequestFails, Outcome::Succeeds}) {
      for (bool withWindow : {true, false}) {
        SCOPED_TRACE(::testing::Message() << r.name << " outcome " << static_cast<int>(outcome)
                                          << (withWindow ? " with window" : " without window"));
        Fresh();
        LogMode = 0;
        platform::test::UseRil();
        if (outcome == Outcome::OpenFails) platform::test::SetRilOpenError(kOpenError);
        if (outcome == Outcome::RequestFails) platform::test::SetRilAnswer(r.code, {false, kRequestError, {}});

        const int result = r.call(withWindow ? window : nullptr);

        const bool ok = outcome == Outcome::Succeeds;
        EXPECT_EQ(result, ok ? r.successResult : 1 - r.successResult);
        const wchar_t* text = outcome == Outcome::OpenFails      ? r.openFailure
                              : outcome == Outcome::RequestFails ? r.requestFailure
                                                                 : r.success;
        EXPECT_EQ(Pane(), withWindow ? std::wstring(text) : std::wstring());

        const auto requests = platform::test::RilRequests();
        if (outcome == Outcome::OpenFails) {
          EXPECT_TRUE(requests.empty());
        } else {
          ASSERT_EQ(requests.size(), 1u);
          EXPECT_EQ(requests[0].code, r.code);
          const bool hangUp = r.code == 0x030001FC;
          EXPECT_EQ(requests[0].input, hangUp ? Bytes(8, 0) : Bytes());
          EXPECT_EQ(requests[0].outputCapacity, hangUp ? 4u : 0u);
        }
        EXPECT_EQ(platform::test::RilOpenHandles(), 0);  // released on every path
        // What the user is told of the failure, with or without a window.
        const std::wstring failure =
            outcome == Outcome::OpenFails ? L"radio interface: RIL1: cannot be opened, error code: 0x00000020"
            : outcome == Outcome::RequestFails
                ? L"radio interface: " + std::wstring(r.what) + L" was refused, error code: 0xC000001F"
                : L"";
        EXPECT_EQ(LastRadioFailure(), failure);
      }
    }
  }
}

TEST_F(RadioControlTest, HangUpCountsOnlyTheCallsOwnSuccess) {
  platform::test::SetRilAnswer(0x030001FC, {true, 0, {0xFF, 0xFF, 0xFF, 0xFF}});
  EXPECT_EQ(HangUpAll(window), 1);
  platform::test::SetRilAnswer(0x030001FC, {false, ERROR_GEN_FAILURE, {0, 0, 0, 0}});
  EXPECT_EQ(HangUpAll(window), 0);
  EXPECT_EQ(Pane(), L"");
}

TEST_F(RadioControlTest, RequestAfterARefusedOneOpensTheDriverAnew) {
  const std::size_t handlesBefore = platform::test::OpenHandles();
  platform::test::UseRil();
  platform::test::SetRilAnswer(0x03001F88, {false, ERROR_GEN_FAILURE, {}});
  EXPECT_EQ(ResetModule(nullptr), 1);
  EXPECT_EQ(platform::test::RilOpenHandles(), 0);
  EXPECT_EQ(SuspendRadio(nullptr), 0);
  EXPECT_EQ(platform::test::RilOpens(), 2);
  EXPECT_EQ(platform::test::OpenHandles(), handlesBefore);
}

// The resume at the end of a run follows the update's last request at once:
// an open refused as shared is tried again until the driver is free (shown only
// if it never is); any other refusal counts at once.
TEST_F(RadioControlTest, ResumeWhenFreeWaitsOnlyForASharedDriver) {
  struct Case {
    const char* name;
    DWORD openError;
    bool freedWhileWaiting;
    int result;
    const wchar_t* pane;
  };
  const Case cases[] = {
      {"shared, then free", ERROR_SHARING_VIOLATION, true, 0, L"RIL has been resumed\r\n"},
      {"shared for good", ERROR_SHARING_VIOLATION, false, 1, L"Failed to open RIL1:, error code: 0x00000020\r\n"},
      {"missing", ERROR_FILE_NOT_FOUND, false, 1, L"Failed to open RIL1:, error code: 0x00000002\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    platform::test::UseRil();
    platform::test::SetRilOpenError(c.openError);
    // Freed once the first open has been refused, well inside the wait (half
    // a second).
    const int opensBefore = platform::test::CallCount("CreateFileW");
    std::thread freer([&c, opensBefore] {
      if (!c.freedWhileWaiting) return;
      EXPECT_TRUE(test_support::Eventually([&] { return platform::test::CallCount("CreateFileW") > opensBefore; }));
      platform::test::SetRilOpenError(ERROR_SUCCESS);
    });
    EXPECT_EQ(ResumeRadioWhenFree(window), c.result);
    freer.join();
    EXPECT_EQ(Pane(), c.pane);
    EXPECT_EQ(platform::test::RilRequests().size(), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(platform::test::RilOpenHandles(), 0);
  }
}

TEST_F(RadioControlTest, AcOnlineOnlyForStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool online;
  };
  const Case cases[] = {
      {"online", [] { platform::test::SetPowerStatus(AC_LINE_ONLINE); }, true},
      {"offline", [] { platform::test::SetPowerStatus(AC_LINE_OFFLINE); }, false},
      {"backup power", [] { platform::test::SetPowerStatus(AC_LINE_BACKUP_POWER); }, false},
      {"unknown", [] { platform::test::SetPowerStatus(AC_LINE_UNKNOWN); }, false},
      {"call fails while the record would read 1",
       [] {
         platform::test::SetPowerStatus(AC_LINE_ONLINE);
         platform::test::FailPowerStatus(ERROR_GEN_FAILURE);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::Reset();
    c.arrange();
    EXPECT_EQ(IsAcOnline(), c.online);
  }
}

}  // namespace
