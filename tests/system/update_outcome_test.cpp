// The update outcomes are a contract with scripts, the station and the update
// module: the exit statuses, their cause names, the event schema and the
// README's table must say the same thing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "platform/exit_status.h"
#include "update/update_outcome.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kSourceDir = DUPLINK_TEST_SUPPORT_DIR "/../..";

TEST(UpdateOutcome, StatusesAndNamesAreDistinctAndRoundTrip) {
  std::set<int> statuses;
  std::set<std::string_view> names;
  for (const auto& row : kUpdateOutcomeNames) {
    const int status = ExitStatusOf(row.outcome);
    EXPECT_TRUE(statuses.insert(status).second) << status;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(CauseName(row.outcome), row.name);
    EXPECT_EQ(OutcomeOfStatus(status), row.outcome);
    // No failure shares a number with the program's own statuses.
    if (row.outcome != UpdateOutcome::Done) {
      EXPECT_GE(status, 20);
      EXPECT_LE(status, 29);
    }
  }
  EXPECT_FALSE(OutcomeOfStatus(platform::exit_status::kUsage).has_value());
}

TEST(UpdateOutcome, TheEventSchemaAndTheReadmeListEveryOutcome) {
  const auto schema = nlohmann::json::parse(ReadFile(kSourceDir + "/docs/events.schema.json"));
  const auto& causes = schema["$defs"]["causeName"]["enum"];
  const auto& statuses = schema["$defs"]["end"]["properties"]["status"]["enum"];
  // Each outcome in its order, then the refusal of a second copy, which
  // ends a run before any update.
  ASSERT_EQ(causes.size(), kUpdateOutcomeNames.size() + 1);
  ASSERT_EQ(statuses.size(), kUpdateOutcomeNames.size() + 1);
  EXPECT_EQ(causes.back(), "instance");
  EXPECT_EQ(statuses.back(), 255);
  const std::string readme = ReadFile(kSourceDir + "/README.md");
  for (std::size_t i = 0; i < kUpdateOutcomeNames.size(); ++i) {
    const auto& row = kUpdateOutcomeNames[i];
    const int status = ExitStatusOf(row.outcome);
    EXPECT_EQ(causes[i].get<std::string>(), row.name);
    EXPECT_EQ(statuses[i].get<int>(), status);
    EXPECT_NE(readme.find("| " + std::to_string(status) + " | " + std::string(row.name) + " |"), std::string::npos)
        << row.name;
  }
}

// The text of `file` from the line that starts with `from` up to (not
// including) the next line that starts with `until`.
std::string Section(const std::string& text, const std::string& from, const std::string& until) {
  const auto start = text.find("\n" + from);
  if (start == std::string::npos) return {};
  const auto end = text.find("\n" + until, start + 1 + from.size());
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Every number that begins a line matching `prefix` then digits.
std::set<int> NumbersAfter(const std::string& text, const std::string& prefix) {
  std::set<int> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string rest = line.substr(prefix.size());
    std::size_t used = 0;
    try {
      const int n = std::stoi(rest, &used);
      if (used > 0 && (used == rest.size() || rest[used] == ' ')) numbers.insert(n);
    } catch (const std::exception&) {
    }
  }
  return numbers;
}

// The README's tables, the man page's EXIT STATUS and the program's own
// statuses name the same numbers, and the man page gives each outcome's cause
// name, so that neither document falls behind the code.
TEST(ExitStatuses, TheReadmeTheManPageAndTheCodeAgree) {
  const std::string readme = Section(ReadFile(kSourceDir + "/README.md"), "## Exit statuses", "## ");
  const std::string man = Section(ReadFile(kSourceDir + "/dist/man/duplink.1"), ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(man.empty());
  const std::set<int> inReadme = NumbersAfter(readme, "| ");
  const std::set<int> inMan = NumbersAfter(man, ".B ");
  EXPECT_EQ(inReadme, inMan);
  namespace es = platform::exit_status;
  std::set<int> code = {es::kNormal,       es::kNoWindowClass,        es::kUsage, es::kNoInstance, es::kNoAnswer,
                        es::kNoMainWindow, es::kAlreadyRunning & 0xFF};
  for (const auto& row : kUpdateOutcomeNames) code.insert(ExitStatusOf(row.outcome));
  for (const int status : code) EXPECT_TRUE(inReadme.contains(status)) << status << " is not in the README's tables";
  for (const auto& row : kUpdateOutcomeNames) {
    std::string name(row.name);
    for (std::size_t at = 0; (at = name.find('-', at)) != std::string::npos; at += 2) name.replace(at, 1, "\\-");
    EXPECT_NE(man.find(".B " + std::to_string(ExitStatusOf(row.outcome)) + "\n" + name + ":"), std::string::npos)
        << row.name << " is not in the man page's EXIT STATUS";
  }
}

}  // namespace
