// Requests to the radio interface driver "RIL1:" and the AC-power check.
//
// Each request opens the driver, issues one control request and releases it
// again; no handle survives a call. The five requests differ only in their row of
// kRequests: control code, texts, and whether success is reported as 0 or 1.
// Texts go to the pane through AppendToPane, whatever LogMode is, and only when
// a window is given: without one nothing is formatted either, so a worker thread
// never touches the user-interface thread's MessageText.
#include "device/radio_control.h"

#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/pane.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/power.h"
#include "platform/recording.h"
#include "platform/threads.h"

namespace {

// A request to the radio interface ("open", "hangup", "suspend", "resume",
// "reset") and its result on the event stream; `code` is the error code when
// it failed, `why` the text told.
void RadioEvent(std::string_view request, bool ok, DWORD code, std::wstring_view why = {}) {
  if (!platform::events::Enabled()) return;
  platform::events::Line line("radio");
  line.Text("request", request).Flag("ok", ok).Count("code", ok ? 0u : code);
  if (!ok && !why.empty()) line.WideText("text", why);
  platform::events::Emit(line);
}

struct RilRequest {
  const char* name;  // in the event stream
  LPCWSTR what;      // for LastRadioFailure: "the hang-up"
  DWORD code;
  LPCWSTR openFailure;
  LPCWSTR requestFailure;  // null: the refusal is silent
  LPCWSTR success;         // null: nothing on success
  int successResult;
  int failureResult;
};

constexpr LPCWSTR kOpenFailed = L"Failed to open RIL1:, error code: 0x%08lX\r\n";
constexpr LPCWSTR kOpenFailedReset = L"Failed to open RIL1,CANNOT reset:, error code: 0x%08lX\r\n";
constexpr LPCWSTR kResetFailed = L"Failed to reset GSM/GPRS module, error code: 0x%08lX\r\n";

enum RequestIndex { kSuspend, kResume, kReset, kHardwareReset, kHangUp };

const RilRequest kRequests[] = {
    {"suspend", L"the suspension", IOCTL_RIL_SUSPEND, kOpenFailed,
     L"Failed to suspend RIL action, error code: 0x%08lX\r\n", nullptr, radio_request::kDone, radio_request::kFailed},
    {"resume", L"the resumption", IOCTL_RIL_RESUME, kOpenFailed,
     L"Failed to resume RIL action, error code: 0x%08lX\r\n", L"RIL has been resumed\r\n", radio_request::kDone,
     radio_request::kFailed},
    {"reset", L"the module reset", IOCTL_RIL_RESET_MODULE, kOpenFailedReset, kResetFailed,
     L"GSM/GPRS has been reset\r\n", radio_request::kDone, radio_request::kFailed},
    {"reset", L"the hardware reset", IOCTL_RIL_HARDWARE_RESET, kOpenFailedReset, kResetFailed,
     L"TARN03 has been HARDWARE reset\r\n", radio_request::kDone, radio_request::kFailed},
    {"hangup", L"the hang-up", IOCTL_RIL_HANGUP_ALL, L"Failed to open RIL1,CANNOT hang up:, error code: 0x%08lX\r\n",
     nullptr, nullptr, hang_up::kAccepted, hang_up::kRefused},
};

void Show(HWND window, LPCWSTR format, DWORD error) {
  if (window == nullptr) return;
  wsprintfW(MessageText, format, error);
  AppendToPane(window, MessageText);
}

// Per thread: the update worker's requests (no window) and the user-interface
// thread's each keep their own.
thread_local Failure LastFailure;

// `sharedWaitMs`: how long an open refused as shared (another client holds the
// driver) is tried again before it counts as failed; 0 for not at all.
// The module's resets in the serial lines' recording, where they fall among its bytes.
void MarkRequest(const RilRequest& request, bool ok) {
  if (platform::recording::Enabled() &&
      (request.code == kRequests[kReset].code || request.code == kRequests[kHardwareReset].code))
    platform::recording::Landmark(std::string("radio request ") + request.name + (ok ? ": done" : ": refused"));
}

int Issue(HWND window, const RilRequest& request, void* input, DWORD inputLength, void* output, DWORD outputLength,
          DWORD sharedWaitMs = 0) {
  LastFailure = Failure();
  constexpr DWORD kRetryPauseMs = 10;
  HANDLE driver = INVALID_HANDLE_VALUE;
  for (DWORD waited = 0;; waited += kRetryPauseMs) {
    driver = CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (driver != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || waited >= sharedWaitMs) break;
    Sleep(kRetryPauseMs);
  }
  if (driver == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const std::wstring why = platform::LastDeviceFailure();
    LastFailure = why.empty() ? Failure::Format(L"RIL1: cannot be opened, error code: 0x%08lX", error) : Failure(why);
    LastFailure.Prefix(L"radio interface: ");
    RadioEvent("open", false, error, LastFailure.Text());
    Show(window, request.openFailure, error);
    return request.failureResult;
  }
  if (!DeviceIoControl(driver, request.code, input, inputLength, output, outputLength, nullptr, nullptr)) {
    const DWORD error = GetLastError();
    MarkRequest(request, false);
    LastFailure = Failure::Format(L"%s was refused, error code: 0x%08lX", request.what, error);
    LastFailure.Prefix(L"radio interface: ");
    RadioEvent(request.name, false, error, LastFailure.Text());
    if (request.requestFailure != nullptr) Show(window, request.requestFailure, error);
    CloseHandle(driver);
    return request.failureResult;
  }
  RadioEvent(request.name, true, ERROR_SUCCESS);
  MarkRequest(request, true);
  if (request.success != nullptr && window != nullptr) {
    // Copied through MessageText like every text of these requests.
    wsprintfW(MessageText, L"%s", request.success);
    AppendToPane(window, MessageText);
  }
  CloseHandle(driver);
  return request.successResult;
}

}  // namespace

const std::wstring& LastRadioFailure() { return LastFailure.Text(); }

bool IsAcOnline() {
  SYSTEM_POWER_STATUS_EX2 status{};
  if (GetSystemPowerStatusEx2(&status, sizeof status, FALSE) == 0) return false;
  return status.ACLineStatus == AC_LINE_ONLINE;
}

int HangUpAll(HWND window) {
  BYTE input[8] = {};
  DWORD output = 0;  // what the driver writes here is not looked at
  return Issue(window, kRequests[kHangUp], input, sizeof input, &output, sizeof output);
}

int SuspendRadio(HWND window) { return Issue(window, kRequests[kSuspend], nullptr, 0, nullptr, 0); }
int ResumeRadio(HWND window) { return Issue(window, kRequests[kResume], nullptr, 0, nullptr, 0); }
int ResumeRadioWhenFree(HWND window) {
  // A driver that lets a closed client go within milliseconds (the Unix-socket
  // service) is free well within this.
  constexpr DWORD kSharedWaitMs = 500;
  return Issue(window, kRequests[kResume], nullptr, 0, nullptr, 0, kSharedWaitMs);
}
int ResetModule(HWND window) { return Issue(window, kRequests[kReset], nullptr, 0, nullptr, 0); }
int HardwareResetModule(HWND window) { return Issue(window, kRequests[kHardwareReset], nullptr, 0, nullptr, 0); }
