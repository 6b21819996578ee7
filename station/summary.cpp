#include "summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace station {

namespace {

// Opened without blocking (a FIFO with no reader would hold the start for
// ever) and only as a regular file: the summary is a record that stays.
UniqueFd OpenAppend(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  const auto not_a_file = [&] {
    return std::runtime_error("summary " + path + ": not a regular file (a FIFO, socket or device)");
  };
  if (!fd && errno == ENXIO) throw not_a_file();  // a FIFO no one reads
  if (!fd) throw SysError("summary " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw SysError("summary " + path);
  if (!S_ISREG(st.st_mode)) throw not_a_file();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One record in one write(): O_APPEND puts it whole at the end. A record that
// cannot be written whole (a full disk) is cut off again, so that the file
// never keeps half a line for the next record to be glued to.
void WriteAll(int fd, const std::string& text, const std::string& path) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (sized && done > 0) (void)::ftruncate(fd, st.st_size);
      errno = err;
      throw SysError(path + ": write");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string Fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

nlohmann::ordered_json RunRecord::Json() const {
  using J = nlohmann::ordered_json;
  J j = {{"unit", unit},
         {"device", device},
         {"tty", tty},
         {"by_id", by_id},
         {"by_path", by_path},
         {"usb_serial", usb_serial.empty() ? J() : J(usb_serial)},
         {"image_sha256", image_sha256.empty() ? J() : J(image_sha256)},
         {"start", start},
         {"duration_s", std::round(duration_s * 1000) / 1000},
         {"attempts", attempts},
         {"run", run},
         {"outcome", outcome},
         {"cause", cause},
         {"status", status < 0 ? J() : J(status)},
         {"message", message},
         {"log", log},
         {"identity", identity.empty() ? J() : J(identity)},
         {"revision", revision.empty() ? J() : J(revision)}};
  return j;
}

std::vector<std::string> RunRecord::CsvHeader() {
  return {"unit",     "device", "tty",     "by_id", "by_path", "usb_serial", "image_sha256", "start",    "duration_s",
          "attempts", "run",    "outcome", "cause", "status",  "message",    "log",          "identity", "revision"};
}

std::vector<std::string> RunRecord::CsvFields() const {
  return {unit,
          device,
          tty,
          Joined(by_id),
          Joined(by_path),
          usb_serial,
          image_sha256,
          start,
          Fixed3(duration_s),
          std::to_string(attempts),
          std::to_string(run),
          outcome,
          cause,
          status < 0 ? "" : std::to_string(status),
          message,
          log,
          identity,
          revision};
}

std::string CsvPathFor(const std::string& summary_path) {
  const auto slash = summary_path.rfind('/');
  const auto dot = summary_path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return summary_path.substr(0, dot) + ".csv";
  return summary_path + ".csv";
}

std::string CsvRow(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out + "\r\n";
}

Summary::Summary(const std::string& path)
    : path_(path), csv_path_(CsvPathFor(path)), jsonl_(OpenAppend(path)), csv_(OpenAppend(csv_path_)) {
  struct stat st {};
  if (::fstat(csv_.get(), &st) == 0 && st.st_size == 0) WriteAll(csv_.get(), CsvRow(RunRecord::CsvHeader()), csv_path_);
}

void Summary::Append(const RunRecord& r) {
  WriteAll(jsonl_.get(), r.Json().dump() + "\n", path_);
  WriteAll(csv_.get(), CsvRow(r.CsvFields()), csv_path_);
}

}  // namespace station
