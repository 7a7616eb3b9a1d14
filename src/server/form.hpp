#pragma once
// Reading the loopback pages' forms and queries: application/x-www-form-urlencoded text into
// named fields. Keys a record does not list are ignored; a listed key given twice, or a
// required one missing, makes the whole text invalid.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/http_message.hpp"

namespace torvel::server {

// The URL standard's parser: "&"-separated pairs, "+" as space, percent-decoding, lossy UTF-8.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text);

struct FormFieldNames {
  std::initializer_list<std::string_view> required;
  std::initializer_list<std::string_view> optional = {};
};

class FormFields {
 public:
  // The fields of `text`, or the reason it is refused ("missing field `x`", "duplicate field `x`").
  static std::variant<FormFields, std::string> read(std::string_view text, const FormFieldNames& wanted);

  // A required field's value (empty when the form's field names do not list it).
  const std::string& operator[](std::string_view name) const;
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A form post's fields, or the refusal: 415 for another content type, 422 for a bad body.
std::variant<FormFields, Response> read_form_body(const Request& request, const FormFieldNames& wanted);
// A query's fields, or 400 with the reason.
std::variant<FormFields, Response> read_query(const Request& request, const FormFieldNames& wanted);

}  // namespace torvel::server
