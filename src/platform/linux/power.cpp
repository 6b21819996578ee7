// The AC-line state from the kernel's power-supply class: a directory of
// supplies (settings.powerSupplyDir), each a directory with `type` and
// `online`. AC is online when a supply of type Mains or USB (the handheld's
// charger) reads online 1. A directory that does not exist or cannot be read
// makes the call fail (last error ENOENT -> 2, EACCES -> 5): the caller then
// treats AC as not online. A supply whose files cannot be read counts as offline.
// A Battery supply's `capacity` and `status` fill the battery fields.
#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "platform/backend.h"
#include "platform/errors.h"
#include "platform/settings.h"

namespace platform::backend {
namespace {

std::string ReadWord(const std::string& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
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
