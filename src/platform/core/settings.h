// The platform settings: the stand-in for the handheld's device manager and
// registry. One TOML file, named by --platform FILE or DUPLINK_PLATFORM, else
// /etc/duplink/platform.toml when it exists, else the built-in defaults below.
//
//   [devices]        "COM1:" = "/dev/ttyS0", "RIL1:" = "unix:/run/duplink/ril1.sock"
//   [registry."HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial"]   Index = 1
//   [power]          supply_dir = "/sys/class/power_supply"
//   [device_reset]   method = "refuse" | "simulated" | "systemd", record = "<file>"
//   [gpio]           device = "/dev/mem", base = 0x40E00000
//   [trace]          file = "-" (stderr) or a path; absent: off; max_size = bytes before FILE.1
//                    bytes = true: a hex dump of every serial transfer
//                    record = "<file.pcapng>": the serial lines' recording;
//                    record_failed = "<directory>", record_failed_keep = 20:
//                    the recordings of failed updates kept; record_limit_kib
//   [module_reset]   line = "dtr" | "rts" | "gpio" | "command", active_low, width_ms,
//                    chip, gpio_line, command = [...], timeout_ms: how the "bench"
//                    and "modemmanager" radio interfaces reset the module
//   [modemmanager]   modem = "<UID>" or port = "ttyUSB2": the modem it holds
//   [images]         dir = "<directory>": the four images as files;
//                    keys = "<directory>": public keys (*.pem), a signed set required;
//                    stand_ins = true: the generated stand-ins may be sent (a simulator)
//   [instance]       name = "<word>": which copy this is (its own lock and
//                    command channel), default "default"
//   [update]         auto_start = false: AC power alone never starts an update
//
// docs/platform-settings.md describes every key.
//
// A bad file is refused as a whole with an error naming the file, the line and
// the key; the program does not start on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

struct RegistryValue {
  DWORD type = 0;  // REG_DWORD or REG_SZ
  DWORD number = 0;
  std::wstring text;
};

enum class ResetMethod { Refuse, Simulated, Systemd };

// How the module's reset line is pulsed ([module_reset]): a modem line of the
// "COM1:" adapter, a GPIO line, or a command (a relay, a hub's port power).
enum class ResetLine { None, Dtr, Rts, Gpio, Command };

struct ModuleResetSettings {
  ResetLine line = ResetLine::None;
  // false: the pulse asserts DTR/RTS (TIOCMBIS) or drives the GPIO line high;
  // true: it negates DTR/RTS (TIOCMBIC) or drives the GPIO line low.
  bool activeLow = false;
  DWORD widthMs = 100;
  std::string gpioChip = "gpiochip0";  // a name, a path or a number, as gpiodetect shows it
  std::optional<unsigned> gpioOffset;  // the line by offset ...
  std::string gpioName;                // ... or by its name
  std::vector<std::string> command;    // argument list, no shell
  DWORD commandTimeoutMs = 10000;
};

// The modem the system's modem manager holds ([modemmanager]): by its UID (the
// manager's Device property) or by one of its ports ("ttyUSB2").
struct ModemManagerSettings {
  std::string modem;
  std::string port;
};

inline constexpr const char* kDefaultInstance = "default";
// 64 MiB: a whole traced update with --trace-bytes is about 1 MiB.
inline constexpr std::uint64_t kDefaultTraceMaxBytes = 64ull << 20;
inline constexpr std::size_t kMaxInstanceName = 64;
// Whether `name` may name an instance ([instance] name, --instance).
bool ValidInstanceName(const std::string& name);

