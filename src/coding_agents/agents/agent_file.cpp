/*
 * Reads files that another process may still be appending to, either whole or in blocks of whole
 * lines. The size found at opening is the upper bound of a read, and a file that turns out shorter
 * simply ends early. The text readers drop an unfinished character at the very end and fail on
 * other text that is not UTF-8, unless the caller asks for unchecked lines.
 */
#include "coding_agents/agents/agent_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "coding_agents/agents/json_lines.hpp"

namespace torvel::coding_agents::agents {

std::optional<std::filesystem::path> agent_env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

// Only the spare tail is zeroed; the part before it has no defined content until a read fills it.
AgentFileBytes::AgentFileBytes(std::size_t size) : data_(new char[size + kSpare]), size_(size) {
  std::memset(data_.get() + size, 0, kSpare);
}

AgentFileBytes read_agent_file(const std::filesystem::path& path, std::uint64_t size_limit) {
  base::RegularFile file = base::open_regular_file(path, size_limit);
  // The file may grow while it is read: read what was there at the start.
  const std::size_t want = static_cast<std::size_t>(file.size);
  AgentFileBytes bytes(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(file.fd.get(), bytes.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::os(errno).wrap("failed to read " + path.string());
    }
    if (n == 0) break;  // truncated meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize_down(got);
  return bytes;
}

AgentText read_agent_text(const std::filesystem::path& path) {
  AgentText out;
  out.bytes = read_agent_file(path);
  const std::string_view all = out.bytes.view();
  const auto kept = json_lines::appended_utf8_length(all);
  if (!kept) throw base::Error("stream did not contain valid UTF-8").wrap("failed to read " + path.string());
  // The view survives a move of the result, because moving `bytes` hands over the heap buffer
  // without changing its address.
  out.text = all.substr(0, *kept);
  return out;
}

void read_agent_lines(const std::filesystem::path& path, const std::function<void(std::string_view)>& block,
                      std::size_t block_size, LineText text) {
  const bool checked = text == LineText::Utf8;
  base::RegularFile file = base::open_regular_file(path, kAgentFileSizeLimit);
  auto failure = [&](base::Error cause) { return std::move(cause).wrap("failed to read " + path.string()); };
  // What was there at the start, as read_agent_file reads it.
  std::uint64_t left = file.size;
  // No larger than the file, so that a short file does not cost a full block, and at least 1
  // unless the file is empty, so that doubling makes progress.
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(block_size, 1), left));
  AgentFileBytes buffer(capacity);
  std::size_t held = 0;  // bytes in the buffer not handed yet: the start of a line
  while (true) {
    // Must come before the read: with no room left, `n` would stay 0 and be taken for the end of
    // the file.
    if (held == capacity && left > 0) {
      // A line longer than the buffer: room for more of it, the bytes held kept.
      const std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(capacity * std::uint64_t{2}, capacity + left));
      AgentFileBytes bigger(grown);
      std::memcpy(bigger.data(), buffer.data(), held);
      buffer = std::move(bigger);
      capacity = grown;
    }
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - held, left));
    ssize_t n = 0;
    if (room > 0) {
      n = ::read(file.fd.get(), buffer.data() + held, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw failure(base::Error::os(errno));
      }
    }
    if (n == 0) left = 0;  // the end, or truncated meanwhile
    held += static_cast<std::size_t>(n);
    left -= static_cast<std::uint64_t>(n);
    const std::string_view bytes(buffer.data(), held);
    if (left == 0) {
      // The last line may end in a character still being written.
      const auto kept = checked ? json_lines::appended_utf8_length(bytes) : std::optional<std::size_t>(bytes.size());
      if (!kept) throw failure(base::Error("stream did not contain valid UTF-8"));
      // An empty file ends here without a call.
      if (*kept > 0) block(bytes.substr(0, *kept));
      return;
    }
    // Everything up to the last line feed is handed over and the rest is kept. With "ab\ncd" held,
    // `lines` is 3 and "cd" moves to the front. The cut cannot split a character, as 0x0A does not
    // occur inside a longer UTF-8 sequence.
    const void* nl = ::memrchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) continue;
    const std::size_t lines = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
    if (checked && !simdjson::validate_utf8(bytes.data(), lines)) throw failure(base::Error("stream did not contain valid UTF-8"));
    // The view is good only during the call, as the buffer is overwritten right after it.
    block(bytes.substr(0, lines));
    held -= lines;
    std::memmove(buffer.data(), buffer.data() + lines, held);
  }
}

// Uses stat and not lstat, so a link and its target give the same identity.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

}  // namespace torvel::coding_agents::agents
