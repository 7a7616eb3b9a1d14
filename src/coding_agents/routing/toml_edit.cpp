/*
 * Edits TOML as text, so that comments and layout outside the change survive, and uses the toml++
 * parse to prove each edit right. An edit first builds the table the document should mean
 * afterwards, then changes a copy of the text at byte offsets from scan_statements, and hands both
 * to replace_text, which stores the text only if it parses to that table. text_ and parsed_
 * therefore describe the same document between edits. item_text and item_places capture an item
 * under a neutral root key, and put_item brings it back from them.
 */
#include "coding_agents/routing/toml_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <toml++/toml.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "coding_agents/routing/toml_layout.hpp"

namespace torvel::coding_agents {

struct TomlDocument::Parsed {
  toml::table table;
};

using namespace toml_layout;

namespace {

// Turns the library's parse error into base::Error with its position, so the edit functions have
// one error type to catch and wrap.
toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw base::Error(std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
                      std::to_string(at.column));
  }
}

// An empty path gives the root itself. A step through anything but a table, an array included,
// gives null.
const toml::node* node_at(const toml::table& root, const TomlPath& path) {
  const toml::node* node = &root;
  for (const auto& key : path) {
    const toml::table* t = node->as_table();
    if (t == nullptr) return nullptr;
    node = t->get(key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// The table at `path` in `root`, created (as needed) along the way; nothing when something else
// stands in the way.
toml::table* make_table(toml::table& root, const TomlPath& path) {
  toml::table* t = &root;
  for (const auto& key : path) {
    toml::node* n = t->get(key);
    if (n == nullptr) {
      // The new table is fetched again after the insert, so the step below treats found and
      // created tables alike.
      t->insert(key, toml::table{});
      n = t->get(key);
    }
    t = n->as_table();
    if (t == nullptr) return nullptr;
  }
  return t;
}

// Drops tables left empty: a table that only held what was removed disappears from the text
// with it, while the in-memory expectation would keep it.
void prune_empty(toml::table& t) {
  for (auto it = t.begin(); it != t.end();) {
    if (auto* sub = it->second.as_table()) {
      // Children are pruned before the emptiness test, so a chain such as a.b.c with nothing in it
      // goes as a whole. The iterator moves on only when nothing was erased.
      prune_empty(*sub);
      if (sub->empty()) {
        it = t.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Works on copies, so neither argument is pruned. The price is that gaining or losing an empty
// table does not count as a difference.
bool same_meaning(const toml::table& a, const toml::table& b) {
  toml::table x = a, y = b;
  prune_empty(x);
  prune_empty(y);
  return x == y;
}

toml::table holding(std::string_view key, const toml::node& node) {
  toml::table t;
  // The visit gives the node its concrete type, which the insert needs in order to copy the value.
  node.visit([&](const auto& n) { t.insert(key, n); });
  return t;
}

}  // namespace

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Quotes whatever is not a bare key. Left bare, "a.b" would read as two nested keys, and an empty
// key would not parse.
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

TomlDocument::TomlDocument(std::string text) : text_(std::move(text)), parsed_(std::make_unique<Parsed>()) {
  parsed_->table = parse_toml(text_);
  // Every later edit scans the text again: a layout it cannot follow is refused here, once.
  try {
    (void)scan_statements(text_);
  } catch (const base::Error& e) {
    throw TomlLayoutError(e.message());
  }
}
// The moves and the destructor are defined here, where Parsed is a complete type, as the
// unique_ptr to it requires.
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

TomlDocument::Kind TomlDocument::kind_at(const TomlPath& path) const {
  const toml::node* n = node_at(parsed_->table, path);
  if (n == nullptr) return Kind::kMissing;
  if (const auto* t = n->as_table()) return t->is_inline() ? Kind::kInlineTable : Kind::kTable;
  // Goes by the elements and not by the layout: a = [{x = 1}] counts as an array of tables just as
  // [[a]] does.
  if (const auto* a = n->as_array()) return a->is_array_of_tables() ? Kind::kArrayOfTables : Kind::kArray;
  if (n->is_string()) return Kind::kString;
  return Kind::kOther;
}

std::optional<std::string> TomlDocument::string_at(const TomlPath& path) const {
  const toml::node* n = node_at(parsed_->table, path);
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

std::vector<std::string> TomlDocument::keys_of(const TomlPath& path) const {
  std::vector<std::string> keys;
  const toml::node* n = node_at(parsed_->table, path);
  if (n == nullptr || !n->is_table()) return keys;
  // The keys come in the table's sorted order, not in the order of the text.
  for (const auto& [k, v] : *n->as_table()) keys.emplace_back(k.str());
  return keys;
}

// The gate for text edits: both members are assigned only after the new text has parsed and
// matched `expected`, so a refused edit leaves the document as it was.
void TomlDocument::replace_text(std::string text, const Parsed& expected) {
  toml::table table;
  try {
    table = parse_toml(text);
  } catch (const base::Error& e) {
    throw e.wrap("the file's layout cannot take this change");
  }
  if (!same_meaning(table, expected.table)) throw base::Error("the file's layout cannot take this change");
  text_ = std::move(text);
  parsed_->table = std::move(table);
}

// `value` is TOML source, not plain text: a string has to arrive quoted, for example from
// toml_string. Parents that are missing are created.
void TomlDocument::set(const TomlPath& path, std::string_view value) {
  if (path.empty()) throw base::Error("no key to set");
  const TomlPath parent(path.begin(), path.end() - 1);

  // What the document must mean afterwards.
  Parsed expected{parsed_->table};
  {
    // Parsing the value under a scratch key rejects malformed TOML before the text is touched and
    // yields the node for the expected table.
    toml::table holder = parse_toml("v = " + std::string(value));
    toml::table* t = make_table(expected.table, parent);
    if (t == nullptr) throw base::Error("the file's layout cannot take this change");
    holder.get("v")->visit([&](auto& node) { t->insert_or_assign(path.back(), node); });
  }

  const auto statements = scan_statements(text_);
  const std::string nl = newline_of(text_);
  const std::string line = toml_key(path.back()) + " = " + std::string(value);
  std::string out = text_;

  for (const auto& st : statements) {
    if (st.kind == Statement::kKeyValue && st.path == path) {
      // Only the bytes of the value change, so the key's spelling and a comment after the value
      // stay.
      out.replace(st.value_begin, st.value_end - st.value_begin, value);
      return replace_text(std::move(out), expected);
    }
  }

  // Insert after the last key of the table's own section (the top level: before any header).
  std::optional<std::size_t> insert_at;
  bool in_section = parent.empty();
  for (const auto& st : statements) {
    if (st.kind != Statement::kKeyValue) {
      if (in_section && parent.empty()) {
        // A top-level key has to stand before the first header, or it would belong to that
        // header's table. The header's start is used only when no top-level key has already set
        // the place.
        if (!insert_at) insert_at = st.begin;
        break;
      }
      in_section = st.kind == Statement::kHeader && st.path == parent;
      // Set at the header so that a section without keys still has a place; each key of the
      // section then moves it further down.
      if (in_section) insert_at = st.end;
      continue;
    }
    if (in_section) insert_at = st.end;
  }
  if (parent.empty() && !insert_at) insert_at = out.size();

  if (insert_at) {
    std::string piece = line + nl;
    const std::size_t at = *insert_at;
    // Example: setting b to 2 in the text "a = 1" inserts at offset 5, right after the "1", so the
    // break goes in front and the result is "a = 1", break, "b = 2", still without a final break.
    // In an empty document `at` equals the byte order mark's size and no break is put in front.
    if (at > bom_size(out) && out[at - 1] != '\n') piece = nl + line;  // the last line had no line break
    out.insert(at, piece);
    return replace_text(std::move(out), expected);
  }

  // A new section at the end of the document.
  if (out.size() == bom_size(out)) {
    // Also reached when the parent exists in another form, such as an inline table; the added
    // header then clashes with it and replace_text refuses the edit.
    out += header_text(parent) + nl + line + nl;
  } else if (out.back() == '\n') {
    out += nl + header_text(parent) + nl + line + nl;
  } else {
    // The first break ends the last line and the second makes the blank line. The document still
    // ends without a line break, as it did before.
    out += nl + nl + header_text(parent) + nl + line;
  }
  replace_text(std::move(out), expected);
}

// False means there was nothing to remove. An item that exists but cannot be cut out of the text
// cleanly throws instead.
bool TomlDocument::remove(const TomlPath& path) {
  if (path.empty() || node_at(parsed_->table, path) == nullptr) return false;
  Parsed expected{parsed_->table};
  {
    const TomlPath parent(path.begin(), path.end() - 1);
    // The cast only drops the const that node_at adds; expected.table is a local copy and may be
    // changed.
    toml::node* p = parent.empty() ? &expected.table : const_cast<toml::node*>(node_at(expected.table, parent));
    if (p == nullptr || !p->is_table()) throw base::Error("the file's layout cannot give this up");
    p->as_table()->erase(path.back());
  }

  const auto statements = scan_statements(text_);
  // Byte ranges to cut, in order.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  bool in_dotted_run = false;  // the comments between dotted keys of the item go with them
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    if (!has_prefix(st.path, path)) {
      in_dotted_run = false;
      continue;
    }
    if (st.kind == Statement::kKeyValue) {
      if (in_dotted_run) {
        // The last cut grows up to this key, which takes in what lies between the two: with a.b.x,
        // a comment and a.b.y in a row, removing a.b makes one cut of all three.
        cuts.back().second = st.end;
      } else {
        cuts.emplace_back(st.begin, st.end);
      }
      in_dotted_run = true;
      continue;
    }
    in_dotted_run = false;
    // A section: its header and its keys, not the comments and blank lines after them; the
    // blank line that parts it from what comes before goes with it.
    std::size_t end = st.end;
    std::size_t j = i + 1;
    // The keys under a matching header belong to it, so they need no test of their own. A
    // subsection such as [a.b.c] ends this loop and is matched by its own path later.
    for (; j < statements.size() && statements[j].kind == Statement::kKeyValue; ++j) end = statements[j].end;
    cuts.emplace_back(with_blank_line_before(text_, st.begin), end);
    // The outer loop adds one, so the scan goes on at statement j, the first one not yet cut.
    i = j - 1;
  }
  // If the cuts miss part of the item, the new text still holds it and replace_text throws.
  std::string out = cut_ranges(text_, std::move(cuts));
  replace_text(std::move(out), expected);
  return true;
}

// Gives the item as a small TOML document of its own under the key `root`, the form put_item
// takes. For the path a.b and the root "r", the line b = 5 under [a] becomes "r = 5" with a line
// break. Nothing is returned for an empty path or a missing item.
std::optional<std::string> TomlDocument::item_text(const TomlPath& path, std::string_view root) const {
  const toml::node* node = node_at(parsed_->table, path);
  if (path.empty() || node == nullptr) return std::nullopt;
  const auto statements = scan_statements(text_);
  const std::string key = toml_key(root);
  for (const auto& st : statements) {
    if (st.kind == Statement::kKeyValue && st.path == path) {
      return key + " = " + text_.substr(st.value_begin, st.value_end - st.value_begin) + "\n";
    }
  }
  auto runs = item_runs(statements, path);
  // Keys that reach into the item from outside its sections must stand before any header.
  std::stable_partition(runs.begin(), runs.end(), [](const Run& r) { return !r.starts_with_header; });
  std::string out;
  for (const auto& run : runs) {
    out += rewrite_run(text_, statements, run, path.size(), key);
    out += '\n';
  }
  const toml::table want = holding(root, *node);
  try {
    // The rewritten text is used only if it means the same on its own. The comparison is exact, so
    // here, unlike in same_meaning, empty tables count.
    if (!out.empty() && toml::parse(out) == want) return out;
  } catch (const toml::parse_error&) {
  }
  // A layout the stretches cannot carry on their own (inline parts, interleaved definitions).
  std::ostringstream rendered;
  // Rendered from the parsed values, so the comments and the original formatting of the item are
  // not carried over.
  rendered << toml::toml_formatter(want) << '\n';
  return rendered.str();
}

// Places are recorded only for stretches that start without a header, that is, for dotted keys;
// sections need none. They have to be taken while the item is still in the text.
std::vector<TomlPlace> TomlDocument::item_places(const TomlPath& path) const {
  std::vector<TomlPlace> places;
  if (path.empty()) return places;
  const auto statements = scan_statements(text_);
  try {
    for (const auto& run : item_runs(statements, path)) {
      if (!run.starts_with_header) places.push_back(place_of(text_, statements, run));
    }
  } catch (const base::Error&) {
    return {};  // keys in an array of tables: the item goes back as sections
  }
  return places;
}

// Computes what the document should mean with the item at `path`, without changing this document.
// `path` must not be empty, which put_item checks first.
TomlDocument::Parsed TomlDocument::with_item(const TomlPath& path, const TomlDocument& item,
                                             std::string_view root) const {
  const toml::node* node = item.parsed_->table.get(root);
  if (node == nullptr) throw base::Error("the item is missing");
  Parsed expected{parsed_->table};
  const TomlPath parent(path.begin(), path.end() - 1);
  toml::table* t = make_table(expected.table, parent);
  if (t == nullptr) throw base::Error("the file's layout cannot take this change");
  node->visit([&](const auto& n) { t->insert_or_assign(path.back(), n); });
  return expected;
}

void TomlDocument::put_item_at_places(const TomlPath& path, const TomlDocument& item, std::string_view root,
                                      const std::vector<TomlPlace>& places) {
  for (const auto& st : scan_statements(item.text_)) {
    // Each statement must look like r.x = 1, with the root and at least one more key. A header or
    // a plain r = 1 throws, and put_item falls back to its other forms.
    if (st.kind != Statement::kKeyValue || st.keys.size() < 2) throw base::Error("not an item of dotted keys only");
  }
  Parsed expected = with_item(path, item, root);
  std::string out = text_;
  if (kind_at(path) != Kind::kMissing) {
    // The removal runs on a second document, so text_ is unchanged if a place cannot be found and
    // put_item can start over from the same text.
    TomlDocument without{std::string(text_)};
    without.remove(path);
    out = without.text_;
  }
  const std::string nl = newline_of(text_);
  // Each place is looked up in the text that already holds the ones before it, so the recorded
  // order matters.
  for (const auto& place : places) out = insert_at_place(out, place, nl);
  replace_text(std::move(out), expected);
}

// Tries the forms in turn: dotted keys at their old places, then a single value through set, then
// sections of its own. An item already at `path` is replaced.
void TomlDocument::put_item(const TomlPath& path, std::string_view item, std::string_view root,
                            const std::vector<TomlPlace>& places) {
  if (path.empty()) throw base::Error("no key to set");
  const TomlDocument snapshot{std::string(item)};
  const toml::node* node = snapshot.parsed_->table.get(root);
  if (node == nullptr) throw base::Error("the item is missing");
  if (!places.empty()) {
    try {
      return put_item_at_places(path, snapshot, root, places);
    } catch (const base::Error&) {
      // The text around the places changed too much: the item goes back as sections.
    }
  }
  const auto snap_statements = scan_statements(snapshot.text_);

  for (const auto& st : snap_statements) {
    if (st.kind == Statement::kKeyValue && st.path == TomlPath{std::string(root)}) {
      // An item held in sections has no key statement for set to overwrite, and a new key beside
      // those sections would define it twice, so they go first.
      if (kind_at(path) == Kind::kTable || kind_at(path) == Kind::kArrayOfTables) remove(path);
      return set(path, std::string_view(snapshot.text_).substr(st.value_begin, st.value_end - st.value_begin));
    }
  }

  const Parsed expected = with_item(path, snapshot, root);

  // The item as sections of its own: keys that the snapshot gives from its top level go under a
  // header for the item, then the snapshot's sections with the item's path in their headers.
  const std::string nl = newline_of(text_);
  // The snapshot takes on this document's line breaks, so the offsets used below must come from a
  // new scan of the converted text.
  const std::string snap_text = with_line_breaks(snapshot.text_, snap_statements, nl);
  const auto sts = scan_statements(snap_text);
  const std::string canonical = path_text(path);
  std::string dotted;
  std::size_t first_header = 0;
  for (; first_header < sts.size() && sts[first_header].kind == Statement::kKeyValue; ++first_header) {
    const auto& st = sts[first_header];
    if (st.keys.size() < 2) continue;
    if (!dotted.empty()) dotted += nl;
    // Drops the root key: r.x = 1 is copied from its second key on as x = 1, to stand under the
    // item's header.
    dotted += snap_text.substr(st.keys[1].first, st.content_end - st.keys[1].first);
  }
  std::string sections;
  if (first_header < sts.size()) {
    Run run{.begin = sts[first_header].begin, .content_end = sts.back().content_end};
    for (std::size_t i = first_header; i < sts.size(); ++i) {
      // Only headers carry the root in their path, as keys under them are relative. Their first
      // key, the root, is what gets swapped for the item's path.
      if (sts[i].kind != Statement::kKeyValue) run.naming.push_back(i);
    }
    sections = rewrite_run(snap_text, sts, run, 1, canonical);
  }
  std::string piece;
  // A header for the item itself is needed for the collected dotted keys, or when there is nothing
  // else to write, as for an empty table. For the path a.b, r.x = 1 becomes [a.b] followed by x =
  // 1.
  if (!dotted.empty() || sections.empty()) piece = "[" + canonical + "]" + (dotted.empty() ? "" : nl + dotted);
  if (!sections.empty()) piece += (piece.empty() ? "" : nl) + sections;

  const auto statements = scan_statements(text_);
  const auto runs = item_runs(statements, path);
  std::string out;
  if (!runs.empty() && runs.front().starts_with_header) {
    // In place of the item's first stretch; its other stretches go.
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t i = 1; i < runs.size(); ++i) {
      cuts.emplace_back(with_blank_line_before(text_, runs[i].begin), runs[i].end);
    }
    std::string head = text_.substr(0, runs.front().begin) + piece;
    // Starts at content_end and not at end, so the line break after the old content stays and
    // closes the piece, which has none of its own.
    std::string tail = text_.substr(runs.front().content_end);
    for (auto& [b, e] : cuts) {
      // The cuts were measured in the whole text but apply to `tail`: with content_end at 40, a
      // cut from 60 to 75 becomes 20 to 35.
      b -= runs.front().content_end;
      e -= runs.front().content_end;
    }
    out = head + cut_ranges(tail, std::move(cuts));
  } else {
    if (!runs.empty() || kind_at(path) != Kind::kMissing) {
      TomlDocument without{std::string(text_)};
      without.remove(path);
      // An item of dotted or inline keys cannot be swapped for sections where it stands, because a
      // header there would claim the keys that follow it. It is removed and the sections go to the
      // end.
      out = append_section(without.text_, piece, nl);
    } else {
      out = append_section(text_, piece, nl);
    }
  }
  replace_text(std::move(out), expected);
}

}  // namespace torvel::coding_agents
