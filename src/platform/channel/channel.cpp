// The command channel's protocol, server and client.
//
// The server is one thread per listening window: it polls the listening
// socket, an eventfd that ends it, and up to kMaxClients connections side by
// side, each with its own short deadline, so a client that connects and says
// nothing cannot hold the server. When all places are taken, a connection
// that has held its place for kIdleGrace without a byte makes room for a new
// one, so held connections never keep a real command out; otherwise the new
// ones wait in the listening socket's backlog until places come free, so a
// burst of real commands is answered, each in turn, rather than cut off. A
// process out of descriptors (accept fails with EMFILE) stops accepting for
// kAcceptPause instead of waking again at once for the same connection. The socket is bound under a temporary name, made 0600 and
// then linked to its real name: the link fails when the name exists, so two
// copies starting at once cannot both take it, and a probe never sees a bound
// socket that does not listen yet.
#include "platform/channel/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/unique_fd.h"
#include "platform/trace.h"
#include "platform/wide_utf8.h"

namespace platform::ui::channel {
namespace {

constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxAnswer = 16;
// A real sender writes its request as soon as it is connected.
constexpr auto kIdleGrace = std::chrono::milliseconds(200);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A client has this long to send its request; a server this long to answer.
constexpr auto kClientDeadline = std::chrono::seconds(2);
constexpr int kClientTimeoutMs = 3000;
constexpr std::string_view kAnswerOk = "ok";
constexpr std::string_view kAnswerRefused = "refused";

void TraceChannel(const std::string& path, const wchar_t* what) {
  const std::wstring widePath = FromUtf8(path);
  NKDbgPrintfW(L"Channel %s: %s\r\n", widePath.c_str(), what);
}

std::optional<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

UniqueFd StreamSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// 0 on success, else errno.
int ConnectTo(int fd, const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return ENAMETOOLONG;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadExactly(int fd, char* out, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, out, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t ReadLength(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

// A socket file whose server has gone: remove it so the name can be taken again.
void RemoveIfStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

enum class LockResult { Taken, Held, Unavailable };

// The single-instance lock, without waiting. Unavailable when the lock file
// cannot be made (then the socket's name alone decides, as the link in Listen
// lets only one copy take it).
LockResult TryLock(const std::string& socketPath, UniqueFd& out) {
  UniqueFd fd(::open(LockPath(socketPath).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.Valid()) return LockResult::Unavailable;
  for (;;) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      out = std::move(fd);
      return LockResult::Taken;
    }
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::Held : LockResult::Unavailable;
  }
}

// This process's claims: locks taken by FindRunning, waiting for the Server
// that will listen on their socket.
struct Claims {
  std::mutex mutex;
  std::map<std::string, UniqueFd> held;  // by socket path
};

Claims& TheClaims() {
  static Claims claims;
  return claims;
}

// The socket files this process's servers listen on, by path, with the file
// each made: what RemoveOwnSockets removes when the process ends without
// destroying its servers. Never destroyed: it is read on the way out.
struct OwnSocket {
  dev_t device;
  ino_t inode;
};
struct OwnSockets {
  std::mutex mutex;
  std::map<std::string, OwnSocket> files;
};
OwnSockets& TheOwnSockets() {
  static OwnSockets& own = *std::make_unique<OwnSockets>().release();
  return own;
}

// Removes `path` only while it is still the file this process made: a copy
// that started since may have its own there.
void UnlinkIfOurs(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
}

}  // namespace

std::optional<Request> ParseRequest(std::string_view payload) {
  if (payload == "raise") return Request{Request::Kind::Raise, 0};
  constexpr std::string_view kCommand = "command ";
  if (payload.substr(0, kCommand.size()) != kCommand) return std::nullopt;
  const std::string_view digits = payload.substr(kCommand.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return Request{Request::Kind::Command, static_cast<WORD>(value)};
}

std::string EncodePayload(const Request& request) {
  if (request.kind == Request::Kind::Raise) return "raise";
  return "command " + std::to_string(request.command);
}

std::string Frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(payload);
  return out;
}

bool PeerAllowed(uid_t peer, uid_t self) { return peer == self; }

std::string PrepareDirectory(const std::string& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; it cannot have added any, but make
    // the mode exactly 0700 whatever it was.
    ::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    return dir + ": cannot be created: " + std::strerror(errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  if (st.st_uid != uid) return dir + ": owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return dir + ": mode " + mode + " lets other users in";
  }
  return {};
}

namespace {
std::mutex instanceMutex;
std::string instanceName;  // guarded by instanceMutex; empty: the default instance
}  // namespace

void UseInstance(std::string name) {
  std::lock_guard lock(instanceMutex);
  instanceName = name == "default" ? std::string() : std::move(name);
}

std::string SocketPath(const std::string& dir, std::wstring_view className) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (wchar_t wc : className) {
    if (wc >= L'A' && wc <= L'Z') wc = static_cast<wchar_t>(wc - L'A' + L'a');
    const std::string bytes = ToUtf8(std::wstring_view(&wc, 1));
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
        name.push_back(static_cast<char>(c));
      } else {
        name.push_back('%');
        name.push_back(kHex[c >> 4]);
        name.push_back(kHex[c & 0xF]);
      }
    }
  }
  {
    // An instance's name is checked when it is read ([instance] name,
    // --instance): letters, digits, '.', '_', '-', nothing to escape.
    std::lock_guard lock(instanceMutex);
    if (!instanceName.empty()) name += "@" + instanceName;
  }
  return dir + "/" + name + ".sock";
}

