// The protocol tests' harness: see update_harness.h.
#include "support/update_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/pane.h"
#include "platform/core/settings.h"
#include "platform/linux/device_reset.h"
#include "platform/threads.h"
#include "platform/trace.h"
#include "platform/ui.h"
#include "platform/ui/core.h"
#include "update/update_sequence.h"
#include "update/update_session.h"

// Runs one update against a simulated handheld in a child process and gathers what came of it.
// UpdateRig starts a SimProcess, loads the settings file whose path that process prints, installs
// the restart hook and renderer, then makes the window thread that carries out StartUpdate. Boxes,
// progress stages and restarts are recorded under a mutex and handed out as copies, so a test can
// read them while the update is still at work. Teardown goes through worker, window thread,
// renderer, hook and simulator in that order.
extern char** environ;

namespace update_harness {

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty result, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes ImageFile(const std::string& name) { return ReadBytes(std::string(DUPLINK_IMAGE_DIR) + "/" + name); }

long CountOf(const std::vector<std::string>& lines, const std::string& line) {
  long n = 0;
  for (const auto& l : lines) n += l == line ? 1 : 0;
  return n;
}

std::wstring FirmwareMarks() {
  // 27 * 23 + 12 = 633 marks in all; the last, short line carries no line break.
  std::wstring marks;
  for (int line = 0; line < 27; ++line) marks += std::wstring(23, L'#') + L"\r\n";
  return marks + std::wstring(12, L'#');
}

// ---- SimProcess -------------------------------------------------------------

namespace {

std::string MakeTempDir() {
  std::string pattern =
      (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/duplink-upd-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the new directory's path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The simulator's standard output, read on a thread of its own up to the end
// (it prints its report there at exit and must never block on a full pipe).
struct StdoutReader {
  // Set exactly once: with the first line, or with "" when the output ends before a newline.
  std::promise<std::string> ready;
  std::thread thread;
};

// Keyed by child pid. The reader thread keeps a plain pointer to its entry, so entries live on the
// heap and stay put when the map changes.
std::map<pid_t, std::unique_ptr<StdoutReader>>& Readers() {
  static std::map<pid_t, std::unique_ptr<StdoutReader>> readers;
  return readers;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  tmp_ = MakeTempDir();
  dir_ = tmp_ + "/hh";
  std::vector<std::string> argv = {DUPLINK_SIM_PATH, "--dir", dir_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers go into the strings of `argv`, which must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  // Both ends close on exec, and the child keeps only the copy made as its descriptor 1. With the
  // parent's write end closed too, the reader sees end of file once the child is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string errPath = tmp_ + "/sim.stderr";
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number itself instead of setting errno.
  const int e = ::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (e != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  auto reader = std::make_unique<StdoutReader>();
  std::future<std::string> readyLine = reader->ready.get_future();
  reader->thread = std::thread([fd = out[0], r = reader.get()] {
    std::string buffer;
    bool told = false;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      const auto nl = buffer.find('\n');
      // A line may arrive in several chunks, so the search covers the whole buffer. Later output
      // is still read, to keep the pipe from filling.
      if (!told && nl != std::string::npos) {
        r->ready.set_value(buffer.substr(0, nl));
        told = true;
      }
    }
    // Without this, a simulator that dies early would cost the constructor its full 20 s wait.
    if (!told) r->ready.set_value("");
    ::close(fd);
  });
  Readers()[pid_] = std::move(reader);

  if (readyLine.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("q731-sim did not get ready: " + Stderr());
  const std::string line = readyLine.get();
  if (line.rfind("ready ", 0) != 0) throw std::runtime_error("q731-sim did not start: " + line + " " + Stderr());
  // Drops the six characters of "ready ": "ready /tmp/a/p.toml" leaves "/tmp/a/p.toml".
  settings_ = line.substr(6);
}

SimProcess::~SimProcess() {
  // The child must have ended before its directory is removed, or it could still write there.
  Stop();
  std::filesystem::remove_all(tmp_);
}

std::string SimProcess::Com1Path() const {
  const platform::Settings s = platform::LoadSettings(settings_);
  return s.devices.at(L"COM1:");
}

int SimProcess::Stop() {
  // Once waited for, the pid may belong to another process, so a second call must not signal it.
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A death by signal is told as a shell does it: SIGTERM (15) gives 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto it = Readers().find(pid_);
  if (it != Readers().end()) {
    // The join comes before the erase because destroying a thread that is still joinable ends the
    // program.
    it->second->thread.join();
    Readers().erase(it);
  }
  return *status_;
}

nlohmann::json SimProcess::Report() const {
  std::ifstream in(dir_ + "/report.json");
  // A missing or malformed report gives a discarded JSON value, not an exception.
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::string SimProcess::Stderr() const {
  std::ifstream in(tmp_ + "/sim.stderr");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- PortHolder -------------------------------------------------------------

PortHolder::PortHolder(const std::string& path) {
  // `ready` brings back the child's one-byte answer; `release` carries no data, and closing its
  // write end tells the child to exit.
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and _exit.
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // LOCK_NB makes a lock held elsewhere fail at once, so the parent gets a 0 instead of waiting.
    const char held = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
    (void)!::write(ready[1], &held, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char held = 0;
  // If the fork failed or the child died early, the read meets end of file and holding_ stays
  // false.
  if (::read(ready[0], &held, 1) == 1) holding_ = held == 1;
  ::close(ready[0]);
}

PortHolder::~PortHolder() {
  // Closing comes first: the child exits only after its read ends, so waiting before that would
  // never return.
  if (release_fd_ >= 0) ::close(release_fd_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// ---- RecordingRenderer ------------------------------------------------------

void RecordingRenderer::ShowMessageBox(const platform::ui::BoxRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // KeepForeground is read before onBox runs, as the hook may change it. The lock is released by
    // then, so the hook can call Boxes().
    boxes_.push_back({request.text, request.caption, request.owner, request.type, KeepForeground.load(), Clock::now()});
  }
  if (onBox) onBox();
  test_support::RecordingRenderer::ShowMessageBox(request);
}

void RecordingRenderer::ProgressChanged(HWND window, const platform::ui::TaskProgress& progress) {
  {
    std::lock_guard lock(mutex_);
    // Only a change of stage is added: A, A, B, A is kept as A, B, A. Inactive progress adds no
    // stage but still becomes the latest state.
    if (progress.active && (stages_.empty() || stages_.back() != progress.stage)) stages_.push_back(progress.stage);
    latest_ = progress;
  }
  test_support::RecordingRenderer::ProgressChanged(window, progress);
}

std::vector<std::wstring> RecordingRenderer::ProgressStages() const {
  std::lock_guard lock(mutex_);
  return stages_;
}

platform::ui::TaskProgress RecordingRenderer::LatestProgress() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::vector<BoxSeen> RecordingRenderer::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

// ---- UpdateRig --------------------------------------------------------------

UpdateRig::UpdateRig(const std::vector<std::string>& simArgs) {
  // Both are globals that outlive a rig, so each rig sets them anew.
  LogMode = 3;
  KeepForeground = 1;
  sim_ = std::make_unique<SimProcess>(simArgs);
  platform::InstallSettings(platform::LoadSettings(sim_->settings()));
  platform::ConfigureTrace(platform::CurrentSettings());
  // The hook holds `this`, so the destructor has to clear it. onRestart runs outside the lock and
  // may call Restarts().
  platform::SetRestartHook([this] {
    {
      std::lock_guard lock(mutex_);
      restarts_.push_back(Clock::now());
    }
    if (onRestart) onRestart();
  });
  platform::ui::SetRenderer(&renderer_);
  // StartUpdate holds the user-interface thread for its 5.5 s of waits and the
  // radio interface's calls: the guard only catches a real deadlock.
  ui_ = std::make_unique<test_support::UiThread>(test_support::UiThread::OnDestroy{}, milliseconds(120000));
  // UiThread only records a test failure when it has no window; the throw stops the rig from going
  // on without one.
  if (ui_->window() == nullptr) throw std::runtime_error("the harness window could not be created");
}

int UpdateRig::Start() {
  return ui_->Run([this] { return ::StartUpdate(ui_->window()); });
}

UpdateRig::~UpdateRig() {
  // A worker left running (a failed test) would hold the next test's start off.
  if (TheUpdate().Running()) WaitWorker(milliseconds(60000));
  ui_.reset();
  platform::ui::SetRenderer(nullptr);
  platform::SetRestartHook({});
  sim_->Stop();
}

bool UpdateRig::WaitWorker(milliseconds limit) {
  const HANDLE worker = TheUpdate().WorkerThread();
  if (worker == nullptr) return !TheUpdate().Running();
  return WaitForSingleObject(worker, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

nlohmann::json UpdateRig::StopSim() {
  sim_->Stop();
  return sim_->Report();
}

std::wstring UpdateRig::Pane() const { return ui_->PaneText(); }

std::vector<std::string> UpdateRig::Traces() const {
  // Lines still queued must reach the file before it is read.
  platform::FlushTrace();
  std::ifstream in(sim_->dir() + "/trace.log");
  std::vector<std::string> lines;
  std::string line;
  // "YYYY-MM-DD HH:MM:SS.mmm text"
  constexpr std::size_t kStamp = 24;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The stamp is 10 + 1 + 12 + 1 = 24 characters with its trailing space; a shorter line is kept
    // whole.
    lines.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
  }
  return lines;
}

std::vector<Clock::time_point> UpdateRig::Restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace update_harness
