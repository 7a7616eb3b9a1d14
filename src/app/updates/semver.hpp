#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::app::updates {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  std::string to_string() const;
};

// Strict: no leading "v", no white space, numbers without leading zeros (build identifiers may
// have them), identifiers of [0-9A-Za-z-] and never empty.
std::optional<Semver> parse_semver(std::string_view text);

// Major, minor and patch as numbers; then a version with a pre-release part is lower than the
// same one without; pre-release identifiers compare numerically when both are numbers, a number
// is lower than a word, words in ASCII order, and a shorter list that is a prefix is lower; then
// the build metadata the same way (no build part is lowest).
std::strong_ordering compare_semver(const Semver& a, const Semver& b);

}  // namespace torvel::app::updates
