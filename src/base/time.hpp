#pragma once
// UTC instants with nanosecond resolution, their RFC 3339 text, and injectable clocks and sleep
// so that code with time rules runs in tests without real waiting.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::base {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z (negative before) and the
// nanoseconds within that second. Covers the years 0000 to 9999.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // Absent outside the covered years or with nanos of a second or more.
  static std::optional<Timestamp> make(std::int64_t seconds, std::uint32_t nanos = 0);
  // Milliseconds since the epoch (negative allowed); absent outside the covered years.
  static std::optional<Timestamp> from_unix_millis(std::int64_t millis);

  // Whole milliseconds since the epoch, rounded towards negative infinity.
  std::int64_t unix_millis() const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Conversions from the standard clocks' time points, clamped to the covered years.
Timestamp from_system_time(std::chrono::system_clock::time_point t);
Timestamp from_file_time(std::filesystem::file_time_type t);
// Saturates outside what the system clock holds (about the years 1677 to 2262).
std::chrono::system_clock::time_point to_system_time(Timestamp t);

// Moves an instant; the result is clamped to the covered years.
Timestamp add(Timestamp t, std::chrono::nanoseconds d);
// b - a.
std::chrono::nanoseconds difference(Timestamp a, Timestamp b);

struct CivilTime {
  int year, month, day, hour, minute, second;
  std::uint32_t nanos;
};
CivilTime to_civil(Timestamp t);
// Absent when a field is out of its range or the instant is outside the covered years.
std::optional<Timestamp> from_civil(const CivilTime& c);

// Reads an RFC 3339 date-time: YYYY-MM-DD, then T, t or a space, then hh:mm:ss, an optional
// fraction of any length (digits after the ninth are dropped), then Z, z or +hh:mm/-hh:mm. The
// instant is taken in UTC. A second of 60 is read as the first second of the next minute.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// parse_rfc3339 that also takes the word UTC (any letter case) as the offset, optionally after a
// space, and white space before a numeric offset or Z.
std::optional<Timestamp> parse_rfc3339_lenient(std::string_view text);

// "2025-03-01T08:15:00Z", "…00.250Z", "…00.000250Z", "…00.123456789Z": no fraction when the
// nanoseconds are 0, else the shortest of 3, 6 or 9 digits that is exact.
std::string format_rfc3339_z(Timestamp t);
// The same with the offset written as "+00:00".
std::string format_rfc3339_offset(Timestamp t);

// The wall clock in UTC.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// A monotonic clock for deadlines and intervals.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real ones, shared by the whole process.
const Clock& system_clock();
const SteadyClock& steady_clock();
Sleeper& real_sleeper();

// Test time: a wall clock and a steady clock that move only when told, and a sleeper that moves
// both by the time slept and records every sleep. Safe to use from several threads.
class FakeTime {
 public:
  explicit FakeTime(Timestamp start = Timestamp{1'700'000'000, 0});
  FakeTime(const FakeTime&) = delete;
  FakeTime& operator=(const FakeTime&) = delete;

  const Clock& clock() const { return wall_part_; }
  const SteadyClock& steady() const { return steady_part_; }
  Sleeper& sleeper() { return sleeper_part_; }

  Timestamp wall_now() const;
  SteadyClock::time_point steady_now() const;
  void advance(std::chrono::nanoseconds d);
  void set_wall(Timestamp t);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  struct WallPart : Clock {
    const FakeTime* owner;
    Timestamp now() const override { return owner->wall_now(); }
  };
  struct SteadyPart : SteadyClock {
    const FakeTime* owner;
    time_point now() const override { return owner->steady_now(); }
  };
  struct SleeperPart : Sleeper {
    FakeTime* owner;
    void sleep_for(std::chrono::nanoseconds d) override;
  };

  mutable std::mutex mu_;
  Timestamp wall_;
  std::chrono::nanoseconds steady_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  WallPart wall_part_;
  SteadyPart steady_part_;
  SleeperPart sleeper_part_;
};

}  // namespace torvel::base
