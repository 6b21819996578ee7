/*
 * Runs the q731-sim executable as a child process and gives tests both ends to reach it: a serial
 * line for the boot protocol and a Unix socket for radio requests. Sim's constructor builds the
 * images unless the caller names some, spawns the child and reads its output up to the first line;
 * the device path then comes from the platform.toml the child's directory holds. ToolSide plays
 * the updating tool over those links: Handshake, Stage1, Stage2, Stage3, in that order. Each
 * awaited answer is logged under a step number, for Find to look up afterwards. Waits are bounded
 * by steady-clock deadlines, so a silent peer ends in a timeout.
 */
#include "sim_harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <toml++/toml.h>

#ifndef Q731_SIM_PATH
#error "Q731_SIM_PATH must name the q731-sim executable"
#endif

extern char** environ;

namespace simtest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever". A remainder under a
// millisecond also becomes 0, which makes poll just look and return.
int MsLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// An xorshift generator, so equal seeds give equal bytes on each run. A state of 0 would stay 0
// for good; the + 1 makes seed 0 start from 1.
Bytes Generate(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& x : b) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    x = static_cast<std::uint8_t>(s >> 23);
  }
  return b;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "q731-sim-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of a destructor; the directory
// is then left behind.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, the same as an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sizes matter to the stages: 184 fits Stage1's single length byte, 7414 is seven blocks of 1000
// and a rest of 414, and 2528240 is 632 blocks of 4000 and a rest of 240. Consecutive seeds give
// the three images different contents.
TestImages MakeTestImages(const std::string& dir, std::uint32_t seed) {
  fs::create_directories(dir);
  TestImages im{Generate(184, seed), Generate(7414, seed + 1), Generate(2'528'240, seed + 2)};
  WriteFile(dir + "/boot1.bin", im.boot1);
  WriteFile(dir + "/boot2.bin", im.boot2);
  WriteFile(dir + "/firmware.bin", im.firmware);
  return im;
}

// A range running past the end is cut there, and an empty one gives 0. Comparing i - from with
// count, not i with from + count, keeps a huge count from wrapping around.
std::uint8_t Xor(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::uint8_t x = 0;
  for (std::size_t i = from; i < bytes.size() && i - from < count; ++i) x ^= bytes[i];
  return x;
}

// ---------------------------------------------------------------------------

Sim::Sim(std::vector<std::string> args, std::vector<std::string> command) {
  hh_dir_ = tmp_.path() + "/hh";
  bool own_images = false;
  for (const auto& a : args) own_images |= a == "--images";
  std::vector<std::string> argv = {Q731_SIM_PATH, "--dir", hh_dir_};
  if (!own_images) {
    images_ = MakeTestImages(tmp_.path() + "/images");
    argv.insert(argv.end(), {"--images", tmp_.path() + "/images"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  if (!command.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
  }

  // Close-on-exec keeps both pipe ends out of spawned processes; the child gets the write end only
  // as descriptor 1, since dup2 clears the flag on the copy.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Errors go to a file, not a second pipe, so the child cannot block on a full one while nobody
  // reads it.
  stderr_path_ = tmp_.path() + "/stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // These pointers lead into the strings of argv, which must not change until posix_spawn has
  // returned.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // With the parent's write end closed above, the read end reports end of file once the child's
  // side is gone; DrainStdout depends on that.
  stdout_fd_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  // Read up to the ready line.
  std::string got;
  // One byte at a time, so that output after the first line stays in the pipe for DrainStdout.
  // Only that first line counts: anything but "ready ..." gives false. A timeout or early exit
  // does not throw, so callers have to look at ready_.
  const auto until = Clock::now() + Millis(10'000);
  while (Clock::now() < until) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(until)) <= 0) break;
    char c;
    const ssize_t n = ::read(stdout_fd_, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      ready_ = got.rfind("ready ", 0) == 0;
      break;
    }
    got += c;
  }
}

Sim::~Sim() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string Sim::Device(const std::string& name) const {
  const auto t = toml::parse_file(hh_dir_ + "/platform.toml");
  return t["devices"][name].value_or(std::string());
}

// Collects output until end of file or the timeout. At end of file the descriptor becomes -1,
// which makes later calls return at once.
void Sim::DrainStdout(Millis timeout) {
  const auto until = Clock::now() + timeout;
  char buf[65536];
  while (stdout_fd_ >= 0) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(until)) <= 0) return;
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      return;
    }
    stdout_rest_.append(buf, static_cast<std::size_t>(n));
  }
}

// The status is kept because a child can be reaped only once. Output is drained first: a child
// blocked on a full pipe would never exit. The loop tries waitpid at least once, even when
// draining used up the whole timeout.
std::optional<int> Sim::WaitExit(Millis timeout) {
  if (status_) return status_;
  const auto until = Clock::now() + timeout;
  DrainStdout(timeout);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is given the way shells do: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
}

