#include "coding_agents/routing/toml_edit.hpp"

#include <algorithm>
#include <cstdio>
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
  std::size_t begin = 0;   // start of the statement's first line
  std::size_t value_begin = 0, value_end = 0;  // key-values only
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
        st.path = key();
        skip_ws();
        expect(']');
        if (array) expect(']');
        st.kind = array ? Statement::kArrayHeader : Statement::kHeader;
        table = st.path;
      } else {
        TomlPath k = key();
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

  TomlPath key() {
    TomlPath path;
    while (true) {
      path.push_back(simple_key());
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
  auto cut = [&](std::size_t begin, std::size_t end) {
    // Something that ends the text without a final line break takes the line break before it.
    if (end == text_.size() && text_.back() != '\n' && begin > 0) {
      begin -= (begin >= 2 && text_[begin - 2] == '\r') ? 2 : 1;
    }
    if (!cuts.empty() && cuts.back().second > begin) begin = cuts.back().second;
    if (begin < end) cuts.emplace_back(begin, end);
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    if (!has_prefix(st.path, path)) continue;
    if (st.kind == Statement::kKeyValue) {
      cut(st.begin, st.end);
      continue;
    }
    // A section: its header and its keys, not the comments and blank lines after them.
    std::size_t end = st.end;
    std::size_t j = i + 1;
    for (; j < statements.size() && statements[j].kind == Statement::kKeyValue; ++j) end = statements[j].end;
    std::size_t begin = st.begin;
    // The blank line that parts it from what comes before goes with it.
    if (begin > 0) {
      const std::size_t nl = begin >= 2 ? text_.rfind('\n', begin - 2) : std::string::npos;
      const std::size_t prev = nl == std::string::npos ? 0 : nl + 1;
      if (is_blank_line(text_, prev, begin)) begin = prev;
    }
    cut(begin, end);
    i = j - 1;
  }
  std::string out;
  std::size_t at = 0;
  for (const auto& [b, e] : cuts) {
    out.append(text_, at, b - at);
    at = e;
  }
  out.append(text_, at);
  replace_text(std::move(out), expected);
  return true;
}

}  // namespace torvel::coding_agents
