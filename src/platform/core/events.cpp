// The event stream (events.h): a bounded queue of whole lines and one writer
// thread. It knows lines, not what they say: the program's events are built
// by the program (Line) and only the entry's events (the start, a second
// copy refused) are the platform's.
//
// A producer formats its line, takes the queue's mutex, and either appends it
// or, when kQueueLimit lines are already waiting, drops it and counts it; it
// never waits for the writer. The writer takes every waiting line at once and
// writes them with blocking writes, one a line, so a reader that stops reading
// blocks only the writer, and a line is never split: a partial write goes on
// from where it stopped. Flush waits, with a limit, for the queue and the write in hand to be
// done. A write that fails is told once and ends the writing (Loss says why).
#include "platform/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/core/image_files.h"
#include "platform/core/output_files.h"
#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"
#include "platform/trace.h"
#include "platform/wide_utf8.h"

namespace platform::events {
namespace {

using Json = nlohmann::ordered_json;

// Far more than an update writes between two looks of a reader that keeps up
// (an update writes a few hundred lines in all).
constexpr std::size_t kQueueLimit = 4096;

class Stream {
 public:
  ~Stream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void Start(UniqueFd fd, std::string target) {
    fd_ = std::move(fd);
    target_ = std::move(target);
    writer_ = std::thread([this] { Write(); });
    enabled_ = true;
  }

  // Why the stream has lost lines, or empty while it has lost none.
  std::string Loss() {
    std::lock_guard lock(mutex_);
    if (!writeFailure_.empty()) return writeFailure_;
    if (dropped_ != 0) return std::to_string(dropped_) + " lines dropped, the reader did not keep up";
    return {};
  }

  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

  void Push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kQueueLimit) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
    }
    changed_.notify_one();
  }

  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
  }

  std::uint64_t Dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void Write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      // One write a line: on a pipe a write of up to PIPE_BUF bytes is never
      // split, so a reader sees whole lines even when the program ends
      // while this thread is blocked.
      for (const std::string& line : batch) WriteAll(line);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  // A reader that has gone (EPIPE) or a full disk ends the stream's writing;
  // the program goes on without it, and says so once, on standard error and
  // in the trace: a script that reads the stream must not take a run whose
  // events were lost for a complete one.
  void WriteAll(const std::string& out) {
    std::size_t at = 0;
    while (at < out.size() && !broken_) {
      const ssize_t n = ::write(fd_.Get(), out.data() + at, out.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        broken_ = true;
        const std::string why = target_ + ": " + std::strerror(err);
        {
          std::lock_guard lock(mutex_);
          writeFailure_ = "cannot write " + why;
        }
        const std::string line = "duplink: --events: cannot write " + why + "; the events from here on are lost\n";
        [[maybe_unused]] const ssize_t told = ::write(STDERR_FILENO, line.data(), line.size());
        NKDbgPrintfW(L"The event stream cannot be written (%s); the events from here on are lost\r\n",
                     FromUtf8(why).c_str());
        break;
      }
      at += static_cast<std::size_t>(n);
    }
  }

  std::atomic<bool> enabled_{false};
  UniqueFd fd_;
  std::string target_;        // as the command line named it; set before the writer starts
  std::string writeFailure_;  // guarded by mutex_
  bool broken_ = false;       // only the writer thread touches it
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool writing_ = false;           // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::thread writer_;
};

// Never destroyed: a process that ends through exit() must not join a writer
// that is blocked on a reader that stopped reading.
Stream& TheStream() {
  static Stream& stream = *std::make_unique<Stream>().release();
  return stream;
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
  return text;
}

Json Event(std::string_view name) {
  Json j;
  j["v"] = 1;
  j["time"] = Now();
  j["event"] = name;
  return j;
}

