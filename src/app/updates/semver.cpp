/*
 * Parses version strings strictly and puts them in a total order. parse_semver cuts off the build
 * part, then the pre-release part, and is left with three numbers; a piece that breaks a rule
 * fails the whole parse. compare_semver goes field by field and hands both identifier lists to
 * compare_idents, which leaves numbers to compare_digits.
 */
#include "app/updates/semver.hpp"

#include <charconv>

namespace torvel::app::updates {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A string of digits above the 64-bit range passes is_numeric but makes from_chars report an
  // error, so it is refused, not wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool numbers_strict) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // A doubled, leading or trailing dot leaves an empty identifier, as in "a..b", and fails the
    // list.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_ident_char(c)) return std::nullopt;
    // In a pre-release "01" is refused, but "01a" is allowed because it is not a number.
    if (numbers_strict && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Digit strings of any length: fewer significant digits is lower, then digit by digit.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  std::string_view sa = strip(a), sb = strip(b);
  // Without leading zeros the longer number is the larger one: "9" is below "10", although as text
  // it would sort after it.
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();  // "01" after "1" in build metadata, so the order stays total
}

std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) c = compare_digits(a[i], b[i]);
    else if (na != nb) c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Semver::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  std::string_view rest = text;
  // The build part has to go first: it may hold hyphens, as in "1.0.0+a-b", which the search for a
  // dash would take for a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_idents(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_idents(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

std::strong_ordering compare_semver(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  // Semantic versioning itself ignores build metadata for precedence. Here it counts, so a running
  // 1.0.0 is below a minimum of 1.0.0+2.
  return compare_idents(a.build, b.build);
}

}  // namespace torvel::app::updates
