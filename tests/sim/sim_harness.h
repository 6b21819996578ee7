// Test harness for q731-sim: starts the simulator as a process in a temporary
// directory with its own test images, and plays the tool's side over the real
// pty and socket it creates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

struct TestImages {
  Bytes boot1, boot2, firmware;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes boot1.bin, boot2.bin and firmware.bin of the module's lengths, from a
// seeded generator, into `dir`.
TestImages MakeTestImages(const std::string& dir, std::uint32_t seed = 7);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

std::uint8_t Xor(const Bytes& bytes, std::size_t from = 0, std::size_t count = SIZE_MAX);

// The simulator as a child process.
class Sim {
 public:
  // Starts q731-sim --dir DIR/hh --images DIR/images ARGS (plus "-- COMMAND" if
  // given) and waits for its "ready" line. Test images are made unless the
  // caller passes its own --images.
  explicit Sim(std::vector<std::string> args = {}, std::vector<std::string> command = {});
  ~Sim();

  bool ready() const { return ready_; }
  const std::string& dir() const { return hh_dir_; }
  const TestImages& images() const { return images_; }
  pid_t pid() const { return pid_; }
  std::string Device(const std::string& name) const;  // from platform.toml
  std::string Peer(const std::string& name) const { return hh_dir_ + "/peer-" + name; }
  std::string RilSocket() const { return hh_dir_ + "/ril1.sock"; }

  // SIGTERM, then waits; returns the exit status.
  int Stop();
  // Waits for the simulator to exit by itself; nullopt when it did not in time.
  std::optional<int> WaitExit(Millis timeout);
  // Everything it printed on stdout after the ready line (the report at exit).
  const std::string& rest_of_stdout() const { return stdout_rest_; }
  std::string stderr_text() const;

  nlohmann::json Report() const;  // DIR/report.json now
  // Rereads the report until `pred` holds or the time is up; returns the last one read.
  template <class Pred>
  nlohmann::json WaitReport(Pred pred, Millis timeout = Millis(5000)) const;

  // CPU time the simulator has used so far, in seconds.
  double CpuSeconds() const;

 private:
  void DrainStdout(Millis timeout);

  TempDir tmp_;
  std::string hh_dir_;
  TestImages images_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_rest_;
  std::string stderr_path_;
  bool ready_ = false;
  std::optional<int> status_;
};

// One end of a serial line (a pty slave), raw, non-blocking underneath.
class Line {
 public:
  explicit Line(const std::string& path);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Write(const Bytes& bytes);
  void Write(std::initializer_list<std::uint8_t> bytes) { Write(Bytes(bytes)); }
  // Reads what arrives within `window`.
  Bytes ReadFor(Millis window);
  // Reads exactly n bytes or until the time is up.
  Bytes ReadN(std::size_t n, Millis timeout);

  struct Wait {
    bool found = false;
    Bytes before;  // bytes read and dropped before the awaited one (or before the time ran out)
    std::chrono::steady_clock::duration took{};
  };
  // Reads and drops bytes until `value` arrives, like the tool's wait for a byte.
  Wait WaitFor(std::uint8_t value, Millis timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A radio interface client.
class RilClient {
 public:
  explicit RilClient(const std::string& socket_path);
  ~RilClient();
  std::optional<std::uint32_t> greeting() const { return greeting_; }

  struct Answer {
    std::uint32_t success = 0, error = 0;
    Bytes output;
  };
  std::optional<Answer> Request(std::uint32_t code, const Bytes& input, std::uint32_t output_capacity);
  void SendRaw(const Bytes& bytes);
  // True when the server has closed the connection (EOF within the time).
  bool ClosedByServer(Millis timeout);
  void Close();

 private:
  bool ReadAll(std::uint8_t* p, std::size_t n, Millis timeout);
  int fd_ = -1;
  std::optional<std::uint32_t> greeting_;
};

inline constexpr std::uint32_t kSuspend = 0x03001F80;
inline constexpr std::uint32_t kResume = 0x03001F84;
inline constexpr std::uint32_t kReset = 0x03001F88;
inline constexpr std::uint32_t kHardwareReset = 0x03001FE8;
inline constexpr std::uint32_t kHangUpAll = 0x030001FC;

// The tool's side of the boot exchange, kept simple and independent of src/.
// Every wait is logged with the step of the exchange it belongs to.
struct ToolSide {
  Line& com1;
  std::string ril_socket;
  Millis answer_timeout{3000};

  struct Logged {
    int step;
    Line::Wait wait;
  };
  std::vector<Logged> log;

  // Asks for a module reset over the radio interface.
  void Reset(bool hardware = false);
  // Casts 0x55 every 10 ms, asks for a reset after `reset_after`, and waits for
  // 0xA0 until `timeout`. Then sends `late_x55` more 0x55 bytes, as a caster
  // that is paused a little late would.
  bool Handshake(Millis reset_after = Millis(60), Millis timeout = Millis(3000), int late_x55 = 0);
  bool Stage1(const Bytes& loader, std::optional<std::uint8_t> checksum = std::nullopt);
  bool Stage2(const Bytes& loader, std::optional<std::uint8_t> checksum = std::nullopt);
  // With `stop_at_silence`, a block left unanswered ends the stage there
  // (false) instead of the rest being sent as if it had been answered.
  bool Stage3(const Bytes& firmware, std::optional<std::pair<std::uint8_t, std::uint8_t>> sums = std::nullopt,
              bool stop_at_silence = false);

  const Line::Wait* Find(int step, int nth = 0) const;

 private:
  Line::Wait Await(int step, std::uint8_t value);
};

template <class Pred>
nlohmann::json Sim::WaitReport(Pred pred, Millis timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  nlohmann::json j = Report();
  while (!pred(j) && std::chrono::steady_clock::now() < until) {
    struct timespec ts {
      0, 20'000'000
    };
    nanosleep(&ts, nullptr);
    j = Report();
  }
  return j;
}

}  // namespace simtest
