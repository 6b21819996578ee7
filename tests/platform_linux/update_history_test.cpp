// The journal and the history in the state folder: where they are kept, a
// journal or a history cut short at any byte, two writers at once, the bound,
// and a start's look at a cut update.
#include "platform/update_history.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace history = platform::history;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Sets environment variables for the test and puts them back afterwards.
class Environment {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class UpdateHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("duplink-history-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.Set("STATE_DIRECTORY", std::nullopt);
    env_.Set("XDG_STATE_HOME", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Folder() const { return root_ / "duplink"; }

  static history::HistoryEntry Entry(const std::string& instance, int n) {
    history::HistoryEntry e;
    e.timeMs = 1'799'000'000'000 + n;
    e.instance = instance;
    e.device = "/dev/ttyUSB0";
    e.identity = "490154203237518";
    e.fromRevision = "R1";
    e.toRevision = "R2";
    e.outcome = n % 2 == 0 ? "done" : "no-answer";
    e.cause = n % 2 == 0 ? "" : "no answer within 5 s after block 7 of 633";
    e.durationMs = 1000 + n;
    e.stage = "firmware";
    e.block = n % 634;
    return e;
  }
  static history::JournalEntry Running(const std::string& instance, int block) {
    history::JournalEntry j;
    j.instance = instance;
    j.device = "/dev/ttyUSB0";
    j.identity = "490154203237518";
    j.revision = "R1";
    j.setVersion = "R2";
    j.stage = "firmware";
    j.block = block;
    j.state = "running";
    j.startedMs = 1'799'000'000'000;
    j.updatedMs = 1'799'000'004'500;
    return j;
  }

  fs::path root_;
  Environment env_;
};

TEST_F(UpdateHistory, TheFolderFollowsTheServiceTheUserAndTheHome) {
  struct Case {
    const char* name;
    std::optional<std::string> state_directory, xdg_state_home, home;
    std::string expected;
  };
  const std::string r = root_.string();
  const Case cases[] = {
      {"SystemService", r + "/lib/duplink:" + r + "/other", r + "/xdg", r + "/home", r + "/lib/duplink"},
      {"User", std::nullopt, r + "/xdg", r + "/home", r + "/xdg/duplink"},
      {"RelativeXdgIgnored", std::nullopt, "relative", r + "/home", r + "/home/.local/state/duplink"},
      {"HomeOnly", std::nullopt, std::nullopt, r + "/home", r + "/home/.local/state/duplink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("STATE_DIRECTORY", c.state_directory);
    env_.Set("XDG_STATE_HOME", c.xdg_state_home);
    env_.Set("HOME", c.home);
    std::string why;
    const auto dir = history::StateDirectory(&why);
    ASSERT_TRUE(dir) << why;
    EXPECT_EQ(dir->string(), c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(UpdateHistory, AFolderThatCannotBeMadeIsToldNotFatal) {
  Write(root_ / "file", "not a folder");
  env_.Set("XDG_STATE_HOME", (root_ / "file").string());
  std::string why;
  EXPECT_FALSE(history::StateDirectory(&why));
  EXPECT_NE(why.find(root_.string()), std::string::npos) << why;
  EXPECT_FALSE(history::WriteJournal(Running("default", 1), &why));
  EXPECT_FALSE(history::AppendHistory(Entry("default", 1), &why));
  EXPECT_TRUE(history::ReadHistory().empty());
  EXPECT_FALSE(history::TakeInterruptedUpdate("default"));
}

TEST_F(UpdateHistory, AJournalCutShortAtAnyByteIsReadWithoutHarm) {
  ASSERT_TRUE(history::WriteJournal(Running("bench-3", 57)));
  const fs::path file = Folder() / "journal-bench-3.json";
  const std::string whole = Read(file);
  ASSERT_FALSE(whole.empty());
  EXPECT_FALSE(fs::exists(file.string() + ".new")) << "the temporary file is renamed into place";
  const auto back = history::ReadJournal("bench-3");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->block, 57);
  EXPECT_EQ(back->state, "running");
  EXPECT_EQ(back->identity, "490154203237518");
  EXPECT_FALSE(history::ReadJournal("another"));

  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    Write(file, whole.substr(0, cut));
    bool damaged = false;
    const auto entry = history::ReadJournal("bench-3", &damaged);
    // Only the missing final line end leaves the object whole.
    if (cut + 1 == whole.size()) {
      ASSERT_TRUE(entry) << cut;
      EXPECT_EQ(entry->block, 57);
    } else {
      EXPECT_FALSE(entry) << cut;
      EXPECT_TRUE(damaged) << cut;
      EXPECT_FALSE(history::TakeInterruptedUpdate("bench-3")) << cut;
    }
  }
}

TEST_F(UpdateHistory, AHistoryCutShortAtAnyByteOfItsLastEntryKeepsTheWholeOnes) {
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(history::AppendHistory(Entry("default", n)));
  const fs::path file = Folder() / "history.jsonl";
  const std::string before = Read(file);
  ASSERT_TRUE(history::AppendHistory(Entry("default", 3)));
  const std::string whole = Read(file);
  for (std::size_t cut = before.size(); cut < whole.size(); ++cut) {
    Write(file, whole.substr(0, cut));
    const auto entries = history::ReadHistory();
    ASSERT_EQ(entries.size(), cut + 1 == whole.size() ? 4u : 3u) << cut;
    EXPECT_EQ(entries[2].durationMs, 1002) << cut;
  }
  // A line cut short stays alone: the next entry begins a line of its own.
  Write(file, whole.substr(0, whole.size() - 20));
  ASSERT_TRUE(history::AppendHistory(Entry("default", 4)));
  const auto entries = history::ReadHistory();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().durationMs, 1004);
  EXPECT_EQ(entries.back().cause, "");
  // Garbage between entries is skipped too.
  std::ofstream(file, std::ios::app) << "{\"outcome\": 5}\n\x01\x02 not json\n";
  ASSERT_TRUE(history::AppendHistory(Entry("default", 5)));
  EXPECT_EQ(history::ReadHistory().size(), 5u);
}

TEST_F(UpdateHistory, TwoInstancesWritingAtOnceKeepEveryEntryWhole) {
  constexpr int kEach = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      bool ok = true;
      for (int n = 0; n < kEach; ++n) ok = history::AppendHistory(Entry(c == 0 ? "left" : "right", n)) && ok;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(history::ReadHistory().size(), 2u * kEach);
  const auto left = history::ReadHistory("left");
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kEach));
  for (int n = 0; n < kEach; ++n) EXPECT_EQ(left[static_cast<std::size_t>(n)].durationMs, 1000 + n) << "in order";
  EXPECT_EQ(history::ReadHistory("right").size(), static_cast<std::size_t>(kEach));
}

TEST_F(UpdateHistory, TheHistoryIsCutBackToItsNewestEntries) {
  const int total = static_cast<int>(2 * history::kHistoryKept) + 1;
  for (int n = 0; n < total; ++n) ASSERT_TRUE(history::AppendHistory(Entry("default", n)));
  const auto entries = history::ReadHistory();
  ASSERT_EQ(entries.size(), history::kHistoryKept);
  EXPECT_EQ(entries.back().durationMs, 1000 + total - 1);
  EXPECT_EQ(entries.front().durationMs, 1000 + total - static_cast<int>(history::kHistoryKept));
}

TEST_F(UpdateHistory, AStartRecordsACutUpdateOnceAsInterruptedWithItsBlock) {
  ASSERT_TRUE(history::WriteJournal(Running("default", 212)));
  const auto cut = history::TakeInterruptedUpdate("default");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->block, 212);
  const auto entries = history::ReadHistory();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, "interrupted");
  EXPECT_EQ(entries[0].block, 212);
  EXPECT_EQ(entries[0].stage, "firmware");
  EXPECT_EQ(entries[0].fromRevision, "R1");
  EXPECT_EQ(entries[0].durationMs, 4500);
  EXPECT_NE(entries[0].cause.find("block 212"), std::string::npos) << entries[0].cause;
  EXPECT_EQ(history::ReadJournal("default")->state, "interrupted");
  EXPECT_FALSE(history::TakeInterruptedUpdate("default")) << "told once";
  EXPECT_EQ(history::ReadHistory().size(), 1u);

  // An update that ended is no cut one.
  auto ended = Running("default", 633);
  ended.state = "done";
  ASSERT_TRUE(history::WriteJournal(ended));
  EXPECT_FALSE(history::TakeInterruptedUpdate("default"));
}

}  // namespace
