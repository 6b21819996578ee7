// The trace file: one timestamped line per text, line breaks of the texts
// themselves kept apart, UTF-8, lines of concurrent threads never mixed, the
// serial byte dump, and the reason of a device open or a call on an open line
// that failed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/comm.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/trace.h"
#include "platform/wide_utf8.h"
#include "support/eventually.h"
#include "support/platform_test_util.h"

extern char** environ;

namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() / "trace.log";
    settings.traceFile = file.string();
    platform::ConfigureTrace(settings);
  }
  void TearDown() override {
    platform::ConfigureTrace(platform::Settings{});
    platform::InstallSettings(platform::Settings{});
  }
  // The lines without their timestamps, checking each has one.
  std::vector<std::string> Texts() {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> out;
    for (const std::string& l : Lines(file)) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      out.push_back(l.size() >= 24 ? l.substr(24) : l);
    }
    return out;
  }
  platform_test::TempDir dir;
  std::filesystem::path file;
  platform::Settings settings;
};

TEST_F(TraceFile, OneLinePerText) {
  NKDbgPrintfW(L"Open : %s\r\n", L"COM1:");
  NKDbgPrintfW(L" %d char : %X h sent \r\n", 1, 0x1C);
  NKDbgPrintfW(L"no line break");
  NKDbgPrintfW(L"two\r\nlines\n");
  NKDbgPrintfW(L"A byte got from TARN02A : %c , %X h\r\n", L'\x00e9', 0xE9);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Open : COM1:", " 1 char : 1C h sent ", "no line break", "two", "lines",
                                               "A byte got from TARN02A : \xC3\xA9 , E9 h"}));
}

TEST_F(TraceFile, ThreadsNeverMixLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) NKDbgPrintfW(L"thread %d line %d with some text to make it longer\r\n", t, i);
    });
  for (auto& th : threads) th.join();
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 800u);
  static const std::regex line(R"(^thread \d line \d+ with some text to make it longer$)");
  for (const auto& l : texts) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(TraceFile, SerialByteDump) {
  platform_test::Pty pty;
  settings.devices[L"COM1:"] = pty.slavePath();
  settings.traceBytes = true;
  platform::InstallSettings(settings);
  HANDLE port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t{0, 0, 2000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &t));
  const unsigned char b = 0x55;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(port, &b, 1, &n, nullptr));
  pty.Send({0xA0, 0x12});
  unsigned char in[2];
  ASSERT_TRUE(ReadFile(port, in, 2, &n, nullptr));
  ASSERT_EQ(n, 2u);
  CloseHandle(port);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"COM1: tx 55", "COM1: rx A0 12"}));
}

