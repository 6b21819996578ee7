// The Linux power backend's kept record: GetSystemPowerStatusEx2(FALSE) answers
// from the record while the watches report nothing, and every change of the
// supply directory is seen by the very next call, however it was made (a file
// written in place or renamed into place, a supply added, removed or retyped,
// the directory itself removed). Where no watch can cover a part, every call
// reads the directory.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/linux/power_cache.h"
#include "platform/power.h"
#include "support/platform_test_util.h"

namespace {

namespace fs = std::filesystem;
using platform::linuxdev::AllowPowerWatches;
using platform::linuxdev::PowerCache;
using platform_test::TempDir;

class PowerWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowPowerWatches(true);
    supplies_ = dir_.path() / "power_supply";
    fs::create_directories(supplies_);
    Use(supplies_);
  }
  void TearDown() override {
    AllowPowerWatches(true);
    platform::InstallSettings(platform::Settings{});
  }
  static void Use(const fs::path& p) {
    platform::Settings s;
    s.powerSupplyDir = p;
    platform::InstallSettings(s);
  }
  // Written in place: truncated and written through the same inode.
  static void WriteInPlace(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
  }
  // Written beside and renamed over it, as the simulator does.
  static void WriteByRename(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    std::ofstream(temporary) << text;
    fs::rename(temporary, file);
  }
  void Supply(const std::string& name, const std::string& type, const std::string& online) {
    fs::create_directories(supplies_ / name);
    WriteInPlace(supplies_ / name / "type", type + "\n");
    if (!online.empty()) WriteInPlace(supplies_ / name / "online", online + "\n");
  }
  static SYSTEM_POWER_STATUS_EX2 Status(BOOL update = FALSE) {
    SYSTEM_POWER_STATUS_EX2 st{};
    EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, update), sizeof st) << GetLastError();
    return st;
  }
  static BYTE Ac() { return Status().ACLineStatus; }
  // The record stands: the next call reads nothing.
  static void ExpectKept() {
    ASSERT_TRUE(PowerCache().kept);
    const auto reads = PowerCache().reads;
    Status();
    EXPECT_EQ(PowerCache().reads, reads) << "a call with nothing changed read the directory again";
  }

  TempDir dir_;
  fs::path supplies_;
};

TEST_F(PowerWatch, OnlineWrittenInPlaceIsSeenAtTheNextCall) {
  Supply("AC", "Mains", "0");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  EXPECT_TRUE(PowerCache().inotify);
  ExpectKept();
  for (int i = 0; i < 3; ++i) {
    WriteInPlace(supplies_ / "AC" / "online", "1\n");
    EXPECT_EQ(Ac(), AC_LINE_ONLINE);
    ExpectKept();
    WriteInPlace(supplies_ / "AC" / "online", "0\n");
    EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
    ExpectKept();
  }
}

