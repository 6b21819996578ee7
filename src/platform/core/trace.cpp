// The debug channel. NKDbgPrintfW formats with the platform's conventions and
// hands the text to the sink: off (the default), standard error or a file. Each
// text becomes one line (or several, when it holds line breaks of its own),
// each prefixed with the local time to the millisecond; one trailing "\r\n" or
// "\n" is the line's end. The whole text goes out in one write under a mutex,
// so lines of different threads never mix. The test build keeps the texts in
// memory instead (backend::CaptureTrace).
//
// The channel is bounded, so that a noisy line cannot fill the disk: the
// update traces every unexpected byte it reads, and a server or module that
// floods the line would otherwise write hundreds of megabytes a minute. Lines
// beyond a budget (kLinesPerSecond, with a burst of kBurstLines) are counted
// and dropped from the trace only, never from the data, until a second's
// budget has come back, and the next line that goes out says how many were
// dropped; a file that reaches its size
// ([trace] max_size) is moved to FILE.1 and begun anew with a line that says so.
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/core/backend.h"
#include "platform/core/output_files.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

// A whole update, --trace-bytes included, stays well inside the burst; a
// flood goes on at the sustained rate, a few hundred kilobytes a second.
constexpr double kLinesPerSecond = 5000;
constexpr double kBurstLines = 20000;

struct Sink {
  std::mutex mutex;
  int fd = -1;          // -1: off
  bool ownsFd = false;  // a file we opened (standard error is not ours)
  std::string path;     // the file's name, for its rotation
  std::uint64_t maxBytes = kDefaultTraceMaxBytes;
  std::uint64_t written = 0;  // the file's size
  double tokens = kBurstLines;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  std::uint64_t dropped = 0;  // lines not written since the last one that was
  ~Sink() {
    if (ownsFd) ::close(fd);
  }
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s.%03d ", static_cast<int>(n), buffer, static_cast<int>(ms));
  return out;
}

// The trace file, appended to; in a shared folder, without following a
// symbolic link (output_files.h).
int OpenTraceFile(const std::string& name, int extra) { return OpenOutputFile(name, O_WRONLY | O_CREAT | extra); }

void WriteAll(int fd, const std::string& data);

// The file reached its size: it becomes FILE.1 (the one before is dropped) and
// the trace goes on in a new FILE. Where the new file cannot be had, the trace
// goes on in the old one, past its size, rather than being lost.
void Rotate(Sink& sink, const std::string& stamp) {
  const std::string older = sink.path + ".1";
  if (::rename(sink.path.c_str(), older.c_str()) != 0) return;
  const int fd = OpenTraceFile(sink.path, O_EXCL | O_APPEND);
  if (fd < 0) return;
  ::close(sink.fd);
  sink.fd = fd;
  sink.written = 0;
  const std::string head =
      stamp + "trace: continued from " + older + ", which reached " + std::to_string(sink.maxBytes) + " bytes\n";
  WriteAll(sink.fd, head);
  sink.written = head.size();
}

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a debug channel that fails is dropped quietly
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void WriteTrace(std::wstring_view text) {
  if (backend::CaptureTrace(text)) return;
  Sink& sink = TheSink();
  {
    std::lock_guard lock(sink.mutex);
    if (sink.fd < 0) return;
  }
  if (text.ends_with(L"\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with(L"\n"))
    text.remove_suffix(1);
  const std::string stamp = Timestamp();
  std::string out;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (true) {
    ++lines;
    std::size_t end = text.find(L'\n', start);
    std::wstring_view line = text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    if (line.ends_with(L"\r")) line.remove_suffix(1);
    out += stamp;
    out += ToUtf8(line);
    out += '\n';
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  std::lock_guard lock(sink.mutex);
  if (sink.fd < 0) return;
  const auto now = std::chrono::steady_clock::now();
  sink.tokens =
      std::min(kBurstLines, sink.tokens + kLinesPerSecond * std::chrono::duration<double>(now - sink.refilled).count());
  sink.refilled = now;
  // Once dropping, the trace waits for a whole second's budget: a flood then
  // gives a run of lines and one note a second, not a note between every two.
  const double needed = sink.dropped > 0 ? kLinesPerSecond : static_cast<double>(lines);
  if (sink.tokens < needed) {
    sink.dropped += lines;
    return;
  }
  sink.tokens -= static_cast<double>(lines);
  if (sink.dropped > 0) {
    out.insert(0, stamp + "trace: " + std::to_string(sink.dropped) +
                      " lines dropped, more than the trace takes in a second (the data on the line is not affected)\n");
    sink.dropped = 0;
  }
  if (sink.ownsFd && sink.written + out.size() > sink.maxBytes) Rotate(sink, stamp);
  WriteAll(sink.fd, out);
  sink.written += out.size();
}

void ConfigureTrace(const Settings& settings) {
  int fd = -1;
  bool owns = false;
  std::uint64_t size = 0;
  if (settings.traceFile) {
    if (*settings.traceFile == "-") {
      fd = STDERR_FILENO;
    } else {
      // Only a regular file: a FIFO would hold the start-up (or every trace
      // line) until somebody reads it, a device may never take the lines.
      const std::string& name = *settings.traceFile;
      const auto notRegular = [&name] {
        return SettingsError(name + ": the trace file is not a regular file (\"-\" is standard error)");
      };
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && InSharedFolder(name))
        throw SettingsError(name +
                            ": the trace file is a symbolic link in a folder others can write; name the file itself");
      if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw notRegular();
      fd = OpenTraceFile(name, O_APPEND);
      if (fd < 0) throw SettingsError(name + ": cannot open the trace file: " + std::strerror(errno));
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw notRegular();
      }
      size = static_cast<std::uint64_t>(st.st_size);
      owns = true;
    }
  }
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mutex);
  if (sink.ownsFd) ::close(sink.fd);
  sink.fd = fd;
  sink.ownsFd = owns;
  sink.path = owns ? *settings.traceFile : std::string();
  sink.maxBytes = settings.traceMaxBytes;
  sink.written = size;
  sink.tokens = kBurstLines;
  sink.refilled = std::chrono::steady_clock::now();
  sink.dropped = 0;
}

void FlushTrace() {
  // Lines are written unbuffered; a file is synced so that a restart that
  // follows does not lose the last ones.
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mutex);
  if (sink.ownsFd) ::fdatasync(sink.fd);
}

void ServiceTrace::operator()(std::string_view text) const {
  std::string line;
  if (!device_.empty()) line.append(device_).append(" ");
  line.append(service_).append(": ").append(text);
  WriteTrace(FromUtf8(line) + L"\r\n");
}

void ServiceTrace::Failed(std::string_view text) const {
  (*this)(text);
  NoteDeviceFailure(std::string(service_) + ": " + std::string(text));
}

}  // namespace platform

void NKDbgPrintfW(LPCWSTR format, ...) {
  if (format == nullptr) return;
  WCHAR buffer[1024];
  std::va_list args;
  va_start(args, format);
  FormatTextV(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  platform::WriteTrace(buffer);
}
