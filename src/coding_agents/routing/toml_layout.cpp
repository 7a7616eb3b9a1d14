/*
 * Finds where each header and key of a TOML text lies, as byte offsets, and splices text by those
 * offsets without reformatting the rest. scan_statements lists the statements in text order,
 * item_runs groups those that make up one item, and rewrite_run copies such a run under another
 * key. place_of records where a run of dotted keys stood, and insert_at_place finds that spot
 * again in a changed text. Offsets fit only the exact text they were scanned from, so a spliced
 * result has to be scanned anew. The functions return new strings and leave their input as it was.
 */
#include "coding_agents/routing/toml_layout.hpp"

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "base/text.hpp"

namespace torvel::coding_agents::toml_layout {
namespace {

// Walks the text with one cursor, pos_. Keys are decoded so that paths can be compared; values are
// only measured, from first to last byte.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), start_(bom_size(text)), pos_(start_) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    TomlPath table;
    while (true) {
      skip_ws();
      if (at_end()) break;
      // A statement starts at the start of its line, so its indentation goes with it when it is
      // cut. Blank lines and comment lines make no statement; they lie between one statement's end
      // and the next one's begin.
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
        // The path is complete, while keys has only the spans written on this line: under `[a]`,
        // `b.c = 1` gets the path a.b.c and two spans. rewrite_run relies on that difference.
        st.path = table;
        st.path.insert(st.path.end(), k.begin(), k.end());
      }
      skip_ws();
      if (peek() == '#') skip_comment();
      // A trailing comment counts as content, the line break does not. On a last line without a
      // break, content_end and end are equal.
      st.content_end = pos_;
      if (!newline() && !at_end()) fail();
      st.end = pos_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Gives '\0' past the end, so callers can look ahead without a bounds check; loops that accept
  // arbitrary characters must test at_end() themselves.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  [[noreturn]] void fail() const { throw base::Error("unexpected layout at byte " + std::to_string(pos_)); }
  void expect(char c) {
    if (peek() != c) fail();
    ++pos_;
  }
  // The search starts at `at - 1` because a break at `at` itself ends the current line, not the
  // one before. The result never falls inside the byte-order mark.
  std::size_t line_start(std::size_t at) const {
    const auto nl = s_.rfind('\n', at == 0 ? 0 : at - 1);
    return at <= start_ || nl == std::string_view::npos ? start_ : std::max(nl + 1, start_);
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

  // The path holds the keys decoded, the spans cover them as written, quotes included: `"a.b".c`
  // gives two keys, a.b and c.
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
      // A bare key needs at least one character, whereas the quoted key "" is legal and empty.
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
      // An unclosed array cannot loop forever: at the end of the text value() finds nothing to
      // take and fails.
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
        // No spans are kept, since keys of an inline table are part of the enclosing value and
        // make no statements. item_runs therefore cannot see an item that lives inside one.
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
        // Commas and closing brackets end the value only when nested. In `[1 , 2]` the loop stops
        // at the comma and the step back below drops the space, so the value ends right after 1.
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
          // Steps over the escaped character too, so an escaped quote never counts towards the
          // closing three. This may move pos_ past the end, which at_end() allows for.
          pos_ += 2;
          continue;
        }
        if (peek() == q && peek(1) == q && peek(2) == q) {
          // In `"""a"""""` the first three quotes after the a are passed here and the loop takes
          // the other two, so the content is a"".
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
  std::size_t start_;  // past a byte-order mark
  std::size_t pos_;
};

}  // namespace

std::size_t bom_size(std::string_view text) { return text.starts_with(kBom) ? kBom.size() : 0; }

std::vector<Statement> scan_statements(std::string_view text) { return Scanner(text).statements(); }

// Compares whole keys, so a.bc is not below a.b. A path is a prefix of itself, and the empty path
// is a prefix of every path.
bool has_prefix(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The first line break decides for the whole text; a text without one gets "\n".
std::string newline_of(std::string_view text) {
  const auto nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string header_text(const TomlPath& path) { return "[" + path_text(path) + "]"; }

namespace {
bool is_blank_line(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view line = text.substr(begin, end - begin);
  return line == "\n" || line == "\r\n";
}

}  // namespace

// `begin` must be the start of a line; the search from `begin - 2` skips the break that ends the
// line before. In "a=1\n\n[b]" the header begins at 5, the empty line at 4, so 4 is returned. At
// most one empty line is taken, and a line of spaces does not count as empty.
std::size_t with_blank_line_before(std::string_view text, std::size_t begin) {
  if (begin <= bom_size(text)) return begin;
  const std::size_t nl = begin >= 2 ? text.rfind('\n', begin - 2) : std::string::npos;
  const std::size_t prev = nl == std::string::npos ? bom_size(text) : nl + 1;
  return is_blank_line(text, prev, begin) ? prev : begin;
}

// The ranges must come sorted by their begin, as each is compared with the last merged one only.
// Overlapping and touching ranges are joined, empty ones dropped.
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
    // When the cut takes the end of a text that had no final line break, the break before the cut
    // goes too, so the result still has none: cutting 4 to 7 from "a=1\nb=2" leaves "a=1".
    if (last.second == text.size() && !text.empty() && text.back() != '\n' && last.first > 0 &&
        text[last.first - 1] == '\n') {
      last.first -= (last.first >= 2 && text[last.first - 2] == '\r') ? 2 : 1;
      // Moving the begin back can reach the range before. Unless the two are joined, `b - at`
      // below could wrap around.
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

// Collects the stretches of neighbouring statements that belong to the item at `path`; the first
// foreign statement closes a run. For a.b, the lines `[a]`, `b.c = 1`, `x = 2`, `[a.b.d]`, `y = 3`
// give two runs: `b.c = 1`, and `[a.b.d]` with `y = 3`.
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
      // Belongs to the item but is not naming: the header above already spells the path, so this
      // line needs no rewriting.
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

// Copies the run with the first `depth` keys of each path replaced, where `depth` is the length of
// the path given to item_runs. Text between statements is kept, and the last line break is left
// off.
std::string rewrite_run(std::string_view text, const std::vector<Statement>& statements, const Run& run,
                        std::size_t depth, std::string_view replacement) {
  std::string out;
  std::size_t at = run.begin;
  for (std::size_t i : run.naming) {
    const auto& st = statements[i];
    const std::size_t outer = st.path.size() - st.keys.size();  // keys given by the section header
    // How many of the statement's own keys spell the item's path. For a.b, `b.c = 1` under `[a]`
    // has outer 1 and n 1, giving `root.c = 1`; `[a.b.d]` has outer 0 and n 2, giving `[root.d]`.
    // n is at least 1, because item_runs marks a key as naming only outside the item's own
    // sections.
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

// `statements` must have been scanned from this same `text`. Breaks that are already "\r\n" are
// not doubled.
std::string with_line_breaks(std::string_view text, const std::vector<Statement>& statements, std::string_view nl) {
  if (nl == "\n") return std::string(text);
  std::string out;
  std::size_t next = 0;  // the next statement whose value may hold line breaks
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (next < statements.size() && statements[next].value_end <= i) ++next;
    // A break inside a value, as in a multi-line string or array, stays as written, since changing
    // it could change the string.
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

namespace {

// The statements [first, end) of the section at `section` (empty: the top level) and where its
// keys start; nothing when there is no such section.
struct SectionSpan {
  std::size_t first = 0, end = 0, start = 0;
};
// Only a plain `[section]` header matches, not `[[section]]`. A section without keys gives first
// == end, with start just after its header line.
std::optional<SectionSpan> section_span(std::string_view text, const std::vector<Statement>& statements,
                                        const TomlPath& section) {
  SectionSpan span{.start = bom_size(text)};
  if (!section.empty()) {
    std::size_t i = 0;
    while (i < statements.size() && !(statements[i].kind == Statement::kHeader && statements[i].path == section)) ++i;
    if (i == statements.size()) return std::nullopt;
    span.first = i + 1;
    span.start = statements[i].end;
  }
  span.end = span.first;
  while (span.end < statements.size() && statements[span.end].kind == Statement::kKeyValue) ++span.end;
  return span;
}

}  // namespace

// `run` must come from these `statements`, or the search for its first statement runs off the end.
// For a.b in "[a]\nx = 1\n# note\nb.c = 2\n" the place has section a, after {a.x}, gap "# note\n"
// and text "b.c = 2\n".
TomlPlace place_of(std::string_view text, const std::vector<Statement>& statements, const Run& run) {
  std::size_t first = 0;
  while (statements[first].begin != run.begin) ++first;
  TomlPlace place;
  std::size_t header = first;
  while (header > 0 && statements[header - 1].kind == Statement::kKeyValue) --header;
  if (header > 0) {
    // The elements of an array of tables share one path, so the path could not tell which of them
    // held the keys.
    if (statements[header - 1].kind != Statement::kHeader) throw base::Error("dotted keys in an array of tables");
    place.section = statements[header - 1].path;
  }
  const std::size_t anchor_end =
      first > header ? statements[first - 1].end : header > 0 ? statements[header - 1].end : bom_size(text);
  for (std::size_t j = first; j > header; --j) place.after.push_back(statements[j - 1].path);
  place.gap = std::string(text.substr(anchor_end, run.begin - anchor_end));
  place.text = std::string(text.substr(run.begin, run.end - run.begin));
  return place;
}

// Goes back behind the nearest earlier key that still exists, or to the start of the section when
// none does. `text` may differ from the one the place was taken from, so it is scanned here.
std::string insert_at_place(const std::string& text, const TomlPlace& place, std::string_view nl) {
  const auto statements = scan_statements(text);
  const auto span = section_span(text, statements, place.section);
  if (!span) throw base::Error("the section that held the keys is gone");
  std::size_t at = span->start;
  bool nearest = true;
  for (std::size_t k = 0; k < place.after.size(); ++k) {
    const auto it = std::find_if(statements.begin() + span->first, statements.begin() + span->end,
                                 [&](const Statement& st) { return st.path == place.after[k]; });
    if (it != statements.begin() + span->end) {
      at = it->end;
      // The gap was recorded behind the nearest key, so it means nothing behind a farther one.
      // With no earlier keys, `nearest` stays true and the gap is looked for at the start of the
      // section.
      nearest = k == 0;
      break;
    }
    nearest = false;
  }
  if (nearest && !place.gap.empty()) {
    const std::string_view gap = place.gap;
    const std::string_view rest = std::string_view(text).substr(at);
    // The comments and blank lines that stood above the keys are still there, so the keys go below
    // them.
    if (rest.starts_with(gap)) {
      at += gap.size();
    } else if (gap.ends_with('\n') && rest == gap.substr(0, gap.find_last_not_of("\r\n") + 1)) {
      at = text.size();  // the gap ended the text, and its line break went with what followed it
    }
  }
  std::string piece = place.text;
  // Needed when the spot is the end of a text without a final break: "# note" and "b.c = 2" become
  // "# note\nb.c = 2", again without one.
  if (at > bom_size(text) && text[at - 1] != '\n') piece = std::string(nl) + piece;
  // The keys may have ended the old text without a break and now have other text after them.
  if (at < text.size() && !piece.ends_with('\n')) piece += nl;
  std::string out = text;
  out.insert(at, piece);
  return out;
}

// `section` is expected without its last line break, as rewrite_run returns it. One empty line
// parts it from earlier text, and the result ends with a break only if the text did or was empty.
std::string append_section(const std::string& text, std::string_view section, std::string_view nl) {
  if (text.size() == bom_size(text)) return text + std::string(section) + std::string(nl);
  if (text.back() == '\n') return text + std::string(nl) + std::string(section) + std::string(nl);
  return text + std::string(nl) + std::string(nl) + std::string(section);
}

}  // namespace torvel::coding_agents::toml_layout
