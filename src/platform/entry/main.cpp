// The program's entry: the platform's runtime around WinMain.
//
// It reads the command line, loads and installs the platform settings,
// configures the debug channel, picks the renderer (Qt when a display is
// reachable and Qt was built, else the console) and calls WinMain on this
// thread, which becomes the user-interface thread. `--command` instead sends
// one command to the running copy (of an instance) and ends; `--version`
// prints what this build is. `--update` makes the run one update: on the
// console unless --display qt, every box answered, ended with the update's
// outcome; `--events FILE` writes the event stream. Exit statuses:
//   WinMain's result        the program ran (0 normal end, 1 no window class,
//                           16 no main window, 255 (-1) another copy was running,
//                           told on stderr)
//   17                      the window's display went away while no update ran
//                           (one that ran ends as interrupted, 28)
//   0                       --help, --version, or --command delivered
//   2                       bad command line (an empty --platform, --images or --command
//                           value too), bad settings file, an image file of --images or
//                           [images] unreadable, not a regular file or of the wrong length,
//                           a set that differs from its manifest or whose signature no key of
//                           [images] keys verifies, a one-shot update of the generated stand-ins
//                           without [images] stand_ins = true, trace file that
//                           cannot be opened, a recording (--record, [trace] record or
//                           record_failed) that cannot be had, or --display qt that cannot be had
//   3                       --command: no running copy answered
//   4                       --command: the running copy did not answer in time
//   20..29                  an update ended (one-shot) or was interrupted: its
//                           outcome (the update's, src/update/update_outcome.h)
// The process ends with _exit after WinMain: threads the program leaves running
// (an update worker, the caster) end with it, as the system expects, and no
// static destructor runs under them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel/channel.h"
#include "platform/core/image_files.h"
#include "platform/core/module_reset.h"
#include "platform/core/output_files.h"
#include "platform/core/recorder.h"
#include "platform/core/settings.h"
#include "platform/entry.h"
#include "platform/events.h"
#include "platform/exit_status.h"
#include "platform/failure_note.h"
#include "platform/linux/linux_devices.h"
#include "platform/resources.h"
#include "platform/run.h"
#include "platform/trace.h"
#include "platform/ui.h"
#include "platform/ui/console/console.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"
#include "platform/update_history.h"
#include "platform/wide_utf8.h"
#ifdef DUPLINK_HAVE_QT
#include "platform/ui/qt/display_probe.h"
#include "platform/ui/qt/qt_renderer.h"
#endif

#ifndef DUPLINK_VERSION
#define DUPLINK_VERSION "unknown"
#endif
#ifndef DUPLINK_BUILD_TYPE
#ifdef NDEBUG
#define DUPLINK_BUILD_TYPE "release"
#else
#define DUPLINK_BUILD_TYPE "debug"
#endif
#endif

namespace exit_status = platform::exit_status;

namespace {

// Handshake attempts of a one-shot run without --attempts.
constexpr int kOneShotAttempts = 10;
// How long --command waits for a copy that is still starting to listen.
constexpr std::chrono::milliseconds kStartingCopyWait{5000};
// The program's window class, which --command looks the running copy up by, is
// the program's own data: a "TEXT" resource "WINDOWCLASS".
std::wstring ProgramWindowClass() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(instance, L"WINDOWCLASS", L"TEXT");
  if (found == nullptr) return {};
  const auto* text = static_cast<const wchar_t*>(LockResource(LoadResource(instance, found)));
  return text != nullptr ? std::wstring(text) : std::wstring();
}

const MenuTemplate* OperatorMenu() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(instance, L"OPERATOR", RT_MENU());
  return found != nullptr ? static_cast<const MenuTemplate*>(LockResource(LoadResource(instance, found))) : nullptr;
}

// A command by its number or by its name in the operator menu
// (IDM_BRIDGE_OPEN, any case). Only the commands the menu names: a number that
// no command has would reach the running copy and do nothing, and the sender
// would end with 0 as if it had done something.
std::optional<WORD> CommandId(const std::string& text) {
  const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (number && text.size() > 5) return std::nullopt;
  const unsigned long value = number ? std::stoul(text) : 0;
  const std::wstring name = platform::FromUtf8(text);
  if (const MenuTemplate* menu = OperatorMenu()) {
    for (WORD i = 0; i < menu->itemCount; ++i) {
      const MenuItemTemplate& item = menu->items[i];
      if (item.name == nullptr) continue;
      if (number ? item.command == value : platform::EqualNoCase(item.name, name)) return item.command;
    }
  }
  return std::nullopt;
}

