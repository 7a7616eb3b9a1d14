/*
 * Builds the JSON event for one crash and wraps it for sending. The configured endpoint text is
 * checked and turned into a URL, and the context is filled with facts about the running system.
 * crash_event then joins the record, that context and the build ids from the lookup it is given,
 * using the memory map inside the record to tie addresses to modules. crash_envelope serialises
 * the result together with the endpoint. The functions share no state: what one needs from another
 * arrives as an argument.
 */
#include "app/crash/event.hpp"

#include <cxxabi.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/crash/modules.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace torvel::app::crash {
namespace {

// An empty text passes, so the caller has to check the length itself.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback(std::string_view host) {
  // The IPv6 form is compared with its brackets, which parse_crash_endpoint keeps when it cuts off
  // the port.
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

std::string address_text(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the NUL, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string demangled(const std::string& name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. A name it cannot
  // demangle gives a non-zero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// The distribution's VERSION_ID from os-release, unquoted.
std::optional<std::string> os_release_version() {
  std::optional<std::string> text;
  try {
    // The second path is tried when the first file does not exist. A read that throws ends in no
    // version, so the event can still be built without one.
    text = base::read_file_if_exists("/etc/os-release");
    if (!text) text = base::read_file_if_exists("/usr/lib/os-release");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    // The prefix "VERSION_ID=" is 11 characters long.
    line.remove_prefix(11);
    // VERSION_ID="24.04" becomes 24.04. The size test keeps a lone quote character from counting
    // as both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    if (line.empty() || !base::is_valid_utf8(line)) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CrashEndpoint> parse_crash_endpoint(std::string_view text) {
  text = base::trim(text);
  std::string_view rest = text;
  std::string scheme;
  if (rest.starts_with("https://")) scheme = "https";
  else if (rest.starts_with("http://")) scheme = "http";
  else return std::nullopt;
  // The 3 covers "://" after the scheme.
  rest.remove_prefix(scheme.size() + 3);
  // The first "@" ends the key; a second one before the path is refused by the authority loop
  // below.
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view key = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  if (key.size() != 32 || !is_hex(key)) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // "/[prefix/]project"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path begins with "/", so a slash is found. "/a/7" splits into prefix "/a" and project "7";
  // "/7" gives an empty prefix.
  const std::size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  const std::string_view prefix = path.substr(0, last);
  if (authority.empty() || !is_digits(project)) return std::nullopt;
  // Both loops refuse spaces, control characters, non-ASCII bytes and the characters that would
  // start a query or fragment, because these parts go into the URL without escaping.
  for (char c : authority)
    if (c <= ' ' || c == '@' || c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f)
      return std::nullopt;
  for (char c : prefix)
    if (c <= ' ' || c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // Without a closing "]" find gives npos, and npos + 1 wraps to 0: the host becomes empty and
    // plain http is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme == "http" && !is_loopback(host)) return std::nullopt;
  CrashEndpoint endpoint;
  endpoint.text = std::string(text);
  endpoint.envelope_url =
      scheme + "://" + std::string(authority) + std::string(prefix) + "/api/" + std::string(project) + "/envelope/";
  return endpoint;
}

void fill_os_context(CrashEventContext& context) {
  context.os_name = "Linux";
  utsname names{};
  // If uname fails, the name stays "Linux" and kernel_release keeps what it held.
  if (::uname(&names) == 0) {
    context.os_name = base::utf8_lossy(names.sysname);
    context.kernel_release = base::utf8_lossy(names.release);
  }
  context.os_version = os_release_version();
}

base::OrderedJson crash_event(const CrashRecord& record, const CrashEventContext& context,
                              const BuildIdLookup& build_ids, const std::string& event_id) {
  using Json = base::OrderedJson;
  // The frame loop keeps pointers into this vector, so it must not grow or move until the images
  // are built.
  const std::vector<MappedModule> modules = modules_from_maps(record.maps);

  Json exception = Json::object();
  Json mechanism = Json::object();
  if (record.terminate) {
    // A terminate record without a type stands for std::terminate called with no exception in
    // flight.
    if (record.type) {
      exception["type"] = demangled(*record.type);
      exception["value"] = record.message.value_or("");
    } else {
      exception["type"] = "std::terminate";
      exception["value"] = "terminate called without an active exception";
    }
    mechanism["type"] = "terminate";
    mechanism["handled"] = false;
  } else {
    exception["type"] = signal_name(record.signal);
    std::string value = signal_description(record.signal);
    if (record.address) value += " at address " + address_text(*record.address);
    exception["value"] = value;
    mechanism["type"] = "signalhandler";
    mechanism["handled"] = false;
    Json signal = Json::object();
    signal["number"] = record.signal;
    signal["code"] = record.code;
    signal["name"] = signal_name(record.signal);
    mechanism["meta"]["signal"] = std::move(signal);
  }
  exception["mechanism"] = std::move(mechanism);
  exception["thread_id"] = record.thread;

  Json frames = Json::array();
  std::vector<const MappedModule*> used;
  // The record lists the innermost frame first and the event wants it last, so the walk runs
  // backwards.
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    Json frame = Json::object();
    // An address in no known module still becomes a frame, with its instruction address alone.
    if (const MappedModule* m = module_at(modules, *it)) {
      frame["abs_path"] = base::utf8_lossy(m->path);
      frame["filename"] = base::utf8_lossy(file_name(m->path));
      frame["image_addr"] = address_text(m->base);
      bool seen = false;
      // Comparing pointers is enough, as module_at returns elements of the same vector. Each
      // module thus gives one image, however many frames fall into it.
      for (const auto* u : used) seen = seen || u == m;
      if (!seen) used.push_back(m);
    }
    frame["instruction_addr"] = address_text(*it);
    frames.push_back(std::move(frame));
  }
  exception["stacktrace"]["frames"] = std::move(frames);

  Json images = Json::array();
  for (const auto* m : used) {
    Json image = Json::object();
    image["type"] = "elf";
    image["code_file"] = base::utf8_lossy(file_name(m->path));  // the name alone: paths stay in the frames
    image["image_addr"] = address_text(m->base);
    image["image_size"] = m->end - m->base;
    // A module whose build id cannot be had stays in the list without the two ids.
    if (auto id = build_ids(m->path)) {
      image["code_id"] = base::hex_encode(*id);
      image["debug_id"] = debug_id_from_build_id(*id);
    }
    images.push_back(std::move(image));
  }

  Json crumbs = Json::array();
  for (const auto& b : record.breadcrumbs) {
    Json crumb = Json::object();
    crumb["timestamp"] = b.seconds;
    crumb["category"] = "problem";
    crumb["level"] = "error";
    crumb["message"] = b.text;
    crumbs.push_back(std::move(crumb));
  }

  Json event = Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = base::format_rfc3339_z(record.time);
  event["platform"] = "native";
  event["level"] = "fatal";
  event["release"] = context.release;
  event["environment"] = context.environment;
  event["tags"]["edition"] = context.edition;
  event["exception"]["values"] = Json::array({std::move(exception)});
  event["breadcrumbs"]["values"] = std::move(crumbs);
  Json os = Json::object();
  os["name"] = context.os_name;
  if (context.os_version) os["version"] = *context.os_version;
  os["kernel_version"] = context.kernel_release;
  event["contexts"]["os"] = std::move(os);
  event["debug_meta"]["images"] = std::move(images);
  return event;
}

std::string crash_envelope(const base::OrderedJson& event, const CrashEndpoint& endpoint) {
  base::OrderedJson header = base::OrderedJson::object();
  header["event_id"] = event.value("event_id", "");
  header["dsn"] = endpoint.text;
  // The item header states the payload's length in bytes, so the event is serialised once and that
  // same string is both measured and appended.
  const std::string payload = base::to_compact_json(event);
  base::OrderedJson item = base::OrderedJson::object();
  item["type"] = "event";
  item["length"] = payload.size();
  return base::to_compact_json(header) + "\n" + base::to_compact_json(item) + "\n" + payload + "\n";
}

}  // namespace torvel::app::crash
