#pragma once
// The one HTML template around every page the loopback server renders.

#include <string>
#include <string_view>

namespace torvel::server {

// The product's logo mark as one inline SVG element, ending with a line feed.
extern const std::string_view kLogoMarkSvg;

// Escapes &, <, > and " (not the apostrophe): for element content and "-quoted attributes.
std::string html_escape(std::string_view text);
// The page with the escaped title; head and body go in as they are.
std::string render_page(std::string_view title, std::string_view head, std::string_view body);

}  // namespace torvel::server
