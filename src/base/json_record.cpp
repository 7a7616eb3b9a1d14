/*
 * Turns parsed JSON values into range-checked integers and record fields, and words the errors for
 * values that do not fit. An ObjectReader is built over one value, looks fields up through find(),
 * which the header's templates and field() share, and ends with finish(). Over an array each
 * lookup consumes the next element, so fields must be asked for in their fixed order; over an
 * object the order is free.
 */
#include "base/json_record.hpp"

namespace torvel::base {

// Both integer types share one name because the parser picks between them by sign. The default
// case takes in binary values, the form in which JsonNumbers::kKeepText holds a number.
std::string_view json_kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Json& got, std::string_view expected) {
  throw Error("invalid type: " + std::string(json_kind_name(got)) + ", expected " + std::string(expected));
}

std::string unknown_variant_message(std::string_view got, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out += "expected " + quoted(expected[0]);
  } else if (expected.size() == 2) {
    out += "expected " + quoted(expected[0]) + " or " + quoted(expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      out += quoted(expected[i]);
    }
  }
  return out;
}

namespace {
[[noreturn]] void throw_out_of_range(std::string_view name) {
  throw Error("invalid value: integer out of range, expected " + std::string(name));
}
}  // namespace

std::int64_t read_json_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view name) {
  // The parser stores a non-negative integer as unsigned and a negative one as signed. Comparing
  // before the cast keeps a large value from wrapping: 2^63 read as an i64 is refused here instead
  // of turning negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) throw_out_of_range(name);
    return static_cast<std::int64_t>(n);
  }
  if (!v.is_number_integer()) throw_invalid_type(v, name);
  auto n = v.get<std::int64_t>();
  if (n < min || n > max) throw_out_of_range(name);
  return n;
}

std::uint64_t read_json_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) throw_out_of_range(name);
    return n;
  }
  if (!v.is_number_integer()) throw_invalid_type(v, name);
  auto n = v.get<std::int64_t>();
  // The sign has to be tested before the cast: -1 would become 2^64 - 1, which equals the maximum
  // of a u64 and would pass.
  if (n < 0) throw_out_of_range(name);
  if (static_cast<std::uint64_t>(n) > max) throw_out_of_range(name);
  return static_cast<std::uint64_t>(n);
}

ObjectReader::ObjectReader(JsonView v, std::string_view what, Options options) : view_(v), what_(what) {
  const Json& j = v.json();
  if (j.is_object() || (options.allow_array && j.is_array())) return;
  throw_invalid_type(j, what);
}

const Json* ObjectReader::find(std::string_view key) {
  const Json& j = view_.json();
  if (j.is_array()) {
    // The key plays no part in the array form. The index advances past the end too, so with two
    // elements the third lookup yields null and counts as a missing field.
    std::size_t i = next_index_++;
    return i < j.size() ? &j[i] : nullptr;
  }
  const auto* object = j.get_ptr<const Json::object_t*>();
  auto it = object->find(key);
  if (it == object->end()) return nullptr;
  // Only names that are asked for are checked, so a repeated member the record does not know
  // passes. The lookup goes by the object's address, so the view must point into the parsed
  // document, not at a copy.
  if (view_.duplicates() != nullptr && view_.duplicates()->contains(object, key)) {
    throw Error("duplicate field `" + std::string(key) + "`");
  }
  return &it->second;
}

std::optional<JsonView> ObjectReader::field(std::string_view key) {
  const Json* f = find(key);
  if (f == nullptr) return std::nullopt;
  return view_.child(*f);
}

void ObjectReader::throw_missing(std::string_view key) const {
  if (view_.json().is_array()) {
    throw Error("invalid length " + std::to_string(view_.json().size()) + ", expected " + std::string(what_) +
                " with more elements");
  }
  throw Error("missing field `" + std::string(key) + "`");
}

void ObjectReader::finish() {
  const Json& j = view_.json();
  // Three elements after two lookups give 3 > 2 and throw. Members of an object that were never
  // asked for are ignored.
  if (j.is_array() && j.size() > next_index_) {
    throw Error("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
  }
}

}  // namespace torvel::base
