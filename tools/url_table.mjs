// Prints the URL parser's reference table: every input below parsed by Node's URL,
// alone and against a few bases. tests/unit/url/url_cases.json is this script's output;
// the URL test compares our parser with it and re-runs this script when node is present.
const absolute = [
  "http://example.org/", "HTTP://EXAMPLE.ORG", "https://example.org:443/", "https://example.org:444/",
  "http://example.org:80/a", "http://example.org:0/", "http://example.org:65535/", "http://example.org:65536/",
  "http://example.org:8a/", "http://example.org:/x", "ws://example.org:80/", "wss://h:443", "ftp://h:21/f",
  "http://user:pass@example.org/", "http://user@example.org/", "http://:pass@example.org/", "http://@example.org/",
  "http://a@b@example.org/", "http://us er:pa:ss@example.org/", "http://user:p@ss@h/", "http://u%20v@h/",
  "https://example.test/?x=1", "https://example.test?x", "https://example.test#frag", "https://example.test/#",
  "https://example.test/?", "https://example.test/path/../up", "https://example.test/a/./b/../../c",
  "https://example.test/%2e%2E/x", "https://example.test/a/%2e./b", "https://example.test/a/.%2E/b",
  "https://example.test/a/..", "https://example.test/a/.", "http://h/a b", "http://h/a\"b<c>d`e{f}g^h",
  "http://h/?a b\"c#d", "http://h/?q='x'", "non-spec://h/?q='x'", "http://h/#a b`c", "http://h/é?é#é",
  "http://h/%zz", "http://h/%", "http://h/a%2fb", "http://h\\path\\to", "http:\\\\h\\p", "http:/h/p", "http:h/p",
  "http:///h/p", "https:////h", "http://h:80", "http://[::1]/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/",
  "http://[1:0:0:2::3:0]/", "http://[1::]/", "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/",
  "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1/", "http://[:1]/", "http://[1::2::3]/",
  "http://[::1.2.3.]/", "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/", "http://[::256.2.3.4]/", "http://[g::]/",
  "http://[0:0::0:1]:443/", "http://[ABCD::EF]/", "http://[1:0:0:1:0:0:0:1]/", "http://[1:0:0:0:1:0:0:1]/",
  "http://127.0.0.1/", "http://127.1/", "http://0x7f.1/", "http://0177.0.0.1/", "http://2130706433/",
  "http://4294967295/", "http://4294967296/", "http://1.2.3.4.5/", "http://1.2.3.256/", "http://256.1.1.1/",
  "http://1.2.3.4./", "http://0x/", "http://0x.0x.0/", "http://09.1/", "http://1.2.3.09/", "http://foo.09/",
  "http://foo.0x1/", "http://foo.1.2.3/", "http://1.2.3.4.example/", "http://999999999999/",
  "http://0.0.0.0/", "http://localhost:3000/", "http://app.localhost:5173/", "http://LOCALHOST/",
  "http://ExAmPlE.CoM/", "http://bücher.example/", "http://BÜCHER.example/", "http://xn--bcher-kva.example/",
  "http://xn--/", "http://xn--a.example/", "http://faß.de/", "http://ＥＸＡＭＰＬＥ.com/", "http://例え.テスト/",
  "http://☃.net/", "http://exa%6Dple.org/", "http://exa%2Emple.org/", "http://%41.com/", "http://%zz.com/",
  "http://a%2Fb/", "http://a b/", "http://a<b/", "http://a^b/", "http://a|b/", "http://a%00b/", "http://a%25b/",
  "http://-x.example/", "http://x-.example/", "http://ab--cd.example/", "http://a..b/", "http://.example/",
  "http://example./", "http://example.../", "http:///", "http://", "https://", "http://?x", "http://#x",
  "http://user@/", "http://:80/", "http://h:80:90/", "http://\u00ad/", "http://a\u200db/", "http://\u05d0\u0031/",
  "http://h/\u0000", "  http://example.org/  ", "\thttp://exa\nmple.org/\r", "http://h/a\tb",
  "mailto:someone@example.org", "mailto:a b", "javascript:alert(1)", "data:text/plain,hi there", "about:blank",
  "urn:isbn:0451450523", "non-spec:/a/../b", "non-spec:/.//p", "non-spec://h/a/../b", "non-spec://h:9/x",
  "non-spec://u:p@h/", "non-spec://[::1]/", "non-spec://a b/", "non-spec://%41/", "non-spec://h/é",
  "non-spec:opaque?q#f", "sc://ñ/", "sc:\\../", "sc::a@example.net", "a+b-c.d://h/", "1http://h/", "ht tp://h/",
  "ftp://user@h:21/", "ws://h/?q", "wss://[::1]:443/", "file:///C:/x", "file://localhost/etc/passwd",
  "file:///etc/../passwd", "file://host/share", "file:/a/b", "file:c:\\foo", "file://C|/x",
  "https://example.test:443", "https://u:p@example.test:443/?x#y", "http://0.0.0.0:8080", "http://[::]/",
  "https://s.example/login?next=%2F", "http://127.0.0.1:47380/chat?x=1", "https://a.b.c.d.e.f/g/h/i",
  "http://h/a/b/c/../../../../d", "http://h/./././", "http://h/a//b", "http://h//", "http://h/?#",
  "http://h/??", "http://h/##", "http://h/?a=%20b", "http://h/%7E", "HTTPS://Example.Test:8443/Path?Q#F",
];
const relative = [
  "", "/", "//", "///", "health", "api/me", "/api/me", "/api/me?x=1", "../../x", "../..", "./", ".", "..",
  "?q", "#f", "//other.example/p", "//other.example", "\\\\other\\p", "/a/../b", "a/./b", "/%2e%2e/x",
  "g;x", "g;x?y#s", ";x", "http:g", "http:/g", "https:g", "mailto:x", "/../../../", "a b", "/é",
  "//[::1]:9/", "//u@h", "////x", "\\x", "/\\x", "C:/x", "%2e", "/.well-known/x", "/a2a", "/api/",
];
const bases = [
  "http://example.org/foo/bar", "https://s.example/", "http://127.0.0.1:8080/", "https://example.test/a/b?q#f",
  "file:///C:/dir/file",
];
const fields = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname",
  "search", "hash"];
const parse = (input, base) => {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    const out = {};
    for (const f of fields) out[f] = u[f];
    return out;
  } catch {
    return null;
  }
};
const cases = [];
for (const input of absolute) cases.push({ input, expected: parse(input) });
for (const base of bases)
  for (const input of relative) cases.push({ input, base, expected: parse(input, base) });
process.stdout.write(JSON.stringify(cases, null, 1) + "\n");
