#pragma once
// The updater's build settings. They live in their own generated file so that a test build of
// the executable can link other values.

namespace torvel::ui_assets::settings {

// The update feed's URL; empty when the build names none.
const char* update_feed_url();
// The base64 text of a minisign public-key file.
const char* updater_pubkey();

}  // namespace torvel::ui_assets::settings
