// Crash records read back, the events and envelopes made of them, and what is scrubbed before
// they leave the process.

#include <link.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/crash/event.hpp"
#include "app/crash/modules.hpp"
#include "app/crash/record.hpp"
#include "app/crash/scrub.hpp"
#include "base/error.hpp"
#include "support/temp_dir.hpp"

namespace torvel::app::crash {
namespace {

using Json = base::OrderedJson;

const std::string kMaps =
    "55d0c0000000-55d0c0001000 r--p 00000000 08:01 1234   /opt/torvel/torvel-desktop\n"
    "55d0c0001000-55d0c0005000 r-xp 00001000 08:01 1234   /opt/torvel/torvel-desktop\n"
    "7f0000000000-7f0000002000 r-xp 00000000 08:01 99     /home/ann/lib/libx.so\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0      [stack]\n";

std::string record_text() {
  return "torvel-crash 1\nsignal 11\ncode 1\naddress 0x0000000000000010\nthread 4242\n"
         "time 1765960000 5\npc 0x000055d0c0001234\nframe 0x000055d0c0001234\nframe 0x00007f0000000100\n"
         "frame 0x0000000000000001\nbreadcrumb 1765959990 GET /api/me: connection refused\nmaps\n" +
         kMaps;
}

TEST(CrashRecord, ReadsWhatTheHandlersWrite) {
  const CrashRecord r = parse_crash_record(record_text());
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.address, 0x10u);
  EXPECT_EQ(r.thread, 4242u);
  EXPECT_EQ(r.time.seconds, 1765960000);
  EXPECT_EQ(r.time.nanos, 5u);
  EXPECT_EQ(r.frames, (std::vector<std::uint64_t>{0x55d0c0001234, 0x7f0000000100, 1}));  // the pc once
  ASSERT_EQ(r.breadcrumbs.size(), 1u);
  EXPECT_EQ(r.breadcrumbs[0].text, "GET /api/me: connection refused");
  EXPECT_EQ(r.maps, kMaps);
  EXPECT_FALSE(r.terminate);
}

TEST(CrashRecord, GarbageIsRefusedWithItsReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a crash record"},
      {"\x7f" "ELF\x02\x01", "not a crash record"},
      {"torvel-crash 1\nsignal 11\nthread 1\ntime 1 0\n", "crash record without its memory map"},
      {"torvel-crash 1\nsignal 11\ntime 1 0\nmaps\n", "incomplete crash record"},
      {"torvel-crash 1\nsignal x\nthread 1\ntime 1 0\nmaps\n", "bad line 2"},
      {"torvel-crash 1\nsignal 11\nthread 1\ntime 1 0\nframe 12\nmaps\n", "bad line 5"},  // no 0x
      {"torvel-crash 1\nsignal 11\nthread 1\ntime 1 2000000000\nmaps\n", "bad line 4"},
      {"torvel-crash 1\nsignal 11\nwhat 1\n", "bad line 3"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_crash_record(text);
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(base::format_exception(e), why);
    }
  }
}

TEST(CrashEndpoint, ParsesTheKeyHostAndProject) {
  const std::pair<std::string, std::string> cases[] = {
      {" https://0123456789abcdef0123456789ABCDEF@reports.example/42\n", "https://reports.example/api/42/envelope/"},
      {"https://0123456789abcdef0123456789abcdef@reports.example:8443/base/7/",
       "https://reports.example:8443/base/api/7/envelope/"},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1:4000/42", "http://127.0.0.1:4000/api/42/envelope/"},
      {"http://0123456789abcdef0123456789abcdef@reports.example/42", ""},  // plain http off loopback
      {"https://0123456789abcdef@reports.example/42", ""},                  // short key
      {"https://0123456789abcdef0123456789abcdef@reports.example/x", ""},   // no project number
      {"https://reports.example/42", ""},
      {"ftp://0123456789abcdef0123456789abcdef@reports.example/42", ""},
      {"", ""},
  };
  for (const auto& [text, url] : cases) {
    SCOPED_TRACE(text);
    auto e = parse_crash_endpoint(text);
    EXPECT_EQ(e ? e->envelope_url : "", url);
  }
}

