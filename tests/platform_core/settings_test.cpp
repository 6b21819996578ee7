// The settings file: a full file read into Settings, every kind of bad file
// refused with its file, line and key, the default device mapping, and the
// errno table that every backend reports through.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "support/platform_test_util.h"

namespace {

using platform_test::TempDir;

TEST(Settings, FullFileIsRead) {
  TempDir dir;
  // The raw string begins with a line break, so the file's first line is blank. The doubled
  // backslashes reach the file as they stand, and TOML reads each pair as one.
  const auto file = dir.Write("platform.toml", R"(
[devices]
"COM1:" = "/dev/pts/7"
"RIL1:" = "unix:/run/duplink/ril1.sock"

[registry."HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial"]
Index = 1
Prefix = "COM"

[power]
supply_dir = "/tmp/supplies"

[device_reset]
method = "simulated"
record = "/tmp/resets"

[gpio]
device = "/dev/mem"
base = 0x40E00000

[trace]
file = "-"
bytes = true
record = "/tmp/run.pcapng"
record_failed = "/tmp/failed"
record_failed_keep = 3
record_limit_kib = 1024
)");
  const platform::Settings s = platform::LoadSettings(file);
  EXPECT_EQ(s.source, file);
  EXPECT_EQ(s.devices.at(L"COM1:"), "/dev/pts/7");
  EXPECT_EQ(s.devices.at(L"RIL1:"), "unix:/run/duplink/ril1.sock");
  // The root HKEY_LOCAL_MACHINE is dropped: the map is keyed by the path below it, with single
  // backslashes.
  const auto& key = s.registry.at(L"Drivers\\BuiltIn\\Serial");
  // 4 is REG_DWORD and 1 below is REG_SZ. The type follows from the TOML value: an integer fills
  // `number`, a string fills `text`.
  EXPECT_EQ(key.at(L"Index").type, 4u);
  EXPECT_EQ(key.at(L"Index").number, 1u);
  EXPECT_EQ(key.at(L"Prefix").type, 1u);
  EXPECT_EQ(key.at(L"Prefix").text, L"COM");
  EXPECT_EQ(s.powerSupplyDir, "/tmp/supplies");
  EXPECT_EQ(s.resetMethod, platform::ResetMethod::Simulated);
  EXPECT_EQ(s.resetRecord, "/tmp/resets");
  // These settings may be absent, and the comparison fails for an absent one as well as for
  // another path.
  EXPECT_EQ(s.gpioDevice, std::filesystem::path("/dev/mem"));
  EXPECT_EQ(s.gpioBase, 0x40E00000u);
  // Kept as the file writes it; loading gives "-" no meaning of its own here.
  EXPECT_EQ(s.traceFile, std::string("-"));
  EXPECT_TRUE(s.traceBytes);
  EXPECT_EQ(s.recordFile, std::filesystem::path("/tmp/run.pcapng"));
  EXPECT_EQ(s.recordFailedDir, std::filesystem::path("/tmp/failed"));
  EXPECT_EQ(s.recordFailedKeep, 3u);
  EXPECT_EQ(s.recordLimitKib, 1024u);
}

// An empty file is valid TOML without tables, so every value here is a default of Settings.
TEST(Settings, EmptyFileGivesTheDefaults) {
  TempDir dir;
  const platform::Settings s = platform::LoadSettings(dir.Write("empty.toml", ""));
  EXPECT_TRUE(s.devices.empty());
  EXPECT_EQ(s.powerSupplyDir, "/sys/class/power_supply");
  EXPECT_EQ(s.resetMethod, platform::ResetMethod::Refuse);
  // Absent rather than an empty path, so code can tell "not set" from a value.
  EXPECT_FALSE(s.gpioDevice);
  EXPECT_FALSE(s.traceFile);
  EXPECT_FALSE(s.traceBytes);
  EXPECT_FALSE(s.identifyAt) << "nothing but the update's bytes on the line unless asked";
}

// The message begins with the line number, because the text before it is the file's path and a
// colon.
struct BadFile {
  const char* name;
  const char* text;
  const char* message;  // after "FILE:"
};

// Each file is refused with an error that begins "FILE:" and the message.
template <typename Cases>
void ExpectRefused(const TempDir& dir, const Cases& cases) {
  // Works for any table whose rows have a name, a text and a message, be they C strings, as in
  // BadFile, or std::string, as in the nesting test. Each case overwrites the same bad.toml.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.Write("bad.toml", c.text);
    try {
      platform::LoadSettings(file);
      ADD_FAILURE() << "accepted";
    } catch (const platform::SettingsError& e) {
      const std::string expected = file.string() + ":" + std::string(c.message);
      // Only the beginning is compared, so a case may stop where the wording is not its concern:
      // "2: syntax: " accepts whatever the parser says next. On a mismatch the whole message is
      // printed.
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
  }
}

TEST(Settings, BadFilesNameFileLineAndKey) {
  const BadFile cases[] = {
      {"malformed", "[devices]\n\"COM1:\" = \n", "2: syntax: "},
      // The key named twice is shown as the file writes it.
      {"device twice", "[devices]\n\"COM1:\" = \"/a\"\n  \"COM1:\" = \"/b\"\n",
       "3: syntax: Error while parsing key-value pair: cannot redefine existing string '\"COM1:\"'"},
      {"table twice", "[\"power\"]\n[ \"power\" ]\n",
       "2: syntax: Error while parsing table header: cannot redefine existing table '\"power\"'"},
      {"unknown table", "[power]\nsupply_dir = \"/x\"\n\n[radio]\nx = 1\n", "4: radio: unknown table"},
      {"unknown top key", "verbose = true\n", "1: verbose: unknown key"},
      {"identify misspelt", "[update]\nidentify = \"AT\"\n", "2: update.identify: \"AT\": expected \"at\" or \"off\""},
      {"unknown key", "[gpio]\ndevice = \"/dev/mem\"\nbse = 5\n", "3: gpio.bse: unknown key"},
      {"device not a string", "[devices]\n\"COM1:\" = 1\n",
       "2: devices.\"COM1:\": expected a string, found an integer"},
      {"ril not a socket", "[devices]\n\"RIL1:\" = \"/dev/ttyS3\"\n",
       "2: devices.\"RIL1:\": the radio interface is \"unix:PATH\""},
      // Names are spelt as the program opens them: a name that matches no device
      // would leave the device it was meant for on its default.
      {"device without its colon", "[devices]\n\"COM1\" = \"/dev/ttyUSB0\"\n",
       "2: devices.COM1: not a device name (did you mean \"COM1:\"?); the devices are \"COM0:\" to \"COM9:\" and "
       "\"RIL1:\""},
      {"device in lower case", "[devices]\n\"COM1:\" = \"/a\"\n\"com1:\" = \"/b\"\n",
       "3: devices.\"com1:\": not a device name (did you mean \"COM1:\"?)"},
      {"device beyond the registry's indices", "[devices]\n\"COM10:\" = \"/dev/ttyUSB0\"\n",
       "2: devices.\"COM10:\": not a device name (did you mean \"COM"},
      {"radio interface misspelt", "[devices]\n\"RIL:\" = \"bench\"\n",
       "2: devices.\"RIL:\": not a device name (did you mean \"RIL1:\"?)"},
      {"device far from any name", "[devices]\n\"modem\" = \"/dev/ttyUSB0\"\n",
       "2: devices.modem: not a device name; the devices are"},
      {"serial key value misspelt", "[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndx = 1\n",
       "2: registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\".Indx: not a value of this key (did you "
       "mean \"Index\"?); its values are Index"},
      {"serial2 key value in lower case",
       "[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial2\"]\nindex = 2\n",
       "2: registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial2\".index: not a value of this key (did "
       "you mean \"Index\"?)"},
      {"rfc2217 without a port", "[devices]\n\"COM1:\" = \"rfc2217://bench-7\"\n",
       "2: devices.\"COM1:\": \"rfc2217://bench-7\": no \":PORT\" after the host"},
      {"rfc2217 port out of range", "[devices]\n\"COM1:\" = \"rfc2217://bench-7:70000\"\n",
       "2: devices.\"COM1:\": \"rfc2217://bench-7:70000\": the port is not a number from 1 to 65535"},
      {"rfc2217 without a host", "[devices]\n\"COM1:\" = \"rfc2217://:4001\"\n",
       "2: devices.\"COM1:\": \"rfc2217://:4001\": no host before the port"},
      {"rfc2217 bare IPv6", "[devices]\n\"COM1:\" = \"rfc2217://::1:4001\"\n",
       "2: devices.\"COM1:\": \"rfc2217://::1:4001\": an IPv6 address must be in brackets"},
      {"registry outside HKLM", "[registry.\"HKEY_CURRENT_USER\\\\X\"]\nIndex = 1\n",
       "1: registry.\"HKEY_CURRENT_USER\\\\X\": a key must be"},
      {"registry negative", "[registry.\"HKEY_LOCAL_MACHINE\\\\X\"]\nIndex = -1\n",
       "2: registry.\"HKEY_LOCAL_MACHINE\\\\X\".Index: a REG_DWORD value must be"},
      {"registry float", "[registry.\"HKEY_LOCAL_MACHINE\\\\X\"]\nIndex = 1.5\n",
       "2: registry.\"HKEY_LOCAL_MACHINE\\\\X\".Index: expected an integer (REG_DWORD) or a string (REG_SZ)"},
      {"registry value twice", "[registry.\"HKEY_LOCAL_MACHINE\\\\X\"]\nIndex = 1\nINDEX = 2\n",
       "3: registry.\"HKEY_LOCAL_MACHINE\\\\X\".INDEX: value named twice"},
      {"power wrong type", "[power]\nsupply_dir = 3\n", "2: power.supply_dir: expected a string, found an integer"},
      {"reset method", "[device_reset]\nmethod = \"now\"\n", "2: device_reset.method: expected \"refuse\""},
      {"simulated without record", "[device_reset]\nmethod = \"simulated\"\n",
       "2: device_reset.method: \"simulated\" needs device_reset.record"},
      {"gpio base string", "[gpio]\nbase = \"0x40E00000\"\n", "2: gpio.base: expected an integer, found a string"},
      {"trace bytes", "[trace]\nbytes = \"yes\"\n", "2: trace.bytes: expected true or false, found a string"},
      {"empty recording", "[trace]\nrecord = \"\"\n", "2: trace.record: empty"},
      {"empty failed folder", "[trace]\nrecord_failed = \"\"\n", "2: trace.record_failed: the directory is empty"},
      {"no recordings kept", "[trace]\nrecord_failed_keep = 0\n", "2: trace.record_failed_keep: expected 1 to 10000"},
      {"recording limit too small", "[trace]\nrecord_limit_kib = 8\n", "2: trace.record_limit_kib: expected 64 to"},
      {"trace size too small", "[trace]\nmax_size = 1000\n",
       "2: trace.max_size: below the smallest trace file size, 65536 bytes"},
      {"table as value", "devices = 5\n", "1: devices: expected a table, found an integer"},
      // The platform's strings end at a NUL: a value holding one would be cut short.
      {"nul in a device path", "[devices]\n\"COM1:\" = \"/dev/ttyS0\\u0000/x\"\n",
       "2: devices.\"COM1:\": holds a NUL character"},
      {"nul in a device name", "[devices]\n\"COM1:\\u0000\" = \"/dev/ttyS0\"\n", "2: devices."},
      {"nul in a registry string", "[registry.\"HKEY_LOCAL_MACHINE\\\\X\"]\nName = \"a\\u0000b\"\n",
       "2: registry.\"HKEY_LOCAL_MACHINE\\\\X\".Name: holds a NUL character"},
      {"nul in the supply directory", "[power]\nsupply_dir = \"/sys\\u0000\"\n",
       "2: power.supply_dir: holds a NUL character"},
      {"nul in the trace file", "[trace]\nfile = \"/tmp/t\\u0000\"\n", "2: trace.file: holds a NUL character"},
  };
  TempDir dir;
  ExpectRefused(dir, cases);
  try {
    // There is no line to report for a file that is not there, so this case cannot go through
    // ExpectRefused; the message only has to name the file.
    platform::LoadSettings(dir.path() / "missing.toml");
    ADD_FAILURE() << "accepted a missing file";
  } catch (const platform::SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.toml"), std::string::npos);
  }
}

// The radio interface backends of real set-ups, their reset line and modem,
// and the image directory.
TEST(Settings, RealSetupSections) {
  TempDir dir;
  // The sections depend on each other: "modemmanager" as the radio interface needs the
  // [modemmanager] table, and line = "gpio" needs gpio_line. The cases at the end of this test
  // take these away one by one.
  const platform::Settings s = platform::LoadSettings(dir.Write("handheld.toml", R"(
[devices]
"RIL1:" = "modemmanager"

[module_reset]
line = "gpio"
chip = "gpiochip1"
gpio_line = "MODEM_RESET"
active_low = true
width_ms = 250

[modemmanager]
port = "ttyUSB2"

[images]
dir = "/opt/vendor/images"
keys = "/etc/duplink/image-keys"
stand_ins = false
)"));
  EXPECT_EQ(s.devices.at(L"RIL1:"), "modemmanager");
  EXPECT_EQ(s.moduleReset.line, platform::ResetLine::Gpio);
  EXPECT_EQ(s.moduleReset.gpioChip, "gpiochip1");
  EXPECT_EQ(s.moduleReset.gpioName, "MODEM_RESET");
  // gpio_line takes a line name or an integer offset. A string fills the name and leaves the
  // offset unset, so only one of the two says which line is meant.
  EXPECT_FALSE(s.moduleReset.gpioOffset);
  EXPECT_TRUE(s.moduleReset.activeLow);
  EXPECT_EQ(s.moduleReset.widthMs, 250u);
  EXPECT_EQ(s.modemManager.port, "ttyUSB2");
  EXPECT_EQ(s.imagesDir, std::filesystem::path("/opt/vendor/images"));
  EXPECT_EQ(s.imagesKeys, std::filesystem::path("/etc/duplink/image-keys"));
  EXPECT_FALSE(s.imagesStandIns);
  // The file above says false, which is also the default, so only a file that says true shows that
  // the key is read at all.
  EXPECT_TRUE(platform::LoadSettings(dir.Write("sim.toml", "[images]\nstand_ins = true\n")).imagesStandIns);
  EXPECT_FALSE(platform::Settings{}.imagesStandIns) << "the stand-ins are refused unless a file allows them";

  const platform::Settings bench = platform::LoadSettings(dir.Write("bench.toml", R"(
[devices]
"RIL1:" = "bench"
[module_reset]
line = "command"
command = ["uhubctl", "-l", "1-1", "-p", "2", "-a", "cycle"]
timeout_ms = 20000
)"));
  // The command is a list of arguments, kept one by one and in order. A single string such as
  // "relay off; relay on" is refused below.
  EXPECT_EQ(bench.moduleReset.command, (std::vector<std::string>{"uhubctl", "-l", "1-1", "-p", "2", "-a", "cycle"}));
  EXPECT_EQ(bench.moduleReset.commandTimeoutMs, 20000u);
  // width_ms is not in this file, while the first file set it to 250.
  EXPECT_EQ(bench.moduleReset.widthMs, 100u);  // the default pulse

  const BadFile cases[] = {
      {"unknown backend", "[devices]\n\"RIL1:\" = \"modem-manager\"\n",
       "2: devices.\"RIL1:\": the radio interface is \"unix:PATH\" (a Unix-domain socket), \"bench\" or "
       "\"modemmanager\", "
       "found \"modem-manager\""},
      {"bench without a reset line", "[devices]\n\"RIL1:\" = \"bench\"\n",
       "2: devices.\"RIL1:\": \"bench\" needs a [module_reset] table"},
      {"modem manager without the modem", "[devices]\n\"RIL1:\" = \"modemmanager\"\n[module_reset]\nline = \"dtr\"\n",
       "2: devices.\"RIL1:\": \"modemmanager\" needs a [modemmanager] table"},
      {"reset line", "[module_reset]\nline = \"dsr\"\n",
       "2: module_reset.line: expected \"dtr\", \"rts\", \"gpio\" or \"command\""},
      {"no line", "[module_reset]\nwidth_ms = 10\n", "1: module_reset.line: missing"},
      {"width", "[module_reset]\nline = \"rts\"\nwidth_ms = 0\n", "3: module_reset.width_ms: must be 1 to 60000"},
      {"gpio without its line", "[module_reset]\nline = \"gpio\"\n", "1: module_reset.gpio_line: \"gpio\" needs"},
      {"gpio line type", "[module_reset]\nline = \"gpio\"\ngpio_line = 1.5\n",
       "3: module_reset.gpio_line: expected an offset (integer) or a line name (string)"},
      {"command not a list", "[module_reset]\nline = \"command\"\ncommand = \"relay off; relay on\"\n",
       "3: module_reset.command: expected an array of strings, found a string"},
      {"command of numbers", "[module_reset]\nline = \"command\"\ncommand = [\"relay\", 1]\n",
       "3: module_reset.command: expected a string, found an integer"},
      {"command empty", "[module_reset]\nline = \"command\"\ncommand = []\n",
       "3: module_reset.command: the command names no program"},
      {"command time limit beyond two minutes",
       "[module_reset]\nline = \"command\"\ncommand = [\"relay\"]\ntimeout_ms = 120001\n",
       "4: module_reset.timeout_ms: must be 1 to 120000"},
      {"active_low", "[module_reset]\nline = \"dtr\"\nactive_low = 1\n",
       "3: module_reset.active_low: expected true or false"},
      {"modem and port", "[modemmanager]\nmodem = \"x\"\nport = \"y\"\n",
       "1: modemmanager: name the modem by its UID or by its port"},
      {"modemmanager key", "[modemmanager]\ndevice = \"x\"\n", "2: modemmanager.device: unknown key"},
      {"images empty", "[images]\ndir = \"\"\n", "2: images.dir: the directory is empty"},
      {"images key", "[images]\npath = \"/x\"\n", "2: images.path: unknown key"},
      {"images keys empty", "[images]\nkeys = \"\"\n", "2: images.keys: the key folder is empty"},
      {"stand_ins as text", "[images]\nstand_ins = \"yes\"\n", "2: images.stand_ins: expected true or false"},
  };
  ExpectRefused(dir, cases);
}

// The separator goes between the parts only: Repeated("a", 3, ".") gives "a.a.a", which is three
// levels of a dotted key. Zero times gives an empty string.
std::string Repeated(const std::string& part, int times, const std::string& separator = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i == 0 ? "" : separator) + part;
  return out;
}

// Nesting is bounded before the parser sees the text: the parser descends once
// per level, and 32,000 levels fit in a 64 KB file but not on the stack. Real
// files (four levels at most) and files at the bound are left to the parser.
TEST(Settings, DeepNestingIsRefusedAtItsLine) {
  // The limit itself is allowed: 64 levels pass this check, and a deeper text gets this message.
  const std::string deep = "syntax: keys, tables and arrays nest deeper than 64 levels";
  // Strings that own their text, since the cases are put together at run time.
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // after "FILE:"
  };
  const Case cases[] = {
      {"32,000 dotted components", "[power]\n" + Repeated("a", 32000, ".") + " = 1\n", "2: " + deep},
      {"100,000 dotted components", Repeated("a", 100000, ".") + " = 1\n", "1: " + deep},
      {"a header of 32,000 tables", "\n\n[" + Repeated("t", 32000, ".") + "]\n", "3: " + deep},
      {"an array of tables as deep", "[[" + Repeated("\"q.\"", 100000, ".") + "]]\n", "1: " + deep},
      {"inline tables as deep", "x = " + Repeated("{a = ", 32000) + "1" + Repeated("}", 32000) + "\n", "1: " + deep},
      {"arrays as deep", "# [[[[\nx = \"[[\"\ny = " + Repeated("[", 100000) + Repeated("]", 100000) + "\n",
       "3: " + deep},
      {"dotted keys inside a deep header", "[" + Repeated("t", 40, ".") + "]\n" + Repeated("k", 30, ".") + " = 1\n",
       "2: " + deep},
      // At the bound, and deep-looking text inside strings and comments, the
      // parser and the checks have the word; lines are counted through strings.
      {"64 levels", Repeated("a", 64, ".") + " = 1\n", "1: a: unknown table"},
      {"dots in strings and comments",
       "# " + Repeated(".", 500) + "\n\"" + Repeated(".", 500) + "\" = \"" + Repeated("[{", 500) + "\"\n", "2: "},
      {"a multi-line string", "x = \"\"\"\n" + Repeated("[", 500, "\n") + "\"\"\"\n[" + Repeated("t", 70, ".") + "]\n",
       "502: " + deep},
  };
  TempDir dir;
  ExpectRefused(dir, cases);
}

// Only a regular file is read: a FIFO or a device would hold the start-up, a
// directory would pass for an empty file.
TEST(Settings, OnlyARegularFileIsRead) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.toml";
  // Nothing ever writes to this FIFO, so a loader that simply opened it for reading would block
  // and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero has no end, so reading it whole would never finish. The temporary directory and a
  // missing name have messages of their own.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {fifo, ": not a regular file (a FIFO, socket or device)"},
      {"/dev/zero", ": not a regular file (a FIFO, socket or device)"},
      {dir.path(), ": is a directory, not a settings file"},
      {dir.path() / "missing.toml", ": no such settings file"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file.string());
    try {
      platform::LoadSettings(file);
      ADD_FAILURE() << "accepted";
    } catch (const platform::SettingsError& e) {
      // The whole message is compared here. It has no line number, because these files are refused
      // for what they are, before any text is read.
      EXPECT_EQ(std::string(e.what()), file.string() + message);
    }
  }
}

