/*
 * Sorts sessions into recency groups by age and, between one and thirty days, by local calendar
 * day. Each session is first given its sort fields, then a stable sort brings the members of a
 * group together, and one walk over the result starts a new group wherever the class or day
 * changes. The groups hold indexes, so the caller's list must keep its order while they are in
 * use.
 */
#include "coding_agents/import/recency.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

namespace torvel::coding_agents {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr __int128 kNanos = 1'000'000'000;

enum class Recency { kLast8Hours = 0, kLast24Hours = 1, kDay = 2, kOlder = 3 };

struct Sorted {
  std::size_t index;
  Recency recency;
  std::int64_t days_ago = 0;
  std::int64_t local_day = 0;  // days since 1970-01-01 in local time
};

// Division that rounds down, where C++ rounds toward zero. One second before the epoch is day -1:
// -1 / 86400 gives 0, and the correction takes off 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 128 bits because seconds times a billion can overflow 64. The nanosecond difference may be
// negative: from 9 s 999999999 ns to 10 s 0 ns is 1000000000 - 999999999 = 1.
__int128 age_nanos(base::Timestamp modified, base::Timestamp now) {
  return (static_cast<__int128>(now.seconds) - modified.seconds) * kNanos +
         (static_cast<__int128>(now.nanos) - modified.nanos);
}

// An age of exactly 8 hours is already in the 24 hour class, exactly 24 hours falls under its day,
// and exactly 30 days still does. A time in the future has a negative age and counts as the last 8
// hours.
Recency recency_of(__int128 age) {
  if (age < 8 * 3600 * kNanos) return Recency::kLast8Hours;
  if (age < 24 * 3600 * kNanos) return Recency::kLast24Hours;
  if (age <= 30 * kDay * kNanos) return Recency::kDay;
  return Recency::kOlder;
}

// "%b %-d" in English, whatever the process locale says.
std::string day_label(std::int64_t local_day) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime c = base::to_civil(base::Timestamp{local_day * kDay, 0});
  return fmt::format("{} {}", kMonths[static_cast<std::size_t>(c.month - 1)], c.day);
}

std::string label_of(const Sorted& s) {
  switch (s.recency) {
    case Recency::kLast8Hours:
      return "Last 8 hours";
    case Recency::kLast24Hours:
      return "Last 24 hours";
    case Recency::kDay:
      return day_label(s.local_day);
    case Recency::kOlder:
      break;
  }
  return "Older";
}

}  // namespace

std::vector<RecencyGroup> group_sessions_by_recency(const std::vector<RecencyEntry>& sessions, base::Timestamp now,
                                                    std::int64_t utc_offset_seconds) {
  const std::int64_t today = floor_div(now.seconds + utc_offset_seconds, kDay);
  std::vector<Sorted> sorted;
  sorted.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    Sorted s{i, recency_of(age_nanos(sessions[i].modified, now))};
    if (s.recency == Recency::kDay) {
      // With an offset of 7200, second 82800 (23:00 UTC on day 0) becomes 90000, which is local
      // day 1. Since the age is at least 24 hours here, `days_ago` is at least 1.
      s.local_day = floor_div(sessions[i].modified.seconds + utc_offset_seconds, kDay);
      s.days_ago = today - s.local_day;
    }
    sorted.push_back(s);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Sorted& a, const Sorted& b) {
    // The enum's numeric order is the display order. Outside the day class both day fields stay 0,
    // so those sessions are ordered by modified time alone.
    if (a.recency != b.recency) return a.recency < b.recency;
    if (a.days_ago != b.days_ago) return a.days_ago < b.days_ago;
    if (a.local_day != b.local_day) return a.local_day < b.local_day;
    return sessions[a.index].modified > sessions[b.index].modified;
  });

  std::vector<RecencyGroup> groups;
  // Points into `sorted`, which must not change during the walk.
  const Sorted* first = nullptr;
  for (const Sorted& s : sorted) {
    const bool same = first && first->recency == s.recency &&
                      (s.recency != Recency::kDay || first->local_day == s.local_day);
    if (!same) {
      groups.push_back(RecencyGroup{label_of(s), {}});
      first = &s;
    }
    groups.back().sessions.push_back(s.index);
  }
  return groups;
}

std::int64_t local_utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace torvel::coding_agents
