// The programs under measurement, driven the way a user or a test drives them.
//
// Tools: where the bench finds duplink, q731-sim and socat, and the private
// runtime directory every duplink it starts uses. That directory holds the
// single-instance socket; a private one keeps the bench's copies from meeting a
// duplink that someone else runs on this machine at the same time (a second
// copy would only bring the first to the front and end).
//
// Duplink: one running `duplink --display console`, its log pane text going to a
// file the bench watches for the texts it waits on (banner, bridge opened), and
// commands sent to it with `duplink --command NAME`, as any sender may.
// BenchLines are what it runs on when no simulator is needed: two pty pairs of
// the bench's own and a platform settings file naming their slaves, no AC.
//
// Sim: one running q731-sim in its own directory, ready once it has printed
// "ready DIR/platform.toml"; its report.json can be read while it runs and once
// more after it ends. CheckFirmwareWhole holds the update to what the module
// really received: DIR/received/firmware.bin byte for byte equal to the build's
// image and the report's verdict "accepted".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "pty_pair.h"

namespace bench {

struct Tools {
  std::filesystem::path duplink, sim, socat, station, firmware_image, out_dir;
  std::filesystem::path ser2net;      // figure 8 only: found when it runs
  std::filesystem::path runtime_dir;  // XDG_RUNTIME_DIR for every duplink
};

class Duplink {
 public:
  // Starts `duplink --display console --platform FILE [extra...]`, stdout to `console`.
  static Duplink Start(const Tools& tools, const std::filesystem::path& platform_file,
                       const std::filesystem::path& console, const std::vector<std::string>& extra = {});

  Child& child() { return child_; }
  const std::filesystem::path& console() const { return console_; }
  std::string WaitForText(const std::string& text, std::chrono::milliseconds timeout, const std::string& what);
  // Sends a command to this running copy; throws when the sender fails.
  void Command(const std::string& name);
  // SIGTERM closes the window: the program must end with exit code 0.
  ExitInfo Close();
  // For a failure message: how the program ended, if it has, and its stderr.
  std::string EndingNote();

  static constexpr const char* kBanner = "Please plug in AC first!!";

 private:
  const Tools* tools_ = nullptr;
  std::filesystem::path platform_, console_, stderr_;
  Child child_;
};

// The environment of every duplink the bench starts: the private runtime
// directory, and no display or settings variables that could reach past the
// command line.
void SetDuplinkEnv(const Tools& tools, SpawnOptions& options);

class Sim {
 public:
  // Starts q731-sim --dir RUN/handheld with `args` and waits for "ready".
  static Sim Start(const Tools& tools, const std::filesystem::path& run_dir, const std::vector<std::string>& args);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& platform_file() const { return platform_; }
  Child& child() { return child_; }

  nlohmann::json Report() const;
  // Waits (on the directory, no timer) until `holds(report)`; returns that report.
  nlohmann::json WaitForReport(const std::function<bool(const nlohmann::json&)>& holds,
                               std::chrono::milliseconds timeout, const std::string& what, int also = -1) const;
  // Ends the simulator (SIGTERM) and returns its final report.
  nlohmann::json Stop();

  // Throws BenchFailure unless the module received the whole firmware and accepted it.
  void CheckFirmwareWhole(const nlohmann::json& report, const std::filesystem::path& image) const;

 private:
  std::filesystem::path dir_, platform_, stdout_;
  Child child_;
};

// The bridge's peer port in the bench's runs: the IrDA port "COM3:" (the
// program's default choice, opened without line set-up) or the Bluetooth UART
// (registry "Drivers\BuiltIn\Serial2" Index 2, "COM2:", set up like FFUART,
// chosen with IDM_PEER_BT before the bridge opens).
enum class Peer { Irda, Bt };

// A platform settings file for the bench's own pty pairs: "COM1:" (FFUART,
// registry Index 1) and the peer mapped to the slaves, no AC supply (an empty
// supply directory: no update starts), device reset refused, no trace.
std::filesystem::path WriteBridgePlatform(const std::filesystem::path& dir, const std::string& com1, Peer peer,
                                          const std::string& peer_device);

// The bench's own lines for one duplink run: DIR made afresh, a pty pair for
// "COM1:" and one for the peer, and DIR/platform.toml mapping their slaves
// (WriteBridgePlatform). The harness holds the masters.
struct BenchLines {
  std::filesystem::path dir;
  PtyPair ff, peer;
  std::filesystem::path platform;

  static BenchLines Make(const std::filesystem::path& dir, Peer peer);
};

// Starts duplink on `lines`, its console text in DIR/console.out, and waits
// until its banner is there.
Duplink StartAtBanner(const Tools& tools, const BenchLines& lines);

// Opens the bridge on a running duplink with the bench's peer and waits until
// both pumps run; throws when a port did not open.
void OpenBridge(Duplink& duplink, Peer peer, const std::string& what);
// Closes it and waits until both ports are released.
void CloseBridge(Duplink& duplink);

}  // namespace bench
