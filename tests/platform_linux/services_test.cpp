// Registry, power status, program resources, libraries, address space and the
// device reset of the Linux build.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/linux/device_reset.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "support/platform_test_util.h"

namespace {

using platform_test::TempDir;

// Installs two serial keys before each test and default settings after it, since the settings
// outlive a single test. Only the two leaf keys are entered; their parent, Drivers\BuiltIn, exists
// merely as a common prefix, which KeysAndHandles relies on.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Settings s;
    auto& serial = s.registry[L"Drivers\\BuiltIn\\Serial"];
    // The braces hold type, number and text. Type 4 is REG_DWORD and takes the number, here 9;
    // type 1 is REG_SZ and takes the text, so Name below leaves its number at 0.
    serial[L"Index"] = {4, 9, L""};
    serial[L"Name"] = {1, 0, L"FFUART"};
    s.registry[L"Drivers\\BuiltIn\\Serial2"][L"Index"] = {4, 10, L""};
    platform::InstallSettings(s);
  }
  void TearDown() override { platform::InstallSettings(platform::Settings{}); }
};

// Each row queries one value into a four-byte buffer, while telling the call that only `offered`
// bytes are there. With 2 offered for Index, the result is ERROR_MORE_DATA, the size comes back as
// 4 and the number keeps its 0xAAAAAAAA filling.
TEST_F(Registry, Reads) {
  struct Case {
    const wchar_t* key;
    const wchar_t* value;
    DWORD offered;
    LONG result;
    DWORD type;
    DWORD size;
    DWORD number;
  } cases[] = {
      {L"Drivers\\BuiltIn\\Serial", L"Index", 4, ERROR_SUCCESS, REG_DWORD, 4, 9},
      {L"DRIVERS\\builtin\\serial", L"index", 4, ERROR_SUCCESS, REG_DWORD, 4, 9},
      {L"Drivers\\BuiltIn\\Serial2", L"Index", 4, ERROR_SUCCESS, REG_DWORD, 4, 10},
      {L"Drivers\\BuiltIn\\Serial", L"Index", 2, ERROR_MORE_DATA, REG_DWORD, 4, 0xAAAAAAAA},
      {L"Drivers\\BuiltIn\\Serial", L"Missing", 4, ERROR_FILE_NOT_FOUND, 0, 4, 0xAAAAAAAA},
      {L"Drivers\\BuiltIn\\Serial", L"Name", 4, ERROR_MORE_DATA, REG_SZ, 7 * sizeof(WCHAR), 0xAAAAAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.key) + L" / " + c.value));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.key, 0, 0, &key), ERROR_SUCCESS);
    // The size goes in as the bytes offered and comes back as the bytes needed: Name needs 7
    // characters, six letters and the terminator. For a missing value it stays as offered, and
    // type keeps the 0 set here.
    DWORD type = 0, size = c.offered, number = 0xAAAAAAAA;
    EXPECT_EQ(RegQueryValueExW(key, c.value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(number, c.number);  // a buffer too small is left alone
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
}

TEST_F(Registry, KeysAndHandles) {
  // Starts as something other than null, so that the check below proves a failed open clears the
  // caller's handle.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Serial3", 0, 0, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // A parent of a named key exists; a sub-key opens relative to it.
  HKEY parent = nullptr, child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn", 0, 0, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(parent, L"Serial", 0, 0, &child), ERROR_SUCCESS);
  wchar_t text[16];
  // The size counts bytes, not characters: sizeof gives the whole array, which leaves room for the
  // seven characters of FFUART with its terminator.
  DWORD size = sizeof text, type = 0;
  EXPECT_EQ(RegQueryValueExW(child, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"FFUART");
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
  // A closed handle must be recognised as stale, both by a second close and by the query below.
  EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
  DWORD n = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(parent, L"Index", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size),
            ERROR_INVALID_HANDLE);
}

// Builds a directory with one sub-directory per supply, holding `type` and perhaps `online` files,
// and points the settings at it. The tests therefore do not depend on the power state of the
// machine they run on.
class Power : public ::testing::Test {
 protected:
  void Supply(const std::string& name, const std::string& type, const std::string& online) {
    dir.Write(name + "/type", type + "\n");
    // An empty string means that the supply has no `online` file at all, as the battery rows need,
    // rather than an empty one.
    if (!online.empty()) dir.Write(name + "/online", online + "\n");
  }
  void Use(const std::filesystem::path& p) {
    platform::Settings s;
    s.powerSupplyDir = p;
    platform::InstallSettings(s);
  }
  void TearDown() override { platform::InstallSettings(platform::Settings{}); }
  TempDir dir;
};

// A mains or USB supply whose `online` reads 1 gives AC_LINE_ONLINE. A battery alone, or a
// directory without supplies, is a successful answer of offline, not an error.
TEST_F(Power, SupplyDirectories) {
  struct Case {
    const char* name;
    std::vector<std::array<const char*, 3>> supplies;  // name, type, online
    BYTE ac;
  } cases[] = {
      {"mains online", {{"AC", "Mains", "1"}, {"BAT0", "Battery", ""}}, AC_LINE_ONLINE},
      {"usb online", {{"usb", "USB", "1"}}, AC_LINE_ONLINE},
      {"mains offline", {{"AC", "Mains", "0"}}, AC_LINE_OFFLINE},
      {"battery only", {{"BAT0", "Battery", ""}}, AC_LINE_OFFLINE},
      {"no supplies", {}, AC_LINE_OFFLINE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own (set0, set1 and so on), because the temporary
    // directory lasts for the whole test and supplies of an earlier row would count in the next.
    const std::string sub = "set" + std::to_string(n++);
    std::filesystem::create_directories(dir.path() / sub);
    for (const auto& s : c.supplies) Supply(sub + "/" + s[0], s[1], s[2]);
    Use(dir.path() / sub);
    SYSTEM_POWER_STATUS_EX2 st;
    // Filled with a value that is neither online nor offline, so a status the call never wrote
    // cannot pass for a result.
    std::memset(&st, 0x77, sizeof st);
    ASSERT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), sizeof st);
    EXPECT_EQ(st.ACLineStatus, c.ac);
  }
}

