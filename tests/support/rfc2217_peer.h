// The test's side of an RFC 2217 connection: a TCP listener on loopback that
// plays the access server (grants COM-PORT-OPTION, answers the signature,
// decodes what the client sends into data bytes and commands), and ser2net,
// the real access server, run on a free loopback port for as long as the
// object lives. Both decode independently of the platform's telnet code, so a
// misreading there shows against them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rfc2217_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253, kDont = 254, kComPort = 44;

// A loopback port that nobody listens on just now.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline std::string Address(int port) { return "rfc2217://127.0.0.1:" + std::to_string(port); }

// IAC SB COM-PORT-OPTION command value... IAC SE (value IAC doubled), as a server writes it.
inline Bytes Command(std::uint8_t command, const Bytes& value) {
  Bytes b = {kIac, kSb, kComPort, command};
  for (const std::uint8_t v : value) {
    b.push_back(v);
    if (v == kIac) b.push_back(kIac);
  }
  b.insert(b.end(), {kIac, kSe});
  return b;
}

// Data with every 0xFF doubled.
inline Bytes Escaped(const Bytes& data) {
  Bytes b;
  for (const std::uint8_t v : data) {
    b.push_back(v);
    if (v == kIac) b.push_back(kIac);
  }
  return b;
}

// What a client has sent, taken apart.
struct Decoded {
  Bytes data;
  std::vector<Bytes> commands;  // COM-PORT-OPTION subnegotiations: command, value...
  Bytes options;                // WILL/WONT/DO/DONT verbs and options, in pairs
};

inline Decoded Decode(const Bytes& raw) {
  Decoded d;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != kIac) {
      d.data.push_back(raw[i]);
      continue;
    }
    if (++i >= raw.size()) break;
    const std::uint8_t verb = raw[i];
    if (verb == kIac) {
      d.data.push_back(kIac);
    } else if (verb >= kWill) {
      if (++i < raw.size()) d.options.insert(d.options.end(), {verb, raw[i]});
    } else if (verb == kSb) {
      Bytes sub;
      for (++i; i + 1 < raw.size() && !(raw[i] == kIac && raw[i + 1] == kSe); ++i) {
        if (raw[i] == kIac && raw[i + 1] == kIac) ++i;
        sub.push_back(raw[i]);
      }
      ++i;
      if (!sub.empty() && sub[0] == kComPort) d.commands.emplace_back(sub.begin() + 1, sub.end());
    }
  }
  return d;
}

