// The AC-line state from the kernel's power-supply class: a directory of
// supplies (settings.powerSupplyDir), each a directory with `type` and
// `online`. AC is online when a supply of type Mains or USB (the handheld's
// charger) reads online 1. A directory that does not exist or cannot be read
// makes the call fail (last error ENOENT -> 2, EACCES -> 5): the caller then
// treats AC as not online. A supply whose files cannot be read counts as offline.
// A Battery supply's `capacity` and `status` fill the battery fields.
//
// The check runs once a second on the user-interface thread, so every
// attribute is opened without blocking, must be a regular file (as sysfs
// attributes are: a FIFO or a device standing in for one counts as unreadable)
// and is read with one read of at most kMaxAttribute bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/backend.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

namespace platform::backend {
namespace {

constexpr std::size_t kMaxAttribute = 4096;

// The attribute's first word; empty when it cannot be read.
std::string ReadWord(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  char buffer[kMaxAttribute];
  ssize_t n = -1;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    do n = ::read(fd.Get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
  }
  fd.Reset();
  if (n <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !isSpace(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

constexpr BYTE kBatteryHigh = 1, kBatteryLow = 2, kBatteryCritical = 4, kBatteryCharging = 8, kNoBattery = 128,
               kUnknown = 255;
constexpr DWORD kUnknownTime = 0xFFFFFFFFu;

}  // namespace

bool ReadPowerStatus(SYSTEM_POWER_STATUS_EX2& status, DWORD& error) {
  const std::string dir = CurrentSettings().powerSupplyDir.string();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    error = ErrorFromErrno(errno);
    return false;
  }
  status = SYSTEM_POWER_STATUS_EX2{};
  status.ACLineStatus = AC_LINE_OFFLINE;
  status.BatteryFlag = kNoBattery;
  status.BatteryLifePercent = kUnknown;
  status.BatteryLifeTime = status.BatteryFullLifeTime = kUnknownTime;
  status.BackupBatteryFlag = kUnknown;
  status.BackupBatteryLifePercent = kUnknown;
  status.BackupBatteryLifeTime = status.BackupBatteryFullLifeTime = kUnknownTime;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = dir + "/" + name + "/";
    const std::string type = ReadWord(base + "type");
    if ((type == "Mains" || type == "USB") && ReadWord(base + "online") == "1") status.ACLineStatus = AC_LINE_ONLINE;
    if (type == "Battery") {
      const std::string capacity = ReadWord(base + "capacity");
      BYTE flag = 0;
      if (!capacity.empty() && capacity.find_first_not_of("0123456789") == std::string::npos && capacity.size() <= 3) {
        const int percent = std::stoi(capacity);
        status.BatteryLifePercent = static_cast<BYTE>(percent > 100 ? 100 : percent);
        flag = percent > 66 ? kBatteryHigh : percent < 5 ? kBatteryCritical : percent < 33 ? kBatteryLow : 0;
      }
      if (ReadWord(base + "status") == "Charging") flag |= kBatteryCharging;
      status.BatteryFlag = flag == 0 && status.BatteryLifePercent == kUnknown ? kUnknown : flag;
    }
  }
  return true;
}

}  // namespace platform::backend
