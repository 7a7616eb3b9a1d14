/*
 * Decides where the coding agents' state lives and replaces files there or in an agent's own
 * configuration. The override is the only state a caller can change; it is set at most once and
 * then read without a lock. Two shared writers split the work, one for state files and one for
 * agent files, which have stricter rules about parents and permissions.
 */
#include "coding_agents/capture/state_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace torvel::coding_agents {
namespace {

std::once_flag g_override_once;
Path g_override;
std::atomic<bool> g_override_set{false};

base::AtomicWriter& state_writer() {
  static base::AtomicWriter writer(base::AtomicWriteOptions{.default_name = "state"});
  return writer;
}

base::AtomicWriter& agent_file_writer() {
  // The agent's file keeps its mode; a stale temp of a recycled pid does not block the write.
  static base::AtomicWriter writer(base::AtomicWriteOptions{
      .default_name = "cursor", .keep_existing_mode = true, .replace_stale_temp = true});
  return writer;
}

}  // namespace

void set_state_dir_override(Path path) {
  // The path is stored before the flag is released, so a thread that loads true in
  // coding_agents_state_dir sees the finished path, which is not written again.
  std::call_once(g_override_once, [&] {
    g_override = std::move(path);
    g_override_set.store(true, std::memory_order_release);
  });
}

Path coding_agents_state_dir() {
  if (g_override_set.load(std::memory_order_acquire)) return g_override;
  if (const char* dir = std::getenv("TORVEL_DESKTOP_STATE_DIR")) return Path(dir);
  return home_dir_or_dot() / ".torvel-desktop" / "coding-agents";
}

Path home_dir_or_dot() { return home_dir_or_dot(platform::system_known_folders()); }

Path home_dir_or_dot(const platform::KnownFolders& folders) { return folders.profile().value_or(Path(".")); }

void create_parent_dir(const Path& path) {
  if (auto parent = base::parent_dir(path)) base::make_directories(*parent);
}

void write_state_atomically(const Path& path, std::string_view bytes) { state_writer().write(path, bytes); }

void write_agent_file_atomically(const Path& path, std::string_view bytes) {
  if (!base::parent_dir(path)) throw base::Error("cannot write path without parent: " + path.string());
  agent_file_writer().write(path, bytes);
}

// write_agent_file_atomically does not make this check itself, so it has to be called before the
// write or removal.
void refuse_read_only_agent_file(const Path& path, base::FileAction action) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file or a directory passes. Mode 0444 lacks the owner's write bit and is refused;
  // 0644 is not.
  if (ec || status.type() != std::filesystem::file_type::regular) return;
  if ((status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
    throw base::file_error(action, path, EACCES);
  }
}

std::optional<base::Error> remove_temp_file(const Path& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  // A file that is already gone is reported too, as ENOENT.
  return base::file_error(base::FileAction::kRemove, path, errno);
}

}  // namespace torvel::coding_agents
