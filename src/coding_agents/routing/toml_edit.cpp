#include "coding_agents/routing/toml_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <toml++/toml.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace torvel::coding_agents {

struct TomlDocument::Parsed {
  toml::table table;
};

namespace {

// ---- layout: the statements of the text, with their byte ranges ----

struct Statement {
  enum Kind { kHeader, kArrayHeader, kKeyValue } kind;
  TomlPath path;           // a header's table, or the full path of a key
  // The byte ranges of the keys as written: a header's whole path, a key-value's own keys.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  std::size_t begin = 0;   // start of the statement's first line
  std::size_t value_begin = 0, value_end = 0;  // key-values only
  std::size_t content_end = 0;  // before the newline that ends its last line
  std::size_t end = 0;     // past the newline that ends its last line (or the end of the text)
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    TomlPath table;
    while (true) {
      skip_ws();
      if (at_end()) break;
      const std::size_t line_begin = line_start(pos_);
      if (newline()) continue;
      if (peek() == '#') {
        skip_comment();
        newline();
        continue;
      }
      Statement st;
      st.begin = line_begin;
      if (peek() == '[') {
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        skip_ws();
        st.path = key(&st.keys);
        skip_ws();
        expect(']');
        if (array) expect(']');
        st.kind = array ? Statement::kArrayHeader : Statement::kHeader;
        table = st.path;
      } else {
        TomlPath k = key(&st.keys);
        skip_ws();
        expect('=');
        skip_ws();
        st.value_begin = pos_;
        value(false);
        st.value_end = pos_;
        st.kind = Statement::kKeyValue;
        st.path = table;
        st.path.insert(st.path.end(), k.begin(), k.end());
      }
      skip_ws();
      if (peek() == '#') skip_comment();
      st.content_end = pos_;
      if (!newline() && !at_end()) fail();
      st.end = pos_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  [[noreturn]] void fail() const { throw base::Error("unexpected layout at byte " + std::to_string(pos_)); }
  void expect(char c) {
    if (peek() != c) fail();
    ++pos_;
  }
  std::size_t line_start(std::size_t at) const {
    const auto nl = s_.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  void skip_comment() {
    while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++pos_;
  }
  // White space, newlines and comments inside arrays and inline tables.
  void skip_blank() {
    while (true) {
      skip_ws();
      if (peek() == '#') skip_comment();
      if (!newline()) return;
    }
  }

  static bool bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  TomlPath key(std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr) {
    TomlPath path;
    while (true) {
      const std::size_t start = pos_;
      path.push_back(simple_key());
      if (spans != nullptr) spans->emplace_back(start, pos_);
      skip_ws();
      if (peek() != '.') return path;
      ++pos_;
      skip_ws();
    }
  }

  std::string simple_key() {
    std::string out;
    if (peek() == '"') {
      ++pos_;
      while (!at_end() && peek() != '"') {
        if (peek() == '\\') {
          escape(out);
        } else {
          out += s_[pos_++];
        }
      }
      expect('"');
    } else if (peek() == '\'') {
      ++pos_;
      while (!at_end() && peek() != '\'') out += s_[pos_++];
      expect('\'');
    } else {
      while (bare_char(peek())) out += s_[pos_++];
      if (out.empty()) fail();
    }
    return out;
  }

  void escape(std::string& out) {
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (pos_ + n > s_.size()) fail();
        const std::string hex(s_.substr(pos_, n));
        pos_ += n;
        base::append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        return;
      }
      default:
        fail();
    }
  }

