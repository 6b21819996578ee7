// Harness of the update's protocol tests: the simulated handheld as a child
// process, the platform settings it writes, the tests' user-interface thread
// (support/ui_thread.h: a main window with the log pane and its message loop),
// a recording renderer that answers message boxes at once, and the
// device-reset hook.
//
//   UpdateRig rig({"--fail-stage", "1:2"});
//   EXPECT_EQ(rig.Start(), 1);            // StartUpdate on the user-interface thread
//   ASSERT_TRUE(rig.WaitWorker());        // the update worker has ended
//   rig.StopSim();                        // final report.json
//   EXPECT_EQ(rig.Pane(), L"...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "platform/ui/renderer.h"
#include "platform/wintypes.h"
#include "support/recording_renderer.h"
#include "support/ui_thread.h"

namespace update_harness {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes ReadBytes(const std::string& path);
// The build's image file (DUPLINK_IMAGE_DIR): boot1.bin, boot2.bin, firmware.bin.
Bytes ImageFile(const std::string& name);

// q731-sim --dir TMP/hh ARGS as a child process, ready once it has printed its
// "ready" line. The temporary directory goes with the object.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& settings() const { return settings_; }
  // The device "COM1:" maps to (from platform.toml).
  std::string Com1Path() const;
  // SIGTERM and wait; the exit status. Idempotent.
  int Stop();
  nlohmann::json Report() const;
  Bytes Received(const std::string& name) const { return ReadBytes(dir_ + "/received/" + name); }
  std::string Stderr() const;

 private:
  std::string tmp_, dir_, settings_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Another process holding a device the way a serial user holds it (flock).
class PortHolder {
 public:
  explicit PortHolder(const std::string& path);
  ~PortHolder();
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// A message box the renderer saw (each is answered IDOK at once).
struct BoxSeen {
  std::wstring text, caption;
  HWND owner;
  UINT type;
  std::int32_t keepForeground;  // KeepForeground when the box came up
  Clock::time_point at;
};

// The rig's renderer: records the pane's appends (TimedAppends), each box, and
// the task progress, and forwards nothing (no screen).
class RecordingRenderer final : public test_support::RecordingRenderer {
 public:
  RecordingRenderer() : test_support::RecordingRenderer("update-harness", nullptr) {}
  void ShowMessageBox(const platform::ui::BoxRequest& request) override;
  void ProgressChanged(HWND window, const platform::ui::TaskProgress& progress) override;

  // Each stage text the task progress showed, in order (a final state too), and
  // the latest state.
  std::vector<std::wstring> ProgressStages() const;
  platform::ui::TaskProgress LatestProgress() const;
  std::vector<BoxSeen> Boxes() const;
  // Runs on the box's thread before the box is answered.
  std::function<void()> onBox;

 private:
  std::vector<BoxSeen> boxes_;
  std::vector<std::wstring> stages_;
  platform::ui::TaskProgress latest_;
};

// A whole rig for one update against one simulated handheld.
class UpdateRig {
 public:
  explicit UpdateRig(const std::vector<std::string>& simArgs = {});
  ~UpdateRig();

  SimProcess& sim() { return *sim_; }
  RecordingRenderer& renderer() { return renderer_; }
  // StartUpdate on the user-interface thread; its result.
  int Start();
  // Waits for the worker of the last accepted start to end.
  bool WaitWorker(milliseconds limit = milliseconds(240000));
  // Ends the simulator (its report is final afterwards) and returns the report.
  nlohmann::json StopSim();
  std::wstring Pane() const;
  // The tool's trace lines without their time stamps (UTF-8).
  std::vector<std::string> Traces() const;
  // Device-reset requests that reached the restart hook, with their times.
  std::vector<Clock::time_point> Restarts() const;
  // Runs when the restart hook is reached, before it returns.
  std::function<void()> onRestart;

 private:
  std::unique_ptr<SimProcess> sim_;
  RecordingRenderer renderer_;
  std::unique_ptr<test_support::UiThread> ui_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> restarts_;
};

// Counts of equal lines.
long CountOf(const std::vector<std::string>& lines, const std::string& line);
// The progress marks of a full firmware stage: 27 lines of 23 and one of 12.
std::wstring FirmwareMarks();

}  // namespace update_harness
