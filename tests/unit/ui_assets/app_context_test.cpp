/*
 * Checks the application's generated context: names and version, updater settings, the asset table
 * it points to and the window icon. The updater key is unpacked down to its raw bytes, so a key in
 * the wrong format fails here and not when an update has to be verified.
 */
#include "ui_assets/app_context.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace torvel::ui_assets {
namespace {

TEST(GeneratedContext, HoldsTheApplicationsConfiguration) {
  const GeneratedContext ctx = generated_context();
  EXPECT_EQ(ctx.config.product_name, "Torvel");
  EXPECT_EQ(ctx.config.version, "0.22.1");
  EXPECT_EQ(ctx.config.identifier, "com.torvel.oss");
  EXPECT_EQ(ctx.package.name, "Torvel");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{0, 22, 1}));
  EXPECT_EQ(ctx.package.package_name, "torvel-desktop");
  // Compares addresses: the context must point to the shared table and not to a copy.
  EXPECT_EQ(ctx.assets, &embedded_table());

  const auto updater = ctx.config.updater.to_json();
  // The JSON is compared as text, so member names and their order are fixed; the key is taken from
  // the config itself, as its content has a test of its own.
  EXPECT_EQ(updater.dump(), R"({"pubkey":")" + ctx.config.updater.pubkey +
                                R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
}

// The configured key must be usable by the updater: base64 of a minisign public-key file.
TEST(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string& b64 = generated_context().config.updater.pubkey;
  ASSERT_EQ(b64.size(), 152u);
  // Base64 decodes to fewer bytes than it has characters, so this size is enough; len then gives
  // the real length.
  std::string file(b64.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), b64.data(), b64.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(len);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The second line of the key file is base64 again. Its line end has to go, because the decoder
  // is given no characters to ignore and would refuse it.
  std::string key_line = file.substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  unsigned char key[64];
  std::size_t key_len = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &key_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_len, 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(GeneratedContext, WindowIconIsTheSmallApplicationIcon) {
  const auto icon = generated_context().default_window_icon;
  ASSERT_TRUE(icon.has_value());
  ASSERT_EQ(icon->width, 32u);
  ASSERT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  // Pixels lie row by row, four bytes each with alpha last: (16, 16) reads byte (16 * 32 + 16) * 4
  // + 3 = 2115.
  const auto alpha = [&](unsigned x, unsigned y) { return icon->rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);     // rounded corner: transparent
  EXPECT_EQ(alpha(16, 16), 255);  // the mark itself: opaque
}

}  // namespace
}  // namespace torvel::ui_assets
