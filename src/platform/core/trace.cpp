// The debug channel. NKDbgPrintfW formats with the platform's conventions and
// hands the text to the sink: off (the default), standard error or a file. Each
// text becomes one line (or several, when it holds line breaks of its own),
// each prefixed with the local time to the millisecond; one trailing "\r\n" or
// "\n" is the line's end. The whole text goes out in one write under a mutex,
// so lines of different threads never mix. The test build keeps the texts in
// memory instead (backend::CaptureTrace).
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/core/backend.h"
#include "platform/core/settings.h"
#include "platform/core/trace_internal.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/wide_utf8.h"

namespace platform {
namespace {

struct Sink {
  std::mutex mutex;
  int fd = -1;          // -1: off
  bool ownsFd = false;  // a file we opened (standard error is not ours)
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
  std::size_t start = 0;
  while (true) {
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
  if (sink.fd >= 0) WriteAll(sink.fd, out);
}

void ConfigureTrace(const Settings& settings) {
  int fd = -1;
  bool owns = false;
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
      if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw notRegular();
      fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
      if (fd < 0) throw SettingsError(name + ": cannot open the trace file: " + std::strerror(errno));
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw notRegular();
      }
      owns = true;
    }
  }
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mutex);
  if (sink.ownsFd) ::close(sink.fd);
  sink.fd = fd;
  sink.ownsFd = owns;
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
