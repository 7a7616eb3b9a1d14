/*
 * Turns urlencoded text, from a request's body or its query string, into the named fields a caller
 * wants. The text is split into pairs, both halves are decoded, and the pairs are then checked
 * against the required and optional names. A problem travels back as the variant's other
 * alternative: a reason string first, which the request-level readers wrap in a 422 for a body or
 * a 400 for a query.
 */
#include "server/form.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace torvel::server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte for '/'.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      // A percent sign without two hex digits after it stays as text: "5%" comes out unchanged.
      out += c;
    }
  }
  // Checked only once all bytes are joined, since one character may span several escapes, as in
  // "%C3%A9".
  return base::utf8_lossy(out);
}

bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    // Adding 1 to npos would wrap to 0 and loop on the same text forever.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    // Splitting comes before decoding, so an escaped '=' cannot split; "a=b=c" gives "a" and
    // "b=c".
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(decode_component(item), std::string());
    else
      pairs.emplace_back(decode_component(item.substr(0, eq)), decode_component(item.substr(eq + 1)));
  }
  return pairs;
}

std::variant<FormFields, std::string> FormFields::read(std::string_view text, const FormFieldNames& wanted) {
  FormFields f;
  for (auto& [name, value] : parse_urlencoded(text)) {
    // Unlisted names are skipped before the duplicate check, so repeating one is no error.
    if (!listed(wanted.required, name) && !listed(wanted.optional, name)) continue;
    if (f.has(name)) return "duplicate field `" + name + "`";
    f.values_.emplace(std::move(name), std::move(value));
  }
  // An empty value counts as present: "a=" satisfies a required "a".
  for (std::string_view name : wanted.required)
    if (!f.has(name)) return "missing field `" + std::string(name) + "`";
  return f;
}

const std::string& FormFields::operator[](std::string_view name) const {
  // Static, so the returned reference outlives the call.
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

std::optional<std::string> FormFields::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::variant<FormFields, Response> read_form_body(const Request& request, const FormFieldNames& wanted) {
  const std::string* type = find_header(request.headers, "content-type");
  // Parameters such as "; charset=utf-8" are cut off; a missing header leaves this empty and ends
  // in the 415.
  std::string essence = type ? ascii_lower(base::trim(std::string_view(*type).substr(0, type->find(';')))) : "";
  if (essence != "application/x-www-form-urlencoded")
    return text_response(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  auto read = FormFields::read(request.body, wanted);
  if (auto* reason = std::get_if<std::string>(&read))
    return text_response(422, "Failed to deserialize form body: " + *reason);
  return std::get<FormFields>(std::move(read));
}

std::variant<FormFields, Response> read_query(const Request& request, const FormFieldNames& wanted) {
  auto read = FormFields::read(request.query(), wanted);
  if (auto* reason = std::get_if<std::string>(&read))
    return text_response(400, "Failed to deserialize query string: " + *reason);
  return std::get<FormFields>(std::move(read));
}

}  // namespace torvel::server