std::string NotASocket(const std::string& socketPath) {
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return {};
  return FileKind(st.st_mode);
}

bool Probe(const std::string& socketPath) {
  UniqueFd fd = StreamSocket();
  if (!fd.Valid()) return false;
  const int err = ConnectTo(fd.Get(), socketPath);
  if (err == 0) return true;
  if (err == ECONNREFUSED) RemoveIfStaleSocket(socketPath);
  return false;
}

Delivery Send(const std::string& socketPath, const Request& request) {
  UniqueFd fd = StreamSocket();
  if (!fd.Valid()) return Delivery::NoServer;
  // Set before connecting: a Unix-domain connect waits this long, not for
  // ever, when the server's backlog is full.
  timeval timeout{kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int err = ConnectTo(fd.Get(), socketPath);
  if (err != 0) {
    if (err == ECONNREFUSED) RemoveIfStaleSocket(socketPath);
    return err == EAGAIN || err == ETIMEDOUT || err == EINPROGRESS ? Delivery::NoAnswer : Delivery::NoServer;
  }
  if (!WriteAll(fd.Get(), Frame(EncodePayload(request)))) return Delivery::NoAnswer;
  char header[4];
  if (!ReadExactly(fd.Get(), header, sizeof header)) return Delivery::NoAnswer;
  const std::uint32_t length = ReadLength(header);
  if (length == 0 || length > kMaxAnswer) return Delivery::NoAnswer;
  std::string answer(length, '\0');
  if (!ReadExactly(fd.Get(), answer.data(), length)) return Delivery::NoAnswer;
  if (answer == kAnswerOk) return Delivery::Delivered;
  return answer == kAnswerRefused ? Delivery::Refused : Delivery::NoAnswer;
}

std::string LockPath(const std::string& socketPath) {
  constexpr std::string_view kSuffix = ".sock";
  std::string base = socketPath;
  if (base.ends_with(kSuffix)) base.resize(base.size() - kSuffix.size());
  return base + ".lock";
}

Found FindRunning(const std::string& socketPath, Claim claim, std::chrono::milliseconds wait) {
  Claims& claims = TheClaims();
  {
    std::lock_guard lock(claims.mutex);
    if (claims.held.count(socketPath) != 0) return Found::None;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // The socket first: a copy that listens holds the lock too.
    if (Probe(socketPath)) return Found::Running;
    // Something else in the socket's place: no copy can listen there, so
    // there is nobody to wait for, and no claim to hold that another copy
    // would wait on.
    if (const std::string kind = NotASocket(socketPath); !kind.empty()) {
      TraceChannel(socketPath, (FromUtf8(kind) + L" in the socket's place, not a socket").c_str());
      return Found::None;
    }
    UniqueFd fd;
    const LockResult result = TryLock(socketPath, fd);
    if (result != LockResult::Held) {
      if (result == LockResult::Taken && claim == Claim::Take) {
        std::lock_guard lock(claims.mutex);
        claims.held[socketPath] = std::move(fd);
      }
      return Found::None;
    }
    // Held by a copy that does not listen yet: its window is being made.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Found::Silent;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void RemoveOwnSockets() {
  OwnSockets& own = TheOwnSockets();
  std::lock_guard lock(own.mutex);
  for (const auto& [path, file] : own.files) UnlinkIfOurs(path, file.device, file.inode);
  own.files.clear();
}

void ForgetClaims() {
  Claims& claims = TheClaims();
  std::lock_guard lock(claims.mutex);
  claims.held.clear();
}

// ---- server ---------------------------------------------------------------

struct Server::Fds {
  UniqueFd instanceLock;  // released after the socket's name is gone
  UniqueFd listen;
  UniqueFd wake;  // eventfd: the destructor ends the thread through it
  dev_t device = 0;
  ino_t inode = 0;  // of the socket file, to remove only our own
};

std::unique_ptr<Server> Server::Listen(const std::string& socketPath, Handler handler) {
  const std::string temporary = socketPath + ".new." + std::to_string(::getpid());
  auto address = AddressOf(temporary);
  if (!address) {
    TraceChannel(socketPath, L"path too long for a socket, no channel");
    return nullptr;
  }
  auto fds = std::make_unique<Fds>();
  // This process's claim stays where it is until the socket listens, so that a
  // failure here leaves the process the instance all the same.
  bool claimed = false;
  {
    Claims& claims = TheClaims();
    std::lock_guard lock(claims.mutex);
    claimed = claims.held.count(socketPath) != 0;
  }
  if (!claimed && TryLock(socketPath, fds->instanceLock) == LockResult::Held) {
    TraceChannel(socketPath, L"held by a running copy, no channel");
    return nullptr;
  }
  fds->listen = StreamSocket();
  fds->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fds->listen.Valid() || !fds->wake.Valid()) {
    TraceChannel(socketPath, L"cannot make a socket, no channel");
    return nullptr;
  }
  ::unlink(temporary.c_str());  // left by a copy of ours with the same pid that died
  if (::bind(fds->listen.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::listen(fds->listen.Get(), SOMAXCONN) != 0) {
    ::unlink(temporary.c_str());
    TraceChannel(socketPath, L"cannot listen, no channel");
    return nullptr;
  }
  bool linked = ::link(temporary.c_str(), socketPath.c_str()) == 0;
  if (!linked && errno == EEXIST && !Probe(socketPath)) {
    // Probe removed the stale socket of a copy that ended without cleaning up.
    linked = ::link(temporary.c_str(), socketPath.c_str()) == 0;
  }
  ::unlink(temporary.c_str());
  if (!linked) {
    if (const std::string kind = NotASocket(socketPath); !kind.empty()) {
      TraceChannel(socketPath, (FromUtf8(kind) + L" in the socket's place, not a socket: no channel").c_str());
      // Nobody can listen there: a claim kept would only make later copies wait.
      Claims& claims = TheClaims();
      std::lock_guard lock(claims.mutex);
      claims.held.erase(socketPath);
      return nullptr;
    }
    TraceChannel(socketPath, L"taken by a running copy, no channel");
    return nullptr;
  }
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) == 0) {
    fds->device = st.st_dev;
    fds->inode = st.st_ino;
    OwnSockets& own = TheOwnSockets();
    std::lock_guard lock(own.mutex);
    own.files[socketPath] = {st.st_dev, st.st_ino};
  }
  fcntl(fds->listen.Get(), F_SETFL, fcntl(fds->listen.Get(), F_GETFL) | O_NONBLOCK);
  if (claimed) {
    Claims& claims = TheClaims();
    std::lock_guard lock(claims.mutex);
    auto it = claims.held.find(socketPath);
    if (it != claims.held.end()) {
      fds->instanceLock = std::move(it->second);
      claims.held.erase(it);
    }
  }
  return std::make_unique<Server>(socketPath, std::move(handler), std::move(fds));
}

