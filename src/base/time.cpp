/*
 * Converts between epoch seconds, calendar fields and RFC 3339 text, and supplies real and
 * simulated clocks. Parsing fills a CivilTime, which from_civil validates and turns into seconds
 * before Timestamp::make applies the range check; formatting runs the other way through to_civil.
 * Arithmetic on instants clamps to the range limits, whereas the checked constructors return an
 * empty optional. The simulated clock keeps wall time, steady time and recorded sleeps behind one
 * mutex, and its three interface parts reach them through an owner pointer.
 */
#include "base/time.hpp"

#include <thread>

#include "base/text.hpp"

namespace torvel::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates towards zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -1 / 86400 gives 0, but this returns -1. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year and out of the way of the month formula.
  y -= m <= 2;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  // Day of the shifted year, with 1 March as 0. For 1 April the month term is (153 * 1 + 2) / 5 =
  // 31, the length of March.
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months are still counted from March here: 0 is March and 10 is January, so January and
  // February add the year back below.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// `m` must be 1 to 12, as it indexes the table; from_civil tests the month first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  // Reads exactly `n` digits. On failure the cursor stays after the digits already taken, so
  // callers give up instead of trying another form.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // Advances only on a match, which lets callers try alternatives in a chain of ||.
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool at_end() const { return i == s.size(); }
};

std::optional<Timestamp> parse(std::string_view text, bool lenient) {
  Cursor c{text};
  CivilTime t{};
  if (!c.digits(4, t.year) || !c.lit('-') || !c.digits(2, t.month) || !c.lit('-') || !c.digits(2, t.day)) {
    return std::nullopt;
  }
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!c.digits(2, t.hour) || !c.lit(':') || !c.digits(2, t.minute) || !c.lit(':') || !c.digits(2, t.second)) {
    return std::nullopt;
  }
  if (c.lit('.')) {
    std::size_t first = c.i;
    // Weight of the next fraction digit: ".25" adds 2 * 100'000'000 and 5 * 10'000'000. After nine
    // digits the weight is 0, so further digits are read but add nothing.
    std::uint32_t scale = 100'000'000;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      t.nanos += static_cast<std::uint32_t>(text[c.i] - '0') * scale;
      scale /= 10;
      ++c.i;
    }
    if (c.i == first) return std::nullopt;
  }
  if (lenient) {
    while (c.lit(' ')) {
    }
  }
  std::int64_t offset = 0;
  std::string_view rest = text.substr(c.i);
  // The whole remainder is compared, so "Zx" does not match; on a match the cursor jumps to the
  // end to pass the at_end test below.
  if (rest == "Z" || rest == "z" || (lenient && ascii_iequals(rest, "UTC"))) {
    c.i = text.size();
  } else if (c.lit('+') || c.lit('-')) {
    // lit has already moved past the sign, so it is one place back.
    bool negative = text[c.i - 1] == '-';
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  // from_civil rejects a second of 60, so 59 is converted and the missing second added to the
  // result; 23:59:60 becomes 00:00:00 of the next day.
  bool leap_second = t.second == 60;
  if (leap_second) t.second = 59;
  auto local = from_civil(t);
  if (!local) return std::nullopt;
  // Local time minus offset gives UTC: 10:00+02:00 is 08:00. make checks the range again because
  // the offset can push a valid local time out of year 0000 or 9999.
  return Timestamp::make(local->seconds - offset + (leap_second ? 1 : 0), local->nanos);
}

