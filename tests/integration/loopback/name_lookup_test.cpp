// Name lookups of new upstream connections: inside the connect limit, and their failures worded
// for the user.
#include <gtest/gtest.h>

#include <future>

#include "server/detail/asio.hpp"
#include "server/http_client.hpp"
#include "server/io_runtime.hpp"
#include "server/server_check.hpp"

namespace torvel::server {
namespace {

namespace asio = detail::asio;
using namespace std::chrono_literals;

// A resolver that keeps every lookup pending until the test answers it.
struct HeldLookups {
  std::vector<detail::ResolveDone> pending;

  detail::Resolver resolver() {
    return [this](const asio::any_io_executor&, const std::string&, const std::string&, detail::ResolveDone done) {
      pending.push_back(std::move(done));
    };
  }
  // Answers the held lookups, late, on the lane that started them.
  void answer_late(IoRuntime& runtime, boost::system::error_code ec) {
    std::promise<void> answered;
    asio::post(detail::io_context(runtime), [&] {
      for (auto& done : pending) done(ec, {});
      pending.clear();
      answered.set_value();
    });
    answered.get_future().get();
  }
};

std::future<base::Error> connect_error(IoRuntime& runtime, HttpClient& client, const base::Url& url,
                                       std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::promise<base::Error>>();
  auto future = result->get_future();
  asio::co_spawn(
      detail::io_context(runtime),
      [&client, url, limit]() -> asio::awaitable<void> {
        bool reused = false;
        co_await detail::acquire_upstream(client, url, limit, reused);
      },
      [result](std::exception_ptr ex) {
        try {
          if (ex) std::rethrow_exception(ex);
          result->set_value(base::Error("connected"));
        } catch (const base::Error& e) {
          result->set_value(e);
        }
      });
  return future;
}

TEST(NameLookup, FailsInsideTheConnectLimitWithTheMatchingSentence) {
  const std::string timed_out = " didn’t answer in time. Check your network or VPN.";
  struct Case {
    const char* name;
    bool held;  // the lookup never answers in time
    std::chrono::milliseconds limit;
    const char* url;
    std::string sentence_after_origin;  // empty: the name sentence
    bool timeout;
  } cases[] = {
      {"a lookup that hangs", true, 200ms, "http://hangs.invalid:9/", timed_out, true},
      {"a lookup the system refuses", false, HttpClient::kConnectLimit, "http://nothing-here.invalid/", "", false},
  };
  for (const auto& c : cases) {
    IoRuntime runtime(1);
    auto client = HttpClient::create(runtime);
    HeldLookups held;
    if (c.held) detail::set_resolver(*client, held.resolver());
    const auto url = *base::Url::parse(c.url);
    auto future = connect_error(runtime, *client, url, c.limit);
    // A lookup still hanging after this is outside the limit; answering it below lets the case
    // end either way.
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << c.name;
    if (c.held) held.answer_late(runtime, asio::error::host_not_found);
    const base::Error e = future.get();
    const std::string origin = url.origin();
    EXPECT_EQ(describe_connect_error(e, origin),
              c.sentence_after_origin.empty()
                  ? "The name in " + origin + " couldn’t be found. Check the address, or connect to the VPN it needs."
                  : origin + c.sentence_after_origin)
        << c.name << ": " << e.format_chain();
    EXPECT_TRUE(e.has(base::kConnectPhase)) << c.name;
    EXPECT_TRUE(e.has(base::kTransport)) << c.name;
    EXPECT_EQ(e.has(base::kTimeout), c.timeout) << c.name;
    if (!c.timeout) {
      EXPECT_EQ(e.message(), "dns error") << c.name;
    }
  }
}

TEST(NameLookup, ACallersOwnLimitEndsAHangingLookup) {
  IoRuntime runtime(1);
  auto client = HttpClient::create(runtime);
  HeldLookups held;
  detail::set_resolver(*client, held.resolver());
  std::promise<HttpClient::StatusResult> result;
  client->get_status(*base::Url::parse("http://hangs.invalid/health"), 200ms,
                     [&](HttpClient::StatusResult r) { result.set_value(std::move(r)); });
  auto future = result.get_future();
  // Ends without the lookup ever answering (it is answered below only so that nothing is left).
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  held.answer_late(runtime, asio::error::host_not_found);
  const auto r = future.get();
  EXPECT_FALSE(r.status);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->has(base::kTimeout)) << r.error->format_chain();
  EXPECT_EQ(describe_connect_error(*r.error, "http://hangs.invalid"),
            "http://hangs.invalid didn’t answer in time. Check your network or VPN.");
}

}  // namespace
}  // namespace torvel::server
