/*
 * Checks that edits to a TOML text touch just the bytes they have to, so a user's comments,
 * spacing and line endings survive. Each test builds a TomlDocument from a text, changes it by
 * path with set, remove or put_item, and compares text() with an exact expected string. Several
 * tests undo their own edits and demand the starting text back byte for byte. Others expect a
 * refusal, and then the text must be unchanged.
 */
#include "coding_agents/routing/toml_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"

using namespace torvel::coding_agents;
namespace fs = std::filesystem;

namespace {

// The last part is one key although it holds slashes, dots and colons, so it has to be quoted when
// written.
const TomlPath kRecord = {"hooks", "state", "/home/me/.codex/hooks.json:pre_tool_use:1:0"};

// Takes the path by value, so appending a key leaves the caller's path as it was.
TomlPath with(TomlPath p, std::string key) {
  p.push_back(std::move(key));
  return p;
}

}  // namespace

TEST(TomlDocument, AddingAndRemovingTrustRecordsLeavesEveryCorpusFileByteIdentical) {
  const fs::path dir = fs::path(TORVEL_SOURCE_DIR) / "tests/fixtures/codex_config";
  // The empty text stands for a config file that doesn't exist yet; it has to come back empty too.
  std::vector<std::pair<std::string, std::string>> corpus = {{"missing file", ""}};
  for (const auto& entry : fs::directory_iterator(dir)) {
    corpus.emplace_back(entry.path().filename().string(), torvel::base::read_file(entry.path()));
  }
  // Guards against an empty or misplaced fixture folder, with which the loop would pass while
  // checking almost nothing. One entry is the empty text above, so at least eight must be
  // fixtures.
  ASSERT_GE(corpus.size(), 9u);
  const std::vector<std::string> keys = {"/h/.codex/hooks.json:user_prompt_submit:0:0",
                                         "/h/.codex/hooks.json:pre_tool_use:2:0", "/h/.codex/hooks.json:stop:0:0"};
  for (const auto& [name, text] : corpus) {
    TomlDocument doc(text);
    try {
      for (const auto& key : keys) doc.set({"hooks", "state", key, "trusted_hash"}, toml_string("sha256:" + key));
    } catch (const torvel::base::Error& e) {
      // Records the failure and goes on, so one refused file doesn't hide the results of the rest.
      ADD_FAILURE() << name << ": " << e.format_chain();
      continue;
    }
    for (const auto& key : keys) {
      EXPECT_EQ(doc.string_at({"hooks", "state", key, "trusted_hash"}), "sha256:" + key) << name;
    }
    // In a file with CRLF line ends the added section must use them too, or the file would end up
    // with mixed line ends.
    if (name == "crlf.toml") EXPECT_NE(doc.text().find("\r\n[hooks.state.\"/h/.codex"), std::string::npos);
    // Everything the user wrote is still there, in order, at the start.
    if (!text.empty() && text.back() == '\n') EXPECT_TRUE(doc.text().starts_with(text)) << name;
    // Taking the records out in another order gives the file back exactly.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) EXPECT_TRUE(doc.remove({"hooks", "state", *it})) << name;
    // The records were set through trusted_hash but removed one level higher, by their table.
    // Headers and blank lines added along the way must therefore be gone as well.
    EXPECT_EQ(doc.text(), text) << name;
  }
}

