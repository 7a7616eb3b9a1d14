/*
 * Fetches a file over HTTPS into a string or an open file descriptor. Both public functions set
 * one target in a Sink and pass it to transfer, which makes a fresh libcurl handle, sets the
 * limits and runs the exchange. on_body stores the chunks and on_progress polls the cancel flag;
 * either can end the transfer early. transfer then reads the Sink and libcurl's result code, in
 * that order, to choose the Error to throw.
 */
#include "base/http_download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/curl_library.hpp"
#include "base/error.hpp"

namespace torvel::base {
namespace {

// text is used when set, otherwise fd. over_limit and write_errno keep the reason for a refusal by
// on_body, which libcurl itself reports only as a write error.
struct Sink {
  std::string* text = nullptr;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool over_limit = false;
  int write_errno = 0;
  const std::atomic<bool>* cancel = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A chunk that would pass the limit is refused whole: with a limit of 10 and 8 written, a chunk
  // of 5 stores nothing, while one of 2 still fits.
  if (s->written + n > s->limit) {
    s->over_limit = true;
    return 0;  // ends the transfer
  }
  if (s->text != nullptr) {
    s->text->append(data, n);
  } else {
    for (std::size_t done = 0; done < n;) {
      // write may take only part of the chunk, so the loop goes on from done; an interrupted call
      // is repeated.
      ssize_t w = ::write(s->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->write_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  s->written += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  return (s->cancel != nullptr && s->cancel->load()) ? 1 : 0;
}

// At least 1, because 0 means no time-out, or the default connect limit, to libcurl.
long to_ms(std::chrono::nanoseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void transfer(const std::string& url, Sink& sink, const FetchOptions& options) {
  const CurlLibrary& curl = curl_library();
  CURL* h = curl.easy_init();
  if (h == nullptr) throw Error("request to " + url + " failed: no HTTP handle", kTransport);
  // Frees the handle on every throw below as well as on return.
  struct Cleanup {
    const CurlLibrary& c;
    CURL* h;
    ~Cleanup() { c.easy_cleanup(h); }
  } cleanup{curl, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  sink.limit = options.max_bytes;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // No credential: none in the URL is sent on, no netrc, no authentication after a redirect.
  curl.easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl.easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl.easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (options.timeout.count() > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(options.timeout));
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options.stall_limit));
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, rounded down: 1500 ms gives 1. The floor of 1 matters because 0 switches the
  // stall check off.
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(
                                         std::chrono::duration_cast<std::chrono::seconds>(options.stall_limit).count())));
  // Turns away a file whose announced length is too large; on_body enforces the limit when no
  // length is announced.
  curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  sink.cancel = options.cancel;
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is never taken for the file

  const CURLcode code = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string prefix = "request to " + url + " failed";
  // The Sink's reasons come before the general code checks, which would show a refused chunk as a
  // plain write error.
  if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED)
    throw Error(prefix + ": the answer is larger than " + std::to_string(options.max_bytes) + " bytes", kTooLarge);
  if (sink.write_errno != 0) throw Error::from_errno(prefix + ": failed to write the download", sink.write_errno);
  if (code == CURLE_ABORTED_BY_CALLBACK) throw Error(prefix + ": stopped", kTransport);
  if (code == CURLE_HTTP_RETURNED_ERROR) throw Error(prefix + ": the server answered status " + std::to_string(status));
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(code));
    // With no overall timeout set, only the connect or stall limit can have run out.
    if (code == CURLE_OPERATION_TIMEDOUT && options.timeout.count() == 0) detail = "no data for too long: " + detail;
    Error e = Error(detail).wrap(prefix);
    e.add_flags(kTransport);
    if (code == CURLE_OPERATION_TIMEDOUT) e.add_flags(kTimeout);
    throw e;
  }
  // CURLOPT_FAILONERROR covers 400 and above; an answer such as 304 is caught here.
  if (status < 200 || status > 299) throw Error(prefix + ": the server answered status " + std::to_string(status));
}

}  // namespace

std::string fetch_https(const std::string& url, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.text = &body;
  transfer(url, sink, options);
  return body;
}

// The descriptor stays the caller's and is not closed here. After a throw the file may hold the
// start of the body.
std::uint64_t download_https(const std::string& url, int fd, const FetchOptions& options) {
  Sink sink;
  sink.fd = fd;
  transfer(url, sink, options);
  return sink.written;
}

}  // namespace torvel::base