  // Skips one value; `nested` inside arrays and inline tables.
  void value(bool nested) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      string_value(c);
    } else if (c == '[') {
      ++pos_;
      skip_blank();
      while (peek() != ']') {
        value(true);
        skip_blank();
        if (peek() == ',') {
          ++pos_;
          skip_blank();
        } else if (peek() != ']') {
          fail();
        }
      }
      ++pos_;
    } else if (c == '{') {
      ++pos_;
      skip_blank();
      while (peek() != '}') {
        key();
        skip_ws();
        expect('=');
        skip_blank();
        value(true);
        skip_blank();
        if (peek() == ',') {
          ++pos_;
          skip_blank();
        } else if (peek() != '}') {
          fail();
        }
      }
      ++pos_;
    } else {
      // Numbers, booleans, dates (a date and a time may be parted by a space).
      const std::size_t start = pos_;
      while (!at_end()) {
        const char d = peek();
        if (d == '#' || d == '\n' || d == '\r' || (nested && (d == ',' || d == ']' || d == '}'))) break;
        ++pos_;
      }
      while (pos_ > start && (s_[pos_ - 1] == ' ' || s_[pos_ - 1] == '\t')) --pos_;
      if (pos_ == start) fail();
    }
  }

  void string_value(char q) {
    const bool basic = q == '"';
    if (peek(1) == q && peek(2) == q) {
      pos_ += 3;
      while (!at_end()) {
        if (basic && peek() == '\\') {
          pos_ += 2;
          continue;
        }
        if (peek() == q && peek(1) == q && peek(2) == q) {
          pos_ += 3;
          // Up to two more quotes belong to the content.
          for (int i = 0; i < 2 && peek() == q; ++i) ++pos_;
          return;
        }
        ++pos_;
      }
      fail();
    }
    ++pos_;
    while (!at_end() && peek() != q) pos_ += (basic && peek() == '\\') ? 2 : 1;
    expect(q);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool has_prefix(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string newline_of(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string header_text(const TomlPath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += toml_key(path[i]);
  }
  return out + "]";
}

toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw base::Error(std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
                      std::to_string(at.column));
  }
}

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
      prune_empty(*sub);
      if (sub->empty()) {
        it = t.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool same_meaning(const toml::table& a, const toml::table& b) {
  toml::table x = a, y = b;
  prune_empty(x);
  prune_empty(y);
  return x == y;
}

bool is_blank_line(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view line = text.substr(begin, end - begin);
  return line == "\n" || line == "\r\n";
}

// The start of the blank line right before `begin`, else `begin`.
std::size_t with_blank_line_before(std::string_view text, std::size_t begin) {
  if (begin == 0) return begin;
  const std::size_t nl = begin >= 2 ? text.rfind('\n', begin - 2) : std::string::npos;
  const std::size_t prev = nl == std::string::npos ? 0 : nl + 1;
  return is_blank_line(text, prev, begin) ? prev : begin;
}

// Cuts the byte ranges (in order) out of `text`. Touching ranges are cut as one; one that ends
// the text without a final line break takes the line break before it, so the text again ends
// the way it did before the cut piece was added.
std::string cut_ranges(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (auto [b, e] : ranges) {
    if (!merged.empty() && b <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, e);
    } else if (b < e) {
      merged.emplace_back(b, e);
    }
  }
  if (!merged.empty()) {
    auto& last = merged.back();
    if (last.second == text.size() && !text.empty() && text.back() != '\n' && last.first > 0 &&
        text[last.first - 1] == '\n') {
      last.first -= (last.first >= 2 && text[last.first - 2] == '\r') ? 2 : 1;
      if (merged.size() >= 2 && merged[merged.size() - 2].second >= last.first) {
        merged[merged.size() - 2].second = last.second;
        merged.pop_back();
      }
    }
  }
  std::string out;
  std::size_t at = 0;
  for (const auto& [b, e] : merged) {
    out.append(text, at, b - at);
    at = e;
  }
  out.append(text, at);
  return out;
}

// The stretches of text that make up the item at `path`: its own sections (header and keys)
// and the dotted keys that reach into it, with the comments and blank lines between them. A
// statement of anything else ends a stretch.
struct Run {
  std::size_t begin = 0, content_end = 0, end = 0;
  bool starts_with_header = false;
  std::vector<std::size_t> naming;  // statements whose keys spell out the item's path
};

std::vector<Run> item_runs(const std::vector<Statement>& statements, const TomlPath& path) {
  std::vector<Run> runs;
  bool in_item_section = false;
  bool open = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    bool mine = false;
    bool naming = false;
    if (st.kind != Statement::kKeyValue) {
      in_item_section = has_prefix(st.path, path);
      mine = naming = in_item_section;
    } else if (in_item_section) {
      mine = true;
    } else {
      mine = naming = has_prefix(st.path, path);
    }
    if (!mine) {
      open = false;
      continue;
    }
    if (!open) {
      runs.push_back(Run{.begin = st.begin, .starts_with_header = st.kind != Statement::kKeyValue});
      open = true;
    }
    runs.back().content_end = st.content_end;
    runs.back().end = st.end;
    if (naming) runs.back().naming.push_back(i);
  }
  return runs;
}

// A run's text with the keys that spell the item's path (`depth` keys deep) replaced.
std::string rewrite_run(std::string_view text, const std::vector<Statement>& statements, const Run& run,
                        std::size_t depth, std::string_view replacement) {
  std::string out;
  std::size_t at = run.begin;
  for (std::size_t i : run.naming) {
    const auto& st = statements[i];
    const std::size_t outer = st.path.size() - st.keys.size();  // keys given by the section header
    const std::size_t n = depth - outer;
    out.append(text.substr(at, st.keys[0].first - at));
    out += replacement;
    at = st.keys[n - 1].second;
  }
  out.append(text.substr(at, run.content_end - at));
  return out;
}