TEST(CrashEvent, NamesFramesByModuleWithBuildIds) {
  CrashEventContext ctx{"torvel-desktop@0.22.1", "production", "oss", "Linux", "12", "6.1.0-test"};
  const std::string build_id("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14", 20);
  const Json event = crash_event(parse_crash_record(record_text()), ctx,
                                 [&](const std::string& path) -> std::optional<std::string> {
                                   if (path == "/opt/torvel/torvel-desktop") return build_id;
                                   return std::nullopt;
                                 },
                                 "00112233445566778899aabbccddeeff");
  EXPECT_EQ(event["release"], "torvel-desktop@0.22.1");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["edition"], "oss");
  EXPECT_EQ(event["timestamp"], "2025-12-17T08:26:40.000000005Z");
  EXPECT_EQ(event["contexts"]["os"]["kernel_version"], "6.1.0-test");
  const Json& exc = event["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "SIGSEGV");
  EXPECT_EQ(exc["value"], "Segmentation fault at address 0x10");
  EXPECT_EQ(exc["thread_id"], 4242);
  const Json& frames = exc["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);  // outermost first; the crashing frame last
  EXPECT_EQ(frames[0], Json::parse(R"({"instruction_addr":"0x1"})"));
  EXPECT_EQ(frames[1]["abs_path"], "/home/ann/lib/libx.so");
  EXPECT_EQ(frames[1]["image_addr"], "0x7f0000000000");
  EXPECT_EQ(frames[2]["abs_path"], "/opt/torvel/torvel-desktop");
  EXPECT_EQ(frames[2]["filename"], "torvel-desktop");
  EXPECT_EQ(frames[2]["instruction_addr"], "0x55d0c0001234");
  const Json& images = event["debug_meta"]["images"];
  ASSERT_EQ(images.size(), 2u);  // the modules the frames name, in frame order
  EXPECT_EQ(images[0]["code_file"], "libx.so");  // no path, so no profile folder either
  EXPECT_FALSE(images[0].contains("code_id"));
  EXPECT_EQ(images[1]["code_file"], "torvel-desktop");
  EXPECT_EQ(images[1]["image_addr"], "0x55d0c0000000");
  EXPECT_EQ(images[1]["image_size"], 0x5000);
  EXPECT_EQ(images[1]["code_id"], "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(images[1]["debug_id"], "04030201-0605-0807-090a-0b0c0d0e0f10");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "GET /api/me: connection refused");

  CrashRecord thrown = parse_crash_record(record_text());
  thrown.signal = SIGABRT;
  thrown.terminate = true;
  thrown.type = "St13runtime_error";
  thrown.message = "boom";
  const Json t = crash_event(thrown, ctx, [](const std::string&) { return std::nullopt; }, "0");
  EXPECT_EQ(t["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(t["exception"]["values"][0]["value"], "boom");

  const std::string envelope = crash_envelope(event, *parse_crash_endpoint(
      "https://0123456789abcdef0123456789abcdef@reports.example/42"));
  const auto first = envelope.find('\n'), second = envelope.find('\n', first + 1);
  EXPECT_EQ(Json::parse(envelope.substr(0, first))["event_id"], "00112233445566778899aabbccddeeff");
  const Json item = Json::parse(envelope.substr(first + 1, second - first - 1));
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], envelope.size() - second - 2);
  EXPECT_EQ(Json::parse(envelope.substr(second + 1)), event);
}

TEST(CrashScrub, EveryTextOfTheEventInOnePass) {
  Json event = Json::parse(R"({
    "server_name": "build-host-7",
    "message": "open /home/ann/a failed",
    "exception": {"values": [{"type": "/home/ann/type", "value": "GET /home/ann/x: Bearer abc.DEF-1",
      "stacktrace": {"frames": [{"abs_path": "/home/ann/lib/libx.so", "filename": "/home/anna/y",
                                 "instruction_addr": "0x1", "package": "/home/ann/p"}]}}]},
    "breadcrumbs": {"values": [{"category": "problem", "message": "write /home/ann/.claude/settings.json: denied"},
                               {"message": "GET https://ann:pw@s.example/api: Bearer t0k"}]},
    "extra": {"/home/ann": ["ann wrote /home/ann/e", {"deep": "ann@host"}], "count": 3},
    "contexts": {"os": {"name": "Linux"}, "app": {"dir": "/home/ann/app", "who": "anne ann_x ann"}},
    "tags": {"edition": "oss", "server": "http://u:secret@127.0.0.1:9/"}})");
  scrub_crash_event(event, std::string("/home/ann"), std::string("ann"));
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_EQ(event["message"], "open ~/a failed");
  const Json& exc = event["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "~/type");
  EXPECT_EQ(exc["value"], "GET ~/x: Bearer [token]");
  EXPECT_EQ(exc["stacktrace"]["frames"][0]["abs_path"], "~/lib/libx.so");
  EXPECT_EQ(exc["stacktrace"]["frames"][0]["filename"], "~a/y");  // plain text replacement
  EXPECT_EQ(exc["stacktrace"]["frames"][0]["package"], "~/p");
  EXPECT_EQ(exc["stacktrace"]["frames"][0]["instruction_addr"], "0x1");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "write ~/.claude/settings.json: denied");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "problem");
  EXPECT_EQ(event["breadcrumbs"]["values"][1]["message"], "GET https://[user]:[password]@s.example/api: Bearer [token]");
  // Values at any depth; the names of members stay.
  EXPECT_EQ(event["extra"]["/home/ann"][0], "[user] wrote ~/e");
  EXPECT_EQ(event["extra"]["/home/ann"][1]["deep"], "[user]@host");
  EXPECT_EQ(event["extra"]["count"], 3);
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(event["contexts"]["app"]["dir"], "~/app");
  EXPECT_EQ(event["contexts"]["app"]["who"], "anne [user]_x [user]") << "the name where no letter or digit joins it";
  EXPECT_EQ(event["tags"]["edition"], "oss");
  EXPECT_EQ(event["tags"]["server"], "http://u:[password]@127.0.0.1:9/");

  Json short_names = Json::parse(R"({"message": "/a/b a"})");
  scrub_crash_event(short_names, std::string("/"), std::string("a"));
  EXPECT_EQ(short_names["message"], "/a/b a");
}

