#pragma once
// A TOML document edited in place: the text is parsed for meaning (toml++) and for layout (our
// own statement scanner), and each change is spliced into the user's text, so everything not
// touched stays byte for byte (comments, quoting, spacing, CRLF, key order). After each change
// the new text is parsed again and must mean exactly the old document plus the change; a layout
// that cannot take the change (an inline table, keys spread over dotted keys) is refused and the
// text stays as it was.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::coding_agents {

// Keys from the top level down, unquoted.
using TomlPath = std::vector<std::string>;

class TomlDocument {
 public:
  // Error with the parser's description and position when `text` is not TOML.
  explicit TomlDocument(std::string text);
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  const std::string& text() const { return text_; }

  enum class Kind { kMissing, kTable, kInlineTable, kArrayOfTables, kArray, kString, kOther };
  Kind kind_at(const TomlPath& path) const;
  // The string at `path`; nothing when absent or of another kind.
  std::optional<std::string> string_at(const TomlPath& path) const;
  // The keys of the table at `path` (sorted); empty when it is no table.
  std::vector<std::string> keys_of(const TomlPath& path) const;

  // Sets the last key of `path` to `value` (TOML value text, as written by the helpers below).
  // An existing key keeps its place; a new key goes to the end of its table's section; a table
  // without a section of its own gets one at the end of the document. Error when the layout
  // cannot take the change.
  void set(const TomlPath& path, std::string_view value);
  // Removes the key or table at `path` with everything below it; false when there was none.
  // Error when the layout cannot give it up (part of an inline table).
  bool remove(const TomlPath& path);

 private:
  struct Parsed;
  void replace_text(std::string text, const Parsed& expected);
  std::string text_;
  std::unique_ptr<Parsed> parsed_;
};

// A basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);
// A key: bare when it can be, else a basic string.
std::string toml_key(std::string_view key);

}  // namespace torvel::coding_agents
