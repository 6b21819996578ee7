// The bridge's protocol-test fixture on the Linux platform: a pty pair for
// every bridged device ("COM1:" FFUART, "COM2:" BTUART, "COM3:" IrDA, "COM5:"
// infrared), a platform settings file that maps the names to the pty slaves and
// gives the registry indices, and the far ends (the masters) for the test to
// talk through.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/settings.h"

namespace bridge_test {

using Bytes = std::vector<std::uint8_t>;

// One pty pair. The test keeps its own slave descriptor open for the pair's
// life, so the master never sees a hang-up while the bridge has the slave
// closed; the slave starts raw, so nothing written early is echoed or eaten.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The far end goes away, as an unplugged adapter does.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Writes all of `data` to the far end.
  bool Send(const Bytes& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Writes `data` until the far end takes nothing more for `stall`; the bytes taken.
  std::size_t SendUntilFull(const Bytes& data, std::chrono::milliseconds stall) const {
    std::size_t done = 0;
    while (done < data.size()) {
      pollfd p{master_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(stall.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & POLLOUT) == 0) break;
      // One pty buffer's worth at most, so that the write does not block.
      const ssize_t n = ::write(master_, data.data() + done, std::min<std::size_t>(512, data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  // Reads from the far end until `count` bytes have come or nothing has come for `quiet`.
  Bytes Receive(std::size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(10000)) const {
    Bytes out;
    std::uint8_t buffer[8192];
    while (out.size() < count) {
      pollfd p{master_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & POLLIN) == 0) break;
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A private directory that goes when the object does.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "duplink-bridge-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the platform settings for the given device -> pty map and installs them.
inline void InstallBridgeSettings(const std::filesystem::path& file,
                                  const std::map<std::string, std::string>& devices) {
  std::ofstream out(file);
  out << "[devices]\n";
  for (const auto& [name, path] : devices) out << '"' << name << "\" = \"" << path << "\"\n";
  out << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial\"]\nIndex = 1\n";
  out << "\n[registry.\"HKEY_LOCAL_MACHINE\\\\Drivers\\\\BuiltIn\\\\Serial2\"]\nIndex = 2\n";
  out.close();
  platform::InstallSettings(platform::LoadSettings(file));
}

// Entries of a /proc/self directory (open descriptors, threads).
inline std::size_t ProcEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A stream that shows any loss, duplication or reordering: no 64-byte window repeats.
inline Bytes Stream(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

}  // namespace bridge_test
