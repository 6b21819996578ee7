// "RIL1:" over a Unix-domain socket against a small server in the test: the
// greeting, request and answer frames, a refused request, a busy driver, a
// dropped connection, and a service that does not exist.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "support/platform_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Least significant byte first, whatever the host's byte order: 0x1234 goes out as 34 12 00 00.
void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
// 24 would not fit the int it promotes to.
std::uint32_t U32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

// A stream socket may hand over a frame in pieces, so this loops until n bytes are in. End of
// stream and a read error both give false; n == 0 gives true without touching p, which is how a
// request with no input gets through.
bool ReadExact(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Request {
  std::uint32_t code;
  Bytes input;
  std::uint32_t capacity;
};

// Accepts one client, sends `greeting`, then answers requests with `answer`
// until the client goes or `requests` have been served (then it drops the line).
class Server {
 public:
  using Answer = std::function<Bytes(const Request&)>;
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. A non-zero greeting skips the request loop and closes the connection,
  // so `answer` may then be null.
  Server(const std::filesystem::path& path, std::uint32_t greeting, Answer answer, int requests = 100) : path_(path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this, greeting, answer, requests] {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      Bytes g;
      PutU32(g, greeting);
      [[maybe_unused]] auto n = ::write(c, g.data(), g.size());
      for (int i = 0; i < requests && greeting == 0; ++i) {
        unsigned char h[8];
        // The fixed head is the code and the input length; the input follows, then the capacity.
        if (!ReadExact(c, h, 8)) break;
        Request r{U32(h), Bytes(U32(h + 4)), 0};
        unsigned char cap[4];
        if (!ReadExact(c, r.input.data(), r.input.size()) || !ReadExact(c, cap, 4)) break;
        r.capacity = U32(cap);
        // Recorded before the answer is written, so a client that has its reply finds the request
        // already in `seen`.
        seen.push_back(r);
        const Bytes out = answer(r);
        n = ::write(c, out.data(), out.size());
      }
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached. A connected client keeps the thread
  // reading until it closes or `requests` runs out, so the join waits for that.
  ~Server() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::vector<Request> seen;

 private:
  std::filesystem::path path_;
  int listen_;
  std::thread thread_;
};

// Three words, then the output: a success carrying AA BB CC DD is 16 bytes, with 1, 0 and 4 ahead
// of the data.
Bytes Reply(bool ok, std::uint32_t error, const Bytes& output) {
  Bytes b;
  PutU32(b, ok ? 1 : 0);
  PutU32(b, error);
  PutU32(b, static_cast<std::uint32_t>(output.size()));
  b.insert(b.end(), output.begin(), output.end());
  return b;
}

class Ril : public ::testing::Test {
 protected:
  // Only the name is mapped here; each test decides whether anything listens on the path.
  void SetUp() override {
    socket = dir.path() / "ril1.sock";
    platform::Settings s;
    s.devices[L"RIL1:"] = "unix:" + socket.string();
    platform::InstallSettings(s);
  }
  void TearDown() override { platform::InstallSettings(platform::Settings{}); }
  static HANDLE Open() {
    return CreateFileW(L"RIL1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  platform_test::TempDir dir;
  std::filesystem::path socket;
};

TEST_F(Ril, RequestsAndAnswers) {
  Server server(socket, 0, [](const Request& r) {
    if (r.code == 0x03001F80) return Reply(false, 0x1234, {});
    return Reply(true, 0, {0xAA, 0xBB, 0xCC, 0xDD});
  });
  HANDLE ril = Open();
  ASSERT_NE(ril, INVALID_HANDLE_VALUE) << GetLastError();

  unsigned char in[8] = {};
  DWORD out = 0, returned = 0;
  ASSERT_TRUE(DeviceIoControl(ril, 0x030001FC, in, 8, &out, 4, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  // The answer's bytes AA BB CC DD land in memory in that order, so a little-endian DWORD reads
  // them as 0xDDCCBBAA.
  EXPECT_EQ(out, 0xDDCCBBAAu);
  EXPECT_FALSE(DeviceIoControl(ril, 0x03001F80, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0x1234u);  // the driver's own code
  EXPECT_TRUE(CloseHandle(ril));

  ASSERT_EQ(server.seen.size(), 2u);
  EXPECT_EQ(server.seen[0].code, 0x030001FCu);
  EXPECT_EQ(server.seen[0].input, Bytes(8, 0));
  EXPECT_EQ(server.seen[0].capacity, 4u);
  EXPECT_EQ(server.seen[1].code, 0x03001F80u);
  EXPECT_TRUE(server.seen[1].input.empty());
  EXPECT_EQ(server.seen[1].capacity, 0u);
}

TEST_F(Ril, BusyDriverRefusesTheOpen) {
  Server server(socket, ERROR_SHARING_VIOLATION, nullptr);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST_F(Ril, DroppedConnectionIsABrokenPipe) {
  // With `requests` at 1 the server closes right after its first answer, so the second call meets
  // a dead connection and the third checks that the error stays the same.
  Server server(
      socket, 0, [](const Request&) { return Reply(true, 0, {}); }, 1);
  HANDLE ril = Open();
  ASSERT_NE(ril, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeviceIoControl(ril, 0x03001F88, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(DeviceIoControl(ril, 0x03001F88, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(DeviceIoControl(ril, 0x03001F88, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseHandle(ril));
}

TEST_F(Ril, NoServiceBehindTheName) {
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);  // no socket file
  // A socket file nobody listens on.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  // bind creates the socket file and closing the descriptor does not remove it, so the next Open
  // finds a path with no listener and must report a different error.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
}

}  // namespace