std::string CommandNames() {
  std::string out;
  if (const MenuTemplate* menu = OperatorMenu()) {
    for (WORD i = 0; i < menu->itemCount; ++i) {
      const MenuItemTemplate& item = menu->items[i];
      if (item.name == nullptr) continue;
      out += "  " + platform::ToUtf8(item.name) + " (" + std::to_string(item.command) + ")\n";
    }
  }
  return out;
}

int SendCommand(const std::string& text, const std::string& instance) {
  const auto id = CommandId(text);
  if (!id) {
    std::cerr << "duplink: unknown command \"" << text << "\"; one of these names or numbers:\n" << CommandNames();
    return exit_status::kUsage;
  }
  // Straight to the channel rather than FindWindowW: a sender is not a copy of
  // the program and claims nothing, and it tells a copy that is not there from
  // one that does not answer.
  namespace channel = platform::ui::channel;
  const std::wstring windowClass = ProgramWindowClass();
  const auto dir = windowClass.empty() ? std::nullopt : platform::ui::ChannelDirectory();
  channel::Delivery delivery = channel::Delivery::NoServer;
  if (dir) {
    const std::string socket = channel::SocketPath(*dir, windowClass);
    switch (channel::FindRunning(socket, channel::Claim::Leave, kStartingCopyWait)) {
      case channel::Found::Running: delivery = channel::Send(socket, {channel::Request::Kind::Command, *id}); break;
      case channel::Found::Silent: delivery = channel::Delivery::NoAnswer; break;
      case channel::Found::None: break;
    }
  }
  switch (delivery) {
    case channel::Delivery::Delivered: return exit_status::kNormal;
    case channel::Delivery::NoAnswer:
      std::cerr << "duplink: the running copy of instance \"" << instance << "\" did not answer in time\n";
      return exit_status::kNoAnswer;
    case channel::Delivery::NoServer:
    case channel::Delivery::Refused: break;
  }
  if (dir) {
    const std::string socket = channel::SocketPath(*dir, windowClass);
    if (const std::string kind = channel::NotASocket(socket); !kind.empty())
      std::cerr << "duplink: " << socket << ": " << kind << " in the socket's place, not a socket\n";
  }
  // The instance it looked for: a sender on other settings than the copy's
  // looks for another instance, and must be told which.
  std::cerr << "duplink: no running copy of instance \"" << instance
            << "\" answered (--instance, or [instance] "
               "name of the settings, names another)\n";
  return exit_status::kNoInstance;
}

// The single-instance claim as early as the program's start: a `--command`
// sent while this copy still reads its settings or starts its renderer then
// waits for its window instead of finding nobody. WinMain's own check finds
// the claim this process holds (or the copy that runs).
// True when another copy holds the instance (WinMain will then end with 255).
bool ClaimInstanceEarly() {
  const std::wstring windowClass = ProgramWindowClass();
  if (windowClass.empty()) return false;
  if (const auto dir = platform::ui::ChannelDirectory())
    return platform::ui::channel::FindRunning(platform::ui::channel::SocketPath(*dir, windowClass),
                                              platform::ui::channel::Claim::Take,
                                              std::chrono::milliseconds(0)) != platform::ui::channel::Found::None;
  return false;
}

// Whether another copy of the instance ran when this one claimed it: its
// event file, which may be the one this copy is given, is then never
// truncated.
bool AnotherCopyFound = false;