Server::Server(std::string path, Handler handler, std::unique_ptr<Fds> fds)
    : path_(std::move(path)), handler_(std::move(handler)), fds_(std::move(fds)) {
  thread_ = std::thread([this] { Run(); });
}

Server::~Server() {
  // Remove the name first, so nobody connects to a server that is going.
  UnlinkIfOurs(path_, fds_->device, fds_->inode);
  {
    OwnSockets& own = TheOwnSockets();
    std::lock_guard lock(own.mutex);
    own.files.erase(path_);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fds_->wake.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Server::Run() {
  using Clock = std::chrono::steady_clock;
  struct Client {
    UniqueFd fd;
    std::string bytes;
    Clock::time_point accepted;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  std::vector<pollfd> polls;
  Clock::time_point acceptFrom{};  // accepting paused until then (out of descriptors)
  bool toldPaused = false;
  // The first connection that has said nothing for kIdleGrace, if any.
  const auto idleOne = [&clients](Clock::time_point now) {
    return std::find_if(clients.begin(), clients.end(),
                        [now](const Client& c) { return c.bytes.empty() && now - c.accepted >= kIdleGrace; });
  };
  int timeoutMs = -1;
  const auto wakeBy = [&timeoutMs](Clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int bounded = ms < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, 60000));
    timeoutMs = timeoutMs < 0 ? bounded : std::min(timeoutMs, bounded);
  };
  for (;;) {
    polls.clear();
    polls.push_back({fds_->wake.Get(), POLLIN, 0});
    timeoutMs = -1;
    const auto now = Clock::now();
    // The listening socket is watched only while a connection could be taken.
    const bool hasRoom = clients.size() < kMaxClients || idleOne(now) != clients.end();
    const bool accepting = hasRoom && now >= acceptFrom;
    polls.push_back({fds_->listen.Get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    if (hasRoom && !accepting) wakeBy(acceptFrom - now);
    for (const Client& c : clients) {
      polls.push_back({c.fd.Get(), POLLIN, 0});
      wakeBy(c.deadline - now);
      // When full, a silent one may make room once its grace has passed.
      if (clients.size() >= kMaxClients && c.bytes.empty()) wakeBy(c.accepted + kIdleGrace - now);
    }
    const int ready = ::poll(polls.data(), polls.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) {
      TraceChannel(path_, L"poll failed, channel stopped");
      return;
    }
    if (polls[0].revents != 0) return;

    std::vector<bool> drop(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short events = polls[2 + i].revents;
      if (events == 0) {
        if (Clock::now() >= c.deadline) {
          TraceChannel(path_, L"a client sent no request in time, connection closed");
          drop[i] = true;
        }
        continue;
      }
      char buffer[4 + kMaxPayload + 1];
      const std::size_t room = sizeof buffer - c.bytes.size();
      const ssize_t n = ::recv(c.fd.Get(), buffer, room, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A probe connects and closes without a word; anything else is cut short.
        if (!c.bytes.empty()) TraceChannel(path_, L"malformed request (cut short), connection closed");
        drop[i] = true;
        continue;
      }
      c.bytes.append(buffer, static_cast<std::size_t>(n));
      if (c.bytes.size() < 4) continue;
      const std::uint32_t length = ReadLength(c.bytes.data());
      if (length == 0 || length > kMaxPayload || c.bytes.size() > 4 + length) {
        TraceChannel(path_, L"malformed request (length), connection closed");
        drop[i] = true;
        continue;
      }
      if (c.bytes.size() < 4 + length) continue;
      const auto request = ParseRequest(std::string_view(c.bytes).substr(4));
      if (!request) {
        TraceChannel(path_, L"malformed request, connection closed");
        drop[i] = true;
        continue;
      }
      const bool done = handler_(*request);
      WriteAll(c.fd.Get(), Frame(done ? kAnswerOk : kAnswerRefused));
      drop[i] = true;
    }
    for (std::size_t i = clients.size(); i-- > 0;)
      if (drop[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));

    if (polls[1].revents & POLLIN) {
      for (;;) {
        if (clients.size() >= kMaxClients) {
          const auto idle = idleOne(Clock::now());
          if (idle == clients.end()) break;  // the rest wait in the backlog
          TraceChannel(path_, L"all places taken, a connection that sent nothing closed");
          clients.erase(idle);
        }
        UniqueFd fd(::accept4(fds_->listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid()) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection stays in the backlog and the socket readable:
            // waking again at once would spin.
            acceptFrom = Clock::now() + kAcceptPause;
            if (!toldPaused) TraceChannel(path_, L"out of descriptors, accepting paused");
            toldPaused = true;
          }
          break;
        }
        toldPaused = false;
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || !PeerAllowed(cred.uid, ::geteuid())) {
          NKDbgPrintfW(L"Channel %s: refused a peer running as uid %u\r\n", FromUtf8(path_).c_str(),
                       static_cast<unsigned>(cred.uid));
          continue;
        }
        const auto accepted = Clock::now();
        clients.push_back({std::move(fd), {}, accepted, accepted + kClientDeadline});
      }
    }
  }
}

}  // namespace platform::ui::channel
