/*
 * Reads the servers, token claims and consent that capture works with, and keeps this computer's
 * id. Each source has its own answer to bad input: a broken `servers.json` throws, an undecodable
 * token gives nothing, an unusable consent file counts as Unasked, and an unusable id is replaced.
 * The claim functions go through `decode_token_claims`, which decodes the token afresh on each
 * call. Only the device id is written here.
 */
#include "coding_agents/capture/server_link.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {
namespace {

constexpr std::size_t kMaxDeviceIdBytes = 64;

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores. The 36 characters of a generated
// UUID pass, so an id saved by `load_or_create_device_id` is accepted on the next read.
bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The result points into `claims`, which the caller must keep alive while using it. Claims that
// are valid JSON but no object, such as an array, count as having no members.
const base::Json* claim(const std::optional<base::Json>& claims, std::string_view name) {
  if (!claims || !claims->is_object()) return nullptr;
  auto it = claims->find(name);
  return it == claims->end() ? nullptr : &*it;
}

std::optional<std::string> string_claim(std::string_view token, std::string_view name) {
  const auto claims = decode_token_claims(token);
  const base::Json* v = claim(claims, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

ConsentDecision read_decision(base::JsonView v) {
  static constexpr std::pair<std::string_view, ConsentDecision> kTable[] = {
      {"unasked", ConsentDecision::Unasked}, {"granted", ConsentDecision::Granted}, {"declined", ConsentDecision::Declined}};
  return base::read_variant(v, kTable);
}

}  // namespace

std::filesystem::path servers_file_path() { return coding_agents_state_dir() / "servers.json"; }

ClusterEntry read_cluster_entry(base::JsonView v) {
  base::ObjectReader r(v, "struct ClusterEntry");
  ClusterEntry e;
  e.url = r.req<std::string>("url");
  e.username = r.opt<std::string>("username");
  e.token = r.opt<std::string>("token");
  r.finish();
  return e;
}

void insert_cluster_entry(ClusterMap& clusters, std::string name, ClusterEntry entry) {
  clusters.insert_or_assign(std::move(name), std::move(entry));
}

ServersFile parse_servers_file(std::string_view text) {
  const base::JsonDocument doc = base::parse_json_document(text);
  base::ObjectReader r(base::JsonView(doc), "struct ServersFile", {.allow_array = true});
  ServersFile file;
  file.active = r.opt<std::string>("active");
  if (auto clusters = r.field("clusters")) {
    const base::Json& map = clusters->json();
    if (!map.is_object()) base::throw_invalid_type(map, "a map");
    // A name given twice keeps its last entry, as the parsed document already does.
    for (const auto& [name, entry] : map.items()) {
      insert_cluster_entry(file.clusters, name, read_cluster_entry(clusters->child(entry)));
    }
  }
  r.finish();
  return file;
}

ServersFile load_routing_credential() {
  const auto path = servers_file_path();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return {};
  // Neither read nor parse errors are caught, so a damaged file is not taken for a missing one.
  return parse_servers_file(base::read_utf8_file(path));
}

std::optional<base::Json> decode_token_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view middle = token.substr(first + 1);
  // For "a.b.c" the rest after the first dot is "b.c", cut here to "b"; "a.b" works too, since the
  // second dot is optional.
  if (const auto second = middle.find('.'); second != std::string_view::npos) middle = middle.substr(0, second);
  const auto bytes = base::base64_decode(middle, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
  if (!bytes) return std::nullopt;
  try {
    return base::parse_json(*bytes);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// An empty result is not the same as false: a token that cannot be decoded, or whose `exp` is
// missing, fractional or above INT64_MAX, leaves expiry unknown. With `exp` 1000, second 999 gives
// false and 1001 gives true.
std::optional<bool> token_expired(std::string_view token, const base::Clock& clock) {
  const auto claims = decode_token_claims(token);
  const base::Json* exp = claim(claims, "exp");
  if (exp == nullptr) return std::nullopt;
  std::int64_t expiry = 0;
  if (exp->is_number_unsigned()) {
    const auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    expiry = static_cast<std::int64_t>(u);
  } else if (exp->is_number_integer()) {
    expiry = exp->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // Whole seconds, rounded down, so an `exp` equal to the current second has expired.
  return clock.now().seconds >= expiry;
}

std::optional<std::string> token_subject(std::string_view token) { return string_claim(token, "sub"); }
std::optional<std::string> token_username(std::string_view token) { return string_claim(token, "username"); }

std::string_view consent_decision_text(ConsentDecision d) {
  switch (d) {
    case ConsentDecision::Granted:
      return "granted";
    case ConsentDecision::Declined:
      return "declined";
    case ConsentDecision::Unasked:
      break;
  }
  return "unasked";
}

ConsentFile read_consent_file(std::string_view text) {
  const base::JsonDocument doc = base::parse_json_document(text);
  base::ObjectReader r(base::JsonView(doc), "struct ConsentFile");
  ConsentFile file;
  file.decision = r.req("decision", read_decision);
  r.finish();
  return file;
}

// Catches every standard exception, so a missing or damaged file never reads as Granted or
// Declined.
ConsentDecision read_consent() {
  try {
    return read_consent_file(base::read_file(coding_agents_state_dir() / "consent.json")).decision;
  } catch (const std::exception&) {
    return ConsentDecision::Unasked;
  }
}

// A valid saved id is reused. A new one is returned even when saving fails, so the caller still
// gets an id, but the next call then makes a different one.
std::string load_or_create_device_id(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "device_id";
  try {
    const std::string text = base::read_file(path);
    if (base::is_valid_utf8(text)) {
      // White space around the saved id does no harm. `id` is a view of `text`, so the return has
      // to copy it.
      const std::string_view id = base::trim(text);
      if (valid_device_id(id)) return std::string(id);
    }
  } catch (const base::Error&) {
    // missing or unreadable: make a new one
  }
  std::string id = base::Uuid::random_v4().to_string();
  try {
    // Owner-only and replaced atomically: a reader never sees half an id.
    base::make_directories(state_dir, 0700);
    // Built once, on the first save, and shared by later calls whatever `state_dir` they pass;
    // each write is given its own path.
    static base::AtomicWriter writer(base::owner_only_write_options("device_id"));
    writer.write(path, id);
  } catch (const base::Error& e) {
    // The system's own error, not our context around it.
    std::fprintf(stderr, "warning: couldn't save this computer's id in %s: %s\n", path.string().c_str(),
                 e.chain().back().message.c_str());
  }
  return id;
}

void remove_path(const std::filesystem::path& path) { base::remove_file(path); }

}  // namespace torvel::coding_agents