// The image set that --images or the settings name, checked against its
// manifest and, with [images] keys, its signature; 0, or 1 after telling why
// on stderr.
int UseImages(const platform::ImageSetChoice& choice) {
  try {
    platform::UseImageSet(choice);
  } catch (const platform::ImageFileError& e) {
    std::cerr << "duplink: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// The instance a --command goes to: --instance, else the one the settings
// (--platform FILE, else the default ones) name. Empty, after telling why on
// stderr, when --platform names a file that cannot be read.
std::optional<std::string> CommandInstance(const std::string& instance, const std::string& platformFile) {
  if (!instance.empty()) return instance;
  try {
    return platformFile.empty() ? platform::LoadDefaultSettings().instanceName
                                : platform::LoadSettings(platformFile).instanceName;
  } catch (const platform::SettingsError& e) {
    if (!platformFile.empty()) {
      std::cerr << "duplink: " << e.what() << "\n";
      return std::nullopt;
    }
    // A copy started on the same default settings refuses them too; the
    // default instance is the one a sender can hope to reach.
    return std::string(platform::kDefaultInstance);
  }
}

// The event stream on --events: a file, or standard output, which the pane's
// text then leaves for standard error so that the stream stays JSON.
bool OpenEvents(const std::string& target) {
  if (target.empty()) return true;
  const std::string why = platform::events::Open(target, STDOUT_FILENO, AnotherCopyFound);
  if (!why.empty()) {
    std::cerr << "duplink: --events: " << why << "\n";
    return false;
  }
  if (target == "-") ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return true;
}

// An empty value is a mistake, not a choice: "--images "$VENDOR_DIR"" with the
// variable unset would otherwise flash the built-in stand-ins without a word,
// as an empty "--platform" would run on defaults.
CLI::Validator NotEmpty(const std::string& why) {
  return CLI::Validator([why](const std::string& value) { return value.empty() ? why : std::string(); }, "");
}

[[noreturn]] void End(int status) {
  // A reader that keeps up gets the final event; one that does not is not
  // waited for long.
  platform::events::Flush(std::chrono::seconds(2));
  // No reset command outlives the program, however it ends, and no socket of
  // its channel stays behind.
  platform::EndResetCommands();
  platform::ui::channel::RemoveOwnSockets();
  std::fflush(nullptr);
  platform::FlushTrace();
  std::_Exit(status & 0xFF);
}

// What the command line asks for.
struct Options {
  std::string platformFile;
  std::string display;
  std::string traceFile;
  std::string command;
  std::string imagesDir;
  std::string eventsTarget;
  std::string instance;
  std::string recordFile;
  bool recordOverwrite = false;
  bool traceBytes = false;
  bool yes = false;
  bool version = false;
  bool check = false;
  bool connect = false;
  bool update = false;
  bool resumeRadio = false;
  bool history = false;
  bool json = false;
  int waitAc = -1;
  int attempts = -1;
};

// Reads the command line into `o`. A status when the program ends here:
// --help (0), or a mistake, told on standard error (2).
std::optional<int> ParseCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{"Duplink: firmware update of the handheld's radio module, and a serial bridge to it"};
  app.add_option("--platform", o.platformFile,
                 "platform settings file (TOML); default $DUPLINK_PLATFORM, "
                 "/etc/duplink/platform.toml, or built-in defaults")
      ->type_name("FILE")
      ->check(NotEmpty("the settings file's name is empty"));
  app.add_option("--display", o.display,
                 "qt (a window) or console (standard output); default qt when a display "
                 "is reachable")
      ->check(CLI::IsMember({"qt", "console"}));
  app.add_option("--trace", o.traceFile, "write the debug channel to FILE (\"-\": standard error, \"none\": no trace)")
      ->type_name("FILE");
  app.add_flag("--trace-bytes", o.traceBytes, "also trace every byte on the serial ports");
  app.add_option("--record", o.recordFile,
                 "record every byte, line setting and modem line change of the serial ports, with the "
                 "update's landmarks, in FILE (pcapng, for Wireshark or q731-sim --replay)")
      ->type_name("FILE.pcapng")
      ->check(NotEmpty("the recording's name is empty"));
  app.add_flag("--record-overwrite", o.recordOverwrite, "with --record: replace FILE when it exists");
  app.add_flag("-y,--yes", o.yes, "answer every message box with OK at once");
  app.add_option("--command", o.command,
                 "send command ID (a number or a name such as IDM_BRIDGE_OPEN) to the "
                 "running copy and exit")
      ->type_name("ID")
      ->check(NotEmpty("the command is empty"));
  app.add_option("--images", o.imagesDir,
                 "take the four images from DIR (boot1.bin, boot2.bin, file_size.bin, "
                 "firmware.bin) instead of the built-in ones")
      ->type_name("DIR")
      ->check(NotEmpty("the directory is empty; leave the option out for the built-in images"));
  app.add_flag("--version", o.version,
               "print the version, the build type and the image set in use (its version, whether it was verified, "
               "each image's length and SHA-256)");
  app.add_flag("--check", o.check,
               "print each device the settings give, with its path and where it came from, check each (and the "
               "reset line) without opening it, and exit: 0 when all can be used, 2 otherwise");
  app.add_flag("--connect", o.connect,
               "with --check: connect to each rfc2217:// port and tell which of the update's line settings its "
               "server confirms (the server opens its device, which moves its modem lines)")
      ->needs("--check");
  app.add_flag("--update", o.update,
               "one update and end: start it at once (on the console unless --display qt), answer "
               "every box with OK, exit with its outcome (0 done, 20-29 failed)");
  app.add_flag("--resume-radio", o.resumeRadio,
               "with --update: give the radio interface back when the update ends, however it ends "
               "(for a caller that will not send IDM_RIL_RESUME: an over-the-air engine)")
      ->needs("--update");
  app.add_option("--wait-ac", o.waitAc, "with --update: wait up to SECONDS for AC power")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 86400))
      ->needs("--update");
  app.add_option("--attempts", o.attempts,
                 "at most N handshake attempts per update, 0 for no limit (default: 10 with --update, "
                 "else no limit)")
      ->type_name("N")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--events", o.eventsTarget, "write the event stream (JSON Lines) to FILE (\"-\": standard output)")
      ->type_name("FILE")
      ->check(NotEmpty("the event file's name is empty; \"-\" is standard output"));
  app.add_option("--instance", o.instance,
                 "the instance to run as or to send --command to (default: [instance] name of the "
                 "settings, \"default\")")
      ->type_name("NAME")
      ->check(NotEmpty("the instance's name is empty"));
  app.add_flag("--history", o.history,
               "print the updates this user's instances made (with --instance NAME: that instance's), oldest "
               "first, and exit");
  app.add_flag("--json", o.json, "with --history: one JSON object a line (docs/history.schema.json)")
      ->needs("--history");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? exit_status::kNormal : exit_status::kUsage;
  }
  if (!o.instance.empty() && !platform::ValidInstanceName(o.instance)) {
    std::cerr << "duplink: --instance: \"" << o.instance << "\": 1 to " << platform::kMaxInstanceName
              << " letters, digits, '.', '_' or '-', not starting with '.'\n";
    return exit_status::kUsage;
  }
  if (!o.command.empty() && (o.update || !o.eventsTarget.empty())) {
    std::cerr << "duplink: --command sends one command; it takes neither --update nor --events\n";
    return exit_status::kUsage;
  }
  return std::nullopt;
}

