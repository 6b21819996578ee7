// The trace file: one timestamped line per text, line breaks of the texts
// themselves kept apart, UTF-8, lines of concurrent threads never mixed, and
// the serial byte dump.
#include <regex>
#include <thread>

#include "platform/comm.h"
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

TEST(TraceSink, UnopenableFileIsASettingsError) {
  platform::Settings s;
  s.traceFile = "/nonexistent-dir/trace.log";
  EXPECT_THROW(platform::ConfigureTrace(s), platform::SettingsError);
}

}  // namespace
