// The test build's backends for everything but the devices: injected failures,
// the memory trace, power status, recorded device resets, address space in
// ordinary memory; and Reset, which puts all of the test platform back.
#include "platform/test/test_platform.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/test/test_internal.h"

namespace platform {
namespace {

struct Fault {
  DWORD error;
  int remaining;  // -1: always
};

struct TestState {
  std::mutex mutex;
  std::map<std::string, Fault> faults;
  std::map<std::string, int> counts;
  std::vector<std::wstring> trace;
  bool powerFails = false;
  DWORD powerError = 0;
  BYTE acLine = AC_LINE_OFFLINE;
  std::vector<std::string> resets;
  std::map<const void*, std::pair<std::unique_ptr<std::byte[]>, std::size_t>> reservations;
  std::map<const void*, bool> mapped;
  std::vector<std::function<void()>> resetHooks;
};

TestState& S() {
  static TestState state;
  return state;
}

// Every name a platform call asks FaultInjected with (sorted). A name that is
// not here would inject nothing, and a test relying on it would pass without
// testing anything: FailCall and CallCount refuse it. A new platform call that
// asks FaultInjected adds its name here.
constexpr std::string_view kFaultNames[] = {
    "ClearCommError",
    "CloseHandle",
    "CreateFileW",
    "CreateThread",
    "CreateWindowExW",
    "DeviceIoControl",
    "DialogBoxIndirectParamW",
    "EscapeCommFunction",
    "FindResourceW",
    "FindWindowW",
    "FreeLibrary",
    "GetCommMask",
    "GetCommState",
    "GetCommTimeouts",
    "GetModuleFileNameW",
    "GetModuleHandleW",
    "GetProcAddressW",
    "GetSystemPowerStatusEx2",
    "KernelIoControl",
    "LoadLibraryW",
    "LoadResource",
    "LoadStringW",
    "LockResource",
    "MessageBoxW",
    "PostMessageW",
    "PulseResetLine",
    "PurgeComm",
    "ReadFile",
    "RegCloseKey",
    "RegOpenKeyExW",
    "RegQueryValueExW",
    "RegisterClassW",
    "SHCreateMenuBar",
    "SetCommMask",
    "SetCommState",
    "SetCommTimeouts",
    "SetForegroundWindow",
    "SetSystemPowerState",
    "SetTimer",
    "SetupComm",
    "SizeofResource",
    "VirtualAlloc",
    "VirtualCopy",
    "VirtualFree",
    "WaitCommEvent",
    "WriteFile",
};

void RequireFaultName(const std::string& call, const char* who) {
  if (!std::binary_search(std::begin(kFaultNames), std::end(kFaultNames), std::string_view(call)))
    throw std::invalid_argument(std::string(who) + ": no platform call is named \"" + call +
                                "\" (the names are listed in test_platform.cpp, kFaultNames)");
}

}  // namespace

bool FaultInjected(const char* call) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  ++s.counts[call];
  auto it = s.faults.find(call);
  if (it == s.faults.end() || it->second.remaining == 0) return false;
  if (it->second.remaining > 0) --it->second.remaining;
  SetLastError(it->second.error);
  return true;
}

namespace backend {

bool CaptureTrace(std::wstring_view text) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.trace.emplace_back(text);
  return true;
}

bool ReadPowerStatus(SYSTEM_POWER_STATUS_EX2& status, DWORD& error, bool /*fresh*/) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  if (s.powerFails) {
    error = s.powerError;
    return false;
  }
  status = SYSTEM_POWER_STATUS_EX2{};
  status.ACLineStatus = s.acLine;
  status.BatteryFlag = 0xFF;
  status.BatteryLifePercent = 0xFF;
  return true;
}

DWORD DeviceReset(const char* request) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.resets.emplace_back(request);
  return ERROR_SUCCESS;
}

void* Reserve(std::size_t size, DWORD& /*error*/) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  auto block = std::make_unique<std::byte[]>(size);
  void* p = block.get();
  s.reservations[p] = {std::move(block), size};
  return p;
}

bool MapRegisters(void* destination, std::size_t size, DWORD /*protect*/, DWORD& error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  for (auto& [start, block] : s.reservations) {
    const auto* b = static_cast<const std::byte*>(start);
    const auto* d = static_cast<const std::byte*>(destination);
    if (d >= b && d + size <= b + block.second) {
      s.mapped[destination] = true;
      return true;
    }
  }
  error = ERROR_INVALID_PARAMETER;
  return false;
}

bool Release(void* address, DWORD& error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.reservations.find(address);
  if (it == s.reservations.end()) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  for (auto m = s.mapped.begin(); m != s.mapped.end();) {
    const auto* b = static_cast<const std::byte*>(address);
    const auto* a = static_cast<const std::byte*>(m->first);
    m = a >= b && a < b + it->second.second ? s.mapped.erase(m) : std::next(m);
  }
  s.reservations.erase(it);
  return true;
}

}  // namespace backend

// The test build's trace always goes to memory.
namespace test {

void Reset() {
  std::vector<std::function<void()>> hooks;
  {
    TestState& s = S();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    s.counts.clear();
    s.trace.clear();
    s.powerFails = false;
    s.acLine = AC_LINE_OFFLINE;
    s.resets.clear();
    s.mapped.clear();
    s.reservations.clear();
    hooks = s.resetHooks;
  }
  internal::ResetDevices();
  InstallSettings(Settings{});
  for (auto& hook : hooks) hook();
}

void OnReset(std::function<void()> hook) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.resetHooks.push_back(std::move(hook));
}

void FailCall(const std::string& call, DWORD error, int times) {
  RequireFaultName(call, "FailCall");
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.faults[call] = Fault{error, times};
}

void ClearFaults() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.faults.clear();
}

int CallCount(const std::string& call) {
  RequireFaultName(call, "CallCount");
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(call);
  return it == s.counts.end() ? 0 : it->second;
}

std::vector<std::wstring> TraceLines() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return s.trace;
}

void ClearTrace() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.trace.clear();
}

void SetPowerStatus(BYTE acLineStatus) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.powerFails = false;
  s.acLine = acLineStatus;
}

void FailPowerStatus(DWORD error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.powerFails = true;
  s.powerError = error;
}

std::vector<std::string> ResetRequests() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return s.resets;
}

namespace {
void SetRegistry(const std::wstring& key, const std::wstring& value, RegistryValue v) {
  Settings settings = CurrentSettings();
  std::wstring path = key;
  const std::wstring root = L"HKEY_LOCAL_MACHINE\\";
  if (path.rfind(root, 0) == 0) path = path.substr(root.size());
  settings.registry[path][value] = std::move(v);
  InstallSettings(std::move(settings));
}
}  // namespace

void SetRegistryDword(const std::wstring& key, const std::wstring& value, DWORD number) {
  RegistryValue v;
  v.type = 4;  // REG_DWORD
  v.number = number;
  SetRegistry(key, value, std::move(v));
}

void SetRegistryString(const std::wstring& key, const std::wstring& value, const std::wstring& text) {
  RegistryValue v;
  v.type = 1;  // REG_SZ
  v.text = text;
  SetRegistry(key, value, std::move(v));
}

int ReservedRanges() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.reservations.size());
}

bool IsMapped(const void* address) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return s.mapped.count(address) != 0;
}

std::size_t OpenHandles() { return handles::Count(); }

}  // namespace test
}  // namespace platform
