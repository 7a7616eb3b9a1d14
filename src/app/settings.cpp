/*
 * Turns the text of desktop.json into a DesktopConfig and back, and wraps that in load, save and
 * update calls on a path. Loading reads the whole file into memory and passes it to
 * parse_desktop_config, where ConfigSax fills a config from the JSON parser's events; one refused
 * event discards everything gathered so far, so a caller gets either the complete file or the
 * defaults. Saving serialises the config and hands the bytes to an atomic writer. Updates hold one
 * process-wide mutex over load, change and save, while direct load and save calls do not take it.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/known_folders.hpp"

namespace torvel::app {

namespace {

// Reads the seven known keys of the top-level object; anything else about the file that is
// off makes `ok` false. Unknown keys are skipped with their whole value.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  DesktopConfig config;
  bool ok = true;

  bool null() override { return scalar(Value::Null); }
  bool boolean(bool v) override {
    bool_value_ = v;
    return scalar(Value::Bool);
  }
  // The parser reports negative integers here and all others through number_unsigned, so a port of
  // -1 reaches optional_port as -1 and is refused there.
  bool number_integer(number_integer_t v) override {
    int_value_ = v;
    return scalar(Value::Int);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Clamping before the cast keeps values beyond the signed 64-bit range from turning negative:
    // 70000 and 2^64 - 1 both become 65536, which optional_port refuses.
    int_value_ = v > 65535 ? 65536 : static_cast<std::int64_t>(v);  // anything above is out of range
    return scalar(Value::Int);
  }
  // A port written as 8080.0 arrives here and is refused, since optional_port takes Int alone;
  // under an unknown key the same number is ignored.
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& v) override {
    string_value_ = std::move(v);
    return scalar(Value::String);
  }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      top_is_object_ = true;
      return true;
    }
    return container_start();
  }
  bool end_object() override { return container_end(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail();
    return container_start(true);
  }
  bool end_array() override { return container_end(); }

  bool key(string_t& k) override {
    // Keys inside a nested object leave current_ alone, so in {"x": {"port": 1}} the inner port is
    // skipped along with x.
    if (depth_ != 1) return true;
    current_ = field_index(k);
    if (current_ >= 0) {
      // A known key given twice damages the file; a repeated unknown key does not.
      if (seen_[current_]) return fail();
      seen_[current_] = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

  bool finished() const { return ok && top_is_object_ && depth_ == 0; }

 private:
  enum class Value { Null, Bool, Int, String, Other };
  // The order must match the names array in field_index, whose positions are used as these values;
  // kFieldCount sizes both that array and seen_.
  enum Field { kServerUrl, kServers, kActive, kPort, kLocalPort, kInstallId, kCrashReports, kFieldCount };

  static int field_index(const std::string& k) {
    static const char* const names[kFieldCount] = {"server_url", "servers",    "active",       "port",
                                                    "local_port", "install_id", "crash_reports"};
    for (int i = 0; i < kFieldCount; ++i) {
      if (k == names[i]) return i;
    }
    return -1;
  }

  // A false result tells the parser to stop, so callbacks return this call's result directly.
  bool fail() {
    ok = false;
    return false;
  }

  bool container_start(bool is_array = false) {
    // The only container a known key may hold is the `servers` array of strings.
    if (depth_ == 1 && current_ == kServers && is_array) {
      in_servers_ = true;
    } else if (depth_ == 1 && current_ >= 0) {
      return fail();
    } else if (in_servers_) {
      // Inside the array current_ is still kServers but depth_ is 2, so the tests above do not
      // match; this one refuses nested containers such as [["a"]].
      return fail();
    }
    // Nesting as deep as the other JSON readers refuse makes the file damaged here too.
    if (depth_ + 1 >= base::kJsonMaxDepth) return fail();
    ++depth_;
    return true;
  }

  bool container_end() {
    --depth_;
    // Returning to depth 1 means that a value of the top-level object has just closed; if it was
    // the servers array, later strings must no longer be added to it.
    if (depth_ == 1) in_servers_ = false;
    return true;
  }

  bool scalar(Value kind) {
    if (depth_ == 0) return fail();
    // Array elements arrive at depth 2, so this test has to precede the depth test below, which
    // would drop them as nested values of no interest.
    if (in_servers_) {
      if (kind != Value::String) return fail();
      config.servers.push_back(std::move(string_value_));
      return true;
    }
    if (depth_ != 1 || current_ < 0) return true;
    switch (current_) {
      case kServerUrl: return optional_text(kind, config.server_url);
      case kActive: return optional_text(kind, config.active);
      case kInstallId: return optional_text(kind, config.install_id);
      case kServers: return fail();  // must be an array
      case kPort: return optional_port(kind, config.port);
      case kLocalPort: return optional_port(kind, config.local_port);
      case kCrashReports:
        if (kind == Value::Null) return true;
        if (kind != Value::Bool) return fail();
        config.crash_reports = bool_value_;
        return true;
    }
    return fail();
  }

  // Null leaves the field absent, so an explicit null and a missing key load alike.
  bool optional_text(Value kind, std::optional<std::string>& out) {
    if (kind == Value::Null) return true;
    if (kind != Value::String) return fail();
    out = std::move(string_value_);
    return true;
  }

  // A port is null or a JSON integer from 0 to 65535.
  bool optional_port(Value kind, std::optional<std::uint16_t>& out) {
    if (kind == Value::Null) return true;
    if (kind != Value::Int || int_value_ < 0 || int_value_ > 65535) return fail();
    out = static_cast<std::uint16_t>(int_value_);
    return true;
  }

  int depth_ = 0;
  // Stays -1 before the first key and after an unknown one, which is how the value callbacks know
  // to skip what follows.
  int current_ = -1;
  bool in_servers_ = false;
  bool top_is_object_ = false;
  bool seen_[kFieldCount] = {};
  bool bool_value_ = false;
  std::int64_t int_value_ = 0;
  std::string string_value_;
};

// Replace mode writes U+FFFD for invalid UTF-8, where dump would otherwise throw; the saved text
// therefore still passes the UTF-8 check on loading.
std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_optional_port(const char* key, const std::optional<std::uint16_t>& port) {
  return std::string("  \"") + key + "\": " + (port ? std::to_string(*port) : "null");
}

std::mutex g_update_mutex;

}  // namespace

std::optional<DesktopConfig> parse_desktop_config(std::string_view text) {
  // A byte-order mark is not white space here, although the JSON parser would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !base::is_valid_utf8(text)) return std::nullopt;
  ConfigSax sax;
  const bool parsed = base::sax_parse_json(text, &sax);
  if (!parsed || !sax.finished()) return std::nullopt;
  return std::move(sax.config);
}

// An absent active, port or local_port is written as null, while an absent server_url, install_id
// or crash_reports is left out; both forms load as absent. Commas are added only when the members
// are joined, so a member left out leaves no stray separator. No newline follows the closing
// brace.
std::string serialize_desktop_config(const DesktopConfig& c) {
  std::vector<std::string> members;
  if (c.server_url) members.push_back("  \"server_url\": " + json_string(*c.server_url));
  if (c.servers.empty()) {
    members.push_back("  \"servers\": []");
  } else {
    std::string s = "  \"servers\": [\n";
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      s += "    " + json_string(c.servers[i]) + (i + 1 < c.servers.size() ? ",\n" : "\n");
    }
    s += "  ]";
    members.push_back(std::move(s));
  }
  members.push_back("  \"active\": " + (c.active ? json_string(*c.active) : std::string("null")));
  members.push_back(write_optional_port("port", c.port));
  members.push_back(write_optional_port("local_port", c.local_port));
  if (c.install_id) members.push_back("  \"install_id\": " + json_string(*c.install_id));
  if (c.crash_reports) members.push_back(std::string("  \"crash_reports\": ") + (*c.crash_reports ? "true" : "false"));
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) out += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  out += "}";
  return out;
}

std::optional<std::filesystem::path> desktop_config_path(std::string_view identifier) {
  auto roaming = platform::system_known_folders().roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / std::string(identifier) / "desktop.json";
}

DesktopConfig load_desktop_config(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  return parse_desktop_config(buf.str()).value_or(DesktopConfig{});
}

void save_desktop_config(const std::optional<std::filesystem::path>& path, const DesktopConfig& config) {
  if (!path) return;
  try {
    // Owner-only and replaced atomically: the file holds the user's choices.
    static base::AtomicWriter writer(base::owner_only_write_options("desktop.json"));
    writer.write(*path, serialize_desktop_config(config));
  } catch (const std::exception&) {
    // Saving never reports an error; the next load returns what is on disk.
  }
}

void update_desktop_config_with(const std::optional<std::filesystem::path>& path,
                                const std::function<void(DesktopConfig&)>& change) {
  // The mutex is not recursive and stays held while change runs, so change must not start another
  // update. If change throws, nothing is saved; without a path it still runs, on defaults that are
  // then dropped.
  std::lock_guard lock(g_update_mutex);
  DesktopConfig config = load_desktop_config(path);
  change(config);
  save_desktop_config(path, config);
}

void on_local_port_changed(const std::optional<std::filesystem::path>& path, std::uint16_t port) {
  update_desktop_config(path, [port](DesktopConfig& c) { c.local_port = port; });
}

}  // namespace torvel::app