struct Settings {
  std::filesystem::path source;  // the file read; empty for the built-in defaults
  // Device name as the program spells it ("COM1:") -> Linux device ("/dev/ttyS0",
  // "unix:/path/to/socket"). Without an entry "COMn:" is /dev/ttyS(n-1).
  std::map<std::wstring, std::string> devices;
  // The line of the file that gave each [devices] entry.
  std::map<std::wstring, std::uint32_t> deviceLines;
  // Key path below HKEY_LOCAL_MACHINE ("Drivers\\BuiltIn\\Serial") -> values.
  std::map<std::wstring, std::map<std::wstring, RegistryValue>> registry;
  // The line of the file that gave each registry value: key path, a
  // backslash and the value's name ("Drivers\\BuiltIn\\Serial\\Index").
  std::map<std::wstring, std::uint32_t> registryLines;
  std::filesystem::path powerSupplyDir = "/sys/class/power_supply";
  ResetMethod resetMethod = ResetMethod::Refuse;
  std::filesystem::path resetRecord;
  std::optional<std::filesystem::path> gpioDevice;  // absent: private memory
  std::uint64_t gpioBase = 0x40E00000;
  std::optional<std::string> traceFile;  // "-" is stderr; absent: off
  bool traceBytes = false;               // hex dump of every byte on the serial ports
  // A trace file that reaches this size is moved to FILE.1 and begun anew.
  std::uint64_t traceMaxBytes = kDefaultTraceMaxBytes;
  std::optional<std::filesystem::path> recordFile;       // the recording of the serial lines; absent: none
  std::optional<std::filesystem::path> recordFailedDir;  // where failed updates' recordings are kept
  unsigned recordFailedKeep = 20;                        // how many of them, the newest
  std::uint64_t recordLimitKib = 64 * 1024;              // a recording's size bound
  ModuleResetSettings moduleReset;
  ModemManagerSettings modemManager;
  std::optional<std::filesystem::path> imagesDir;   // absent: the images inside the program
  std::optional<std::filesystem::path> imagesKeys;  // present: the set's manifest must be signed by one of these
  bool imagesStandIns = false;                      // the generated stand-ins may go to a module
  std::string instanceName = kDefaultInstance;
  bool autoStart = true;    // the one-second AC check may start the update
  bool identifyAt = false;  // [update] identify = "at": the module's identity read with AT commands
};

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks a settings file; throws SettingsError ("FILE:LINE: key: what").
Settings LoadSettings(const std::filesystem::path& file);
// The file named by DUPLINK_PLATFORM, else /etc/duplink/platform.toml when it
// exists, else the defaults.
Settings LoadDefaultSettings();

// The settings in force for the whole process.
const Settings& CurrentSettings();
void InstallSettings(Settings settings);

// The Linux device for a device name: the [devices] entry, else the default
// mapping; empty when there is none.
std::string DevicePathFor(const std::wstring& deviceName);

// A device the program may open, with what it stands for and where that came
// from: "FILE:LINE" of its [devices] entry, or "built-in default".
struct DeviceOrigin {
  std::wstring name;   // "COM1:"
  std::string path;    // "/dev/ttyUSB0"; empty: none
  std::string origin;  // "/etc/duplink/platform.toml:3", "built-in default"
  bool given = false;  // named in [devices]
};
// "COM1:" (the update's line), the bridge's ports (the serial driver keys'
// Index, "COM3:", "COM5:"), "RIL1:", then every other [devices] entry, each once.
std::vector<DeviceOrigin> DeviceOrigins(const Settings& settings);
// "COM1: /dev/ttyUSB0 (FILE:3)", "RIL1: none (no [devices] entry)".
std::string DeviceOriginLine(const DeviceOrigin& device);

// What the settings give that will fail when used, though they read: where
// ("FILE:LINE") and what.
struct SettingsProblem {
  std::string where;
  std::string what;
};
// Each serial driver key's "Index" that the bridge cannot take as its port's
// number (it takes an integer, 0 to 9, for "COM0:" to "COM9:"): a string, or
// a number out of that range, which leaves the bridge's port without a name.
std::vector<SettingsProblem> BridgeIndexProblems(const Settings& settings);

}  // namespace platform
