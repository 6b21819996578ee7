// The test build's "RIL1:": an in-memory radio interface driver whose answers
// the test chooses (a handler, or a fixed answer per control code), which
// records every request and, like the driver opened without sharing, takes one
// client at a time. "bench" in the settings' devices gives the bench backend
// instead, as on Linux.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/core/control_device.h"
#include "platform/core/module_reset.h"
#include "platform/core/radio_transports.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/test/test_internal.h"
#include "platform/test/test_platform.h"

namespace platform::test {
namespace {

struct Ril {
  std::mutex mutex;
  bool present = false;
  RilHandler handler;
  std::map<DWORD, RilAnswer> answers;
  DWORD openError = 0;
  std::vector<RilRequest> requests;
  int opens = 0;
  int openHandles = 0;
  int generation = 0;  // a handle left open by an earlier test no longer counts
};

class MemoryRil final : public ControlDevice {
 public:
  MemoryRil(Ril& ril, int generation) : ril_(ril), generation_(generation) {}
  ~MemoryRil() override { Closing(); }
  const char* Kind() const override { return "ril"; }
  void Closing() override {
    std::lock_guard lock(ril_.mutex);
    if (!closed_ && generation_ == ril_.generation) --ril_.openHandles;
    closed_ = true;
  }

  BOOL Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    RilRequest request{code, Bytes(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + inSize), outSize};
    RilHandler handler;
    RilAnswer answer;
    bool fixed = false;
    {
      std::lock_guard lock(ril_.mutex);
      ril_.requests.push_back(request);
      if (auto it = ril_.answers.find(code); it != ril_.answers.end()) {
        answer = it->second;
        fixed = true;
      } else {
        handler = ril_.handler;
      }
    }
    if (!fixed && handler) answer = handler(request);
    const std::size_t n = std::min<std::size_t>(answer.output.size(), outSize);
    if (n > 0) std::copy_n(answer.output.begin(), n, static_cast<BYTE*>(out));
    if (returned) *returned = static_cast<DWORD>(n);
    if (!answer.success) {
      SetLastError(answer.error != 0 ? answer.error : ERROR_GEN_FAILURE);
      return FALSE;
    }
    return TRUE;
  }

 private:
  Ril& ril_;
  const int generation_;
  bool closed_ = false;
};

Ril& TheRil() {
  static Ril ril;
  return ril;
}

}  // namespace

// ---- RIL ----

void UseRil(RilHandler handler) {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  r.present = true;
  r.handler = std::move(handler);
}
void SetRilAnswer(DWORD code, RilAnswer answer) {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  r.present = true;
  r.answers[code] = std::move(answer);
}
void SetRilOpenError(DWORD error) {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  r.openError = error;
}
std::vector<RilRequest> RilRequests() {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  return r.requests;
}
int RilOpens() {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  return r.opens;
}
int RilOpenHandles() {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  return r.openHandles;
}

namespace internal {

std::shared_ptr<handles::Object> OpenRil(const std::wstring& name, DWORD& error) {
  if (RadioTransportOf(DevicePathFor(name)) == RadioTransport::Bench) return OpenBenchRil();
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  if (!r.present) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (r.openError != 0) {
    error = r.openError;
    return nullptr;
  }
  // One client at a time, as the driver is opened without sharing.
  if (r.openHandles > 0) {
    error = ERROR_SHARING_VIOLATION;
    return nullptr;
  }
  ++r.opens;
  ++r.openHandles;
  return std::make_shared<MemoryRil>(r, r.generation);
}

void ResetRil() {
  Ril& r = TheRil();
  std::lock_guard lock(r.mutex);
  r.present = false;
  r.handler = nullptr;
  r.answers.clear();
  r.openError = 0;
  r.requests.clear();
  r.opens = 0;
  r.openHandles = 0;
  ++r.generation;
}

}  // namespace internal
}  // namespace platform::test
