/*
 * Pairs the delivered image archive with its parsed manifest. A missing or unreadable manifest
 * ends as an empty result in find_delivered_images, while parse_bundle lets the error through to
 * its caller.
 */
#include "local/bundle.hpp"

#include "base/files.hpp"
#include "base/json_record.hpp"

namespace torvel::local {

const char* const kDefaultServerImage =
    "ghcr.io/torvel/torvel-server@sha256:4f1d0c3b9a7e62d85c0b1e9f3a6d7c2b8e5f4a1093d6c7b2e8f1a5d4c3b2a190";

Bundle read_json(base::JsonView v, std::type_identity<Bundle>) {
  base::ObjectReader r(v, "struct Bundle");
  Bundle b;
  b.images = r.req<std::vector<std::string>>("images");
  b.server_image = r.req<std::string>("server_image");
  r.finish();
  return b;
}

Bundle parse_bundle(std::string_view text) { return base::read_json_text<Bundle>(text); }

std::optional<DeliveredImages> find_delivered_images(const std::filesystem::path& resources) {
  const auto archive = resources / kImagesArchive;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so it counts as
  // no archive.
  if (!std::filesystem::exists(archive, ec)) return std::nullopt;
  try {
    auto text = base::read_file_if_exists(resources / kImagesManifest);
    if (!text) return std::nullopt;
    return DeliveredImages{archive, parse_bundle(*text)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace torvel::local