// A device open that fails says once, next to the error code the caller
// reports, which call failed on which path and why; the same words, without
// the device's name (and without the call when it is the open itself), are
// the failure a caller tells the user.
TEST_F(TraceFile, FailedDeviceOpensSayWhy) {
  platform_test::Pty held;
  const auto plain = dir.Write("plain", "not a tty");
  const auto link = dir.path() / "loop";
  std::filesystem::create_symlink(link, link);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto stale = dir.path() / "stale.sock";  // a socket nobody listens on
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::string none = (dir.path() / "none.sock").string();
  struct Case {
    const wchar_t* name;
    std::string path;  // as the settings map the name
    DWORD error;
    std::string trace;
    std::string failure;  // LastDeviceFailure
  };
  const Case cases[] = {
      {L"COM2:", "/dev/duplink-no-such-tty", ERROR_FILE_NOT_FOUND,
       "COM2: /dev/duplink-no-such-tty: open: No such file or directory",
       "/dev/duplink-no-such-tty: No such file or directory"},
      {L"COM3:", plain.string() + "/tty", ERROR_PATH_NOT_FOUND,
       "COM3: " + plain.string() + "/tty: open: Not a directory", plain.string() + "/tty: Not a directory"},
      {L"COM4:", link.string(), ERROR_PATH_NOT_FOUND,
       "COM4: " + link.string() + ": open: Too many levels of symbolic links",
       link.string() + ": Too many levels of symbolic links"},
      {L"COM5:", held.slavePath(), ERROR_SHARING_VIOLATION,
       "COM5: " + held.slavePath() + ": flock: Resource temporarily unavailable",
       held.slavePath() + ": flock: Resource temporarily unavailable"},
      // Each opens, but is no tty.
      {L"COM6:", plain.string(), ERROR_INVALID_FUNCTION,
       "COM6: " + plain.string() + ": isatty: not a terminal (a regular file)",
       plain.string() + ": isatty: not a terminal (a regular file)"},
      {L"COM7:", fifo.string(), ERROR_INVALID_FUNCTION, "COM7: " + fifo.string() + ": isatty: not a terminal (a FIFO)",
       fifo.string() + ": isatty: not a terminal (a FIFO)"},
      {L"COM8:", "/dev/null", ERROR_INVALID_FUNCTION,
       "COM8: /dev/null: isatty: not a terminal (a character device that is no tty)",
       "/dev/null: isatty: not a terminal (a character device that is no tty)"},
      {L"RIL1:", "unix:" + none, ERROR_FILE_NOT_FOUND, "RIL1: " + none + ": connect: No such file or directory",
       "unix:" + none + ": connect: No such file or directory"},
      {L"RIL2:", "unix:" + stale.string(), ERROR_DEV_NOT_EXIST,
       "RIL2: " + stale.string() + ": connect: Connection refused",
       "unix:" + stale.string() + ": connect: Connection refused"},
  };
  for (const Case& c : cases) settings.devices[c.name] = c.path;
  platform::InstallSettings(settings);
  // COM5: held by another open, as another program would hold it.
  const HANDLE holder = CreateFileW(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    const auto before = Texts().size();
    EXPECT_EQ(CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    const auto texts = Texts();
    const std::vector<std::string> added(texts.begin() + static_cast<long>(before), texts.end());
    EXPECT_EQ(added, std::vector<std::string>{c.trace});
    EXPECT_EQ(platform::ToUtf8(platform::LastDeviceFailure()), c.failure);
  }
  CloseHandle(holder);
  // The next open starts afresh: a success leaves no words behind.
  const HANDLE again = CreateFileW(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::LastDeviceFailure(), L"");
  CloseHandle(again);
}

// Another process that has the line open without a lock (a terminal program,
// socat) would read the module's answers: the open is refused with it named,
// before the port is opened, whichever path names the line. The holder of a
// pty's master is its far end, not such a holder.
TEST_F(TraceFile, PortsOpenInAnotherProcessAreRefusedWithTheHolderNamed) {
  platform_test::Pty pty;  // this process holds the master: the far end
  const auto byLink = dir.path() / "by-id-link";
  std::filesystem::create_symlink(pty.slavePath(), byLink);
  settings.devices[L"COM1:"] = pty.slavePath();
  settings.devices[L"COM2:"] = byLink.string();
  platform::InstallSettings(settings);
  // The far end alone: the port opens.
  HANDLE port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  CloseHandle(port);

  // A sleeping child that has the slave open on its descriptor 3, and not the
  // master (openpty's descriptors are inherited).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pty.master());
  posix_spawn_file_actions_addopen(&actions, 3, pty.slavePath().c_str(), O_RDWR | O_NOCTTY, 0);
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "sleep", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const std::string named = "is open in sleep (pid " + std::to_string(child) + ")";
  // Until the child runs sleep (before its exec it still shares this process's
  // descriptors, the master among them), a poll of its name.
  const auto opened = [&] {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "sleep";
  };
  ASSERT_TRUE(test_support::Eventually(opened, std::chrono::seconds(5), std::chrono::milliseconds(10)))
      << "the child never ran sleep";
  for (const wchar_t* name : {L"COM1:", L"COM2:"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    const auto before = Texts().size();
    const HANDLE refused = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
    if (refused != INVALID_HANDLE_VALUE) CloseHandle(refused);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    const std::string path = name == std::wstring(L"COM1:") ? pty.slavePath() : byLink.string();
    EXPECT_EQ(platform::ToUtf8(platform::LastDeviceFailure()), path + " " + named);
    const auto texts = Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()),
              std::vector<std::string>{platform::ToUtf8(name) + " " + path + " " + named});
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(port, INVALID_HANDLE_VALUE) << "the holder has gone";
  CloseHandle(port);
}

// Ptys of another devpts instance (a container's) share numbers 136:N with
// this one's: a process that holds that instance's pty N holds nothing of
// ours and is never named. A child in a mount namespace of its own mounts a
// new instance, takes ptys there up to the index of the test's pty, and a
// grandchild holds that slave alone (its parent keeps the masters).
TEST_F(TraceFile, AnotherDevptsInstancesPtyOfTheSameNumberHoldsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a devpts instance needs root";
  platform_test::Pty pty;
  const std::string slave = pty.slavePath();
  const unsigned long index = std::stoul(slave.substr(slave.rfind('/') + 1));
  settings.devices[L"COM1:"] = slave;
  platform::InstallSettings(settings);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string mountPoint = (dir.path() / "pts").string();
  std::filesystem::create_directory(mountPoint);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the test process has threads. A process
    // group of its own, which the test ends whole.
    ::setpgid(0, 0);
    ::close(ready[0]);
    char verdict = 'n';
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("devpts", mountPoint.c_str(), "devpts", 0, "newinstance,ptmxmode=0600") == 0) {
      const std::string ptmx = mountPoint + "/ptmx";
      for (;;) {
        const int master = ::open(ptmx.c_str(), O_RDWR | O_NOCTTY);
        unsigned number = 0;
        int unlock = 0;
        if (master < 0 || ::ioctl(master, TIOCGPTN, &number) != 0 || ::ioctl(master, TIOCSPTLCK, &unlock) != 0) break;
        if (number < index) continue;  // kept open, so the next one gets the next index
        if (number > index) break;
        const pid_t holder = ::fork();
        if (holder == 0) {
          for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1]) ::close(fd);
          const std::string same = mountPoint + "/" + std::to_string(number);
          if (::open(same.c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
          verdict = 'y';
          [[maybe_unused]] auto n = ::write(ready[1], &verdict, 1);
          ::pause();
          ::_exit(0);
        }
        ::close(ready[1]);
        int status = 0;
        ::waitpid(holder, &status, 0);
        ::_exit(0);
      }
    }
    [[maybe_unused]] auto n = ::write(ready[1], &verdict, 1);
    ::_exit(1);
  }
  ::close(ready[1]);
  char verdict = 'n';
  const bool told = ::read(ready[0], &verdict, 1) == 1;
  ::close(ready[0]);
  const auto end = [&] {
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  if (!told || verdict != 'y') {
    end();
    GTEST_SKIP() << "no devpts instance of its own could be mounted here (a mount namespace and devpts "
                    "newinstance are needed)";
  }
  const HANDLE port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(port, INVALID_HANDLE_VALUE) << platform::ToUtf8(platform::LastDeviceFailure());
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  end();
}

