// The event stream's lines as the program builds them: the fixed head, the
// fields in the order given, nulls, wide texts as UTF-8, one line each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/events.h"

namespace {

TEST(EventLine, HeadThenFieldsInOrder) {
  platform::events::Line line("radio");
  line.Text("request", "hangup")
      .Flag("ok", false)
      .Count("code", 31)
      .Number("n", -2)
      .Real("seconds", 1.5)
      .Null("rate")
      .WideText("text", L"r\u00e9seau \"refus\u00e9\"\nnext");
  const std::string out = line.Dump();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line, whatever the texts hold";

  const auto j = nlohmann::ordered_json::parse(out);
  std::string keys;
  for (const auto& [key, value] : j.items()) keys += key + " ";
  EXPECT_EQ(keys, "v time event request ok code n seconds rate text ");
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["event"], "radio");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["code"], 31);
  EXPECT_EQ(j["n"], -2);
  EXPECT_EQ(j["seconds"], 1.5);
  EXPECT_TRUE(j["rate"].is_null());
  EXPECT_EQ(j["text"], "r\xc3\xa9seau \"refus\xc3\xa9\"\nnext");
  // "2027-01-05T04:25:15.123Z"
  const std::string time = j["time"];
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.back(), 'Z');
}

// A text of odd bytes (a device path) is replaced, never thrown on.
TEST(EventLine, InvalidUtf8IsReplaced) {
  platform::events::Line line("start");
  line.Text("path", "/dev/tty\xff\xfe");
  const auto j = nlohmann::json::parse(line.Dump());
  EXPECT_EQ(j["path"], "/dev/tty\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
