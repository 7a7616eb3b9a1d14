/*
 * Sends requests through the loopback server to a streaming upstream and checks that bodies pass
 * through as they come. Before each test the fixture points the server at its own upstream, so
 * data runs from upstream to server to client, or the reverse for an upload. Large bodies are read
 * and made piece by piece and compared by SHA-256, so the test itself never holds a whole one and
 * resident memory can be measured. Two further tests break a transfer off, once from the upstream
 * side and once from the client side.
 */
#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include "loopback_fixture.hpp"
#include "support/streaming_upstream.hpp"

namespace torvel::server {
namespace {

// Resident memory of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  // The label is six characters long; stol skips the padding after it and stops at the unit, so
  // "VmRSS:    5120 kB" gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A running hash, for bodies too large to keep. hex() finishes the digest, so call it once, after
// the last add().
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void add(const std::string& s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  std::string hex() {
    unsigned char md[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    std::string out;
    static const char* d = "0123456789abcdef";
    // High half of the byte first, and two digits for each byte: 0x0a becomes "0a", so the text is
    // 64 characters long.
    for (unsigned i = 0; i < n; ++i) (out += d[md[i] >> 4]) += d[md[i] & 15];
    return out;
  }
};

class StreamingTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    use_server(upstream_.url());
  }
  test::StreamingUpstream upstream_;
};

constexpr std::uint64_t kHundredMb = 100ull * 1000 * 1000;

TEST_F(StreamingTest, FirstEventArrivesBeforeTheStreamEnds) {
  test::RawConnection c(port_);
  c.send("GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\nAccept: text/event-stream\r\n\r\n");
  auto head = c.read_head();
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  std::string seen;
  // A read may end in the middle of an event or hold several, so the text is gathered until the
  // event and its closing blank line are there.
  while (seen.find("data: first\n\n") == std::string::npos) {
    auto more = c.read_some();
    ASSERT_FALSE(more.empty()) << "stream ended before the first event";
    seen += more;
  }
  // Checked before release_events(): had the server kept the stream back until its end, the loop
  // above could not have finished.
  EXPECT_EQ(seen.find("second"), std::string::npos);
  upstream_.release_events();
  while (seen.find("data: second\n\n") == std::string::npos) {
    auto more = c.read_some();
    ASSERT_FALSE(more.empty());
    seen += more;
  }
}

TEST_F(StreamingTest, HundredMegabytesDownAndUpArriveWholeWithFlatMemory) {
  // Warm up once so that pools and buffers exist before measuring.
  ASSERT_EQ(request("GET", "/api/blob?bytes=1000000").body.size(), 1000000u);
  const long before = resident_kib();

  {
    test::RawConnection c(port_);
    c.send("GET /api/blob?bytes=" + std::to_string(kHundredMb) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    auto head = c.read_head();
    ASSERT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(kHundredMb));
    Sha256 sha;
    std::uint64_t got = 0;
    while (got < kHundredMb) {
      // Asks for no more than is left of the body. 100,000,000 bytes are 95 pieces of 1 MiB and a
      // last one of 385,280, when the reads come back full.
      auto piece = c.read_some(std::min<std::uint64_t>(1 << 20, kHundredMb - got));
      ASSERT_FALSE(piece.empty()) << "cut at " << got;
      got += piece.size();
      sha.add(piece);
    }
    EXPECT_EQ(sha.hex(), test::generated_sha256(kHundredMb));
  }

  {
    test::RawConnection c(port_);
    // The body goes out on its own thread so that this one can read the answer meanwhile, even one
    // that comes before the whole body is sent.
    std::thread sender([&] {
      c.send("POST /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + app() +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kHundredMb) +
             "\r\n\r\n");
      std::string buf;
      for (std::uint64_t off = 0; off < kHundredMb;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, kHundredMb - off));
        buf.resize(n);
        // Each byte follows from its offset in the whole body, not in the block, so the blocks
        // join into the sequence that generated_sha256 covers.
        for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>(test::generated_byte(off + k));
        c.send(buf);
        off += n;
      }
    });
    auto answer = c.read_answer();
    sender.join();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"bytes\":" + std::to_string(kHundredMb) + ",\"sha256\":\"" +
                               test::generated_sha256(kHundredMb) + "\"}");
  }
  const long growth_kib = resident_kib() - before;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed blocks resident on purpose
  // The limit is 32,768 KiB, while one body is about 97,656 KiB: a server still holding a whole
  // body would go well past it.
  EXPECT_LT(growth_kib, 32 * 1024) << "resident memory grew by " << growth_kib << " KiB";
#endif
}

TEST_F(StreamingTest, ChunkedBodiesPassBothWays) {
  auto down = request("GET", "/api/blob?bytes=3000000&chunked=1");
  EXPECT_EQ(down.status, 200u);
  EXPECT_EQ(down.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(test::sha256_hex(down.body), test::generated_sha256(3000000));

  std::string chunked_body;
  std::string plain;
  for (int i = 0; i < 50; ++i) {
    std::string piece(1000 + i, static_cast<char>('a' + i % 26));
    plain += piece;
    char len[16];
    // Chunk sizes are written in hexadecimal: the first piece, 1000 bytes, is announced as "3e8".
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    chunked_body += len + piece + "\r\n";
  }
  // A chunk of size zero and an empty line end the body; without them the server would go on
  // waiting for more.
  chunked_body += "0\r\n\r\n";
  auto up = test::raw_request(port_, "POST /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked",
                              chunked_body);
  EXPECT_EQ(up.body, "{\"bytes\":" + std::to_string(plain.size()) + ",\"sha256\":\"" + test::sha256_hex(plain) + "\"}");
}

TEST_F(StreamingTest, AnUpstreamBodyThatBreaksOffDoesNotLookComplete) {
  auto a = request("GET", "/api/cut");
  EXPECT_EQ(a.status, 200u);
  // The 200 has already reached the client when the upstream breaks off, so the unfinished framing
  // is what tells it that the body is cut.
  EXPECT_FALSE(a.complete);
  EXPECT_LT(a.body.size(), 100000u);
}

TEST_F(StreamingTest, AClientThatLeavesEndsTheUpstreamRequest) {
  {
    test::RawConnection c(port_);
    c.send("GET /api/hold HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 200u);
  }
  // The block above has closed the client's socket after reading only the head; the server has to
  // pass that on by ending its upstream request.
  EXPECT_TRUE(upstream_.wait_hold_closed(10000));
}

}  // namespace
}  // namespace torvel::server