// The check runs every second on the window's thread: an attribute that is a
// FIFO, a device or a huge file never blocks it or costs more than one short read.
TEST_F(Power, AttributesAreReadWithoutBlockingAndWithABound) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& supply)> make;
    BYTE ac;
  } cases[] = {
      {"type is a FIFO", [](const auto& p) { ::mkfifo((p / "type").c_str(), 0600); }, AC_LINE_OFFLINE},
      {"type is /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p / "type"); },
       AC_LINE_OFFLINE},
      {"online is a FIFO",
       [](const auto& p) {
         // The type must read as mains here, or the supply could be passed over before its
         // `online` FIFO is ever looked at.
         std::ofstream(p / "type") << "Mains\n";
         ::mkfifo((p / "online").c_str(), 0600);
       },
       AC_LINE_OFFLINE},
      {"type is huge, its first word counts",
       [](const auto& p) {
         std::ofstream out(p / "type");
         // 64 MiB follow the first line. The line break ends the word, so a short read from the
         // start is enough to find Mains.
         out << "Mains\n" << std::string(64u << 20, 'x');
         std::ofstream(p / "online") << "1\n";
       },
       AC_LINE_ONLINE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = dir.path() / ("bound" + std::to_string(n++));
    std::filesystem::create_directories(set / "AC");
    c.make(set / "AC");
    Use(set);
    SYSTEM_POWER_STATUS_EX2 st{};
    // An attribute that cannot be read does not fail the call; the row only ends up offline. A
    // read that waited on a FIFO with no writer would show as a hang here, not as a failed
    // comparison.
    ASSERT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), sizeof st);
    EXPECT_EQ(st.ACLineStatus, c.ac);
  }
}

