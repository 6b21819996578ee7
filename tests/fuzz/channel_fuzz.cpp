// Fuzz target: the command channel's server reading one client's bytes
// (channel/channel.cpp). One server listens for the whole run; each input is sent
// by a fresh client that then closes its sending side and reads whatever
// answer comes. An answer "ok" must come exactly when the input is one
// well-formed request frame, and the handler must have been given that request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel/channel.h"

namespace {

namespace channel = platform::ui::channel;

struct Fixture {
  std::string path;
  std::mutex mutex;
  std::optional<channel::Request> last;
  std::unique_ptr<channel::Server> server;

  Fixture() {
    char dir[] = "/tmp/duplink-fuzz-channel-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/fuzz.sock";
    server = channel::Server::Listen(path, [this](const channel::Request& r) {
      std::lock_guard lock(mutex);
      last = r;
      return true;
    });
    if (server == nullptr) std::abort();
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Everything the server sends until it closes.
std::string Exchange(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // The server may close before it has read everything (a bad length): then
  // the rest cannot be sent, which is fine.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      std::fprintf(stderr, "the server neither answered nor closed within 10 s\n");
      std::abort();
    }
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  {
    std::lock_guard lock(f.mutex);
    f.last.reset();
  }
  const std::string answer = Exchange(f.path, data, size);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<channel::Request> expected;
  if (size >= 4 && size <= 4 + channel::kMaxPayload && input == channel::Frame(input.substr(4)))
    expected = channel::ParseRequest(input.substr(4));

  std::lock_guard lock(f.mutex);
  if (expected) {
    if (answer != channel::Frame("ok") || f.last != expected) std::abort();
  } else if (!answer.empty() || f.last) {
    std::fprintf(stderr, "a malformed request was answered (%zu bytes)\n", answer.size());
    std::abort();
  }
  return 0;
}