// --version: the build and the image set in use (--images, else the settings'
// [images], when they read): its source, version, whether it was verified, and
// each image's length and SHA-256.
int PrintVersion(const Options& o) {
  std::cout << "duplink " << DUPLINK_VERSION << " (" << DUPLINK_BUILD_TYPE << ")\n";
  platform::ImageSetChoice choice;
  try {
    const platform::Settings s =
        o.platformFile.empty() ? platform::LoadDefaultSettings() : platform::LoadSettings(o.platformFile);
    choice = {s.imagesDir, s.imagesKeys};
  } catch (const platform::SettingsError&) {
    // --version reports the build; a bad settings file is told when the program runs.
  }
  if (!o.imagesDir.empty()) choice.dir = o.imagesDir;
  if (UseImages(choice) != 0) return exit_status::kUsage;
  const std::vector<std::string> lines = platform::ImageSetLines();
  std::cout << lines.front() << "\n";
  for (const std::string& line : platform::ImageSetTrustLines()) std::cout << line << "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) std::cout << lines[i] << "\n";
  std::cout.flush();
  return exit_status::kNormal;
}

// --history: every whole entry of the history, as a table or as JSON Lines.
int PrintHistory(const Options& o) {
  const std::vector<platform::history::HistoryEntry> entries = platform::history::ReadHistory(o.instance);
  if (o.json) {
    for (const auto& e : entries) std::cout << platform::history::HistoryJsonLine(e) << "\n";
  } else if (entries.empty()) {
    std::cout << "no updates recorded" << (o.instance.empty() ? "" : " for instance \"" + o.instance + "\"") << "\n";
  } else {
    std::cout << platform::history::HistoryTable(entries);
  }
  std::cout.flush();
  return exit_status::kNormal;
}