// Many entries, each checked against the others for a name given twice (the
// time is measured by hand, not here: 100,000 entries check in well under a
// second). Device names are few; registry keys may be many.
TEST(Settings, ManyRegistryKeysAreCheckedForNamesGivenTwice) {
  TempDir dir;
  std::string text;
  // Two lines for each key, the header and its Index, so the text is 40,000 lines long.
  for (int i = 1; i <= 20000; ++i)
    text += "[registry.\"HKEY_LOCAL_MACHINE\\\\K" + std::to_string(i) + "\"]\nIndex = " + std::to_string(i) + "\n";
  const auto good = dir.Write("many.toml", text);
  EXPECT_EQ(platform::LoadSettings(good).registry.size(), 20000u);
  // Differs from the K777 of the loop only in case, and registry names are compared without regard
  // to case. The header has no values under it and still counts as a second naming.
  const auto twice = dir.Write("twice.toml", text + "[registry.\"HKEY_LOCAL_MACHINE\\\\k777\"]\n");
  try {
    platform::LoadSettings(twice);
    ADD_FAILURE() << "accepted";
  } catch (const platform::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              twice.string() + ":40001: registry.\"HKEY_LOCAL_MACHINE\\\\k777\": key named twice");
  }
}

TEST(Settings, DefaultFileComesFromTheEnvironment) {
  TempDir dir;
  // Maps a device to a path that differs from its default, so the value below can only have come
  // from this file.
  const auto file = dir.Write("p.toml", "[devices]\n\"COM2:\" = \"/dev/ttyUSB0\"\n");
  ::setenv("DUPLINK_PLATFORM", file.c_str(), 1);
  const platform::Settings s = platform::LoadDefaultSettings();
  ::unsetenv("DUPLINK_PLATFORM");
  // The source records which file was loaded, and so shows that the variable chose it.
  EXPECT_EQ(s.source, file);
  EXPECT_EQ(s.devices.at(L"COM2:"), "/dev/ttyUSB0");
}

