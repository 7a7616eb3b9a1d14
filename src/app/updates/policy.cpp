/*
 * Turns the feed's JSON into a Policy and decides from it whether this installation takes an
 * offered release. The caller reads the policy, asks update_required, and passes that answer to
 * take_release, which needs rollout_bucket only for a periodic check. No state is kept, so equal
 * inputs give equal decisions.
 */
#include "app/updates/policy.hpp"

#include "app/updates/semver.hpp"
#include "base/hash.hpp"

namespace torvel::app::updates {

Policy read_policy(const base::Json& feed) {
  Policy p;
  if (!feed.is_object()) return p;
  if (auto it = feed.find("rollout"); it != feed.end()) {
    if (!it->is_number()) return Policy{};
    p.rollout = it->get<double>();
  }
  if (auto it = feed.find("critical"); it != feed.end()) {
    if (!it->is_boolean()) return Policy{};
    p.critical = it->get<bool>();
  }
  // An explicit null counts as absent here, while a null rollout or critical resets the whole
  // policy.
  if (auto it = feed.find("minimum_version"); it != feed.end() && !it->is_null()) {
    if (!it->is_string()) return Policy{};
    p.minimum_version = it->get<std::string>();
  }
  return p;
}

bool update_required(const Policy& policy, std::string_view running_version) {
  if (policy.critical) return true;
  if (!policy.minimum_version) return false;
  auto minimum = parse_semver(*policy.minimum_version);
  auto running = parse_semver(running_version);
  return minimum && running && compare_semver(*running, *minimum) < 0;
}

std::uint64_t rollout_bucket(std::string_view install_id, std::string_view version) {
  std::string text;
  text.reserve(install_id.size() + 1 + version.size());
  text.append(install_id).append(":").append(version);
  const base::Sha256Digest digest = base::sha256(text);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  return n % 10000;
}

bool take_release(const Policy& policy, bool required, bool manual, std::string_view install_id,
                  std::string_view offered_version) {
  if (required) return true;
  if (manual || policy.rollout <= 0) return policy.rollout > 0;
  // With a rollout of 12.5 the limit is 1250, so buckets 0 to 1249 pass; at 100 the limit of 10000
  // lies above every bucket.
  return static_cast<double>(rollout_bucket(install_id, offered_version)) < policy.rollout * 100;
}

}  // namespace torvel::app::updates