int Sim::Stop() {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (auto st = WaitExit(Millis(10'000))) return *st;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  status_ = 137;
  return *status_;
}

std::string Sim::stderr_text() const {
  const Bytes b = ReadFile(stderr_path_);
  return std::string(b.begin(), b.end());
}

// With exceptions off, a missing or half-written report gives a discarded value instead of
// throwing; check is_discarded() before using it.
nlohmann::json Sim::Report() const {
  std::ifstream in(hh_dir_ + "/report.json");
  return nlohmann::json::parse(in, nullptr, false);
}

// Needs a child not yet reaped, as its /proc entry goes with it. The search is for the last
// parenthesis because the command name may itself hold spaces and parentheses.
double Sim::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Index 0 is field 3, so fields 14 and 15 are at 11 and 12. At 100 ticks a second, 200 + 50
  // ticks give 2.5 seconds.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / ticks;
}

// ---------------------------------------------------------------------------

Line::Line(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // Raw mode stops the terminal layer from echoing, translating line ends or taking bytes such as
  // 0x11 and 0x13 as flow control, which would spoil binary data.
  termios t{};
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd_, TCSANOW, &t);
}

Line::~Line() { Close(); }

void Line::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Handles partial writes on the non-blocking descriptor; the 30 seconds cover the whole call, not
// each piece.
void Line::Write(const Bytes& bytes) {
  std::size_t done = 0;
  const auto until = Clock::now() + Millis(30'000);
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write failed");
    if (Clock::now() >= until) throw std::runtime_error("write timed out");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

Bytes Line::ReadN(std::size_t n, Millis timeout) {
  Bytes out;
  const auto until = Clock::now() + timeout;
  std::uint8_t buf[65536];
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(until)) <= 0) break;
    // Asking for no more than is still missing leaves later bytes in the line for the next read.
    const ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (k > 0) out.insert(out.end(), buf, buf + k);
    if (Clock::now() >= until) break;
  }
  return out;
}

// The count can never be reached, so the read lasts the whole window.
Bytes Line::ReadFor(Millis window) { return ReadN(SIZE_MAX, window); }

// Bytes ahead of the awaited one are kept in before, and took is filled in on a timeout too.
Line::Wait Line::WaitFor(std::uint8_t value, Millis timeout) {
  Wait w;
  const auto start = Clock::now();
  const auto until = start + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(until)) <= 0) break;
    std::uint8_t b;
    const ssize_t k = ::read(fd_, &b, 1);  // one at a time: nothing after the awaited byte is taken
    if (k == 1) {
      if (b == value) {
        w.found = true;
        break;
      }
      w.before.push_back(b);
    }
    if (Clock::now() >= until) break;
  }
  w.took = Clock::now() - start;
  return w;
}

// ---------------------------------------------------------------------------

RilClient::RilClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  // A failed connect leaves the client closed and without a greeting, which Reset treats like a
  // busy interface.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return;
  }
  std::uint8_t g[4];
  if (ReadAll(g, 4, Millis(3000))) greeting_ = g[0] | (g[1] << 8) | (g[2] << 16) | (std::uint32_t{g[3]} << 24);
}

RilClient::~RilClient() { Close(); }

void RilClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// All n bytes or false, under one deadline; after false, part of p may be filled. On a closed
// client poll ignores the -1, so the full timeout passes first.
bool RilClient::ReadAll(std::uint8_t* p, std::size_t n, Millis timeout) {
  const auto until = Clock::now() + timeout;
  while (n > 0) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, MsLeft(until)) <= 0) return false;
    const ssize_t k = ::recv(fd_, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void RilClient::SendRaw(const Bytes& bytes) {
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end the test. The result is dropped; a failure shows as a missing answer.
  [[maybe_unused]] auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::optional<RilClient::Answer> RilClient::Request(std::uint32_t code, const Bytes& input,
                                                    std::uint32_t output_capacity) {
  // The request is code, input length, input and output capacity, numbers low byte first: two
  // input bytes make a frame of 14. The answer's 12-byte header has the output length as its third
  // number.
  Bytes frame;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(code);
  put(static_cast<std::uint32_t>(input.size()));
  frame.insert(frame.end(), input.begin(), input.end());
  put(output_capacity);
  SendRaw(frame);
  std::uint8_t h[12];
  if (!ReadAll(h, 12, Millis(3000))) return std::nullopt;
  auto get = [&](int i) {
    return std::uint32_t{h[i]} | (std::uint32_t{h[i + 1]} << 8) | (std::uint32_t{h[i + 2]} << 16) |
           (std::uint32_t{h[i + 3]} << 24);
  };
  Answer a{get(0), get(4), Bytes(get(8))};
  if (!a.output.empty() && !ReadAll(a.output.data(), a.output.size(), Millis(3000))) return std::nullopt;
  return a;
}

// Pending data is read and thrown away to get to the end of the stream; a receive error counts as
// closed too.
bool RilClient::ClosedByServer(Millis timeout) {
  const auto until = Clock::now() + timeout;
  std::uint8_t buf[256];
  for (;;) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, MsLeft(until)) <= 0) return false;
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k <= 0) return true;
  }
}

