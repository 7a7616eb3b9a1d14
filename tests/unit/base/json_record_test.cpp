/*
 * Reads JSON text into two sample types, Item and Record, and checks both the values taken and the
 * exact wording of refusals. Reading a Record goes through its read_json overload, which pulls the
 * fields out of an ObjectReader, and the items field leads on to the overload for Item. The
 * std::type_identity parameter picks the overload by result type, since the JSON argument is the
 * same for both. The tests share no state and can run in any order.
 */
#include "base/json_record.hpp"

#include <array>

#include <gtest/gtest.h>

namespace demo {

using namespace torvel::base;

enum class Status { kPending, kDone, kFailed };
constexpr std::array<std::pair<std::string_view, Status>, 3> kStatusNames{{
    {"pending", Status::kPending},
    {"done", Status::kDone},
    {"failed", Status::kFailed},
}};

struct Item {
  std::string id;
  std::optional<std::uint32_t> count;
};

Item read_json(JsonView v, std::type_identity<Item>) {
  // allow_array lets an Item also come as an array whose elements stand for the fields in turn, so
  // ["b"] gives the id "b" and no count. Record does not set it, and [1,"done"] is refused as a
  // sequence.
  ObjectReader r(v, "struct Item", {.allow_array = true});
  Item item;
  // The order of these two reads is the order of the array form: in ["c", null] the id takes "c"
  // and the count takes null. Swapping them would change what such arrays mean.
  item.id = r.req<std::string>("id");
  item.count = r.opt<std::uint32_t>("count");
  r.finish();
  return item;
}

struct Record {
  std::uint64_t tokens = 0;
  std::int64_t delta = 0;
  std::optional<std::string> title;
  Status status = Status::kPending;
  std::vector<Item> items;
  bool flag = false;
  std::optional<Json> arguments;
  std::optional<Timestamp> at;
};

Record read_json(JsonView v, std::type_identity<Record>) {
  ObjectReader r(v, "struct Record");
  Record rec;
  rec.tokens = r.req<std::uint64_t>("tokens");
  // A missing key gives zero here, while opt gives an empty optional. The two also differ on null:
  // "title": null counts as absent, but "items": null, read with or_default, is refused.
  rec.delta = r.or_default<std::int64_t>("delta");
  rec.title = r.opt<std::string>("title");
  rec.status = r.req("status", [](JsonView s) { return read_variant(s, kStatusNames); });
  rec.items = r.or_default<std::vector<Item>>("items");
  rec.flag = r.or_default<bool>("flag");
  rec.arguments = r.opt<Json>("arguments");
  rec.at = r.opt<Timestamp>("at");
  return rec;
}

}  // namespace demo

using namespace torvel::base;
using demo::Record;

namespace {

// Returns a fixed text when reading succeeds, so a case that should have been refused shows up as
// a message mismatch.
std::string read_error(std::string_view text) {
  try {
    read_json_text<Record>(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

}  // namespace

TEST(JsonRecord, ReadsFieldsSkipsUnknownKeysAndTakesNullAsAbsent) {
  Record r = read_json_text<Record>(R"({
    "tokens": 18446744073709551615, "delta": -9223372036854775808, "title": null,
    "status": "done", "items": [{"id": "a", "count": 4, "extra": [1, 2]}, ["b"], ["c", null]],
    "arguments": {"x": 1, "x": 2}, "unknown": {"deep": [null]}, "unknown": 1,
    "at": "2025-03-01T10:15:00+02:00"})");
  EXPECT_EQ(r.tokens, 18446744073709551615ull);
  EXPECT_EQ(r.delta, INT64_MIN);
  EXPECT_FALSE(r.title);
  EXPECT_EQ(r.status, demo::Status::kDone);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].count, 4u);
  EXPECT_EQ(r.items[1].id, "b");
  EXPECT_FALSE(r.items[2].count);
  EXPECT_FALSE(r.flag);
  ASSERT_TRUE(r.arguments);
  EXPECT_EQ(to_compact_json(*r.arguments), R"({"x":2})");  // a value, not a record: last one wins
  // The offset is applied, not dropped: 10:15 at +02:00 is 08:15 in UTC.
  EXPECT_EQ(format_rfc3339_z(*r.at), "2025-03-01T08:15:00Z");

  Record minimal = read_json_text<Record>(R"({"tokens":0,"status":"pending","arguments":null})");
  EXPECT_TRUE(minimal.items.empty());
  EXPECT_FALSE(minimal.arguments);
}

TEST(JsonRecord, RefusalsUseTheRecordReaderWording) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The numeric cases sit on the edges of the types. 18446744073709551616 is one more than a u64
  // holds, so it arrives as a floating point number and gets the type message, while -1 and
  // 4294967296 are still integers and get the range message.
  const Case cases[] = {
      {R"({"status":"done"})", "missing field `tokens`"},
      {R"({"tokens":1,"status":"done","tokens":2})", "duplicate field `tokens`"},
      {R"({"tokens":1,"status":"done","items":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"tokens":1,"status":"Done"})", "unknown variant `Done`, expected one of `pending`, `done`, `failed`"},
      {R"({"tokens":1,"status":null})", "invalid type: null, expected a variant name"},
      {R"({"tokens":null,"status":"done"})", "invalid type: null, expected u64"},
      {R"({"tokens":1.0,"status":"done"})", "invalid type: floating point, expected u64"},
      {R"({"tokens":1e3,"status":"done"})", "invalid type: floating point, expected u64"},
      {R"({"tokens":-1,"status":"done"})", "invalid value: integer out of range, expected u64"},
      {R"({"tokens":18446744073709551616,"status":"done"})", "invalid type: floating point, expected u64"},
      {R"({"tokens":"1","status":"done"})", "invalid type: string, expected u64"},
      {R"({"tokens":1,"status":"done","delta":9223372036854775808})",
       "invalid value: integer out of range, expected i64"},
      {R"({"tokens":1,"status":"done","items":null})", "invalid type: null, expected a sequence"},
      {R"({"tokens":1,"status":"done","items":[{"id":"a","count":4294967296}]})",
       "invalid value: integer out of range, expected u32"},
      {R"({"tokens":1,"status":"done","items":[["a",1,2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"tokens":1,"status":"done","items":[[]]})", "invalid length 0, expected struct Item with more elements"},
      {R"({"tokens":1,"status":"done","items":[7]})", "invalid type: integer, expected struct Item"},
      {R"({"tokens":1,"status":"done","flag":1})", "invalid type: integer, expected a boolean"},
      {R"({"tokens":1,"status":"done","at":"yesterday"})", "invalid value: not an RFC 3339 date-time"},
      {R"([1,"done"])", "invalid type: sequence, expected struct Record"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, VariantMessagesForShortLists) {
  // One name stands alone and two are joined by "or"; the table above covers the comma list for
  // three.
  EXPECT_EQ(unknown_variant_message("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
}