// Unlike an empty directory, one that is absent or locked makes the call return 0, and the last
// error tells the two apart.
TEST_F(Power, MissingOrUnreadableDirectoryFails) {
  SYSTEM_POWER_STATUS_EX2 st{};
  Use(dir.path() / "absent");
  EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Permission bits do not stop root, so the locked half cannot be tested then; the absent half
  // has already run.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory of mode 000";
  std::filesystem::create_directories(dir.path() / "locked");
  ::chmod((dir.path() / "locked").c_str(), 0);
  Use(dir.path() / "locked");
  EXPECT_EQ(GetSystemPowerStatusEx2(&st, sizeof st, FALSE), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Resources are found by number and type, with the type compared regardless of case: HEX, hex and
// Hex all match. The last error separates a known type without that id (111 in HEX) from a type
// that does not exist (BIN).
TEST(Resources, FindLoadLockAndSize) {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    DWORD size;
  } cases[] = {
      {MAKEINTRESOURCEW(107), L"HEX", 184},
      {MAKEINTRESOURCEW(108), L"hex", 7414},
      {MAKEINTRESOURCEW(109), L"Hex", 3},
      {MAKEINTRESOURCEW(110), L"HEX", 2528240},
  };
  for (const Case& c : cases) {
    HRSRC r = FindResourceW(self, c.name, c.type);
    ASSERT_NE(r, nullptr);
    HGLOBAL g = LoadResource(self, r);
    ASSERT_NE(g, nullptr);
    // The loaded handle is itself the pointer to the data, so locking returns it unchanged.
    EXPECT_EQ(LockResource(g), g);
    EXPECT_EQ(SizeofResource(self, r), c.size);
  }
  EXPECT_NE(FindResourceW(self, L"aboutbox", RT_DIALOG()), nullptr);  // names ignore case
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(111), L"HEX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(FindResourceW(self, L"107", L"HEX"), nullptr);  // a name is not an id
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(107), L"BIN"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST(Resources, ModuleFileNameIsCutToTheBuffer) {
  wchar_t full[4096];
  const DWORD n = GetModuleFileNameW(nullptr, full, 4096);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(full[0], L'/');
  EXPECT_EQ(std::wstring(full).size(), n);
  wchar_t small[5];
  // Five places hold four characters and the terminator, and the result counts only the four.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 4u);
  EXPECT_EQ(std::wstring(small), std::wstring(full, 4));
}

// Chooses how a reset request is treated, keeps its record in a temporary directory and replaces
// the restart with a counter, so that the test process survives its own requests.
class Reset : public ::testing::Test {
 protected:
  void Use(platform::ResetMethod method) {
    platform::Settings s;
    s.resetMethod = method;
    s.resetRecord = dir.path() / "resets";
    platform::InstallSettings(s);
  }
  void SetUp() override {
    platform::SetRestartHook([this] { ++restarts; });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    platform::SetRestartHook({});
    platform::InstallSettings(platform::Settings{});
  }
  std::string Record() const {
    std::ifstream in(dir.path() / "resets");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Requests a reboot through the routine looked up by name in coredll.dll. The checks are EXPECT
  // because gtest's ASSERT macros return without a value, which a function returning BOOL cannot
  // do.
  static BOOL Reboot() {
    HMODULE core = LoadLibraryW(L"coredll.dll");
    EXPECT_NE(core, nullptr);
    auto kernelIoControl = reinterpret_cast<PFN_KernelIoControl>(GetProcAddressW(core, L"KernelIoControl"));
    EXPECT_NE(kernelIoControl, nullptr);
    const BOOL ok = kernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
    // Freeing the library may change the last error, so the request's own is saved first and put
    // back for the caller to check.
    const DWORD error = GetLastError();
    EXPECT_TRUE(FreeLibrary(core));
    SetLastError(error);
    return ok;
  }
  TempDir dir;
  int restarts = 0;
};

// Both ways of asking for a reset add one line to the same record, in call order, and each runs
// the hook once.
TEST_F(Reset, SimulatedRequestsAreRecordedThenRestart) {
  Use(platform::ResetMethod::Simulated);
  EXPECT_TRUE(Reboot());
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_RESET, 0), ERROR_SUCCESS);
  EXPECT_EQ(Record(), "reboot\npower-reset\n");
  EXPECT_EQ(restarts, 2);
}

// The reboot reports refusal through the last error, the power call through its return value.
// Neither leaves a record or runs the hook.
TEST_F(Reset, RefusedByDefault) {
  Use(platform::ResetMethod::Refuse);
  EXPECT_FALSE(Reboot());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_RESET, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "resets"));
}