// The access server's side, one connection at a time. Grant(): the usual
// greeting; the rest is up to the test (silence, a refusal, a closed
// connection with a message).
class FakeServer {
 public:
  FakeServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeServer() {
    Close();
    ::close(listen_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return Address(port_); }

  bool Accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    Close();
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    raw_.clear();
    return conn_ >= 0;
  }
  // Grants the port control and answers the signature request, as an access
  // server does; what came before the request stays recorded.
  bool Grant() {
    if (!Send({kIac, kDo, kComPort, kIac, kWill, 0, kIac, kDo, 0})) return false;
    const Bytes request = {kIac, kSb, kComPort, 0, kIac, kSe};
    if (!ReceiveUntil([&] { return Contains(request); })) return false;
    return Send(Command(100, {'f', 'a', 'k', 'e'}));
  }
  bool Send(const Bytes& b) const {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(conn_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Reads until `done` holds for what came so far, or `limit` passes.
  template <typename Done>
  bool ReceiveUntil(const Done& done, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      std::uint8_t b[8192];
      const ssize_t n = ::recv(conn_, b, sizeof b, 0);
      if (n <= 0) return done();
      raw_.insert(raw_.end(), b, b + n);
    }
    return true;
  }
  // Reads until the decoded stream has `count` commands after `from`.
  bool ReceiveCommands(std::size_t count) {
    return ReceiveUntil([&] { return Decode(raw_).commands.size() >= count; });
  }
  bool ReceiveData(std::size_t count) {
    return ReceiveUntil([&] { return Decode(raw_).data.size() >= count; });
  }
  Decoded Received() const { return Decode(raw_); }
  void Forget() { raw_.clear(); }

 private:
  bool Contains(const Bytes& needle) const {
    return std::search(raw_.begin(), raw_.end(), needle.begin(), needle.end()) != raw_.end();
  }

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  Bytes raw_;
};

// A plain TCP client of a server on loopback, as a second user of a bench
// would connect (telnet, nc): it reads what the server says until it closes.
class FakeClient {
 public:
  explicit FakeClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FakeClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  // What the server sent, until it closed the connection or `limit` passed.
  std::string ReadUntilClosed(std::chrono::milliseconds limit) {
    std::string got;
    const auto end = Clock::now() + limit;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// An access server that answers, on a thread of its own: it grants the port
// control, answers the signature, and answers every setting command (SET-
// BAUDRATE to SET-CONTROL) as `policy` says, given the command (code, value...)
// and the answer a faithful server gives (the value set; the current speed for
// a query of it); nullopt leaves the command unanswered. Everything it reads is
// recorded with the time it came; Send puts bytes of the test's own on the
// connection (a broken stream, a flood).
class AnsweringServer {
 public:
  using Policy = std::function<std::optional<Bytes>(const Bytes& command, const Bytes& faithful)>;
  static std::optional<Bytes> Faithful(const Bytes&, const Bytes& faithful) { return faithful; }

  explicit AnsweringServer(Policy policy = Faithful) : policy_(std::move(policy)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~AnsweringServer() {
    const char x = 0;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &x, 1);
    thread_.join();
    for (const int fd : {listen_, conn_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  AnsweringServer(const AnsweringServer&) = delete;
  AnsweringServer& operator=(const AnsweringServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return Address(port_); }

  struct Received {
    Bytes command;
    Clock::time_point at;
  };
  // The COM-PORT-OPTION commands read so far, in order.
  std::vector<Received> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The data bytes read so far.
  Bytes Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Until `done` holds for the commands read so far, or `limit` passes.
  template <typename Done>
  bool WaitFor(const Done& done, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(commands_); });
  }
  bool Connected() const {
    std::lock_guard lock(mu_);
    return conn_ >= 0;
  }
  // Bytes of the test's own to the client; false once the client has gone.
  bool Send(const Bytes& b) const {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = conn_;
    }
    std::size_t done = 0;
    while (fd >= 0 && done < b.size()) {
      const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return fd >= 0;
  }

 private:
  void Run() {
    Bytes raw;
    std::size_t taken = 0;  // raw bytes whose commands have been answered
    std::uint32_t baud = 9600;
    while (true) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {conn_ >= 0 ? conn_ : listen_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents != 0) return;
      if (conn_ < 0) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lock(mu_);
          conn_ = c;
        }
        Send({kIac, kDo, kComPort, kIac, kWill, 0, kIac, kDo, 0});
        continue;
      }
      std::uint8_t b[8192];
      const ssize_t n = ::recv(conn_, b, sizeof b, 0);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        ::close(conn_);
        conn_ = -1;
        raw.clear();
        taken = 0;
        continue;
      }
      raw.insert(raw.end(), b, b + n);
      // Commands up to the last complete one (the tests send no 0xFF data to this server).
      const Bytes end = {kIac, kSe};
      const auto last =
          std::find_end(raw.begin() + static_cast<std::ptrdiff_t>(taken), raw.end(), end.begin(), end.end());
      if (last == raw.end()) continue;
      const std::size_t upto = static_cast<std::size_t>(last - raw.begin()) + 2;
      const Decoded d = Decode(
          Bytes(raw.begin() + static_cast<std::ptrdiff_t>(taken), raw.begin() + static_cast<std::ptrdiff_t>(upto)));
      taken = upto;
      {
        std::lock_guard lock(mu_);
        data_.insert(data_.end(), d.data.begin(), d.data.end());
      }
      for (const Bytes& c : d.commands) {
        {
          std::lock_guard lock(mu_);
          commands_.push_back({c, Clock::now()});
        }
        changed_.notify_all();
        if (c.empty()) continue;
        if (c[0] == 0) {
          Send(Command(100, {'f', 'a', 'r'}));
          continue;
        }
        if (c[0] > 5 || c.size() < 2) continue;
        Bytes faithful = c;
        faithful[0] = static_cast<std::uint8_t>(c[0] + 100);
        if (c[0] == 1 && c.size() == 5) {
          const std::uint32_t v =
              std::uint32_t{c[1]} << 24 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 8 | c[4];
          if (v != 0) baud = v;
          faithful = {101, static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
        }
        if (const std::optional<Bytes> answer = policy_(c, faithful))
          Send(Command((*answer)[0], Bytes(answer->begin() + 1, answer->end())));
      }
    }
  }

  Policy policy_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int conn_ = -1;  // written by the thread under mu_
  std::vector<Received> commands_;
  Bytes data_;
  std::thread thread_;
};

// The options of the README's remote bench: a second client is refused
// instead of cutting the first, and the device's bytes are passed on at once.
inline constexpr const char* kReadmeOptions = "    kickolduser: false\n    chardelay: false\n";

// ser2net serving `connector` (a gensio string: "serialdev,/dev/pts/3,115200n81,local",
// "telnet(rfc2217),tcp,127.0.0.1,PORT") with a telnet(rfc2217) accepter on a
// free loopback port, in the foreground (-n), its configuration in `dir`;
// `options` are the connection's options (YAML lines).
class Ser2net {
 public:
  Ser2net(const std::filesystem::path& dir, const std::string& connector,
          std::string options = "    kickolduser: true\n")
      : dir_(dir), connector_(connector), options_(std::move(options)) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) Start();
  }
  ~Ser2net() { Stop(); }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string address() const { return Address(port_); }
  std::string log() const {
    std::ifstream in(dir_ / "ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Ends ser2net (SIGKILL: it has no chance to close anything in order, as a
  // host that goes down), and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void Start() {
    port_ = FreePort();
    const auto config = dir_ / "ser2net.yaml";
    std::ofstream(config) << "connection: &port\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: " << connector_ << "\n"
                          << "  options:\n"
                          << options_;
    const std::string log = (dir_ / "ser2net.log").string();
    const std::string configText = config.string();
    std::vector<std::string> args = {"ser2net", "-n", "-c", configText};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Debian installs it in /usr/sbin, which a user's PATH may not hold.
    const char* program = ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
    const int rc = ::posix_spawnp(&pid_, program, &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Listening shows in /proc/net/tcp (state 0A); a probe connection would
    // make ser2net open the device for nothing.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") {
          ready_ = true;
          return;
        }
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // ended: the port was taken after all
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    Stop();
  }

  std::filesystem::path dir_;
  std::string connector_;
  std::string options_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace rfc2217_test
