/*
 * Runs HTTP exchanges one at a time over a single libcurl easy handle kept between calls. send
 * clears the handle's options, points them at the request and at a Transfer on its own stack, and
 * blocks in easy_perform while on_header and on_body fill that Transfer and on_progress watches
 * for a stop request. A completed exchange returns the collected answer whatever its status; a
 * libcurl failure becomes an Error whose flags tell time-out, cancellation and connect phase
 * apart. The mutex in Impl guards the handle, so concurrent callers are served in turn.
 */
#include "base/http_client.hpp"

#include "base/curl_library.hpp"

#include <algorithm>
#include <mutex>

namespace torvel::base {

namespace {

bool ascii_equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// libcurl hands over header lines with their line end, so the right side also loses CR and LF. The
// result is a view into the argument and lives no longer than that text.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string& body = t->response.body;
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 10 and 8 bytes
  // held, a chunk of 5 adds 2 and sets the flag; later chunks add 0.
  std::size_t take = std::min(n, t->limit - std::min(body.size(), t->limit));
  body.append(data, take);
  // What does not fit is read and dropped, so that the answer's status still counts.
  if (take < n) t->response.body_over_limit = true;
  // A smaller count would make libcurl end the transfer with a write error.
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after an interim one) starts
    return n;
  }
  auto colon = line.find(':');
  // The blank line that closes a header block has no colon and ends here.
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                   std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

// A time-out can strike in any phase, so it is judged by libcurl's connect time: zero is taken to
// mean that no connection was made. That time is read from the handle, so call this before the
// handle is reset.
bool is_connect_phase(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_library().easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

constexpr long kLargeBody = 1L << 20;

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which send turns into
// kCancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::stop_token*>(user);
  return cancel->stop_requested() ? 1 : 0;
}

}  // namespace

// The returned view points into this response's headers and must not outlive them.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_equal_ci(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An easy handle must not be used by two threads at once, so send holds mu throughout. curl stays
// null when easy_init fails: send then throws and the destructor skips the cleanup.
struct HttpClient::Impl {
  std::mutex mu;
  CURL* curl = nullptr;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
  curl_library();  // throws when libcurl cannot be loaded
  impl_->curl = curl_library().easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_library().easy_cleanup(impl_->curl);
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // A caller may wait here for another's whole exchange; its own stop request is looked at only
  // once it has the lock.
  std::lock_guard lock(impl_->mu);
  CURL* curl = impl_->curl;
  if (curl == nullptr) throw Error("request to " + request.url + " failed: no HTTP handle", kTransport);
  if (request.cancel.stop_requested())
    throw Error("request to " + request.url + " failed: cancelled", kTransport | kCancelled);
  // Also drops the pointers the previous call left to its own stack objects and freed header list.
  curl_library().easy_reset(curl);  // keeps the connection cache

  Transfer t;
  t.limit = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_library().slist_append(headers, (k + ": " + v).c_str());
  headers = curl_library().slist_append(headers, "Expect:");  // no 100-continue round trip before a body

  // libcurl reads 0 as no limit, so a positive timeout is raised to at least 1: 500 microseconds
  // would otherwise be cut to 0.
  auto timeout_ms = options_.timeout <= std::chrono::nanoseconds::zero()
                        ? 0L  // no limit
                        : std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  options_.timeout)
                                                                  .count()));
  curl_library().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_library().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_library().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_library().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_library().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_library().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_library().easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_library().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_library().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_library().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_library().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  if (request.cancel.stop_possible()) {
    // The progress callback also runs about once a second while nothing arrives.
    curl_library().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_library().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_library().easy_setopt(curl, CURLOPT_XFERINFODATA, &request.cancel);
  }
  if (request.method == "GET") {
    curl_library().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_library().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_library().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy this buffer; the request outlives easy_perform, so the pointer stays
    // good. The explicit size lets a body contain zero bytes.
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // A body of megabytes goes in a few large writes rather than 64 KiB ones.
    if (request.body->size() > kLargeBody) curl_library().easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBody);
  } else if (request.method == "POST" || request.method == "PUT") {
    // States a body length of 0; with only a custom method name libcurl would send no length at
    // all.
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode code = curl_library().easy_perform(curl);
  // The list must live until easy_perform returns; freeing it here covers both the throw and the
  // normal return.
  curl_library().slist_free_all(headers);
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_library().easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_library().easy_strerror(code));
    Error cause = os_errno != 0 ? Error::from_errno(detail, static_cast<int>(os_errno)) : Error(detail);
    Error e = std::move(cause).wrap("request to " + request.url + " failed");
    e.add_flags(kTransport);
    if (code == CURLE_OPERATION_TIMEDOUT) e.add_flags(kTimeout);
    if (code == CURLE_ABORTED_BY_CALLBACK) e.add_flags(kCancelled);
    if (is_connect_phase(code, curl)) e.add_flags(kConnectPhase);
    // errbuf is on this stack while the handle lives on, so the pointer is taken back on both ways
    // out.
    curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    throw e;
  }
  curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_library().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace torvel::base