// A request that cannot be recorded fails as a whole: the hook must not run, so the record has to
// be written before the restart.
TEST_F(Reset, SimulatedRecordThatCannotBeWrittenFails) {
  platform::Settings s;
  s.resetMethod = platform::ResetMethod::Simulated;
  s.resetRecord = dir.path() / "no-such-dir" / "resets";
  platform::InstallSettings(s);
  EXPECT_FALSE(Reboot());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(restarts, 0);
}

// Module names ignore case, but routine names do not: a small k is enough to miss KernelIoControl.
// One load allows one free, and the second fails.
TEST(Libraries, OnlyCoreDllAndItsOneRoutine) {
  EXPECT_EQ(LoadLibraryW(L"OTHER.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE core = LoadLibraryW(L"COREDLL.DLL");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(GetProcAddressW(core, L"kernelIoControl"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(core));
  EXPECT_FALSE(FreeLibrary(core));
}

TEST(AddressSpace, PrivateMemoryByDefault) {
  platform::InstallSettings(platform::Settings{});
  void* block = VirtualAlloc(nullptr, 0x14C, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(VirtualCopy(block, reinterpret_cast<void*>(0xB4E00000u), 0x14C, PAGE_READWRITE | PAGE_NOCACHE));
  // Volatile makes the compiler really store to and load from the block, instead of assuming the
  // value it has just written.
  auto* regs = static_cast<volatile std::uint32_t*>(block);
  regs[0] = 0x12345678;  // writable, as registers are
  EXPECT_EQ(regs[0], 0x12345678u);
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE));
  // Never maps over memory that is not a reservation of ours.
  int local = 0;
  EXPECT_FALSE(VirtualCopy(&local, nullptr, 4, PAGE_READWRITE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The file is two pages long, with GPIO at the start of the second, and the base is one page. With
// 4096-byte pages the text sits at offset 4096, so finding it at the block's start proves that the
// base was applied; mapping from offset 0 would show zeros.
TEST(AddressSpace, RegisterDeviceAtItsBase) {
  TempDir dir;
  // Linux maps files only at multiples of the page size, so the base is taken from the running
  // system.
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string content(static_cast<std::size_t>(page) * 2, '\0');
  std::memcpy(&content[static_cast<std::size_t>(page)], "GPIO", 4);
  const auto device = dir.Write("regs", content);
  platform::Settings s;
  s.gpioDevice = device;
  s.gpioBase = static_cast<std::uint64_t>(page);
  platform::InstallSettings(s);
  void* block = VirtualAlloc(nullptr, 0x14C, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(VirtualCopy(block, reinterpret_cast<void*>(0xB4E00000u), 0x14C, PAGE_READWRITE | PAGE_NOCACHE));
  EXPECT_EQ(std::memcmp(block, "GPIO", 4), 0);
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));

  s.gpioDevice = dir.path() / "missing";
  platform::InstallSettings(s);
  block = VirtualAlloc(nullptr, 0x14C, MEM_RESERVE, PAGE_NOACCESS);
  EXPECT_FALSE(VirtualCopy(block, nullptr, 0x14C, PAGE_READWRITE | PAGE_NOCACHE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));  // the reservation stays releasable
  platform::InstallSettings(platform::Settings{});
}

}  // namespace
