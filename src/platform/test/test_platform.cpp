// The test build's injected failures and memory trace, the registry shortcuts,
// and Reset, which puts all of the test platform back. The record (TestState,
// test_internal.h) is kept here, and shared with power.cpp, device_reset.cpp
// and memory.cpp, so that one Reset clears all of it under one lock.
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

using test::internal::Fault;
using test::internal::S;
using test::internal::TestState;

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
  // Binary search needs the table in byte order, where capitals sort before small letters:
  // "RegQueryValueExW" comes before "RegisterClassW".
  if (!std::binary_search(std::begin(kFaultNames), std::end(kFaultNames), std::string_view(call)))
    throw std::invalid_argument(std::string(who) + ": no platform call is named \"" + call +
                                "\" (the names are listed in test_platform.cpp, kFaultNames)");
}

}  // namespace

namespace test::internal {
TestState& S() {
  static TestState state;
  return state;
}
}  // namespace test::internal

bool FaultInjected(const char* call) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  // Counted before the fault lookup, so CallCount includes failed calls as well as those let
  // through.
  ++s.counts[call];
  auto it = s.faults.find(call);
  if (it == s.faults.end() || it->second.remaining == 0) return false;
  // Only positive counts run down. With times = 2 two calls fail, the entry stays at 0 and the
  // third goes through; -1 is never decremented and fails until cleared.
  if (it->second.remaining > 0) --it->second.remaining;
  // Callers fetch the code with GetLastError, as PulseResetLine does.
  SetLastError(it->second.error);
  return true;
}

namespace backend {

// The test build's trace always goes to memory.
bool CaptureTrace(std::wstring_view text) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.trace.emplace_back(text);
  return true;
}

}  // namespace backend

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
  // The in-memory world's module is a simulated one: the built-in stand-ins
  // may go to it, as the simulator's settings allow them.
  Settings settings;
  settings.imagesStandIns = true;
  InstallSettings(std::move(settings));
  // What the calls before left on the calling thread: a test starts with no
  // last error and no device failure noted.
  SetLastError(ERROR_SUCCESS);
  NoteDeviceFailure({});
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
  // Replaces an earlier fault for the same call, including what was left of its count.
  s.faults[call] = Fault{error, times};
}

void ClearFaults() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  // Call counts are kept; only Reset zeroes them.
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

namespace {
void SetRegistry(const std::wstring& key, const std::wstring& value, RegistryValue v) {
  // Edits a copy of the settings in force and installs it whole, so other settings and registry
  // values survive.
  Settings settings = CurrentSettings();
  std::wstring path = key;
  const std::wstring root = L"HKEY_LOCAL_MACHINE\\";
  // Settings keys start below the root, so "HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Serial" is stored
  // as "Drivers\BuiltIn\Serial". A key without that exact prefix is used unchanged.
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

std::size_t OpenHandles() { return handles::Count(); }

}  // namespace test
}  // namespace platform
