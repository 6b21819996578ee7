// The command channel: its requests, the user check, the directory rules, a
// window's socket taking commands and refusing malformed ones, and finding
// another process's window (or cleaning up after one that has gone).
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/channel/channel.h"
#include "support/ui_fixture.h"

namespace {

using namespace uitest;
namespace channel = platform::ui::channel;
namespace fs = std::filesystem;
using Request = channel::Request;
using ::testing::Contains;
using ::testing::HasSubstr;

// Covers the channel at two levels: plain tests call the functions for parsing, the user check and
// naming, while fixture tests use real directories and AF_UNIX sockets. Each fixture test gets its
// own temporary base directory, with dir_ as a child of it. The tests that use windows point the
// channel at dir_ first, so the path they compute with SocketPath is the one a window serves or
// FindWindowW searches. A command reaches a window by post, so a test sends it and then pumps
// messages until its window procedure has recorded it.
class UiChannel : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    char pattern[] = "/tmp/duplink-ui-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Only the path is set here; the directory test relies on dir_ not existing yet to see it made
    // with the right mode.
    dir_ = base_ / "duplink";
  }
  void TearDown() override {
    UiTest::TearDown();
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing out of TearDown.
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
  fs::path dir_;
};

// Raw bytes to a socket; what comes back before the server closes.
std::string Exchange(const std::string& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Tells a failed connect apart from a server that accepts and then closes without a word, which
  // gives "".
  std::string answer = "<no connection>";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test program. The half close then shows the server the end of the input while its
    // answer can still come back.
    answer.clear();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // A server that never closes makes recv fail after ten silent seconds, so the test goes on
    // with what has arrived instead of hanging.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

bool TraceMentions(const std::wstring& what) {
  for (const auto& line : platform::test::TraceLines())
    if (line.find(what) != std::wstring::npos) return true;
  return false;
}

TEST(UiChannelProtocol, RequestsAreStrictlyValidated) {
  struct Case {
    std::string payload;
    std::optional<Request> expected;
  };
  // Each request has exactly one accepted spelling. The number must fit a WORD, so 65535 passes
  // and 65536 does not, and the twenty-digit value would not fit 64 bits either. "command 0118" is
  // refused because 118 already has its own form. The explicit length 6 keeps the NUL after
  // "raise" in the payload.
  const Case cases[] = {
      {"raise", Request{Request::Kind::Raise, 0}},
      {"command 118", Request{Request::Kind::Command, 118}},
      {"command 0", Request{Request::Kind::Command, 0}},
      {"command 65535", Request{Request::Kind::Command, 65535}},
      {"", std::nullopt},
      {"raise ", std::nullopt},
      {"Raise", std::nullopt},
      {"command", std::nullopt},
      {"command ", std::nullopt},
      {"command  1", std::nullopt},
      {"command -1", std::nullopt},
      {"command +1", std::nullopt},
      {"command 65536", std::nullopt},
      {"command 0118", std::nullopt},
      {"command 0x10", std::nullopt},
      {"command 1 2", std::nullopt},
      {"command 99999999999999999999", std::nullopt},
      {std::string("raise\0", 6), std::nullopt},
      {"command 1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(channel::ParseRequest(c.payload), c.expected);
    if (c.expected) {
      // Encoding must give back the same bytes, which holds only because alternative spellings are
      // refused.
      EXPECT_EQ(channel::EncodePayload(*c.expected), c.payload);
    }
  }
}

TEST(UiChannelProtocol, OnlyTheSameUserMayTalk) {
  EXPECT_TRUE(channel::PeerAllowed(1000, 1000));
  EXPECT_TRUE(channel::PeerAllowed(0, 0));
  // The first argument is the peer and the second the server's own user.
  EXPECT_FALSE(channel::PeerAllowed(0, 1000));  // not even root
  EXPECT_FALSE(channel::PeerAllowed(1001, 1000));
}

TEST(UiChannelProtocol, SocketIsNamedAfterTheClassWithoutRegardToCase) {
  EXPECT_EQ(channel::SocketPath("/run/user/1000/duplink", L"Q731 FW Utility"),
            "/run/user/1000/duplink/q731%20fw%20utility.sock");
  // Unescaped, the slash would make "a" a subdirectory. The capital F shows that lower-casing
  // applies to the class name and not to the escape.
  EXPECT_EQ(channel::SocketPath("/d", L"a/b"), "/d/a%2Fb.sock");
}

TEST_F(UiChannel, DirectoryMustBeTheUsersAlone) {
  const uid_t me = ::geteuid();
  // Missing: made 0700.
  EXPECT_EQ(channel::PrepareDirectory(dir_.string(), me), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits as well, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The explicit chmod is needed because create_directory obeys the umask: under 077 the directory
  // would come out as 0700 and be accepted.
  const fs::path wide = base_ / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  EXPECT_THAT(channel::PrepareDirectory(wide.string(), me), HasSubstr("lets other users in"));

  // The link's target was accepted just above, so the refusal comes from the link itself: the
  // check must not follow it.
  const fs::path link = base_ / "link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_THAT(channel::PrepareDirectory(link.string(), me), HasSubstr("not a directory"));

  const fs::path file = base_ / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_THAT(channel::PrepareDirectory(file.string(), me), HasSubstr("not a directory"));

  // Type and mode of dir_ are already right, which leaves the owner as the one thing to refuse.
  // Passing me + 1 tests this without a second account.
  EXPECT_THAT(channel::PrepareDirectory(dir_.string(), me + 1), HasSubstr("owned by uid"));
}

TEST_F(UiChannel, WindowSocketTakesCommandsAndRaise) {
  // Must come before MakeMain, since the socket is expected in this directory as soon as the
  // window exists.
  platform::test::UseChannelDirectory(dir_);
  std::vector<WORD> commands;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_COMMAND) commands.push_back(LOWORD(wp));
    return DefWindowProcW(w, m, wp, lp);
  };
  HWND main = MakeMain();
  const std::string socket = channel::SocketPath(dir_.string(), kMainClass);
  struct stat st {};
  // lstat looks at the entry itself, so a symlink to a socket would not pass.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The server answers once the command is posted; the window's thread runs it.
  EXPECT_EQ(channel::Send(socket, {Request::Kind::Command, 153}), channel::Delivery::Delivered);
  ASSERT_TRUE(Pump([&] { return !commands.empty(); }));
  EXPECT_THAT(commands, ::testing::ElementsAre(153));

  EXPECT_EQ(channel::Send(socket, {Request::Kind::Raise, 0}), channel::Delivery::Delivered);
  ASSERT_TRUE(Pump([&] { return !platform::test::ForegroundCalls().empty(); }));
  EXPECT_EQ(platform::test::ForegroundCalls().at(0).window, main);
  EXPECT_TRUE(platform::test::ForegroundCalls().at(0).withOwnedWindows);

  DestroyWindow(main);
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);  // removed with the window
  EXPECT_EQ(channel::Send(socket, {Request::Kind::Raise, 0}), channel::Delivery::NoServer);
}

