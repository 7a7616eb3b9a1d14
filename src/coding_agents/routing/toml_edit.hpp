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

#include "base/error.hpp"

namespace torvel::coding_agents {

// TOML text laid out in a way the editor cannot follow (its parser took it).
class TomlLayoutError : public base::Error {
 public:
  using base::Error::Error;
};

// Keys from the top level down, unquoted.
using TomlPath = std::vector<std::string>;

// Where keys that reach into an item from outside its own sections (dotted keys such as
// `a.b.c = 1` before a table `a.b` has a header) stood: the section that held them (empty: the
// top level), the keys before them in that section (nearest first), the text between the
// nearest of those (or the section's start) and them, and their own text.
struct TomlPlace {
  TomlPath section;
  std::vector<TomlPath> after;
  std::string gap;
  std::string text;
  bool operator==(const TomlPlace&) const = default;
};

class TomlDocument {
 public:
  // Error with the parser's description and position when `text` is not TOML; TomlLayoutError
  // when the editor cannot follow its layout. A leading byte-order mark is kept.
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

  // The item at `path` as the text of a document that holds it under the one key `root`, made
  // from the item's own text: a value gives `root = <its value as written>`; a table gives its
  // sections and the dotted keys that reach into it, comments between them included, with the
  // keys that spell `path` replaced by `root`. An item nobody touched gives the same text again.
  // Nothing when there is no item at `path`.
  std::optional<std::string> item_text(const TomlPath& path, std::string_view root) const;
  // The places of the item's dotted keys, in order; empty when it has none.
  std::vector<TomlPlace> item_places(const TomlPath& path) const;
  // Puts the item that `item` (such a text) holds under `root` at `path`: a value in place of the
  // old value (or as a new key), a table in place of the old table's first stretch of sections
  // (its other stretches go) or, when the old item was no table with sections of its own, as
  // sections at the end. With the places the item's dotted keys had (an item made of dotted keys
  // only), their own text goes back where it stood when the text there still allows it. Error
  // when `item` is not TOML, lacks `root`, or the layout cannot take it.
  void put_item(const TomlPath& path, std::string_view item, std::string_view root,
                const std::vector<TomlPlace>& places = {});

 private:
  struct Parsed;
  void replace_text(std::string text, const Parsed& expected);
  // What the document must mean once the item `item` holds under `root` is at `path`.
  Parsed with_item(const TomlPath& path, const TomlDocument& item, std::string_view root) const;
  void put_item_at_places(const TomlPath& path, const TomlDocument& item, std::string_view root,
                          const std::vector<TomlPlace>& places);
  std::string text_;
  std::unique_ptr<Parsed> parsed_;
};

// A basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);
// A key: bare when it can be, else a basic string.
std::string toml_key(std::string_view key);

}  // namespace torvel::coding_agents