// A start that finds the journal of an update that never ended (the program
// was killed, or the power went) says so, on standard error, in the trace and
// as an event; the update is recorded in the history as interrupted.
void TellCutUpdate(const std::string& instance, bool updating) {
  const auto cut = platform::history::TakeInterruptedUpdate(instance);
  if (!cut) return;
  std::string where = "the " + cut->stage + " stage";
  if (cut->block > 0) where += ", block " + std::to_string(cut->block);
  const std::string line = "the last update of instance \"" + instance + "\" (started " +
                           platform::history::IsoTime(cut->startedMs) + ") was cut short at " + where +
                           "; recorded in the history as interrupted" + (updating ? "; updating again" : "");
  std::cerr << "duplink: " << line << "\n";
  NKDbgPrintfW(L"Resumed: %s\r\n", platform::FromUtf8(line).c_str());
  platform::events::Resumed(cut->stage, cut->block, platform::history::IsoTime(cut->startedMs), cut->identity,
                            cut->setVersion);
}

// --command: to the running copy of the instance it names.
int SendCommandToInstance(const Options& o) {
  const auto target = CommandInstance(o.instance, o.platformFile);
  if (!target) return exit_status::kUsage;
  platform::ui::channel::UseInstance(*target);
  return SendCommand(o.command, *target);
}

// Whether the trace and the event stream may be written where they are named:
// never over the settings, the images, each other or a device (told on
// standard error when not).
bool OutputsAllowed(const Options& o, const platform::Settings& settings) {
  struct Output {
    const char* option;
    std::string name;
    std::string other;
  };
  const Output outputs[] = {{"--trace", settings.traceFile.value_or(""), o.eventsTarget},
                            {"--events", o.eventsTarget, settings.traceFile.value_or("")}};
  for (const Output& out : outputs) {
    if (out.name.empty()) continue;
    const platform::RunFiles files{settings.source.string(), settings.imagesDir, {out.other}};
    if (const std::string why = platform::OutputFileProblem(out.name, files); !why.empty()) {
      std::cerr << "duplink: " << out.option << ": " << why << "\n";
      return false;
    }
  }
  return true;
}

// The platform settings with the command line's overrides, the instance they
// name claimed and the trace configured; none, after telling why on standard
// error, when the settings file or the trace cannot be had.
std::optional<platform::Settings> LoadPlatformSettings(const Options& o) {
  // The settings come before the instance's claim: they name the instance.
  platform::Settings settings;
  try {
    settings = o.platformFile.empty() ? platform::LoadDefaultSettings() : platform::LoadSettings(o.platformFile);
    // "none" turns the trace off whatever the settings say ("./none" is a file).
    if (o.traceFile == "none")
      settings.traceFile.reset();
    else if (!o.traceFile.empty())
      settings.traceFile = o.traceFile;
    if (o.traceBytes) settings.traceBytes = true;
    if (!o.recordFile.empty()) settings.recordFile = o.recordFile;
  } catch (const platform::SettingsError& e) {
    std::cerr << "duplink: " << e.what() << "\n";
    return std::nullopt;
  }
  if (!o.instance.empty()) settings.instanceName = o.instance;
  if (!o.imagesDir.empty()) settings.imagesDir = o.imagesDir;
  if (!OutputsAllowed(o, settings)) return std::nullopt;
  platform::ui::channel::UseInstance(settings.instanceName);
  AnotherCopyFound = ClaimInstanceEarly();
  try {
    platform::ConfigureTrace(settings);
  } catch (const platform::SettingsError& e) {
    std::cerr << "duplink: " << e.what() << "\n";
    return std::nullopt;
  }
  return settings;
}

platform::RunOptions RunOptionsFor(const Options& o, const platform::Settings& settings) {
  platform::RunOptions run;
  run.oneShotUpdate = o.update;
  if (o.waitAc >= 0) run.waitAc = std::chrono::seconds(o.waitAc);
  run.attempts = o.attempts >= 0 ? o.attempts : (o.update ? kOneShotAttempts : 0);
  run.resumeRadioAtEnd = o.resumeRadio;
  run.autoStart = settings.autoStart;
  run.identifyAt = settings.identifyAt;
  run.instance = settings.instanceName;
  return run;
}

// Installs the settings and traces which device is which, and why: a path that
// came from a default and not from the file is what a misspelt entry leaves
// behind.
void UseSettings(platform::Settings settings) {
  platform::InstallSettings(std::move(settings));
  for (const platform::DeviceOrigin& d : platform::DeviceOrigins(platform::CurrentSettings()))
    NKDbgPrintfW(L"%s\r\n", platform::FromUtf8(platform::DeviceOriginLine(d)).c_str());
}

