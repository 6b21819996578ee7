// The command channel: how another process reaches this program's main window
// (the single-instance check, bringing the running copy to the front, command
// messages such as `duplink --command 153`).
//
// A top-level window of a class the program registered listens on a Unix-domain
// stream socket named after its class in the channel directory (the user's
// runtime directory, see ChannelDirectory in ui/core.h). A client connects, sends
// one request and reads one answer; then both sides close.
//
//   request  u32 length (little-endian, 1..32) + ASCII payload:
//            "raise"           SetForegroundWindow on the window (and its boxes)
//            "command N"       WM_COMMAND with id N (decimal 0..65535, no sign,
//                              no leading zeros) posted to the window
//   answer   u32 length + "ok" (carried out) or "refused" (the window is gone)
//
// Anything else (a bad length, extra bytes, another word, a number out of
// range) is malformed: the server traces it and closes the connection without
// an answer. Peers running as another user are refused (SO_PEERCRED), the
// directory is 0700 and the socket 0600.
//
// Single instance: beside each socket is a lock file ("<name>.lock", flock).
// A copy takes it before it looks for the socket's name and keeps it while its
// window listens, so of copies started at the same moment exactly one finds
// nobody; the others see the lock held and wait for that copy's socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/wintypes.h"

namespace platform::ui::channel {

struct Request {
  enum class Kind { Raise, Command };
  Kind kind = Kind::Raise;
  WORD command = 0;
  bool operator==(const Request&) const = default;
};

inline constexpr std::size_t kMaxPayload = 32;

// The request in a payload, or none when it is malformed.
std::optional<Request> ParseRequest(std::string_view payload);
std::string EncodePayload(const Request& request);
// u32 little-endian length + payload.
std::string Frame(std::string_view payload);

// Whether a peer running as `peer` may talk to a server running as `self`.
bool PeerAllowed(uid_t peer, uid_t self);

// Makes sure `dir` is a directory only `uid` can enter: creates it with mode
// 0700 when missing; an existing one must be a real directory (no symbolic
// link) owned by `uid` with no group or other permission. Empty on success,
// else why it was refused.
std::string PrepareDirectory(const std::string& dir, uid_t uid);

// The socket for a window class: the class name lower-cased (class names match
// without regard to case), bytes other than [a-z0-9._-] as %XX, then for an
// instance other than "default" "@" and its name, plus ".sock". Copies of
// different instances so have their own sockets and locks and run side by side.
std::string SocketPath(const std::string& dir, std::wstring_view className);
// The instance whose channel this process serves or reaches ("default" at
// first); set once at the start, before any channel is used.
void UseInstance(std::string name);

// What is at `socketPath` when it is there but not a socket ("a regular
// file", "a directory" ...), else empty. No copy can listen on such a path.
std::string NotASocket(const std::string& socketPath);

// True when a server answers on `socketPath`. A socket file that nobody
// listens on any more (its program ended without removing it) is removed.
bool Probe(const std::string& socketPath);

enum class Delivery {
  Delivered,
  NoServer,  // nobody listens on the socket
  Refused,   // the server answered "refused": its window is gone
  NoAnswer,  // a server took the connection but gave no answer in time
};
// Sends one request and waits (at most a few seconds) for the answer.
Delivery Send(const std::string& socketPath, const Request& request);

// The lock file that goes with a socket.
std::string LockPath(const std::string& socketPath);

enum class Found {
  Running,  // a server answers on the socket
  None,     // nobody runs; with Claim::Take this process now holds the lock
  Silent,   // another process holds the lock, but no server answered in time
};
enum class Claim { Take, Leave };
// Looks for the copy that serves `socketPath`: a server that answers, else the
// lock. While another process holds the lock without a server (a copy that is
// still starting) it waits, up to `wait`, for its socket. With Claim::Take a
// free lock is kept for this process and handed to the Server that listens on
// the socket later; a process that holds the claim already finds None.
Found FindRunning(const std::string& socketPath, Claim claim, std::chrono::milliseconds wait);
// Drops the claims this process holds without a server (the test platform's reset).
void ForgetClaims();
// Removes the socket files of this process's servers that are still its own:
// for an end that destroys no server (a simulated device restart, a second
// signal, _exit), so that no copy leaves its socket behind however it ends.
void RemoveOwnSockets();

class Server {
 public:
  // Called on the server's thread; true when the request was carried out.
  using Handler = std::function<bool(const Request&)>;
  // Listens on `socketPath`, holding its lock (this process's claim, or taken
  // here); null (traced) when another process holds the lock, the path is
  // taken by a live server or the socket cannot be made.
  static std::unique_ptr<Server> Listen(const std::string& socketPath, Handler handler);
  struct Fds;
  // Use Listen.
  Server(std::string path, Handler handler, std::unique_ptr<Fds> fds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& Path() const { return path_; }

 private:
  void Run();

  std::string path_;
  Handler handler_;
  std::unique_ptr<Fds> fds_;
  std::thread thread_;
};

// The channel of a program's top-level window, on the socket of its class,
// when there is a channel directory (else null, as when it cannot listen): a
// command request is posted to the window as WM_COMMAND, a raise brings the
// window and its boxes to the front on the window's own thread. The window
// keeps the server while it lives (window_channel.cpp).
std::unique_ptr<Server> ListenForWindow(HWND window, std::wstring_view className);

}  // namespace platform::ui::channel
