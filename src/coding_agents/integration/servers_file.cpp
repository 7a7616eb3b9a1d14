/*
 * Names servers and stores sign-ins in servers.json. A save reads the current file, puts one entry
 * in, marks it active and writes the whole file back, all under one lock. The serialized form is
 * independent of the map's own order.
 */
#include "coding_agents/integration/servers_file.hpp"

#include <algorithm>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "coding_agents/capture/state_dir.hpp"

namespace torvel::coding_agents {

std::string cluster_label(const base::Url& url, std::optional<std::uint16_t> local_stack_port) {
  if (local_stack_port) {
    const auto local = base::Url::parse("http://127.0.0.1:" + std::to_string(*local_stack_port) + "/");
    if (local && url.scheme() == local->scheme() && url.port_or_default() == local->port_or_default() &&
        base::host_eq(url, *local)) {
      return "this-computer";
    }
  }
  if (!url.host() || url.host()->empty()) return "server";
  if (url.port()) return *url.host() + ":" + std::to_string(*url.port());
  return *url.host();
}

std::string serialize_servers_file(const ServersFile& file) {
  std::vector<const ClusterMap::value_type*> entries;
  for (const auto& e : file.clusters) entries.push_back(&e);
  // Sorting pointers gives a stable order without copying the entries and their tokens.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  base::JsonWriter w(out, base::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("active");
  if (file.active) {
    w.value(*file.active);
  } else {
    w.null();
  }
  w.key("clusters").begin_object();
  for (const auto* e : entries) {
    w.key(e->first).begin_object();
    w.field("url", e->second.url);
    w.field("username", e->second.username);
    w.field("token", e->second.token);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

void save_server_signin(std::string_view label, std::string_view url, std::string_view token) {
  static base::AtomicWriter writer(base::owner_only_write_options("servers"));
  const auto path = servers_file_path();
  if (auto parent = base::parent_dir(path)) base::make_directories(*parent, 0700);
  // The directory has to exist before the lock file can be opened in it. The lock is a separate
  // file because servers.json itself is replaced by the write.
  auto lock = base::FileLock::open(path.parent_path() / "servers.json.lock");
  lock.lock();

  // Must be read after taking the lock; an earlier copy could miss another process's entry and
  // drop it on writing.
  ServersFile file = load_routing_credential();
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  ClusterEntry entry;
  entry.url = std::string(url);
  entry.username = token_username(token);
  entry.token = std::string(token);
  insert_cluster_entry(file.clusters, std::string(label), std::move(entry));
  file.active = std::string(label);
  writer.write(path, serialize_servers_file(file));
}

}  // namespace torvel::coding_agents