TEST(TomlDocument, SplicesEachChangeWhereItBelongs) {
  struct Case {
    const char* name;
    std::string text;
    TomlPath path;
    std::string value;  // empty: remove
    std::string want;
  };
  // Layout decides where a change lands. In the [t] case, z goes right after "x = 1" and before
  // the blank line, so "# about u" stays attached to [u]. A text without a final newline, such as
  // "a = 1", still has none after a section is added. The "[x]" inside the multi-line string is
  // part of the value, not a header, and goes with it.
  const Case cases[] = {
      {"an existing value is replaced in place, its comment kept", "a = 1 # one\nb = 'x'\n", {"a"}, "2",
       "a = 2 # one\nb = 'x'\n"},
      {"a dotted key is found under its section", "[hooks]\nstate.\"k\".trusted_hash = \"old\"  # mine\n",
       with(with({"hooks", "state"}, "k"), "trusted_hash"), "\"new\"",
       "[hooks]\nstate.\"k\".trusted_hash = \"new\"  # mine\n"},
      {"a new key ends its table's section", "[t]\nx = 1\n\n# about u\n[u]\ny = 2\n", {"t", "z"}, "3",
       "[t]\nx = 1\nz = 3\n\n# about u\n[u]\ny = 2\n"},
      {"a new top-level key goes before the first header", "# head\n[t]\nx = 1\n", {"model"}, "\"m\"",
       "# head\nmodel = \"m\"\n[t]\nx = 1\n"},
      {"a new top-level key follows the last one", "a = 1\n\n[t]\n", {"b"}, "true", "a = 1\nb = true\n\n[t]\n"},
      {"a new table gets a section at the end", "a = 1", {"new table", "k"}, "1", "a = 1\n\n[\"new table\"]\nk = 1"},
      {"removing a section keeps the comment after it", "[a]\nx = 1\n\n# about b\n[b]\ny = 2\n", {"a"}, "",
       "\n# about b\n[b]\ny = 2\n"},
      {"removing a table takes its sub-tables and dotted keys", "[p]\nq.r = 1\n[p.s]\nt = 2\n[z]\n", {"p"}, "",
       "[z]\n"},
      {"removing a key takes its whole multi-line value", "a = \"\"\"\n[x]\n\"\"\"\nb = 2\n", {"a"}, "", "b = 2\n"},
  };
  for (const auto& c : cases) {
    TomlDocument doc(c.text);
    // An empty value can't be a TOML value, so it is free to mark the removal cases.
    if (c.value.empty()) {
      EXPECT_TRUE(doc.remove(c.path)) << c.name;
    } else {
      doc.set(c.path, c.value);
    }
    EXPECT_EQ(doc.text(), c.want) << c.name;
  }
}

TEST(TomlDocument, RefusesWhatTheLayoutCannotTakeAndLeavesTheTextAlone) {
  struct Case {
    const char* name;
    std::string text;
    TomlPath path;
    bool remove;
  };
  // Each path runs into something that can't be edited in place: an inline table, or a plain value
  // where a table is needed.
  const Case cases[] = {
      {"a record inside an inline table", "hooks = { state = {} }\n", with(kRecord, "trusted_hash"), false},
      {"a record under a value", "[hooks]\nstate = 1\n", with(kRecord, "trusted_hash"), false},
      {"a key inside an inline table", "t = { a = 1, b = 2 }\n", {"t", "a"}, true},
  };
  for (const auto& c : cases) {
    TomlDocument doc(c.text);
    // Both arms of the conditional must have the same type; set returns void, so the result of
    // remove is cast to void.
    EXPECT_THROW(c.remove ? (void)doc.remove(c.path) : doc.set(c.path, "\"x\""), torvel::base::Error) << c.name;
    EXPECT_EQ(doc.text(), c.text) << c.name;
  }
  // An absent key is not a refusal: remove returns false and doesn't throw.
  EXPECT_FALSE(TomlDocument("a = 1\n").remove({"b"}));
  try {
    // The text is parsed in the constructor, so the next line is reached only if bad TOML was
    // accepted.
    TomlDocument("a = \n");
    ADD_FAILURE() << "not TOML was read";
  } catch (const torvel::base::Error& e) {
    EXPECT_NE(e.message().find("line 1"), std::string::npos) << e.message();
  }
}

TEST(TomlDocument, WritesKeysAndStringsTomlReadsBack) {
  EXPECT_EQ(toml_key("bare-key_1"), "bare-key_1");
  EXPECT_EQ(toml_key("/p/hooks.json:stop:0:0"), "\"/p/hooks.json:stop:0:0\"");
  // Mixes a quote, a backslash, a tab, a newline, two control characters and a non-ASCII letter.
  // The space after \x7f also ends the hex escape.
  const std::string odd = "q\"b\\s\tn\nc\x01\x7f é";
  TomlDocument doc("");
  // The same string is used as key and as value, so the escaping of both has to survive the round
  // trip.
  doc.set({"a b", odd}, toml_string(odd));
  EXPECT_EQ(doc.string_at({"a b", odd}), odd);
  EXPECT_EQ(doc.kind_at({"a b"}), TomlDocument::Kind::kTable);
}