TEST_F(UiChannel, MalformedRequestsCloseTheConnectionAndChangeNothing) {
  platform::test::UseChannelDirectory(dir_);
  std::vector<WORD> commands;
  MainProc() = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_COMMAND) commands.push_back(LOWORD(wp));
    return DefWindowProcW(w, m, wp, lp);
  };
  MakeMain();
  const std::string socket = channel::SocketPath(dir_.string(), kMainClass);
  // A frame is a four-byte length, lowest byte first, then the payload: E8 03 00 00 is 0x3E8, or
  // 1000, with only five bytes behind it, and 0B announces 11 bytes where four follow. Literals
  // with NULs need their explicit size, or the string would stop at the first one. The entries
  // built with Frame have a correct length, so it is their content or the extra byte that must be
  // refused.
  const std::string malformed[] = {
      std::string("\0\0\0\0", 4),                // empty request
      std::string("\xE8\x03\0\0", 4) + "raise",  // length 1000
      std::string("\xFF\xFF\xFF\xFF", 4),        // length 4 GiB
      channel::Frame("command 65536"),
      channel::Frame("command 120; rm -rf"),
      channel::Frame("raise") + "x",          // bytes after the request
      std::string("\x0B\0\0\0", 4) + "comm",  // cut short
      std::string("\x05\0", 2),               // not even a length
      channel::Frame("\xC3\x28\xFF"),
  };
  for (const std::string& bytes : malformed) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // Getting "" and not "<no connection>" also shows that the server survived the entries before
    // this one.
    EXPECT_EQ(Exchange(socket, bytes), "");  // closed without an answer
  }
  EXPECT_TRUE(TraceMentions(L"malformed request"));
  // The server is still there, and only the good request arrived.
  EXPECT_EQ(Exchange(socket, channel::Frame("command 101")), channel::Frame("ok"));
  ASSERT_TRUE(Pump([&] { return !commands.empty(); }));
  // This thread message marks the end of the queue. Draining up to it dispatches any command a
  // malformed request might have posted, so the exact list below would show it.
  PostMessageW(nullptr, WM_USER, 0, 0);
  MSG msg = {};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_USER) DispatchMessageW(&msg);
  EXPECT_THAT(commands, ::testing::ElementsAre(101));
}

