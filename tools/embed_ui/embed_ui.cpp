// Build-time tool: packs the front-end folder (and the window icon) into the executable.
//
//   embed_ui --frontend DIR [--icon PNG] --out DIR
//       checks csp.json against index.html, compresses every file with Brotli and writes
//       DIR/embedded_blob.bin and DIR/embedded_table.cpp (the blob is pulled in with .incbin).
//   embed_ui --check DIR        only the csp.json check
//   embed_ui --print-csp DIR    prints the csp.json that index.html's inline scripts need
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + path.string());
  return std::move(out).str();
}

// Written beside the target and renamed into place, so a failed run never leaves half a file.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of every <script> element without a src attribute, in page order.
std::vector<std::string> inline_scripts(std::string_view html) {
  const std::string folded = lower(html);
  static const std::regex src_attr(R"([\s/]src\s*=)");
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = folded.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < folded.size() && folded[after] != '>' && folded[after] != '/' &&
        !std::isspace(static_cast<unsigned char>(folded[after]))) {
      pos = after;
      continue;
    }
    const std::size_t tag_end = folded.find('>', after);
    if (tag_end == std::string::npos) throw Failure("index.html: unterminated <script> tag");
    const std::size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) throw Failure("index.html: <script> without </script>");
    const std::string tag = folded.substr(pos, tag_end - pos);
    if (!std::regex_search(tag, src_attr)) {
      scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close + 8;
  }
  return scripts;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Failure("SHA-256 failed");
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string expected_csp_json(const std::vector<std::string>& sources) {
  nlohmann::ordered_json doc;
  doc["script-src"] = sources;
  return doc.dump(2) + "\n";
}

std::vector<std::string> required_sources(const fs::path& dir) {
  const fs::path index = dir / "index.html";
  if (!fs::is_regular_file(index)) return {};
  std::vector<std::string> sources;
  for (const auto& script : inline_scripts(read_file(index))) sources.push_back(sha256_source(script));
  return sources;
}

// The loopback server allows exactly the inline scripts that csp.json lists: a page edited
// without updating csp.json would be blocked at run time, so the build stops here instead.
void check_csp(const fs::path& dir) {
  const auto sources = required_sources(dir);
  const fs::path csp = dir / "csp.json";
  if (!fs::is_regular_file(csp)) {
    if (sources.empty()) return;
    throw Failure("csp.json is missing but index.html has inline scripts; it must read:\n" +
                  expected_csp_json(sources));
  }
  std::vector<std::string> listed;
  try {
    const auto doc = nlohmann::json::parse(read_file(csp));
    if (doc.contains("script-src")) listed = doc.at("script-src").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    throw Failure("csp.json is not a JSON object with a \"script-src\" list of texts");
  }
  if (listed != sources) {
    throw Failure("csp.json does not match the inline scripts of index.html; it must read:\n" +
                  expected_csp_json(sources));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

struct Entry {
  std::string key;
  std::size_t offset = 0;
  std::size_t size = 0;
};

std::string compress(const std::string& data, const fs::path& path) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t out_size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw Failure("cannot compress " + path.string());
  }
  out.resize(out_size);
  return out;
}

struct Icon {
  std::string rgba;
  unsigned width = 0;
  unsigned height = 0;
};

