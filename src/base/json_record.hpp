#pragma once
// Strict reading of JSON values into C++ records.
//
//   Envelope read_json(JsonView v, std::type_identity<Envelope>) {   // found by ADL
//     ObjectReader r(v, "struct Envelope");
//     Envelope e;
//     e.id = r.req<std::string>("id");
//     e.note = r.opt<std::string>("note");          // missing or null: absent
//     e.items = r.or_default<std::vector<Item>>("items");
//     e.state = r.req("state", read_state);          // any callable taking a JsonView
//     r.finish();
//     return e;
//   }
//   Envelope e = read_json_text<Envelope>(body);
//
// Errors are base::Error with the wording "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: string, expected u64". They name
// keys and expected kinds, never values read (variant texts excepted).

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace torvel::base {

// A value inside a parsed document, with the document's record of repeated member names.
class JsonView {
 public:
  JsonView(const Json& value, const DuplicateKeys* duplicates = nullptr) : value_(&value), dups_(duplicates) {}
  JsonView(const JsonDocument& doc) : value_(&doc.value), dups_(&doc.duplicates) {}

  const Json& json() const { return *value_; }
  const DuplicateKeys* duplicates() const { return dups_; }
  JsonView child(const Json& v) const { return JsonView(v, dups_); }

 private:
  const Json* value_;
  const DuplicateKeys* dups_;
};

// "null", "boolean", "integer", "floating point", "string", "sequence", "map".
std::string_view json_kind_name(const Json& v);
[[noreturn]] void throw_invalid_type(const Json& got, std::string_view expected);
// "unknown variant `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view got, const std::vector<std::string_view>& expected);

// Strict integers: a JSON integer (no fraction, no exponent) within [min, max].
std::int64_t read_json_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t read_json_unsigned(const Json& v, std::uint64_t max, std::string_view name);

template <class T>
T read_as(JsonView v);

namespace json_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_string_map<std::map<std::string, T, std::less<>>> : std::true_type {};

template <class T>
constexpr const char* int_name() {
  constexpr int bits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}
}  // namespace json_detail

// Reads one of the texts of an enumeration; the table lists {text, value} pairs.
template <class Table>
auto read_variant(JsonView v, const Table& table) -> decltype(std::begin(table)->second) {
  const Json& j = v.json();
  if (!j.is_string()) throw_invalid_type(j, "a variant name");
  const std::string& text = j.get_ref<const std::string&>();
  for (const auto& [name, value] : table) {
    if (text == name) return value;
  }
  std::vector<std::string_view> names;
  for (const auto& entry : table) names.push_back(entry.first);
  throw Error(unknown_variant_message(text, names));
}

struct ObjectReaderOptions {
  bool allow_array = false;  // also take the record as an array of its field values
};

// Reads the fields of one record from a JSON object, or, when allowed, from a JSON array of the
// field values in the order the fields are asked for.
class ObjectReader {
 public:
  using Options = ObjectReaderOptions;
  // `what` names the record in type errors ("struct Envelope"); it is kept as a view, so pass a
  // literal or text that outlives the reader.
  ObjectReader(JsonView v, std::string_view what, Options options = {});

  template <class T>
  T req(std::string_view key) {
    return req(key, [](JsonView f) { return read_as<T>(f); });
  }
  template <class F>
  auto req(std::string_view key, F&& read) -> decltype(read(std::declval<JsonView>())) {
    const Json* f = find(key);
    if (f == nullptr) throw_missing(key);
    return read(view_.child(*f));
  }

  // Missing or null: absent.
  template <class T>
  std::optional<T> opt(std::string_view key) {
    return opt(key, [](JsonView f) { return read_as<T>(f); });
  }
  template <class F>
  auto opt(std::string_view key, F&& read) -> std::optional<decltype(read(std::declval<JsonView>()))> {
    const Json* f = find(key);
    if (f == nullptr || f->is_null()) return std::nullopt;
    return read(view_.child(*f));
  }

  // Missing: `fallback`. Null is a type error, as for a required field.
  template <class T>
  T or_default(std::string_view key, T fallback = T{}) {
    const Json* f = find(key);
    if (f == nullptr) return fallback;
    return read_as<T>(view_.child(*f));
  }

  // The raw member (null included), absent when missing.
  std::optional<JsonView> field(std::string_view key);

  // In the array form, refuses elements beyond the fields asked for.
  void finish();

 private:
  const Json* find(std::string_view key);
  [[noreturn]] void throw_missing(std::string_view key) const;

  JsonView view_;
  std::string_view what_;
  std::size_t next_index_ = 0;  // array form: the element for the next field
};

template <class T>
T read_as(JsonView v) {
  const Json& j = v.json();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) throw_invalid_type(j, "a string");
    return j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) throw_invalid_type(j, "a boolean");
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return static_cast<T>(read_json_unsigned(j, std::numeric_limits<T>::max(), json_detail::int_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(read_json_integer(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                            json_detail::int_name<T>()));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) throw_invalid_type(j, "f64");
    return j.get<double>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    if (!j.is_string()) throw_invalid_type(j, "an RFC 3339 date-time");
    auto t = parse_rfc3339_lenient(j.get_ref<const std::string&>());
    if (!t) throw Error("invalid value: not an RFC 3339 date-time");
    return *t;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    if (!j.is_string()) throw_invalid_type(j, "a UUID string");
    auto u = Uuid::parse(j.get_ref<const std::string&>());
    if (!u) throw Error("invalid value: not a UUID");
    return *u;
  } else if constexpr (json_detail::is_vector<T>::value) {
    if (!j.is_array()) throw_invalid_type(j, "a sequence");
    T out;
    out.reserve(j.size());
    for (const Json& e : j) out.push_back(read_as<typename T::value_type>(v.child(e)));
    return out;
  } else if constexpr (json_detail::is_string_map<T>::value) {
    if (!j.is_object()) throw_invalid_type(j, "a map");
    T out;
    for (const auto& [k, e] : j.items()) out.emplace(k, read_as<typename T::mapped_type>(v.child(e)));
    return out;
  } else {
    return read_json(v, std::type_identity<T>{});
  }
}

// Parses a whole document and reads it as T.
template <class T>
T read_json_text(std::string_view text) {
  JsonDocument doc = parse_json_document(text);
  return read_as<T>(JsonView(doc));
}

}  // namespace torvel::base
