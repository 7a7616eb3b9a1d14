#pragma once
// The layout side of the TOML editor: the statements of a text with their byte ranges, and the
// text operations the editor splices with. Nothing here knows what the values mean.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding_agents/routing/toml_edit.hpp"

namespace torvel::coding_agents::toml_layout {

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

// A UTF-8 byte-order mark: kept where it stands, before the first statement.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";
std::size_t bom_size(std::string_view text);

// The statements of `text`; error "unexpected layout at byte {n}" where it cannot follow.
std::vector<Statement> scan_statements(std::string_view text);

bool has_prefix(const TomlPath& path, const TomlPath& prefix);
// "\r\n" when the first line ends so, else "\n".
std::string newline_of(std::string_view text);
std::string header_text(const TomlPath& path);
// The keys joined by ".", each bare when it can be.
std::string path_text(const TomlPath& path);

// The start of the blank line right before `begin`, else `begin`.
std::size_t with_blank_line_before(std::string_view text, std::size_t begin);
// Cuts the byte ranges (in order) out of `text`. Touching ranges are cut as one; one that ends
// the text without a final line break takes the line break before it, so the text again ends
// the way it did before the cut piece was added.
std::string cut_ranges(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> ranges);

// The stretches of text that make up the item at a path: its own sections (header and keys)
// and the dotted keys that reach into it, with the comments and blank lines between them. A
// statement of anything else ends a stretch.
struct Run {
  std::size_t begin = 0, content_end = 0, end = 0;
  bool starts_with_header = false;
  std::vector<std::size_t> naming;  // statements whose keys spell out the item's path
};
std::vector<Run> item_runs(const std::vector<Statement>& statements, const TomlPath& path);
// A run's text with the keys that spell the item's path (`depth` keys deep) replaced.
std::string rewrite_run(std::string_view text, const std::vector<Statement>& statements, const Run& run,
                        std::size_t depth, std::string_view replacement);
// Line breaks outside values turned into `nl` (a snapshot joined with "\n" put into a CRLF file).
std::string with_line_breaks(std::string_view text, const std::vector<Statement>& statements, std::string_view nl);
// The place of a run of dotted keys (not starting with a header), and `place.text` put back into
// `text` there: after the nearest of `place.after` still in the section (and after the gap when
// that is the nearest and the gap still follows it), else at the section's start. Error when the
// section is gone.
TomlPlace place_of(std::string_view text, const std::vector<Statement>& statements, const Run& run);
std::string insert_at_place(const std::string& text, const TomlPlace& place, std::string_view nl);
// A section added at the end: after a blank line, keeping whether the text ends with a line break.
std::string append_section(const std::string& text, std::string_view section, std::string_view nl);

}  // namespace torvel::coding_agents::toml_layout
