#pragma once
// What the local stack runs from: the compose file, the database start-up script and the two
// observability configurations (written again at every start), and the generated settings file
// `.env` with fresh secrets (written once, atomically and owner-only).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::local {

struct StackFile {
  std::string_view name;  // relative to the stack folder
  std::string content;    // CR LF line ends
};

// The four stack files in the order they are written.
const std::vector<StackFile>& stack_files();

// Creates the missing folders and writes each stack file whole, in place. Throws base::Error.
void write_stack_files(const std::filesystem::path& stack_dir);

// Random bytes for the generated secrets; `base::random_bytes` unless a test replaces it.
using RandomSource = std::function<std::string(std::size_t n)>;

// The 14 lines of `.env` for `username`, each secret drawn in line order.
std::string generate_env_text(std::string_view username, const RandomSource& random);

// Writes `.account-pending` (empty), then `.env` atomically as 0600 in a 0700 stack folder.
// Throws base::Error.
void write_env_files(const std::filesystem::path& stack_dir, const std::string& env_text);

// The value after "{key}=" on the first line of `{dir}/.env` that starts with it, unchanged;
// nothing when the file cannot be read or no line matches.
std::optional<std::string> read_env_value(const std::filesystem::path& dir, std::string_view key);

}  // namespace torvel::local