// The recording the settings or --record ask for; false, after telling why on
// standard error, when it cannot be had.
bool StartRecording(const Options& o, const platform::ImageSetChoice& images) {
  const platform::Settings& settings = platform::CurrentSettings();
  platform::recording::StartOptions start;
  start.overwrite = o.recordOverwrite;
  start.application = std::string("duplink ") + DUPLINK_VERSION;
  if (!settings.source.empty()) start.refused.push_back(settings.source);
  if (images.dir)
    for (const char* name : {"boot1.bin", "boot2.bin", "file_size.bin", "firmware.bin"})
      start.refused.push_back(*images.dir / name);
  // Never over the trace or the event stream (the inputs Start refuses itself).
  if (settings.recordFile) {
    const platform::RunFiles outputs{{}, std::nullopt, {settings.traceFile.value_or(""), o.eventsTarget}};
    if (const std::string why = platform::OutputFileProblem(settings.recordFile->string(), outputs); !why.empty()) {
      std::cerr << "duplink: --record: " << why << "\n";
      return false;
    }
  }
  const std::string why = platform::recording::Start(settings, start);
  if (why.empty()) return true;
  std::cerr << "duplink: --record: " << why << "\n";
  return false;
}

// --check: the exit status. The image set is judged as an update would judge
// it: one that would be refused is a problem like a missing device. With
// --connect, ports over the network are connected to.
int CheckDevices(const platform::ImageSetChoice& images, bool connect) {
  int problems = platform::linuxdev::CheckSetup(platform::CurrentSettings(), std::cout, std::cerr, connect);
  std::cout.flush();
  if (UseImages(images) != 0) {
    ++problems;
  } else if (const std::string refusal = platform::ImagesRefusal(); !refusal.empty()) {
    std::cerr << "duplink: " << refusal << "\n";
    ++problems;
  }
  return problems == 0 ? exit_status::kNormal : exit_status::kUsage;
}

// The images, the event stream and the run options in place for WinMain;
// false, after telling why on standard error, when the images or the event
// file cannot be had, or when a one-shot update would send images it must not
// (the generated stand-ins, without [images] stand_ins = true): refused before
// the radio interface or the line is touched.
bool PrepareRun(const Options& o, const platform::ImageSetChoice& images, const platform::RunOptions& run) {
  if (UseImages(images) != 0) return false;
  platform::TraceImageSet();
  if (o.update) {
    if (const std::string refusal = platform::ImagesRefusal(); !refusal.empty()) {
      NKDbgPrintfW(L"Update failed: %s\r\n", platform::FromUtf8(refusal).c_str());
      std::cerr << "Update failed: " << refusal << "\n";
      return false;
    }
  }
  if (!OpenEvents(o.eventsTarget)) return false;
  platform::events::Start(DUPLINK_VERSION, run.instance,
                          platform::linuxdev::StableNames(platform::DevicePathFor(L"COM1:")));
  platform::InstallRunOptions(run);
  TellCutUpdate(run.instance, run.oneShotUpdate);
  return true;
}

// Whether the window renderer runs: --display qt, or no --display and a
// reachable display. None, after telling why on standard error, when --display
// qt cannot be had.
std::optional<bool> ChooseQt(const std::string& display) {
#ifdef DUPLINK_HAVE_QT
  std::string why;
  const bool reachable = display != "console" && platform::ui::qt::DisplayReachable(&why);
  if (display == "qt" && !reachable) {
    std::cerr << "duplink: --display qt: " << why << "\n";
    return std::nullopt;
  }
  return reachable;
#else
  if (display == "qt") {
#ifdef DUPLINK_WINDOW_PROGRAM
    // The console program of a build whose window is a program of its own.
    std::cerr << "duplink: --display qt: this duplink has no window; " DUPLINK_WINDOW_PROGRAM
                 " (the same program with it) has\n";
#else
    std::cerr << "duplink: --display qt: this build has no Qt\n";
#endif
    return std::nullopt;
  }
  return false;
#endif
}

#ifdef DUPLINK_HAVE_QT
// The display went away under the window (Qt's renderer has stood down, on
// this, the window thread): the program closes as on SIGTERM, with the cause
// told. The close runs its own message loop here, since the loop Qt was
// called from is never returned to: an update that runs ends as interrupted
// (28, "...; the display went away"); without one the status is 17.
[[noreturn]] void EndWithoutDisplay() {
  platform::NoteCloseReason(L"the display went away");
  platform::RequestTermination();
  int status = exit_status::kNormal;
  if (HWND main = platform::ui::MainWindow(); main != nullptr && PostMessageW(main, WM_CLOSE, 0, 0)) {
    MSG msg = {};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    status = static_cast<int>(msg.wParam);
  }
  if (status == exit_status::kNormal) {
    status = exit_status::kDisplayGone;
    std::cerr << "duplink: the display went away\n";
  }
  End(status);
}
#endif

