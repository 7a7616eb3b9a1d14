/*
 * Checks RFC 3339 reading and writing, Timestamp arithmetic, and the fake and real clocks. Parsed
 * text is written back in UTC and compared as text, so one table covers both directions. The
 * writers are also compared with a slower snprintf version over chosen edge values and a run of
 * consecutive days. The fake clocks and sleeper share one FakeTime, so a sleep moves both clocks;
 * the real ones are compared with the system within loose bounds.
 */
#include "base/time.hpp"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

using namespace torvel::base;
using namespace std::chrono_literals;

TEST(Rfc3339, ReadsOffsetsSeparatorsAndFractions) {
  struct Case {
    const char* text;
    const char* z;  // nullptr: refused
  };
  // The offset is subtracted to reach UTC: 00:15 at -08:30 becomes 08:45. Second 60 rolls over,
  // here from 29 February into 1 March. The year range is checked after the offset: 00:30 at
  // +01:00 on the first day of year 0 falls on the day before and is refused.
  const Case cases[] = {
      {"2025-03-01T08:15:00Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01t08:15:00z", "2025-03-01T08:15:00Z"},
      {"2025-03-01 08:15:00Z", "2025-03-01T08:15:00Z"},
      {"2025-03-01T10:15:00+02:00", "2025-03-01T08:15:00Z"},
      {"2025-03-01T00:15:00-08:30", "2025-03-01T08:45:00Z"},
      {"2025-03-01T08:15:00.25Z", "2025-03-01T08:15:00.250Z"},
      {"2025-03-01T08:15:00.000250Z", "2025-03-01T08:15:00.000250Z"},
      {"2025-03-01T08:15:00.123456789Z", "2025-03-01T08:15:00.123456789Z"},
      {"2025-03-01T08:15:00.1234567891234Z", "2025-03-01T08:15:00.123456789Z"},
      {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"0000-01-01T00:30:00+01:00", nullptr},  // before year 0 in UTC
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-13-01T00:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T08:15:00", nullptr},
      {"2025-03-01T08:15:00.Z", nullptr},
      {"2025-03-01T08:15Z", nullptr},
      {"2025-03-01T08:15:00+0200", nullptr},
      {"2025-03-01T08:15:00Z ", nullptr},
      {" 2025-03-01T08:15:00Z", nullptr},
      {"2025-03-01T08:15:00 UTC", nullptr},
      {"tomorrow", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (c.z == nullptr) {
      EXPECT_FALSE(t) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences t.
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(format_rfc3339_z(*t), c.z) << c.text;
    }
  }
}

TEST(Rfc3339, LenientReaderTakesTheWordUtc) {
  // The strict reader refuses a space before the zone and the word UTC; this one takes both, in
  // either case, and yields the same instant.
  for (const char* text : {"2025-03-01T08:15:00UTC", "2025-03-01 08:15:00 utc", "2025-03-01T08:15:00 Z",
                           "2025-03-01t08:15:00 +00:00"}) {
    auto t = parse_rfc3339_lenient(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339_z(*t), "2025-03-01T08:15:00Z");
  }
  EXPECT_FALSE(parse_rfc3339_lenient("2025-03-01T08:15:00 UTX"));
}

TEST(Rfc3339, WritersChooseFractionDigits) {
  // The fraction gets the fewest of 3, 6 or 9 digits that lose nothing: 120'000'000 ns gives .120,
  // 1'000 gives .000001 and 1'000'001 needs all nine. Zero nanoseconds drop the point as well.
  auto t = *Timestamp::make(1740816900, 120'000'000);
  EXPECT_EQ(format_rfc3339_z(t), "2025-03-01T08:15:00.120Z");
  EXPECT_EQ(format_rfc3339_offset(t), "2025-03-01T08:15:00.120+00:00");
  EXPECT_EQ(format_rfc3339_offset(*Timestamp::make(1740816900)), "2025-03-01T08:15:00+00:00");
  EXPECT_EQ(format_rfc3339_z(*Timestamp::make(1740816900, 1'000)), "2025-03-01T08:15:00.000001Z");
  EXPECT_EQ(format_rfc3339_z(*Timestamp::make(1740816900, 1'000'001)), "2025-03-01T08:15:00.001000001Z");
}

namespace {

// The writer as it was, through printf, as the reference for the direct one.
std::string printf_rfc3339(Timestamp t, const char* suffix) {
  const CivilTime c = to_civil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  // Copied out before buf is reused for the fraction.
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.nanos != 0) {
    // Milliseconds must be tested first, since a multiple of 1'000'000 is also a multiple of
    // 1'000: in the other order 120'000'000 would print as .120000.
    if (c.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", c.nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", c.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out + suffix;
}

}  // namespace

TEST(Rfc3339, WritersMatchThePrintfFormOverTheWholeRange) {
  // Includes both ends of the range, the last second of its first day, and the seconds on either
  // side of zero, where the sign changes.
  const std::int64_t seconds[] = {Timestamp::kMinSeconds, Timestamp::kMinSeconds + 86399, -62135596801, -1, 0, 1,
                                  951782399,  951782400,  1740816900, 4102444800, 253402214400,
                                  Timestamp::kMaxSeconds};
  // Neighbours of each change in digit count: 999, 1'000 and 1'001 take 9, 6 and 9 digits;
  // 999'999, 1'000'000 and 1'000'001 take 9, 3 and 9.
  const std::uint32_t nanos[] = {0, 1, 999, 1'000, 1'001, 999'999, 1'000'000, 1'000'001, 120'000'000,
                                 500'000'000, 999'000'000, 999'999'000, 999'999'999};
  for (auto s : seconds) {
    for (auto n : nanos) {
      const Timestamp t = *Timestamp::make(s, n);
      EXPECT_EQ(format_rfc3339_z(t), printf_rfc3339(t, "Z")) << s << " " << n;
      EXPECT_EQ(format_rfc3339_offset(t), printf_rfc3339(t, "+00:00")) << s << " " << n;
    }
  }
  // Every day of a leap-year span, at its last second.
  for (std::int64_t s = 946684799; s < 946684799 + 4 * 366 * 86400; s += 86400) {
    // Steps of 86400 keep the time of day while the date moves on. The 4 * 366 steps cover four
    // years with a few days to spare, and 7 ns forces the nine-digit form.
    const Timestamp t = *Timestamp::make(s, 7);
    EXPECT_EQ(format_rfc3339_z(t), printf_rfc3339(t, "Z")) << s;
  }
  // Compared with literal text, so a calendar error shared by the writers and the reference would
  // still show.
  EXPECT_EQ(format_rfc3339_z(*Timestamp::make(Timestamp::kMinSeconds)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z(*Timestamp::make(Timestamp::kMaxSeconds, 999'999'999)),
            "9999-12-31T23:59:59.999999999Z");
}

TEST(Timestamp, MillisRangeAndArithmetic) {
  // Rounds down, not toward zero: -1 ms is second -1 plus 999'000'000 ns, because the nanosecond
  // part counts forward from its second.
  EXPECT_EQ(format_rfc3339_z(*Timestamp::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Timestamp::from_unix_millis(-1)->unix_millis(), -1);
  // Taken as milliseconds this is about 9.2e15 seconds, far past the end of year 9999.
  EXPECT_FALSE(Timestamp::from_unix_millis(INT64_MAX));
  EXPECT_FALSE(Timestamp::make(Timestamp::kMaxSeconds + 1));
  // A full second of nanoseconds is refused, not carried into the seconds.
  EXPECT_FALSE(Timestamp::make(0, 1'000'000'000));

  Timestamp t{10, 900'000'000};
  // 900 ms and 200 ms make 1100 ms, so one second is carried and 100 ms remain.
  EXPECT_EQ(add(t, 200ms), (Timestamp{11, 100'000'000}));
  EXPECT_EQ(add(t, -1s), (Timestamp{9, 900'000'000}));
  // The longest nanosecond duration, about 292 years, would pass the end of the range; the sum
  // stops at the last second.
  EXPECT_EQ(add(Timestamp{Timestamp::kMaxSeconds, 0}, std::chrono::nanoseconds::max()).seconds, Timestamp::kMaxSeconds);
  EXPECT_EQ(difference(t, Timestamp{12, 0}), 1100ms);
  EXPECT_LT(t, (Timestamp{10, 900'000'001}));
}

TEST(Clocks, FakeTimeMovesOnlyWhenToldOrSleeping) {
  FakeTime time(Timestamp{100, 0});
  const Clock& wall = time.clock();
  const SteadyClock& steady = time.steady();
  // A steady reading has meaning only as a difference, so the start is kept.
  auto s0 = steady.now();
  time.sleeper().sleep_for(25ms);
  time.sleeper().sleep_for(25ms);
  EXPECT_EQ(wall.now(), (Timestamp{100, 50'000'000}));
  EXPECT_EQ(steady.now() - s0, 50ms);
  // Sleeps are recorded one by one, not as a sum.
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::nanoseconds>{25ms, 25ms}));
  time.set_wall(Timestamp{5, 0});
  EXPECT_EQ(steady.now() - s0, 50ms);  // setting the wall clock leaves the steady one alone
}

TEST(Clocks, RealClocksAgreeWithTheSystem) {
  // Read before the clock under test, in whole seconds, which makes it a lower bound; the five
  // seconds above it leave room for a slow machine.
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  Timestamp now = system_clock().now();
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, before + 5);
  // Keeps all nine digits only where system_clock ticks in nanoseconds, as in libstdc++.
  Timestamp back = from_system_time(to_system_time(Timestamp{1'740'816'900, 123'456'789}));
  EXPECT_EQ(back, (Timestamp{1'740'816'900, 123'456'789}));
  // The file clock may have an epoch of its own, so its ticks cannot simply be taken as Unix time.
  auto file_now = std::filesystem::file_time_type::clock::now();
  EXPECT_LE(difference(now, from_file_time(file_now)), 5s);
  auto a = steady_clock().now();
  real_sleeper().sleep_for(1ms);
  // Only a lower bound, since the scheduler may wake the thread late.
  EXPECT_GE(steady_clock().now() - a, 1ms);
}
