#include "coding_agents/agents/agent_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  out.text = all.substr(0, *kept);
  return out;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

}  // namespace torvel::coding_agents::agents
