#pragma once
// Each agent's store made unreadable for an import: held by another process past the wait, or
// corrupt; and made readable again.

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "coding_agents/events/agent_kind.hpp"
#include "support/sqlite_builder.hpp"

namespace torvel::coding_agents {

struct UnreadableStore {
  AgentKind kind;
  const char* store;  // in the HOME
  bool locked;        // else corrupt
  const char* error;  // the store's error; {store} stands for its path
};

inline const UnreadableStore kUnreadableStores[] = {
    {AgentKind::OpenCode, ".local/share/opencode/opencode.db", true, "database is locked"},
    {AgentKind::OpenCode, ".local/share/opencode/opencode.db", false, "database disk image is malformed"},
    {AgentKind::Codex, ".codex/state_5.sqlite", true, "failed to read {store}: database is locked"},
    {AgentKind::Codex, ".codex/state_5.sqlite", false, "failed to read {store}: database disk image is malformed"},
    {AgentKind::Cursor, ".config/Cursor/User/globalStorage/state.vscdb", true, "database is locked"},
    {AgentKind::Cursor, ".config/Cursor/User/globalStorage/state.vscdb", false, "database disk image is malformed"},
};

inline std::string unreadable_store_name(const UnreadableStore& c) {
  return std::string(agent_id(c.kind)) + (c.locked ? "_locked" : "_corrupt");
}

// The fault, from construction until `repair`.
class StoreFault {
 public:
  StoreFault(const UnreadableStore& c, const std::filesystem::path& home)
      : path_(home / c.store), readable_(base::read_file(path_)) {
    if (c.locked) {
      holder_.emplace(path_);
      holder_->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE");
    } else {
      // The header stays, the pages after it are overwritten.
      std::string corrupt = readable_;
      for (std::size_t i = 100; i < corrupt.size(); ++i) corrupt[i] = 'x';
      base::write_file(path_, corrupt);
    }
    error_ = c.error;
    if (auto at = error_.find("{store}"); at != std::string::npos) error_.replace(at, 7, path_.string());
  }

  const std::string& error() const { return error_; }

  void repair() {
    if (holder_) {
      holder_.reset();
    } else {
      base::write_file(path_, readable_);
    }
  }

 private:
  std::filesystem::path path_;
  std::string readable_;
  std::optional<test::SqliteBuilder> holder_;
  std::string error_;
};

}  // namespace torvel::coding_agents
