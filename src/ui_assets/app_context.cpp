/*
 * Assembles the application's context from build settings and the packed data. generated_context
 * fills the configuration first, because the package's name and version are taken from it, then
 * adds the icon and a pointer to the asset table. A version that isn't three plain numbers makes
 * the whole construction throw.
 */
#include "ui_assets/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "ui_assets/app_settings.hpp"
#include "ui_assets/crash_endpoint.hpp"
#include "ui_assets/packed_data.hpp"
#include "ui_assets/updater_settings.hpp"

namespace torvel::ui_assets {
namespace {

// "0.22.1" gives 0, 22 and 1. "1.2", "01.2.3" and "1.2.3-beta" throw std::invalid_argument, as
// does a number too large for 64 bits.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("bad version");
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || (next - p > 1 && *p == '0')) throw std::invalid_argument("bad version");
    p = next;
  }
  if (p != end) throw std::invalid_argument("bad version");
  return v;
}

std::optional<WindowIcon> packed_icon() {
  const detail::PackedData packed = detail::packed_data();
  if (packed.icon_width == 0 || packed.icon_height == 0) return std::nullopt;
  // Four bytes per pixel: 32 by 32 takes 4096. Converting the width first makes the multiplication
  // run in size_t. The span views the blob and copies nothing.
  const std::size_t size = std::size_t{packed.icon_width} * packed.icon_height * 4;
  return WindowIcon{packed.icon_width, packed.icon_height,
                    std::span<const std::uint8_t>(packed.blob + packed.icon_offset, size)};
}

}  // namespace

nlohmann::ordered_json UpdaterSettings::to_json() const {
  nlohmann::ordered_json out;
  out["pubkey"] = pubkey;
  out["requireSignedVersion"] = require_signed_version;
  out["windows"]["installMode"] = windows_install_mode;
  return out;
}

GeneratedContext generated_context(const EmbeddedAssetTable& assets) {
  GeneratedContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Torvel";
  c.version = settings::kVersion;
  c.identifier = "com.torvel.oss";
  c.dev_url = "http://localhost:3000/";
  c.bundle_icons = {"icons/32x32.png",   "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/256x256.png", "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
  c.updater.pubkey = settings::updater_pubkey();
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";
  c.crash_report_endpoint = std::string(crash_report_endpoint());

  PackageInfo& p = ctx.package;
  p.name = c.product_name;
  p.version = parse_version(c.version);
  p.description = "Torvel desktop app: the control-plane UI in a native window";
  p.package_name = "torvel-desktop";

  ctx.default_window_icon = packed_icon();
  // Borrowed, not copied: the table must outlive the context. embedded_table() does, being a
  // static object.
  ctx.assets = &assets;
  return ctx;
}

GeneratedContext generated_context() { return generated_context(embedded_table()); }

}  // namespace torvel::ui_assets