Icon read_png(const fs::path& path) {
  const std::string bytes = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    throw Failure(path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw Failure(path.string() + ": " + message);
  }
  return icon;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

std::string blob_digest(std::string_view blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

std::string table_source(const std::vector<Entry>& entries, const Icon& icon, std::size_t icon_offset,
                         const fs::path& blob_path, std::string_view digest) {
  std::string incbin_path;
  for (const char c : fs::absolute(blob_path).string()) {
    if (c == '"' || c == '\\') incbin_path += "\\\\\\";
    incbin_path += c;
  }
  std::ostringstream o;
  o << "// Generated by embed_ui; do not edit.\n"
    << "#include \"ui_assets/packed_data.hpp\"\n\n"
    << "// The blob's digest: a changed blob changes this file, so no compiler cache serves a stale object.\n"
    << "[[maybe_unused]] static constexpr char kBlobSha256[] = \"" << digest << "\";\n\n"
    << "__asm__(\n"
    << "    \"  .section .rodata.torvel_ui_blob,\\\"a\\\"\\n\"\n"
    << "    \"  .balign 16\\n\"\n"
    << "    \"  .globl torvel_ui_blob\\n\"\n"
    << "    \"  .hidden torvel_ui_blob\\n\"\n"
    << "    \"  .type torvel_ui_blob, %object\\n\"\n"
    << "    \"torvel_ui_blob:\\n\"\n"
    << "    \"  .incbin \\\"" << incbin_path << "\\\"\\n\"\n"
    << "    \"  .byte 0\\n\"\n"
    << "    \"  .size torvel_ui_blob, . - torvel_ui_blob\\n\"\n"
    << "    \"  .previous\\n\");\n\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char torvel_ui_blob[];\n\n"
    << "namespace torvel::ui_assets::detail {\n";
  if (!entries.empty()) {
    o << "namespace {\nconstexpr PackedEntry kEntries[] = {\n";
    for (const auto& e : entries) {
      o << "    {" << cpp_string(e.key) << ", " << e.offset << "u, " << e.size << "u},\n";
    }
    o << "};\n}  // namespace\n\n";
  }
  o << "PackedData packed_data() {\n"
    << "  return {torvel_ui_blob, " << (entries.empty() ? "{}" : "kEntries") << ", " << icon_offset << "u, "
    << icon.width << "u, " << icon.height << "u};\n"
    << "}\n"
    << "}  // namespace torvel::ui_assets::detail\n";
  return o.str();
}

void embed(const fs::path& dir, const std::optional<fs::path>& icon_path, const fs::path& out) {
  if (!fs::is_directory(dir)) throw Failure("the front-end folder " + dir.string() + " is not a directory");
  check_csp(dir);

  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& file : files) {
    const std::string rel = fs::relative(file, dir).generic_string();
    if (!valid_utf8(rel)) throw Failure("file name is not UTF-8: " + file.string());
    // The lookup splits paths at "\", so such a key could never be found.
    if (rel.find('\\') != std::string::npos) throw Failure("file name holds a backslash: " + file.string());
    keyed.emplace_back("/" + rel, file);
  }
  std::sort(keyed.begin(), keyed.end());

  std::string blob;
  std::vector<Entry> entries;
  for (const auto& [key, file] : keyed) {
    const std::string packed = compress(read_file(file), file);
    entries.push_back({key, blob.size(), packed.size()});
    blob += packed;
  }
  Icon icon;
  if (icon_path) icon = read_png(*icon_path);
  const std::size_t icon_offset = blob.size();
  blob += icon.rgba;

  fs::create_directories(out);
  const fs::path blob_path = out / "embedded_blob.bin";
  write_file(blob_path, blob);
  write_file(out / "embedded_table.cpp", table_source(entries, icon, icon_offset, blob_path, blob_digest(blob)));
}

int usage() {
  std::cerr << "usage: embed_ui --frontend DIR [--icon PNG] --out DIR | --check DIR | --print-csp DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "--check") {
      check_csp(fs::path(args[1]));
      return 0;
    }
    if (args.size() == 2 && args[0] == "--print-csp") {
      std::cout << expected_csp_json(required_sources(fs::path(args[1])));
      return 0;
    }
    std::optional<fs::path> frontend, icon, out;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] == "--frontend") frontend = fs::path(args[i + 1]);
      else if (args[i] == "--icon") icon = fs::path(args[i + 1]);
      else if (args[i] == "--out") out = fs::path(args[i + 1]);
      else return usage();
    }
    if (args.size() % 2 != 0 || !frontend || !out) return usage();
    embed(*frontend, icon, *out);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_ui: " << e.what() << "\n";
    return 1;
  }
}