// Installs the chosen renderer on this thread, where it stays until the
// process ends.
void StartRenderer(bool useQt, bool yes, [[maybe_unused]] char* programName) {
#ifdef DUPLINK_HAVE_QT
  if (useQt) {
    // Qt reads options of its own from the argv it is given (-platform,
    // -display, with one dash or two), which are this program's options too:
    // it gets only the program's name.
    static int qtArgc = 1;
    static char* qtArgv[] = {programName, nullptr};
    platform::ui::qt::Start(qtArgc, qtArgv);
    platform::ui::qt::AnswerBoxesAtOnce(yes);
    platform::ui::qt::OnDisplayLost(EndWithoutDisplay);
  }
#endif
  if (!useQt) {
    // Never destroyed: the process ends with _exit (End).
    static std::unique_ptr<platform::ui::Renderer> console;
    console = platform::ui::console::MakeRenderer({yes});
    platform::ui::SetRenderer(console.get());
  }
}

// WinMain's result is the exit status; a start-up that failed is one line on
// standard error with its cause, and so is another copy found running. The
// program's own texts and exit code stay what they are.
void TellOutcome(int status) {
  if (status == exit_status::kNoWindowClass || status == exit_status::kNoMainWindow) {
    std::string cause = platform::LatestFailure();
    if (cause.empty())
      cause = status == exit_status::kNoWindowClass ? "the window class could not be registered"
                                                    : "the main window could not be created";
    std::cerr << "duplink: " << cause << "\n";
  }
  if (status == exit_status::kAlreadyRunning) {
    const std::string line = "duplink: another copy of instance \"" + platform::CurrentRunOptions().instance +
                             "\" is already running; it was brought to the front (--instance, or [instance] name, "
                             "runs another)";
    std::cerr << line << "\n";
    // The stream that began with this run's start event ends too.
    platform::events::AnotherCopyRuns(platform::FromUtf8(line));
  }
}

// Standard input, output and error closed by whoever started the program are
// opened on /dev/null, before anything else opens a descriptor: otherwise the
// program's own (the signal descriptor, the event file) would take their
// numbers, and a write meant for standard output would land there.
void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since the ones below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // Before any thread exists, so that every thread inherits the mask.
  platform::ui::console::TerminationSignals::Block();
  // From here on SIGINT and SIGTERM end the program: before the main window
  // exists as the signal would, afterwards by closing the window.
  platform::ui::console::TerminationSignals signals;
  // A closed standard output or a peer gone from a socket is an error to the
  // writer, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (const auto status = ParseCommandLine(argc, argv, options)) return *status;
  if (options.version || options.history || !options.command.empty()) signals.NoWindow();
  if (options.version) return PrintVersion(options);
  if (options.history) return PrintHistory(options);
  if (!options.command.empty()) {
    return SendCommandToInstance(options);
  }
  // From here a main window comes (unless the start fails): a signal before it
  // waits for it, so that the run ends with its final line and event.
  if (options.check)
    signals.NoWindow();
  else
    signals.ExpectWindow();

  std::optional<platform::Settings> settings = LoadPlatformSettings(options);
  if (!settings) return exit_status::kUsage;
  const platform::ImageSetChoice images{settings->imagesDir, settings->imagesKeys};
  const platform::RunOptions run = RunOptionsFor(options, *settings);
  UseSettings(std::move(*settings));
  if (options.check) End(CheckDevices(images, options.connect));
  if (!StartRecording(options, images)) End(exit_status::kUsage);
  if (!PrepareRun(options, images, run)) End(exit_status::kUsage);

  // A one-shot run answers its boxes itself and shows no window unless asked to.
  if (options.update) {
    options.yes = true;
    if (options.display.empty()) options.display = "console";
  }
  const std::optional<bool> useQt = ChooseQt(options.display);
  if (!useQt) return exit_status::kUsage;
  StartRenderer(*useQt, options.yes, argv[0]);

  std::wstring commandLine;
  const int status = WinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOW);
  TellOutcome(status);
  End(status);
}