// Writes `value` as exactly `width` digits at `at`; returns the end.
char* put_digits(char* at, std::uint32_t value, int width) {
  // Fills from the right, padding with zeros; digits beyond `width` would be lost.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// Every field has a fixed width (years are 0000-9999): written directly, as this runs for each
// timestamp of every queued record.
std::string format(Timestamp t, std::string_view suffix) {
  const CivilTime c = to_civil(t);
  // The longest text is 19 characters of date and time, a dot and 9 digits: 29 in all. The suffix
  // is added outside the buffer.
  char buf[32];
  char* p = buf;
  const auto field = [&p](int value, int width, char after) {
    p = put_digits(p, static_cast<std::uint32_t>(value), width);
    if (after != '\0') *p++ = after;
  };
  field(c.year, 4, '-');
  field(c.month, 2, '-');
  field(c.day, 2, 'T');
  field(c.hour, 2, ':');
  field(c.minute, 2, ':');
  field(c.second, 2, '\0');
  if (c.nanos != 0) {
    *p++ = '.';
    // 250'000'000 is written as 250, while 250'000 fails this test and is written as 000250.
    if (c.nanos % 1'000'000 == 0) {
      field(static_cast<int>(c.nanos / 1'000'000), 3, '\0');
    } else if (c.nanos % 1'000 == 0) {
      field(static_cast<int>(c.nanos / 1'000), 6, '\0');
    } else {
      field(static_cast<int>(c.nanos), 9, '\0');
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(p - buf) + suffix.size());
  out.append(buf, p);
  out += suffix;
  return out;
}

}  // namespace

std::optional<Timestamp> Timestamp::make(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= kNanosPerSecond) return std::nullopt;
  return Timestamp{seconds, nanos};
}

std::optional<Timestamp> Timestamp::from_unix_millis(std::int64_t millis) {
  // Flooring keeps the remainder in 0..999: -1 ms becomes second -1 with 999'000'000 ns.
  std::int64_t s = floor_div(millis, 1000);
  auto ms = static_cast<std::uint32_t>(millis - s * 1000);
  return make(s, ms * 1'000'000);
}

std::int64_t Timestamp::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

Timestamp add(Timestamp t, std::chrono::nanoseconds d) {
  // 128 bits are needed: the largest second count times 10^9 is about 2.5e20, beyond int64.
  __int128 total = static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos + d.count();
  const __int128 lo = static_cast<__int128>(Timestamp::kMinSeconds) * kNanosPerSecond;
  const __int128 hi = static_cast<__int128>(Timestamp::kMaxSeconds) * kNanosPerSecond + (kNanosPerSecond - 1);
  if (total < lo) total = lo;
  if (total > hi) total = hi;
  __int128 s = total / kNanosPerSecond;
  __int128 ns = total % kNanosPerSecond;
  // Division truncated towards zero, so a total of -1 ns arrives as 0 s and -1 ns and becomes -1 s
  // and 999'999'999 ns.
  if (ns < 0) {
    ns += kNanosPerSecond;
    --s;
  }
  return Timestamp{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(ns)};
}

std::chrono::nanoseconds difference(Timestamp a, Timestamp b) {
  // The covered years span about 3.2e20 ns, more than int64 holds; saturate.
  __int128 d = (static_cast<__int128>(b.seconds) - a.seconds) * kNanosPerSecond +
               (static_cast<__int128>(b.nanos) - a.nanos);
  constexpr __int128 kMax = std::chrono::nanoseconds::max().count();
  constexpr __int128 kMin = std::chrono::nanoseconds::min().count();
  if (d > kMax) d = kMax;
  if (d < kMin) d = kMin;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

Timestamp from_system_time(std::chrono::system_clock::time_point t) {
  return add(Timestamp{}, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

Timestamp from_file_time(std::filesystem::file_time_type t) {
  return from_system_time(std::chrono::file_clock::to_sys(t));
}

std::chrono::system_clock::time_point to_system_time(Timestamp t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(difference(Timestamp{}, t)));
}

CivilTime to_civil(Timestamp t) {
  CivilTime c{};
  // Flooring keeps `rem` in 0..86399 before the epoch too: second -1 is day -1 with 86399 left,
  // 1969-12-31T23:59:59.
  std::int64_t days = floor_div(t.seconds, 86400);
  std::int64_t rem = t.seconds - days * 86400;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.nanos;
  return c;
}

std::optional<Timestamp> from_civil(const CivilTime& c) {
  // The month test must precede days_in_month, which indexes by it. Nanoseconds are left to
  // Timestamp::make.
  if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
      c.second < 0 || c.second > 59) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return Timestamp::make(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanos);
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) { return parse(text, false); }
std::optional<Timestamp> parse_rfc3339_lenient(std::string_view text) { return parse(text, true); }

std::string format_rfc3339_z(Timestamp t) { return format(t, "Z"); }
std::string format_rfc3339_offset(Timestamp t) { return format(t, "+00:00"); }

namespace {

struct RealClock final : Clock {
  Timestamp now() const override {
    return from_system_time(std::chrono::system_clock::now());
  }
};

struct RealSteadyClock final : SteadyClock {
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

struct RealSleeper final : Sleeper {
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

const SteadyClock& steady_clock() {
  static const RealSteadyClock clock;
  return clock;
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

// The parts point back to this object, so it must outlive references obtained from clock(),
// steady() or sleeper().
FakeTime::FakeTime(Timestamp start) : wall_(start) {
  wall_part_.owner = this;
  steady_part_.owner = this;
  sleeper_part_.owner = this;
}

Timestamp FakeTime::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyClock::time_point FakeTime::steady_now() const {
  std::lock_guard lock(mu_);
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::time_point::duration>(steady_));
}

// Both clocks move under one lock, but only the wall clock is clamped.
void FakeTime::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ = add(wall_, d);
  steady_ += d;
}

// The steady clock stays put, so a test can make the wall clock jump without affecting intervals.
void FakeTime::set_wall(Timestamp t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::vector<std::chrono::nanoseconds> FakeTime::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeTime::SleeperPart::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(owner->mu_);
    owner->sleeps_.push_back(d);
  }
  // advance locks the same non-recursive mutex, so the lock above must be released first or this
  // thread would deadlock.
  owner->advance(d);
}

}  // namespace torvel::base
