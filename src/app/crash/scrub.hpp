#pragma once
// The last step before an event leaves the process, one pass over the finished event: the
// computer's name goes, and in every text of it (message, exception, frames, breadcrumbs, extra,
// contexts, tags) the user's profile folder becomes "~", the user's name "[user]", the password
// of a URL "[password]", the values of secret keys in query strings and headers "[token]" (or
// "[password]"), and texts shaped like access tokens "[token]".

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace torvel::app::crash {

// `profile_dir` and `user_name` are replaced only when at least 2 characters long, also where they
// are percent-encoded (as a path in a URL); the folder with or without a trailing "/", the name
// only where no letter or digit joins it ("ann-claude" and "/tmp/ann_x" lose it, "anne" keeps it).
void scrub_crash_event(base::OrderedJson& event, const std::optional<std::string>& profile_dir,
                       const std::optional<std::string>& user_name = std::nullopt);

// "scheme://user:[password]@host" for every URL that carries a password.
std::string scrub_url_passwords(std::string_view text);

// "[token]" for what follows "Bearer ", for the value of a key one of whose parts (split at "_"
// and "-", any case) is password, secret, token, apikey, key, auth, session or authorization, as
// "key=value" or "Key: value" ("[password]" for a password; an authorization header keeps its
// scheme), and for tokens standing alone: three dot-separated base64url parts starting "eyJ", or
// 40 or more characters of [A-Za-z0-9_-] that mix upper case, lower case and digits.
std::string scrub_tokens(std::string_view text);

}  // namespace torvel::app::crash