TEST(Settings, DevicePaths) {
  // Filled by hand rather than from a file, so the name checks of LoadSettings play no part in
  // this test.
  platform::Settings s;
  s.devices[L"COM1:"] = "/dev/pts/3";
  s.devices[L"RIL1:"] = "unix:/tmp/ril.sock";
  // DevicePathFor takes no settings argument: it looks in the installed ones, so this has to come
  // before the loop.
  platform::InstallSettings(s);
  // A mapped name is found in either case. An unmapped COM port falls back to the serial device
  // one number lower: COM3: gives /dev/ttyS2 and COM10: gives /dev/ttyS9. COM0: has no number
  // below it and so no default. A name without its colon, without a number or with another prefix
  // gives an empty path. Note that COM10: has a default here, although a settings file may not
  // name it.
  struct Case {
    const wchar_t* name;
    const char* path;
  } cases[] = {
      {L"COM1:", "/dev/pts/3"},
      {L"com1:", "/dev/pts/3"},
      {L"RIL1:", "unix:/tmp/ril.sock"},
      {L"COM3:", "/dev/ttyS2"},
      {L"COM10:", "/dev/ttyS9"},
      {L"COM0:", ""},
      {L"COM:", ""},
      {L"COMX:", ""},
      {L"COM3", ""},
      {L"FOO1:", ""},
  };
  // Not fatal, so one wrong row does not hide the others; the name is printed because the rows
  // look alike in a failure.
  for (const Case& c : cases)
    EXPECT_EQ(platform::DevicePathFor(c.name), c.path) << testing::PrintToString(std::wstring(c.name));

  // No mapping for the radio interface: the device does not exist.
  platform::InstallSettings(platform::Settings{});
  // RIL1: has no default path, unlike the COM ports, so without a mapping the open must fail.
  EXPECT_EQ(CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Read straight after the failed open, since a later platform call could replace the thread's
  // last error.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Several errno values share one code, so a code does not lead back to its errno: EACCES and EPERM
// both become ERROR_ACCESS_DENIED, EBUSY and EWOULDBLOCK both ERROR_SHARING_VIOLATION. EDOM stands
// for the fallback; a row for it in the table would leave the fallback untested.
TEST(Errors, ErrnoTable) {
  struct Case {
    int err;
    DWORD code;
  } cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
      {EIO, ERROR_IO_DEVICE},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {ECONNREFUSED, ERROR_DEV_NOT_EXIST},
      {ENXIO, ERROR_DEV_NOT_EXIST},
      {EPIPE, ERROR_BROKEN_PIPE},
      {ENOTTY, ERROR_INVALID_FUNCTION},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EDOM, ERROR_GEN_FAILURE},  // anything unlisted
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ErrorFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(Errors, LastErrorIsPerThread) {
  // A value other than success, so that a new thread sharing it would be noticed.
  SetLastError(ERROR_TIMEOUT);
  // Starts at 1 because ERROR_SUCCESS is 0: the check passes only if the thread really stored its
  // own last error.
  DWORD other = 1;
  // The join has to come before `other` is read, and before the temporary thread object goes away,
  // as destroying a joinable std::thread ends the program.
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  // The other thread's run has left this thread's value alone.
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

}  // namespace
