// The trace file: one timestamped line per text, line breaks of the texts
// themselves kept apart, UTF-8, lines of concurrent threads never mixed, the
// serial byte dump, and the reason of a device open or a call on an open line
// that failed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/comm.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/trace.h"
#include "platform_test_util.h"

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

// A device open that fails on a Linux call says once, next to the error code
// the caller reports, which call failed on which path and why.
TEST_F(TraceFile, FailedDeviceOpensSayWhy) {
  platform_test::Pty held;
  const auto plain = dir.Write("plain", "not a tty");
  const auto link = dir.path() / "loop";
  std::filesystem::create_symlink(link, link);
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
  struct Case {
    const wchar_t* name;
    std::string path;  // as the settings map the name
    DWORD error;
    std::string trace;  // empty: the failure has no errno behind it
  };
  const Case cases[] = {
      {L"COM2:", "/dev/duplink-no-such-tty", ERROR_FILE_NOT_FOUND,
       "COM2: /dev/duplink-no-such-tty: open: No such file or directory"},
      {L"COM3:", plain.string() + "/tty", ERROR_PATH_NOT_FOUND,
       "COM3: " + plain.string() + "/tty: open: Not a directory"},
      {L"COM4:", link.string(), ERROR_PATH_NOT_FOUND,
       "COM4: " + link.string() + ": open: Too many levels of symbolic links"},
      {L"COM5:", held.slavePath(), ERROR_SHARING_VIOLATION,
       "COM5: " + held.slavePath() + ": flock: Resource temporarily unavailable"},
      {L"COM6:", plain.string(), ERROR_INVALID_FUNCTION, ""},  // opens, but is no tty
      {L"RIL1:", "unix:" + (dir.path() / "none.sock").string(), ERROR_FILE_NOT_FOUND,
       "RIL1: " + (dir.path() / "none.sock").string() + ": connect: No such file or directory"},
      {L"RIL2:", "unix:" + stale.string(), ERROR_DEV_NOT_EXIST,
       "RIL2: " + stale.string() + ": connect: Connection refused"},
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
    EXPECT_EQ(added, c.trace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trace});
  }
  CloseHandle(holder);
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

TEST(TraceSink, UnopenableFileIsASettingsError) {
  platform::Settings s;
  s.traceFile = "/nonexistent-dir/trace.log";
  EXPECT_THROW(platform::ConfigureTrace(s), platform::SettingsError);
}

}  // namespace