// The check before an update: what can be told of a device without opening
// it (no modem line moves), with the reason as a failed open gives it.
TEST_F(TraceFile, DevicesAreCheckedWithoutOpeningThem) {
  platform_test::Pty pty;
  const auto plain = dir.Write("plain", "not a tty");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = dir.path() / "ril.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  struct Case {
    const wchar_t* name;
    std::string path;
    DWORD error;  // ERROR_SUCCESS: the check passes
    std::string failure;
  };
  const Case cases[] = {
      {L"COM1:", pty.slavePath(), ERROR_SUCCESS, ""},
      {L"COM2:", "/dev/duplink-no-such-tty", ERROR_FILE_NOT_FOUND,
       "/dev/duplink-no-such-tty: No such file or directory"},
      {L"COM3:", plain.string(), ERROR_INVALID_FUNCTION, plain.string() + ": not a terminal (a regular file)"},
      {L"COM4:", fifo.string(), ERROR_INVALID_FUNCTION, fifo.string() + ": not a terminal (a FIFO)"},
      {L"COM5:", "/dev/null", ERROR_INVALID_FUNCTION, "/dev/null: not a terminal (a character device that is no tty)"},
      {L"RIL1:", "unix:" + sock.string(), ERROR_SUCCESS, ""},
      {L"RIL2:", "unix:" + plain.string(), ERROR_DEV_NOT_EXIST,
       "unix:" + plain.string() + ": not a socket (a regular file)"},
      {L"COM0:", "", ERROR_FILE_NOT_FOUND, "no such device in the platform settings ([devices])"},
  };
  for (const Case& c : cases)
    if (!c.path.empty()) settings.devices[c.name] = c.path;
  platform::InstallSettings(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(ProbeDevice(c.name), c.error == ERROR_SUCCESS ? TRUE : FALSE);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(platform::ToUtf8(platform::LastDeviceFailure()), c.failure);
  }
}

