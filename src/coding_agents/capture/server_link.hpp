#pragma once
// Small files through which the coding-agent code knows its servers, tokens, computer and the
// user's consent: `servers.json`, bearer-token claims, `device_id` and `consent.json`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"

namespace torvel::coding_agents {

struct ClusterEntry {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> token;
  bool operator==(const ClusterEntry&) const = default;
};

using ClusterMap = std::unordered_map<std::string, ClusterEntry>;

struct ServersFile {
  std::optional<std::string> active;
  ClusterMap clusters;
  bool operator==(const ServersFile&) const = default;
};

// `servers.json` in the state directory.
std::filesystem::path servers_file_path();

// The reader of one cluster entry: `url` required, `username` and `token` optional.
ClusterEntry read_cluster_entry(base::JsonView v);
// Puts `entry` under `name`, replacing any entry of that name.
void insert_cluster_entry(ClusterMap& clusters, std::string name, ClusterEntry entry);

// Parses the text of `servers.json` (an object, or the array [active, clusters]).
ServersFile parse_servers_file(std::string_view text);
// A missing file gives an empty ServersFile; "failed to read {}" or the parser's error otherwise.
ServersFile load_routing_credential();

// The JSON value of a token's middle part (base64url without padding), or nothing.
std::optional<base::Json> decode_token_claims(std::string_view token);
// Whether `exp` (an integer fitting i64) is at or before now; nothing when it cannot tell.
std::optional<bool> token_expired(std::string_view token, const base::Clock& clock = base::system_clock());
// The `sub` claim when it is a string.
std::optional<std::string> token_subject(std::string_view token);
// The `username` claim when it is a string.
std::optional<std::string> token_username(std::string_view token);

enum class ConsentDecision : std::uint8_t { Unasked = 0, Granted = 1, Declined = 2 };
std::string_view consent_decision_text(ConsentDecision d);  // "unasked", "granted", "declined"

struct ConsentFile {
  ConsentDecision decision = ConsentDecision::Unasked;
};
// Reads a consent file's text; throws on anything but an object with a valid `decision`.
ConsentFile read_consent_file(std::string_view text);
// `consent.json` of the state directory; every failure reads as Unasked.
ConsentDecision read_consent();

// This computer's id from `device_id`, made and saved when missing or invalid.
std::string load_or_create_device_id(const std::filesystem::path& state_dir);

// Removes the file at `path`.
void remove_path(const std::filesystem::path& path);

}  // namespace torvel::coding_agents