void Emit(const Json& j) {
  // Invalid UTF-8 (a path of odd bytes) is replaced rather than thrown on.
  TheStream().Push(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

bool Enabled() { return TheStream().Enabled(); }

struct Line::Fields {
  Json json;
};

Line::Line(std::string_view event) : fields_(std::make_unique<Fields>()) { fields_->json = Event(event); }
Line::~Line() = default;

Line& Line::Text(std::string_view key, std::string_view value) {
  fields_->json[std::string(key)] = value;
  return *this;
}
Line& Line::WideText(std::string_view key, std::wstring_view value) {
  fields_->json[std::string(key)] = ToUtf8(value);
  return *this;
}
Line& Line::Flag(std::string_view key, bool value) {
  fields_->json[std::string(key)] = value;
  return *this;
}
Line& Line::Number(std::string_view key, std::int64_t value) {
  fields_->json[std::string(key)] = value;
  return *this;
}
Line& Line::Count(std::string_view key, std::uint64_t value) {
  fields_->json[std::string(key)] = value;
  return *this;
}
Line& Line::Real(std::string_view key, double value) {
  fields_->json[std::string(key)] = value;
  return *this;
}
Line& Line::Null(std::string_view key) {
  fields_->json[std::string(key)] = nullptr;
  return *this;
}

std::string Line::Dump() const {
  // Invalid UTF-8 (a path of odd bytes) is replaced rather than thrown on.
  return fields_->json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Emit(const Line& line) {
  if (Enabled()) TheStream().Push(line.Dump());
}

void AnotherCopyRuns(std::wstring_view text) {
  if (!Enabled()) return;
  Json j = Event("failed");
  j["cause"] = "instance";
  j["status"] = 255;
  j["text"] = ToUtf8(text);
  j["stage"] = nullptr;
  j["block"] = nullptr;
  j["duration_s"] = 0.0;
  j["dropped"] = Dropped();
  Emit(j);
}

std::string Open(const std::string& target, int stdoutFd, bool append) {
  UniqueFd fd;
  if (target == "-") {
    fd = UniqueFd(::fcntl(stdoutFd, F_DUPFD_CLOEXEC, 3));
    if (!fd.Valid()) return "standard output: " + std::string(std::strerror(errno));
  } else {
    // O_NONBLOCK only for the open itself: a FIFO without a reader yet must not
    // hang the start (it fails with ENXIO instead, and is told).
    // In a shared folder no symbolic link is followed, and a file of another
    // user is not cut (output_files.h); with another copy running, nothing is
    // cut at all.
    fd = UniqueFd(OpenOutputFile(target, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC)));
    if (!fd.Valid()) {
      const int err = errno;
      // ENXIO alone ("No such device or address") does not say that the
      // FIFO is there and merely has nobody reading it yet.
      struct stat st {};
      if (err == ENXIO && ::stat(target.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return target + ": the events FIFO has no reader yet (start its reader first)";
      return target + ": " + std::strerror(err);
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  TheStream().Start(std::move(fd), target == "-" ? std::string("standard output") : target);
  return {};
}

void Resumed(std::string_view stage, int block, std::string_view startedIso, std::string_view identity,
             std::string_view setVersion) {
  if (!Enabled()) return;
  Json j = Event("resumed");
  j["stage"] = stage;
  if (block > 0)
    j["block"] = block;
  else
    j["block"] = nullptr;
  j["started"] = startedIso;
  j["identity"] = identity;
  j["set_version"] = setVersion;
  Emit(j);
}

void Start(std::string_view version, std::string_view instance, const DeviceNames& device) {
  if (!Enabled()) return;
  Json j = Event("start");
  j["version"] = version;
  j["instance"] = instance;
  j["pid"] = static_cast<long>(::getpid());
  Json d;
  d["name"] = "COM1:";
  d["path"] = device.path;
  d["links"] = device.links;
  if (device.serial.empty())
    d["serial"] = nullptr;
  else
    d["serial"] = device.serial;
  j["device"] = d;
  // Which path each device name stands for and why: a settings typo that left
  // a device on its built-in default shows here, before anything is opened.
  Json devices = Json::array();
  for (const DeviceOrigin& o : DeviceOrigins(CurrentSettings())) {
    Json e;
    e["name"] = ToUtf8(o.name);
    if (o.path.empty())
      e["path"] = nullptr;
    else
      e["path"] = o.path;
    e["origin"] = o.origin;
    devices.push_back(e);
  }
  j["devices"] = devices;
  // ImageSetLines: "images in use: SOURCE", then "NAME LENGTH SHA256".
  Json images;
  Json files = Json::array();
  for (const std::string& line : ImageSetLines()) {
    static constexpr std::string_view kInUse = "images in use: ";
    if (line.starts_with(kInUse)) {
      images["source"] = line.substr(kInUse.size());
      continue;
    }
    const auto a = line.find(' ');
    const auto b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    Json f;
    f["name"] = line.substr(0, a);
    f["bytes"] = std::stoull(line.substr(a + 1, b - a - 1));
    f["sha256"] = line.substr(b + 1);
    files.push_back(f);
  }
  images["files"] = files;
  j["images"] = images;
  Emit(j);
}

void Flush(std::chrono::milliseconds limit) {
  if (Enabled()) TheStream().Flush(limit);
}

std::uint64_t Dropped() { return TheStream().Dropped(); }

std::string Loss() { return Enabled() ? TheStream().Loss() : std::string(); }

}  // namespace platform::events