// ---------------------------------------------------------------------------

void ToolSide::Reset(bool hardware) {
  RilClient c(ril_socket);
  if (c.greeting() != 0u) throw std::runtime_error("radio interface busy or absent");
  auto a = c.Request(hardware ? kHardwareReset : kReset, {}, 0);
  if (!a || a->success != 1) throw std::runtime_error("reset request failed");
}

bool ToolSide::Handshake(Millis reset_after, Millis timeout, int late_x55) {
  const auto start = Clock::now();
  bool reset_done = false;
  Line::Wait w;
  while (Clock::now() - start < timeout) {
    com1.Write({0x55});
    // The reset happens once, from inside the loop, so 0x55 is already being sent before it and
    // goes on after it. If reset_after is not reached before the timeout, no reset is made.
    if (!reset_done && Clock::now() - start >= reset_after) {
      Reset();
      reset_done = true;
    }
    auto part = com1.WaitFor(0xA0, Millis(10));
    w.before.insert(w.before.end(), part.before.begin(), part.before.end());
    if (part.found) {
      w.found = true;
      break;
    }
  }
  log.push_back({2, w});
  for (int i = 0; i < late_x55; ++i) com1.Write({0x55});
  return w.found;
}

Line::Wait ToolSide::Await(int step, std::uint8_t value) {
  auto w = com1.WaitFor(value, answer_timeout);
  log.push_back({step, w});
  return w;
}

bool ToolSide::Stage1(const Bytes& loader, std::optional<std::uint8_t> checksum) {
  // A given checksum replaces the computed one, which lets a test send a wrong one. The length is
  // one byte, so a loader must not exceed 255 bytes.
  Bytes frame = {static_cast<std::uint8_t>(loader.size())};
  frame.insert(frame.end(), loader.begin(), loader.end());
  frame.push_back(checksum.value_or(Xor(loader)));
  com1.Write(frame);
  return Await(4, 0xA5).found;
}

bool ToolSide::Stage2(const Bytes& loader, std::optional<std::uint8_t> checksum) {
  // High byte first: 7414 goes out as 0x1C 0xF6.
  com1.Write({static_cast<std::uint8_t>(loader.size() >> 8), static_cast<std::uint8_t>(loader.size() & 0xFF)});
  std::this_thread::sleep_for(Millis(20));
  for (std::size_t off = 0; off < loader.size(); off += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, loader.size() - off);
    com1.Write(Bytes(loader.data() + off, loader.data() + off + n));
    // Only full blocks are acknowledged: 7414 bytes bring seven waits, and none for the last 414.
    // A missing 0xAA does not stop the transfer but is seen in the log.
    if (n == 1000) Await(6, 0xAA);
  }
  com1.Write({checksum.value_or(Xor(loader))});
  return Await(8, 0xA5).found;
}

bool ToolSide::Stage3(const Bytes& fw, std::optional<std::pair<std::uint8_t, std::uint8_t>> sums,
                      bool stop_at_silence) {
  com1.Write({0x50});
  Await(10, 0xA5);
  com1.Write({0x54, 0x3F, 0xA0, 0x00});
  for (int i = 0; i < 3; ++i) Await(12, 0xA5);
  com1.Write({static_cast<std::uint8_t>(fw.size() >> 16), static_cast<std::uint8_t>(fw.size() >> 8),
              static_cast<std::uint8_t>(fw.size())});
  std::uint8_t even = 0, odd = 0;
  // One sum per parity of the offset: bytes 1, 2, 3, 4 give even 1 ^ 3 = 2 and odd 2 ^ 4 = 6.
  for (std::size_t i = 0; i < fw.size(); ++i) (i % 2 ? odd : even) ^= fw[i];
  for (std::size_t off = 0; off < fw.size(); off += 4000) {
    const std::size_t n = std::min<std::size_t>(4000, fw.size() - off);
    com1.Write(Bytes(fw.data() + off, fw.data() + off + n));
    // Await stands before stop_at_silence so that each full block's answer is awaited and logged
    // whichever way the flag is set.
    if (n == 4000 && !Await(14, 0xAA).found && stop_at_silence) return false;
  }
  const auto s = sums.value_or(std::make_pair(even, odd));
  com1.Write({s.first, s.second});
  return Await(16, 0xA5).found;
}

// nth counts from 0 and drops only on entries of the wanted step: Find(12, 2) is the third answer
// of step 12. The pointer leads into log, so use it before further steps add entries.
const Line::Wait* ToolSide::Find(int step, int nth) const {
  for (const auto& l : log)
    if (l.step == step && nth-- == 0) return &l.wait;
  return nullptr;
}

}  // namespace simtest
