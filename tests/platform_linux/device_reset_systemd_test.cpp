// The systemd device reset ([device_reset] method = "systemd") against a fake
// `systemctl` first on PATH, which records its arguments and the signal mask it
// started with, and ends with the status the case gives. The caller blocks
// SIGINT and SIGTERM, as the program does in every thread: the child must not
// inherit that, or a real `systemctl reboot` could not be interrupted.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/power.h"
#include "support/platform_test_util.h"

namespace {

using platform_test::TempDir;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BOOL KernelReboot() {
  HMODULE core = LoadLibraryW(L"coredll.dll");
  auto kernelIoControl = reinterpret_cast<PFN_KernelIoControl>(GetProcAddressW(core, L"KernelIoControl"));
  const BOOL ok = kernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
  const DWORD error = GetLastError();
  FreeLibrary(core);
  SetLastError(error);
  return ok;
}

struct SystemdCase {
  const char* name;
  std::optional<int> fakeStatus;  // none: no systemctl on PATH at all
  bool viaPowerState;             // SetSystemPowerState(POWER_STATE_RESET) instead of KernelIoControl
  DWORD error;                    // ERROR_SUCCESS: the request succeeds
};

void PrintTo(const SystemdCase& c, std::ostream* os) { *os << c.name; }

class SystemdReset : public ::testing::TestWithParam<SystemdCase> {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path() / "bin").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "bin");
    platform::Settings s;
    s.resetMethod = platform::ResetMethod::Systemd;
    platform::InstallSettings(s);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    platform::InstallSettings(platform::Settings{});
  }
  void InstallFake(int status) const {
    const auto fake = dir_.path() / "bin" / "systemctl";
    const std::string out = dir_.path().string();
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << out
                        << "/args'\n"
                        // Builtins only: PATH holds nothing but this fake.
                        << "while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) printf '%s\\n' \"$l\";; esac; done"
                        << " < /proc/$$/status > '" << out << "/mask'\n"
                        << "exit " << status << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  const TempDir dir_;
  std::string oldPath_;
};

TEST_P(SystemdReset, RunsSystemctlRebootWithNoSignalBlocked) {
  const SystemdCase& c = GetParam();
  if (c.fakeStatus) InstallFake(*c.fakeStatus);

  // As the running program has them: SIGINT and SIGTERM blocked (a signalfd
  // takes them), SIGPIPE and SIGTTIN ignored (the console in the background).
  sigset_t termination, previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &previous), 0);
  const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const auto oldTtin = ::signal(SIGTTIN, SIG_IGN);
  DWORD error = ERROR_SUCCESS;
  if (c.viaPowerState) {
    error = SetSystemPowerState(nullptr, POWER_STATE_RESET, 0);
  } else if (!KernelReboot()) {
    error = GetLastError();
  }
  ::signal(SIGTTIN, oldTtin);
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_EQ(error, c.error);
  if (c.fakeStatus) {
    EXPECT_EQ(ReadFile(dir_.path() / "args"), "reboot\n");
    // Nothing blocked, and none of the signals the program ignores ignored.
    const std::string status = ReadFile(dir_.path() / "mask");
    EXPECT_EQ(status.substr(0, status.find('\n') + 1), "SigBlk:\t0000000000000000\n");
    const auto ignored = status.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << status;
    const unsigned long long mask = std::stoull(status.substr(ignored + 8, 16), nullptr, 16);
    for (const int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) EXPECT_EQ(mask >> (signal - 1) & 1, 0u) << "signal " << signal;
  }
}

INSTANTIATE_TEST_SUITE_P(Platform, SystemdReset,
                         ::testing::Values(SystemdCase{"Reboot", 0, false, ERROR_SUCCESS},
                                           SystemdCase{"PowerReset", 0, true, ERROR_SUCCESS},
                                           // logind refusing a user without the right to reboot
                                           SystemdCase{"SystemctlFails", 1, false, ERROR_ACCESS_DENIED},
                                           SystemdCase{"PowerResetSystemctlFails", 1, true, ERROR_ACCESS_DENIED},
                                           SystemdCase{"NoSystemctl", std::nullopt, false, ERROR_FILE_NOT_FOUND}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
