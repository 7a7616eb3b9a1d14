#pragma once
// The release policy a feed carries beside the release (staged rollout, required updates) and
// the decision whether this installation takes an offered release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace torvel::app::updates {

struct Policy {
  double rollout = 100;  // percentage of installations offered the release
  bool critical = false;
  std::optional<std::string> minimum_version;
};

// The feed's top-level `rollout`, `critical` and `minimum_version`. A value of a type the keys
// do not allow gives the defaults for all three, silently.
Policy read_policy(const base::Json& feed);

// `critical`, or a running version below a `minimum_version` (both parse as semantic versions).
bool update_required(const Policy& policy, std::string_view running_version);

// SHA-256 of "{install id}:{version}", its first 8 bytes big-endian, modulo 10000.
std::uint64_t rollout_bucket(std::string_view install_id, std::string_view version);

// Required: taken. Otherwise a manual check (or a rollout of 0 or less) takes it when the
// rollout is above 0; a periodic one when the bucket is below rollout × 100.
bool take_release(const Policy& policy, bool required, bool manual, std::string_view install_id,
                  std::string_view offered_version);

}  // namespace torvel::app::updates