TEST(TomlDocument, AByteOrderMarkStaysInFrontOfEveryEdit) {
  const std::string bom = "\xEF\xBB\xBF";
  // Covers a mark with nothing after it, one before a key, one before a comment and a header, and
  // one in a CRLF text without a final newline.
  const std::vector<std::string> texts = {bom, bom + "model = \"gpt-5\"\n", bom + "# mine\n[features]\nx = true\n",
                                          bom + "[a]\r\nb = 1"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TomlDocument doc(text);
    doc.set({"model_provider"}, toml_string("torvel"));
    doc.set({"model_providers", "torvel", "name"}, toml_string("T"));
    EXPECT_TRUE(doc.text().starts_with(bom)) << doc.text();
    // Parsed afresh from the edited text, so the result must be valid TOML with the mark in front,
    // not merely right in the edited document's memory.
    EXPECT_EQ(TomlDocument(doc.text()).string_at({"model_provider"}), "torvel");
    EXPECT_TRUE(doc.remove({"model_providers"}));
    EXPECT_TRUE(doc.remove({"model_provider"}));
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(TomlDocument, DottedKeysGoBackWhereTheyStood) {
  struct Case {
    const char* text;
    TomlPath path;
  };
  // The item is spread over dotted keys, not a section of its own. In the first case its two keys
  // have a comment between them and other keys around them; in the last, the odd spacing, the
  // quotes and the trailing comment must come back too.
  const Case cases[] = {
      {"a = 1\n\n# t\nt.x.name = \"T\"\n# between\nt.x.url = \"u\"\n\nb = 2\n[s]\nc = 3\n", {"t", "x"}},
      {"t.x.name = \"T\"\nt.y.name = \"Y\"", {"t", "x"}},
      {"t.y.name = \"Y\"\nt.x.name = \"T\"", {"t", "x"}},
      {"[t]\nx.name = \"T\"\ny.name = \"Y\"\n\n[u]\nv = 1\n", {"t", "x"}},
      {"[t]\ny.name = \"Y\"\n  x . name = 'T' # mine\n", {"t", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TomlDocument doc(c.text);
    // "saved" is the name the item goes by inside its detached text. put_item is given the same
    // name, so "[saved]" there means the item at the path: below, its name is read back at
    // t.x.name.
    const std::string saved = *doc.item_text(c.path, "saved");
    // Must be taken before the item is replaced, since it records where the keys stand now. Keys
    // split by a comment, as in the first case, still count as one place.
    const auto places = doc.item_places(c.path);
    ASSERT_EQ(places.size(), 1u);
    // Replaced by sections of its own at the end, then put back.
    doc.put_item(c.path, "[saved]\nname = \"ours\"\n", "saved");
    EXPECT_EQ(doc.string_at({c.path[0], c.path[1], "name"}), "ours");
    // With the places the keys return to their old lines; the replacement written in between must
    // vanish completely.
    doc.put_item(c.path, saved, "saved", places);
    EXPECT_EQ(doc.text(), c.text);
  }
  // Where the section that held them is gone, they come back as a section of their own.
  TomlDocument doc("[t]\nx.name = \"T\"\n[u]\nv = 1\n");
  const std::string saved = *doc.item_text({"t", "x"}, "saved");
  const auto places = doc.item_places({"t", "x"});
  doc.remove({"t"});
  // The places still point into [t], which no longer exists, so put_item has to fall back without
  // failing.
  doc.put_item({"t", "x"}, saved, "saved", places);
  EXPECT_EQ(doc.string_at({"t", "x", "name"}), "T");
  // [u] must keep its own key: the restored item may not land inside it or displace it.
  EXPECT_EQ(doc.kind_at({"u", "v"}), TomlDocument::Kind::kOther);
}
