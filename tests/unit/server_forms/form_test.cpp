/*
 * Checks form reading in three layers: the decoder that gives raw pairs, the reader that holds
 * them against required and optional names, and the request reader that also checks the content
 * type. A refusal is a returned value in the last two, first as a text and then as a 415 response.
 */
#include "server/form.hpp"

#include <gtest/gtest.h>

namespace torvel::server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Urlencoded, DecodesLikeTheUrlStandard) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // Empty pieces between & are skipped, but a name without = is kept with an empty value. A +
  // means a space while %2B means a real plus, so the plus signs must be replaced before the
  // escapes are decoded.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&&b=", {{"a", "1"}, {"b", ""}}},
      {"flag", {{"flag", ""}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"k=%3D%26%2B", {{"k", "=&+"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},             // broken escapes stay as written
      {"k=a=b", {{"k", "a=b"}}},                 // only the first "=" splits
      {"k=%E2%80%99", {{"k", "\u2019"}}},
      {"k=%FF", {{"k", "\uFFFD"}}},              // invalid UTF-8 becomes the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(parse_urlencoded(c.text), c.want) << c.text;
}

TEST(FormFields, RefusesMissingAndRepeatedListedFieldsAndIgnoresOthers) {
  const FormFieldNames wanted{.required = {"server"}, .optional = {"skip_check"}};
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  // Repeats matter only for listed names: other may come twice, while server is refused even when
  // both values are equal.
  const std::vector<Case> cases = {
      {"server=a", ""},
      {"server=a&other=1&other=2", ""},
      {"skip_check=1", "missing field `server`"},
      {"server=a&server=a", "duplicate field `server`"},
      {"server=a&skip_check=&skip_check=1", "duplicate field `skip_check`"},
  };
  for (const auto& c : cases) {
    auto r = FormFields::read(c.text, wanted);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<FormFields>(r)) << c.text;
      EXPECT_EQ(std::get<FormFields>(r)["server"], "a");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_EQ(std::get<std::string>(r), c.refusal);
    }
  }
  // std::get throws if the read was refused, which fails the test.
  auto present = std::get<FormFields>(FormFields::read("server=a&skip_check=", wanted));
  EXPECT_TRUE(present.has("skip_check")) << "presence alone counts";
  EXPECT_EQ(present.get("skip_check"), "");
}

TEST(FormFields, ContentTypeEssenceDecides) {
  const FormFieldNames wanted{.required = {"x"}};
  // The media type is compared without case and without its parameters.
  for (const char* type : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}) {
    Request r{"POST", "/", {{"Content-Type", type}}, "x=1"};
    EXPECT_TRUE(std::holds_alternative<FormFields>(read_form_body(r, wanted))) << type;
  }
  // The body is valid form text here too, so the type alone causes the refusal; an empty type
  // doesn't pass as a form either.
  for (const char* type : {"text/plain", "multipart/form-data; boundary=x", ""}) {
    Request r{"POST", "/", {{"Content-Type", type}}, "x=1"};
    auto refused = read_form_body(r, wanted);
    ASSERT_TRUE(std::holds_alternative<Response>(refused)) << type;
    EXPECT_EQ(std::get<Response>(refused).status, 415u);
  }
}

}  // namespace
}  // namespace torvel::server
