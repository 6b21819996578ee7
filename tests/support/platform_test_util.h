// Helpers of the platform tests: temporary directories, settings files, a pty
// pair standing in for a serial device, and a thread's own CPU time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/settings.h"
#include "platform/trace.h"

namespace platform_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "duplink-plat-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A pty pair: the slave is what the platform opens as "COMn:", the test plays
// the far end on the master.
class Pty {
 public:
  Pty() {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    slavePath_ = ::ttyname(slave);
    // Closing our slave fd is safe: the platform opens its own, and a master
    // with no slave open only reports POLLHUP until then.
    ::close(slave);
  }
  ~Pty() { CloseMaster(); }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void Send(const std::vector<unsigned char>& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads what arrives on the master within `limit` until `count` bytes are in.
  std::vector<unsigned char> Receive(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
    std::vector<unsigned char> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
      unsigned char b[4096];
      const ssize_t n = ::read(master_, b, sizeof b);
      if (n > 0) out.insert(out.end(), b, b + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// Installs settings that map each device name to a path.
inline void MapDevices(std::initializer_list<std::pair<std::wstring, std::string>> devices) {
  platform::Settings s;
  for (const auto& [name, path] : devices) s.devices[name] = path;
  platform::InstallSettings(std::move(s));
}

// The debug channel sent to `file`, and what it holds so far.
inline void TraceTo(const std::filesystem::path& file, platform::Settings& settings) {
  settings.traceFile = file.string();
  platform::ConfigureTrace(settings);
}
inline std::string TraceWritten(const std::filesystem::path& file) {
  platform::FlushTrace();
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::chrono::microseconds ThreadCpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace platform_test