// A call that fails on a line already open says so too: which device, its
// path, the call and why, beside the code the caller gets.
TEST_F(TraceFile, FailedCallsOnAnOpenLineSayWhy) {
  platform_test::Pty pty;
  settings.devices[L"COM1:"] = pty.slavePath();
  platform::InstallSettings(settings);
  const HANDLE port = CreateFileW(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  const auto failures = [&] {
    std::vector<std::string> out;
    for (const std::string& t : Texts())
      if (t.rfind("COM1: " + pty.slavePath() + ": ", 0) == 0) out.push_back(t);
    return out;
  };
  // A pty has no modem lines.
  EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
  EXPECT_EQ(failures(),
            std::vector<std::string>{"COM1: " + pty.slavePath() + ": TIOCMBIS: Inappropriate ioctl for device"});

  // The far end goes: the write that meets the hang-up says so.
  pty.CloseMaster();
  const BYTE b = 0x55;
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(port, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  const auto after = failures();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], "COM1: " + pty.slavePath() + ": write: Input/output error");
  CloseHandle(port);
}

// A flood of lines (a noisy line traced byte by byte) is cut to the
// channel's budget; a line that goes out after lines were dropped says how
// many, so that what was written and what was dropped add up to what was
// traced.
TEST_F(TraceFile, FloodIsDroppedAndCounted) {
  constexpr int kTraced = 100000;
  for (int i = 0; i < kTraced; ++i) NKDbgPrintfW(L"A byte got from TARN02A : %c , %X h\r\n", L'x', 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a second's budget is back
  NKDbgPrintfW(L"after the flood\r\n");
  const auto texts = Texts();
  static const std::regex note(R"(^trace: (\d+) lines dropped, .*)");
  std::size_t dropped = 0;
  int notes = 0;
  for (const std::string& t : texts) {
    std::smatch m;
    if (std::regex_match(t, m, note)) {
      dropped += std::stoul(m[1]);
      ++notes;
    }
  }
  ASSERT_GE(notes, 1);  // one a second at most while the flood lasts, and one before the line after it
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(texts.size() - 1 + dropped, static_cast<std::size_t>(kTraced) + 1);
  EXPECT_EQ(texts.back(), "after the flood");
}

// A file that reaches its size becomes FILE.1 and the trace goes on in a new
// FILE, which says where the lines before it are.
TEST_F(TraceFile, FullFileIsRotated) {
  settings.traceMaxBytes = 65536;
  platform::ConfigureTrace(settings);
  for (int i = 0; i < 3000; ++i) NKDbgPrintfW(L"line %d of a trace that outgrows its file\r\n", i);
  const std::filesystem::path older = file.string() + ".1";
  ASSERT_TRUE(std::filesystem::exists(older));
  EXPECT_LE(std::filesystem::file_size(file), 65536u);
  EXPECT_LE(std::filesystem::file_size(older), 65536u);
  const auto texts = Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "trace: continued from " + older.string() + ", which reached 65536 bytes");
  EXPECT_EQ(texts.back(), "line 2999 of a trace that outgrows its file");
}

// In a folder anybody may write to, a symbolic link may be somebody else's
// trap: it is refused, and the file it leads to is left as it was.
TEST(TraceSink, LinkInASharedFolderIsRefused) {
  platform_test::TempDir dir;
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const auto victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep me\n"; }
  std::filesystem::create_symlink(victim, shared / "trace.log");
  platform::Settings s;
  s.traceFile = (shared / "trace.log").string();
  EXPECT_THROW(platform::ConfigureTrace(s), platform::SettingsError);
  NKDbgPrintfW(L"not to be written\r\n");
  EXPECT_EQ(Lines(victim), std::vector<std::string>{"keep me"});
  platform::ConfigureTrace(platform::Settings{});
}

TEST(TraceSink, UnopenableFileIsASettingsError) {
  platform::Settings s;
  s.traceFile = "/nonexistent-dir/trace.log";
  EXPECT_THROW(platform::ConfigureTrace(s), platform::SettingsError);
}

}  // namespace
