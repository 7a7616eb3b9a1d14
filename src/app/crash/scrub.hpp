#pragma once
// The last step before an event leaves the process: the computer's name goes, the user's profile
// folder becomes "~", and texts shaped like access tokens become "[token]", in the event's
// message, every exception's value, and every frame's file name and absolute path.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace torvel::app::crash {

// `profile_dir` is replaced only when it is at least 2 characters long.
void scrub_crash_event(base::OrderedJson& event, const std::optional<std::string>& profile_dir);

// "[token]" for what follows "Bearer " or "access_token=", and for tokens standing alone: three
// dot-separated base64url parts starting "eyJ", or 40 or more characters of [A-Za-z0-9_-] that
// mix upper case, lower case and digits.
std::string scrub_tokens(std::string_view text);

}  // namespace torvel::app::crash
