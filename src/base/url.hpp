#pragma once
// The subset of the WHATWG URL standard the application needs: parsing (absolute and
// relative to a base), host parsing with IDNA, serialisation and origins. No setters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::base {

class Url {
 public:
  // Parses `input`, resolving it against `base` when given. Nothing on failure.
  // Input that is not valid UTF-8 fails.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // `reference` resolved against this URL.
  std::optional<Url> join(std::string_view reference) const { return parse(reference, this); }

  const std::string& href() const { return href_; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other scheme.
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.org", "10.0.0.1", "[::1]"); nothing for URLs without one.
  const std::optional<std::string>& host() const { return host_; }
  // The port, absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port when the URL has none.
  std::optional<std::uint16_t> port_or_default() const;
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // Replaces the path with "/" (only for URLs with a hierarchical path).
  void set_root_path();

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                  // the path when it is opaque
  std::vector<std::string> segments_;   // the path otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Whether two URLs name the same host: of the same kind (domain, IPv4, IPv6) and equal, domains
// byte for byte and addresses by value. Parsing serialises every host canonically, so the
// serialised texts tell both. False when either has no host.
bool host_eq(const Url& a, const Url& b);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace torvel::base