TEST_F(PowerWatch, OnlineRenamedIntoPlaceIsSeenAtTheNextCall) {
  Supply("AC", "Mains", "0");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  WriteByRename(supplies_ / "AC" / "online", "1\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
  // Renamed in from another directory.
  std::ofstream(dir_.path() / "elsewhere") << "0\n";
  fs::rename(dir_.path() / "elsewhere", supplies_ / "AC" / "online");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
}

TEST_F(PowerWatch, ASupplyAppearingPieceByPieceIsSeen) {
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  fs::create_directories(supplies_ / "usb");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  WriteInPlace(supplies_ / "usb" / "type", "USB\n");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  WriteInPlace(supplies_ / "usb" / "online", "1\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
}

TEST_F(PowerWatch, ASupplyRenamedIntoTheDirectoryIsSeen) {
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  fs::create_directories(dir_.path() / "staged");
  std::ofstream(dir_.path() / "staged" / "type") << "Mains\n";
  std::ofstream(dir_.path() / "staged" / "online") << "1\n";
  fs::rename(dir_.path() / "staged", supplies_ / "AC");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
  // And renamed away again.
  fs::rename(supplies_ / "AC", dir_.path() / "staged");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
}

TEST_F(PowerWatch, ASupplyRemovedOrRetypedIsSeen) {
  Supply("AC", "Mains", "1");
  Supply("BAT0", "Battery", "");
  WriteInPlace(supplies_ / "BAT0" / "capacity", "80\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
  WriteInPlace(supplies_ / "BAT0" / "capacity", "20\n");
  EXPECT_EQ(Status().BatteryLifePercent, 20);
  WriteByRename(supplies_ / "AC" / "type", "Battery\n");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  WriteByRename(supplies_ / "AC" / "type", "Mains\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  fs::remove_all(supplies_ / "AC");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
}

TEST_F(PowerWatch, TheDirectoryRemovedAndMadeAgainIsSeen) {
  Supply("AC", "Mains", "0");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  fs::remove_all(supplies_);
  SYSTEM_POWER_STATUS_EX2 st{};
  EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(PowerCache().kept);
  fs::create_directories(supplies_);
  Supply("AC", "Mains", "1");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
}

TEST_F(PowerWatch, ADirectoryMadeUnreadableIsSeen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory of mode 000";
  Supply("AC", "Mains", "1");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  ExpectKept();
  fs::permissions(supplies_, fs::perms::none);
  SYSTEM_POWER_STATUS_EX2 st{};
  EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  fs::permissions(supplies_, fs::perms::owner_all);
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
}

TEST_F(PowerWatch, OtherSettingsAreReadAfresh) {
  Supply("AC", "Mains", "0");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other / "AC");
  std::ofstream(other / "AC" / "type") << "Mains\n";
  std::ofstream(other / "AC" / "online") << "1\n";
  Use(other);
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  Use(supplies_);
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
}

TEST_F(PowerWatch, AnUpdateRequestReadsAfresh) {
  Supply("AC", "Mains", "0");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  ExpectKept();
  const auto reads = PowerCache().reads;
  EXPECT_EQ(Status(TRUE).ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(PowerCache().reads, reads + 1);
}

// Without watches every call reads: nothing is ever answered from a record.
TEST_F(PowerWatch, WithoutWatchesEveryCallReads) {
  AllowPowerWatches(false);
  Supply("AC", "Mains", "0");
  for (int i = 0; i < 3; ++i) {
    const auto reads = PowerCache().reads;
    EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
    EXPECT_EQ(PowerCache().reads, reads + 1);
    EXPECT_FALSE(PowerCache().kept);
    EXPECT_FALSE(PowerCache().inotify);
  }
  WriteInPlace(supplies_ / "AC" / "online", "1\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
}

// An attribute that is a link, or has another link, changes without an event in
// the supply's directory: such a directory is read at every call.
TEST_F(PowerWatch, LinkedAttributesAreReadEveryTime) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    void (*link)(const fs::path& target, const fs::path& name);
  } cases[] = {
      {"symbolic link", [](const fs::path& t, const fs::path& n) { fs::create_symlink(t, n); }},
      {"hard link", [](const fs::path& t, const fs::path& n) { fs::create_hard_link(t, n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(supplies_ / "AC");
    fs::create_directories(supplies_ / "AC");
    WriteInPlace(supplies_ / "AC" / "type", "Mains\n");
    const fs::path value = outside / (std::string(c.name) + ".online");
    WriteInPlace(value, "0\n");
    c.link(value, supplies_ / "AC" / "online");
    EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
    EXPECT_FALSE(PowerCache().kept);
    WriteInPlace(value, "1\n");  // through the other name
    EXPECT_EQ(Ac(), AC_LINE_ONLINE);
    WriteInPlace(value, "0\n");
    EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  }
}

// A supply that is a link to a directory elsewhere: what it points at may
// change without an event in the supply directory.
TEST_F(PowerWatch, ALinkedSupplyIsReadEveryTime) {
  const fs::path real = dir_.path() / "real-AC";
  fs::create_directories(real);
  WriteInPlace(real / "type", "Mains\n");
  WriteInPlace(real / "online", "0\n");
  fs::create_directory_symlink(real, supplies_ / "AC");
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  EXPECT_FALSE(PowerCache().kept);
  fs::rename(real, dir_.path() / "old-AC");
  fs::create_directories(real);
  WriteInPlace(real / "type", "Mains\n");
  WriteInPlace(real / "online", "1\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
}

// A supply's directory that cannot be watched (no read permission; its files
// still open by name) is read at every call.
TEST_F(PowerWatch, AnUnwatchableSupplyIsReadEveryTime) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may watch a directory of mode 0111";
  Supply("AC", "Mains", "0");
  fs::permissions(supplies_ / "AC", fs::perms::owner_exec);
  EXPECT_EQ(Ac(), AC_LINE_OFFLINE);
  EXPECT_FALSE(PowerCache().kept);
  WriteInPlace(supplies_ / "AC" / "online", "1\n");
  EXPECT_EQ(Ac(), AC_LINE_ONLINE);
  fs::permissions(supplies_ / "AC", fs::perms::owner_all);
}

// The kernel's power-supply class: its values change without inotify events,
// so the record is kept only with a uevent socket open from before the read.
TEST_F(PowerWatch, SysfsIsKeptOnlyWithUevents) {
  const fs::path sysfs = "/sys/class/power_supply";
  struct statfs st {};
  if (::statfs(sysfs.c_str(), &st) != 0 || st.f_type != 0x62656572) GTEST_SKIP() << "no sysfs power-supply class";
  Use(sysfs);
  const auto first = Status();
  EXPECT_FALSE(PowerCache().kept) << "the first read had no uevent socket open before it";
  const auto second = Status();
  EXPECT_EQ(second.ACLineStatus, first.ACLineStatus);
  EXPECT_FALSE(PowerCache().inotify) << "nothing on sysfs is told by inotify";
  EXPECT_EQ(PowerCache().kept, PowerCache().uevents);
  const auto reads = PowerCache().reads;
  Status();
  EXPECT_EQ(PowerCache().reads, reads + (PowerCache().uevents ? 0 : 1));
}

}  // namespace