// The name wherever no letter or digit joins it, the profile folder in each of its spellings, and
// the values of secret keys; and what must stay.
TEST(CrashScrub, NameFolderAndSecretKeysInTheirSpellings) {
  struct Case {
    std::string home, user, in, out;
  };
  std::vector<Case> cases = {
      // The name joined to separators, at the start and the end of a text.
      {"/home/ann", "ann", "failed to write /srv/ann-claude/settings.json",
       "failed to write /srv/[user]-claude/settings.json"},
      {"/home/ann", "ann", "/tmp/ann_backup", "/tmp/[user]_backup"},
      {"/home/ann", "ann", "ann.log ann", "[user].log [user]"},
      {"/home/ann", "ann", "/var/ann/x", "/var/[user]/x"},
      {"/home/ann", "ann", "ann’s notes", "[user]’s notes"},
      {"/home/ann", "ann", "%2Fsrv%2Fann-claude%2fann", "%2Fsrv%2F[user]-claude%2f[user]"},
      {"/root", "root", "root-notes_root /root/x", "[user]-notes_[user] ~/x"},
      // Letters or digits join it: it stays.
      {"/home/ann", "ann", "anne joanna ann2 2ann Ann %41ann", "anne joanna ann2 2ann Ann %41ann"},
      {"/root", "root", "rooted chroot", "rooted chroot"},
      // The profile folder: plain, with a trailing slash, given with one, percent-encoded.
      {"/home/ann", "ann", "open /home/ann", "open ~"},
      {"/home/ann", "ann", "cd /home/ann/", "cd ~/"},
      {"/home/ann/", "ann", "cd /home/ann and /home/ann/x", "cd ~ and ~/x"},
      {"/home/ann", "ann", "GET /api/enc/%2Fhome%2Fann%2Fproj", "GET /api/enc/~%2Fproj"},
      {"/home/ann", "ann", "%2fhome%2fann%2fproj and %2Fhome/ann", "~%2fproj and ~"},
      {"/home/a b", "ab", "/x?dir=%2Fhome%2Fa%20b%2Fp", "/x?dir=~%2Fp"},
      // Secret values in headers and query strings beyond the bare key names.
      {"", "", "X-Api-Key: abc\nX-Auth-Token: def", "X-Api-Key: [token]\nX-Auth-Token: [token]"},
      {"", "", "Cookie: session=abc; theme=dark", "Cookie: session=[token]; theme=dark"},
      {"", "", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [token]"},
      {"", "", "Proxy-Authorization: Basic dXNlcjpwYXNz, then", "Proxy-Authorization: Basic [token], then"},
      {"", "", "?client_secret=abc&refresh_token=def&session_id=42",
       "?client_secret=[token]&refresh_token=[token]&session_id=[token]"},
      {"", "", "DB_PASSWORD=hunter2. token: \"abc\"", "DB_PASSWORD=[password]. token: \"[token]\""},
      // Keys of which no part is a secret's name, empty values, "Basic" outside a header.
      {"", "", "?monkey=banana&keyboard=us&author=ann&tokens=5&key=&turkey: roast",
       "?monkey=banana&keyboard=us&author=ann&tokens=5&key=&turkey: roast"},
      {"", "", "Basic setup done; session 12: failed; sort by key",
       "Basic setup done; session 12: failed; sort by key"},
  };
  // Each secret key in a query string and as a header.
  for (const std::string key : {"password", "secret", "token", "api_key", "apikey", "key", "auth", "session"}) {
    const std::string hidden = key == "password" ? "[password]" : "[token]";
    cases.push_back({"", "", "GET /a?x=1&" + key + "=v4lue-1&y=2", "GET /a?x=1&" + key + "=" + hidden + "&y=2"});
    cases.push_back({"", "", key + ": v4lue-1", key + ": " + hidden});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Json event = {{"message", c.in}};
    scrub_crash_event(event, c.home, c.user);
    EXPECT_EQ(event["message"], c.out);
  }
}

TEST(CrashScrub, UrlPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://ada:s3cret@host/x", "https://ada:[password]@host/x"},
      {"a http://u:p@h and ftp://v:q@k:21", "a http://u:[password]@h and ftp://v:[password]@k:21"},
      {"https://u:p@ss@host?q=1", "https://u:[password]@host?q=1"},
      {"postgres://u:p:x@db/", "postgres://u:[password]@db/"},
      {"https://user@host/a:b@c", "https://user@host/a:b@c"},
      {"https://host:8080/x@y", "https://host:8080/x@y"},
      {"no url: a:b@c", "no url: a:b@c"},
      {"\"https://u:p@h\"", "\"https://u:[password]@h\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scrub_url_passwords(in), out);
  }
}

TEST(CrashScrub, TokenShapes) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string opaque = "tvl_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7cDe";
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer " + jwt + ", next", "Authorization: Bearer [token], next"},
      {"authorization: bearer x", "authorization: bearer [token]"},
      {"GET /cb?code=1&access_token=s3cr3t&x=2", "GET /cb?code=1&access_token=[token]&x=2"},
      {"token " + jwt + " seen", "token [token] seen"},
      {"key=" + opaque + ".", "key=[token]."},
      {"Bearer ", "Bearer "},
      // Lower-case hex (build ids, hashes) and words are no tokens; nor is the tail of a long word.
      {"id 0102030405060708090a0b0c0d0e0f1011121314abcdef", "id 0102030405060708090a0b0c0d0e0f1011121314abcdef"},
      {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"},
      {"eyJonly.two", "eyJonly.two"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(scrub_tokens(in), out);
  }
}

int note_of_main_program(dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // the main program only
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof *nh;
      const char* desc = name + ((nh->n_namesz + 3) & ~3u);
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::string(name, 3) == "GNU") {
        *static_cast<std::string*>(out) = std::string(desc, nh->n_descsz);
        return 1;
      }
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  return 0;
}

TEST(CrashModules, BuildIdOfAFileMatchesTheLoadedOneAndMapsGiveModules) {
  std::string loaded;
  dl_iterate_phdr(note_of_main_program, &loaded);
  ASSERT_FALSE(loaded.empty()) << "the test program carries no build id";
  EXPECT_EQ(elf_build_id("/proc/self/exe"), loaded);

  test::TempDir dir;
  std::ofstream(dir / "not-elf") << "#!/bin/sh\n";
  EXPECT_EQ(elf_build_id(dir / "not-elf"), std::nullopt);
  EXPECT_EQ(elf_build_id(dir / "missing"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(elf_build_id(dir / "pipe"), std::nullopt);  // never opened: it would block

  const auto modules = modules_from_maps(kMaps);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].base, 0x55d0c0000000u);
  EXPECT_EQ(modules[0].end, 0x55d0c0005000u);
  EXPECT_EQ(module_at(modules, 0x7f0000001fff), &modules[1]);
  EXPECT_EQ(module_at(modules, 0x7ffd00000010), nullptr);  // the stack is no module
}

}  // namespace
}  // namespace torvel::app::crash
