#pragma once
// Reading the files that agents write (transcripts, rollouts, indexes) while they may still be
// writing them. The one place that opens such a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace torvel::coding_agents::agents {

// An agent's folder variable (CODEX_HOME and the like): its value as given when it is set and not
// empty.
std::optional<std::filesystem::path> agent_env_path(const char* name);

// Well above the largest real file (rollouts reach a few hundred MB).
inline constexpr std::uint64_t kAgentFileSizeLimit = std::uint64_t{4} << 30;

// A whole file in memory, with spare readable bytes after its end so that a parser may read
// past the last line.
class AgentFileBytes {
 public:
  static constexpr std::size_t kSpare = 64;
  AgentFileBytes() = default;
  explicit AgentFileBytes(std::size_t size);
  std::string_view view() const { return {data_.get(), size_}; }
  char* data() { return data_.get(); }
  void resize_down(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The whole file, only when it is a regular file (links followed) no larger than the limit,
// opened without blocking so that a FIFO or device never stalls the reader. Throws base::Error
// "failed to read {path}" over the operating system's error, "not a regular file" or "larger
// than {} bytes".
AgentFileBytes read_agent_file(const std::filesystem::path& path,
                               std::uint64_t size_limit = kAgentFileSizeLimit);

// A whole agent file as UTF-8 text, an unfinished character at its very end left out (the agent
// is still writing it). Errors: "failed to read {path}" over the cause, also for text that is not
// UTF-8 ("stream did not contain valid UTF-8").
struct AgentText {
  AgentFileBytes bytes;
  std::string_view text;  // into `bytes`, which has spare readable bytes after it
};
AgentText read_agent_text(const std::filesystem::path& path);

// The same text a block of whole lines at a time, read into one reused buffer instead of a
// buffer of the whole file: `block` gets each block in file order (valid UTF-8, ending after a
// line feed but for the last one; never empty) with AgentFileBytes::kSpare readable bytes after
// it. The buffer holds `block_size` bytes, and grows to hold a longer line. The errors of
// read_agent_text, thrown once the fault is reached: blocks handed before it belong to a file
// that failed. With LineText::Unchecked the blocks are the file's bytes as they are, for a reader
// that checks each line itself (one line that is not UTF-8 then costs only that line).
enum class LineText { Utf8, Unchecked };
inline constexpr std::size_t kAgentLineBlockSize = std::size_t{1} << 20;
void read_agent_lines(const std::filesystem::path& path, const std::function<void(std::string_view)>& block,
                      std::size_t block_size = kAgentLineBlockSize, LineText text = LineText::Utf8);

// What a path names (links followed), as device and inode, so that a walk through agents' folders
// can tell a folder it has already entered; absent when it cannot be read.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool directory = false;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace torvel::coding_agents::agents
