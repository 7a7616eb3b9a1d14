#pragma once
// The container images delivered with the application: `stack-images.tar` and its manifest
// `stack-images.json` in the resource folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::local {

inline constexpr std::string_view kImagesArchive = "stack-images.tar";
inline constexpr std::string_view kImagesManifest = "stack-images.json";

struct Bundle {
  std::vector<std::string> images;  // references contained in the archive
  std::string server_image;         // the server image to run
  bool operator==(const Bundle&) const = default;
};

struct DeliveredImages {
  std::filesystem::path archive;
  Bundle bundle;
};

// Both keys required, other keys ignored; throws base::Error.
Bundle parse_bundle(std::string_view text);

// The archive and its manifest when the archive exists in `resources`; nothing when it does not,
// or when the manifest cannot be read or parsed.
std::optional<DeliveredImages> find_delivered_images(const std::filesystem::path& resources);

// The server image when neither the environment nor a bundle names one: pinned by digest.
extern const char* const kDefaultServerImage;

}  // namespace torvel::local