std::string path_text(const TomlPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += toml_key(path[i]);
  }
  return out;
}

// Line breaks outside values turned into `nl` (a snapshot joined with "\n" put into a CRLF file).
std::string with_line_breaks(std::string_view text, const std::vector<Statement>& statements, std::string_view nl) {
  if (nl == "\n") return std::string(text);
  std::string out;
  std::size_t next = 0;  // the next statement whose value may hold line breaks
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (next < statements.size() && statements[next].value_end <= i) ++next;
    const bool in_value = next < statements.size() && statements[next].kind == Statement::kKeyValue &&
                          statements[next].value_begin <= i && i < statements[next].value_end;
    if (text[i] == '\n' && !in_value && (i == 0 || text[i - 1] != '\r')) {
      out += nl;
    } else {
      out += text[i];
    }
  }
  return out;
}

toml::table holding(std::string_view key, const toml::node& node) {
  toml::table t;
  node.visit([&](const auto& n) { t.insert(key, n); });
  return t;
}

std::string append_section(const std::string& text, std::string_view section, std::string_view nl) {
  if (text.empty()) return std::string(section) + std::string(nl);
  if (text.back() == '\n') return text + std::string(nl) + std::string(section) + std::string(nl);
  return text + std::string(nl) + std::string(nl) + std::string(section);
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

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

TomlDocument::TomlDocument(std::string text) : text_(std::move(text)), parsed_(std::make_unique<Parsed>()) {
  parsed_->table = parse_toml(text_);
}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

TomlDocument::Kind TomlDocument::kind_at(const TomlPath& path) const {
  const toml::node* n = node_at(parsed_->table, path);
  if (n == nullptr) return Kind::kMissing;
  if (const auto* t = n->as_table()) return t->is_inline() ? Kind::kInlineTable : Kind::kTable;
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
  for (const auto& [k, v] : *n->as_table()) keys.emplace_back(k.str());
  return keys;
}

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

void TomlDocument::set(const TomlPath& path, std::string_view value) {
  if (path.empty()) throw base::Error("no key to set");
  const TomlPath parent(path.begin(), path.end() - 1);

  // What the document must mean afterwards.
  Parsed expected{parsed_->table};
  {
    toml::table holder = parse_toml("v = " + std::string(value));
    toml::table* t = make_table(expected.table, parent);
    if (t == nullptr) throw base::Error("the file's layout cannot take this change");
    holder.get("v")->visit([&](auto& node) { t->insert_or_assign(path.back(), node); });
  }

  const auto statements = Scanner(text_).statements();
  const std::string nl = newline_of(text_);
  const std::string line = toml_key(path.back()) + " = " + std::string(value);
  std::string out = text_;

  for (const auto& st : statements) {
    if (st.kind == Statement::kKeyValue && st.path == path) {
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
        if (!insert_at) insert_at = st.begin;
        break;
      }
      in_section = st.kind == Statement::kHeader && st.path == parent;
      if (in_section) insert_at = st.end;
      continue;
    }
    if (in_section) insert_at = st.end;
  }
  if (parent.empty() && !insert_at) insert_at = out.size();

  if (insert_at) {
    std::string piece = line + nl;
    const std::size_t at = *insert_at;
    if (at > 0 && out[at - 1] != '\n') piece = nl + line;  // the last line had no line break
    out.insert(at, piece);
    return replace_text(std::move(out), expected);
  }

  // A new section at the end of the document.
  if (out.empty()) {
    out = header_text(parent) + nl + line + nl;
  } else if (out.back() == '\n') {
    out += nl + header_text(parent) + nl + line + nl;
  } else {
    out += nl + nl + header_text(parent) + nl + line;
  }
  replace_text(std::move(out), expected);
}

bool TomlDocument::remove(const TomlPath& path) {
  if (path.empty() || node_at(parsed_->table, path) == nullptr) return false;
  Parsed expected{parsed_->table};
  {
    const TomlPath parent(path.begin(), path.end() - 1);
    toml::node* p = parent.empty() ? &expected.table : const_cast<toml::node*>(node_at(expected.table, parent));
    if (p == nullptr || !p->is_table()) throw base::Error("the file's layout cannot give this up");
    p->as_table()->erase(path.back());
  }

  const auto statements = Scanner(text_).statements();
  // Byte ranges to cut, in order.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    if (!has_prefix(st.path, path)) continue;
    if (st.kind == Statement::kKeyValue) {
      cuts.emplace_back(st.begin, st.end);
      continue;
    }
    // A section: its header and its keys, not the comments and blank lines after them; the
    // blank line that parts it from what comes before goes with it.
    std::size_t end = st.end;
    std::size_t j = i + 1;
    for (; j < statements.size() && statements[j].kind == Statement::kKeyValue; ++j) end = statements[j].end;
    cuts.emplace_back(with_blank_line_before(text_, st.begin), end);
    i = j - 1;
  }
  std::string out = cut_ranges(text_, std::move(cuts));
  replace_text(std::move(out), expected);
  return true;
}

