// The task progress estimator with fed timestamps: the share from the bytes,
// the rate over the recent window only, the time remaining only once steady
// and then falling with a paced feed, and the edges (no sample, one sample,
// everything done, a count that goes back).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/progress_estimator.h"

namespace {

using platform::ProgressEstimator;
using ms = std::chrono::milliseconds;

constexpr std::uint64_t kTotal = 2528240;

// Feeds `bytesPerSecond` in `block`-byte steps from (at, done) until `until`;
// `each` sees the estimator after every sample. Returns the new (at, done).
struct Feed {
  double at = 0;  // ms, kept exact so that the pace does not drift
  std::uint64_t done = 0;
};
template <typename Each>
Feed Pace(ProgressEstimator& e, Feed f, double bytesPerSecond, std::uint64_t block, double untilMs, Each each) {
  const double period = static_cast<double>(block) * 1000.0 / bytesPerSecond;
  while (f.at + period <= untilMs && f.done < kTotal) {
    f.at += period;
    f.done = std::min(kTotal, f.done + block);
    e.Add(ms(std::llround(f.at)), f.done, kTotal);
    each(f);
  }
  return f;
}
Feed Pace(ProgressEstimator& e, Feed f, double bytesPerSecond, std::uint64_t block, double untilMs) {
  return Pace(e, f, bytesPerSecond, block, untilMs, [](const Feed&) {});
}

TEST(ProgressEstimator, PercentFromTheBytes) {
  struct Case {
    std::uint64_t done, total;
    int percent;
  };
  const Case cases[] =
      {
          {0, kTotal, 0},           {4000, kTotal, 0},     {25283, kTotal, 1}, {kTotal / 2, kTotal, 50},
          {kTotal - 1, kTotal, 99}, {kTotal, kTotal, 100}, {1, 3, 33},         {7, 0, 0},
          {150, 100, 100},  // more than the total: full, not past it
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
    ProgressEstimator e;
    e.Add(ms(0), c.done, c.total);
    EXPECT_EQ(e.Percent(), c.percent);
  }
}

TEST(ProgressEstimator, RateComesFromTheRecentWindowNotSinceTheStart) {
  ProgressEstimator e;
  Feed f = Pace(e, {}, 10000, 1000, 20000);  // 20 s at 10 kB/s
  ASSERT_TRUE(e.BytesPerSecond());
  EXPECT_NEAR(*e.BytesPerSecond(), 10000, 100);

  // Four times as fast: within one window the rate is the new one; an average
  // since the start would still be below 15 kB/s.
  std::optional<double> halfway;
  const double change = f.at;
  f = Pace(e, f, 40000, 1000, change + 3200, [&](const Feed& now) {
    if (!halfway && now.at >= change + 1500) halfway = e.BytesPerSecond();
  });
  ASSERT_TRUE(halfway);
  EXPECT_GT(*halfway, 20000);  // already moving towards it
  EXPECT_LT(*halfway, 35000);
  ASSERT_TRUE(e.BytesPerSecond());
  EXPECT_NEAR(*e.BytesPerSecond(), 40000, 400);
}

// 4000-byte blocks at the line's 11.5 kB/s, as the firmware goes out.
TEST(ProgressEstimator, RemainingOnlyWhenSteadyAndThenFallingSteadily) {
  const ProgressEstimator::Options options;
  ProgressEstimator e(options);
  const double rate = 11500;
  std::optional<ms> firstShown;
  std::optional<ms> previous;
  int shown = 0;
  Pace(e, {}, rate, 4000, 120000, [&](const Feed& f) {
    const auto left = e.Remaining();
    if (f.at < static_cast<double>((options.window + options.steadyFor).count())) {
      EXPECT_FALSE(left) << "at " << f.at << " ms, before the rate can have held";
      return;
    }
    if (!left) {
      EXPECT_FALSE(firstShown) << "hidden again at " << f.at << " ms on an even pace";
      return;
    }
    if (!firstShown) firstShown = ms(std::llround(f.at));
    ++shown;
    const double truth = static_cast<double>(kTotal - f.done) * 1000.0 / rate;
    EXPECT_NEAR(static_cast<double>(left->count()), truth, truth * 0.01 + 1);
    if (previous) {
      EXPECT_LT(*left, *previous) << "at " << f.at << " ms";
    }
    previous = left;
  });
  ASSERT_TRUE(firstShown);
  // Soon after the window has filled and the rate has held (a block or two).
  EXPECT_LE(firstShown->count(), (options.window + options.steadyFor).count() + 1000);
  EXPECT_GT(shown, 300);
}

TEST(ProgressEstimator, ASpeedChangeHidesTheRemainingTimeUntilItHasSettled) {
  ProgressEstimator e;
  Feed f = Pace(e, {}, 11500, 4000, 10000);
  ASSERT_TRUE(e.Remaining());
  const double change = f.at;
  std::optional<double> hiddenAt, backAt;
  Pace(e, f, 5000, 4000, change + 15000, [&](const Feed& now) {
    const bool shownNow = e.Remaining().has_value();
    if (!shownNow && !hiddenAt) hiddenAt = now.at;
    if (shownNow && hiddenAt && !backAt) {
      backAt = now.at;
      EXPECT_NEAR(static_cast<double>(e.Remaining()->count()), static_cast<double>(kTotal - now.done) * 1000.0 / 5000,
                  2000);
    }
  });
  ASSERT_TRUE(hiddenAt);
  EXPECT_LT(*hiddenAt - change, 1000);  // gone with the first slow blocks
  ASSERT_TRUE(backAt);
  EXPECT_GE(*backAt - change, 3000);  // back once the window holds only the new pace
}

TEST(ProgressEstimator, Edges) {
  {
    SCOPED_TRACE("no sample");
    ProgressEstimator e;
    EXPECT_EQ(e.Percent(), 0);
    EXPECT_FALSE(e.BytesPerSecond());
    EXPECT_FALSE(e.Steady());
    EXPECT_FALSE(e.Remaining());
  }
  {
    SCOPED_TRACE("one sample");
    ProgressEstimator e;
    e.Add(ms(5000), 4000, kTotal);
    EXPECT_EQ(e.Percent(), 0);
    EXPECT_FALSE(e.BytesPerSecond());
    EXPECT_FALSE(e.Remaining());
  }
  {
    SCOPED_TRACE("samples at one moment");
    ProgressEstimator e;
    e.Add(ms(5000), 4000, kTotal);
    e.Add(ms(5000), 8000, kTotal);
    EXPECT_FALSE(e.BytesPerSecond());
    EXPECT_EQ(e.Percent(), 0);
  }
  {
    SCOPED_TRACE("everything done: nothing remains, steady or not");
    ProgressEstimator e;
    e.Add(ms(0), kTotal, kTotal);
    EXPECT_EQ(e.Percent(), 100);
    EXPECT_EQ(e.Remaining(), ms(0));
    ProgressEstimator paced;
    Pace(paced, {}, 11500, 4000, 1e9);
    EXPECT_EQ(paced.Percent(), 100);
    EXPECT_EQ(paced.Remaining(), ms(0));
  }
  {
    SCOPED_TRACE("a count that goes back starts over");
    ProgressEstimator e;
    const Feed f = Pace(e, {}, 11500, 4000, 10000);
    ASSERT_TRUE(e.Remaining());
    e.Add(ms(std::llround(f.at) + 300), 4000, kTotal);
    EXPECT_FALSE(e.BytesPerSecond());
    EXPECT_FALSE(e.Remaining());
    EXPECT_EQ(e.Percent(), 0);
  }
}

}  // namespace