TEST_F(UiChannel, FindsAnotherProcessesWindowAndCleansUpAfterOneThatWent) {
  platform::test::UseChannelDirectory(dir_);
  // No window is made in this test, so the directory has to be prepared before Listen can put a
  // socket in it.
  ASSERT_EQ(channel::PrepareDirectory(dir_.string(), ::geteuid()), "");
  // Another copy's window, as its server sees it.
  std::mutex mutex;
  std::vector<Request> received;
  auto other = channel::Server::Listen(channel::SocketPath(dir_.string(), L"Other Program"), [&](const Request& r) {
    // The list is filled by the server's handler and read by the test, so both sides take the
    // lock.
    std::lock_guard lock(mutex);
    received.push_back(r);
    return true;
  });
  ASSERT_NE(other, nullptr);
  // The lower-case name finds "Other Program" because socket names ignore case.
  HWND remote = FindWindowW(L"other program", nullptr);
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(IsWindow(remote));
  EXPECT_TRUE(PostMessageW(remote, WM_COMMAND, MAKEWPARAM(153, 0), 0));
  // The low bit is set on the handle, and the call must still reach the same window and arrive as
  // a Raise.
  EXPECT_TRUE(SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(remote) | 1u)));
  EXPECT_FALSE(PostMessageW(remote, WM_CLOSE, 0, 0));
  {
    std::lock_guard lock(mutex);
    // Nothing is pumped or waited for first, so the handler must have run by the time the calls
    // above returned. The refused WM_CLOSE leaves no entry.
    EXPECT_THAT(received,
                ::testing::ElementsAre(Request{Request::Kind::Command, 153}, Request{Request::Kind::Raise, 0}));
  }
  EXPECT_TRUE(platform::test::ForegroundCalls().at(0).otherProcess);

  // A copy that ended without removing its socket: not found, and the file goes.
  const std::string stale = channel::SocketPath(dir_.string(), L"Stale Program");
  {
    // bind creates the socket file and close does not remove it. With nobody listening, a connect
    // is refused, just as after a process that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_EQ(FindWindowW(L"Stale Program", nullptr), nullptr);
  // The lookup itself removes the dead file; nothing else in the test touches it.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(FindWindowW(L"Nobody", nullptr), nullptr);

  // Once that copy has gone it is not found any more.
  other.reset();
  EXPECT_EQ(FindWindowW(L"Other Program", nullptr), nullptr);
}

}  // namespace