std::optional<std::string> TomlDocument::item_text(const TomlPath& path, std::string_view root) const {
  const toml::node* node = node_at(parsed_->table, path);
  if (path.empty() || node == nullptr) return std::nullopt;
  const auto statements = Scanner(text_).statements();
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
    if (!out.empty() && toml::parse(out) == want) return out;
  } catch (const toml::parse_error&) {
  }
  // A layout the stretches cannot carry on their own (inline parts, interleaved definitions).
  std::ostringstream rendered;
  rendered << toml::toml_formatter(want) << '\n';
  return rendered.str();
}

void TomlDocument::put_item(const TomlPath& path, std::string_view item, std::string_view root) {
  if (path.empty()) throw base::Error("no key to set");
  const TomlDocument snapshot{std::string(item)};
  const toml::node* node = snapshot.parsed_->table.get(root);
  if (node == nullptr) throw base::Error("the item is missing");
  const auto snap_statements = Scanner(snapshot.text_).statements();

  for (const auto& st : snap_statements) {
    if (st.kind == Statement::kKeyValue && st.path == TomlPath{std::string(root)}) {
      if (kind_at(path) == Kind::kTable || kind_at(path) == Kind::kArrayOfTables) remove(path);
      return set(path, std::string_view(snapshot.text_).substr(st.value_begin, st.value_end - st.value_begin));
    }
  }

  Parsed expected{parsed_->table};
  {
    const TomlPath parent(path.begin(), path.end() - 1);
    toml::table* t = make_table(expected.table, parent);
    if (t == nullptr) throw base::Error("the file's layout cannot take this change");
    node->visit([&](const auto& n) { t->insert_or_assign(path.back(), n); });
  }

  // The item as sections of its own: keys that the snapshot gives from its top level go under a
  // header for the item, then the snapshot's sections with the item's path in their headers.
  const std::string nl = newline_of(text_);
  const std::string snap_text = with_line_breaks(snapshot.text_, snap_statements, nl);
  const auto sts = Scanner(snap_text).statements();
  const std::string canonical = path_text(path);
  std::string dotted;
  std::size_t first_header = 0;
  for (; first_header < sts.size() && sts[first_header].kind == Statement::kKeyValue; ++first_header) {
    const auto& st = sts[first_header];
    if (st.keys.size() < 2) continue;
    if (!dotted.empty()) dotted += nl;
    dotted += snap_text.substr(st.keys[1].first, st.content_end - st.keys[1].first);
  }
  std::string sections;
  if (first_header < sts.size()) {
    Run run{.begin = sts[first_header].begin, .content_end = sts.back().content_end};
    for (std::size_t i = first_header; i < sts.size(); ++i) {
      if (sts[i].kind != Statement::kKeyValue) run.naming.push_back(i);
    }
    sections = rewrite_run(snap_text, sts, run, 1, canonical);
  }
  std::string piece;
  if (!dotted.empty() || sections.empty()) piece = "[" + canonical + "]" + (dotted.empty() ? "" : nl + dotted);
  if (!sections.empty()) piece += (piece.empty() ? "" : nl) + sections;

  const auto statements = Scanner(text_).statements();
  const auto runs = item_runs(statements, path);
  std::string out;
  if (!runs.empty() && runs.front().starts_with_header) {
    // In place of the item's first stretch; its other stretches go.
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t i = 1; i < runs.size(); ++i) {
      cuts.emplace_back(with_blank_line_before(text_, runs[i].begin), runs[i].end);
    }
    std::string head = text_.substr(0, runs.front().begin) + piece;
    std::string tail = text_.substr(runs.front().content_end);
    for (auto& [b, e] : cuts) {
      b -= runs.front().content_end;
      e -= runs.front().content_end;
    }
    out = head + cut_ranges(tail, std::move(cuts));
  } else {
    if (!runs.empty() || kind_at(path) != Kind::kMissing) {
      TomlDocument without{std::string(text_)};
      without.remove(path);
      out = append_section(without.text_, piece, nl);
    } else {
      out = append_section(text_, piece, nl);
    }
  }
  replace_text(std::move(out), expected);
}

}  // namespace torvel::coding_agents
