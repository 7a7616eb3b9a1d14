// Pooled upstream connections against the life of the run time that owns their sockets.
#include <gtest/gtest.h>

#include <future>

#include "server/detail/asio.hpp"
#include "server/http_client.hpp"
#include "server/io_runtime.hpp"
#include "support/fake_torvel_server.hpp"

namespace torvel::server {
namespace {

namespace asio = detail::asio;

TEST(UpstreamPool, AClientOutlivingItsRunTimeDropsItsIdleConnectionsWithIt) {
  testing::FakeTorvelServer fake;
  const auto url = *base::Url::parse(fake.url() + "/");
  std::shared_ptr<HttpClient> client;
  {
    IoRuntime runtime(1);
    client = HttpClient::create(runtime);
    std::promise<bool> reused_once;
    asio::co_spawn(
        detail::io_context(runtime),
        [&]() -> asio::awaitable<bool> {
          bool reused = false;
          auto conn = co_await detail::acquire_upstream(*client, url, HttpClient::kConnectLimit, reused);
          detail::release_upstream(*client, std::move(conn));
          conn = co_await detail::acquire_upstream(*client, url, HttpClient::kConnectLimit, reused);
          // Left idle in the pool when the run time stops.
          detail::release_upstream(*client, std::move(conn));
          co_return reused;
        },
        [&](std::exception_ptr ex, bool reused) {
          if (ex) reused_once.set_exception(ex);
          else reused_once.set_value(reused);
        });
    EXPECT_TRUE(reused_once.get_future().get());
  }
  // The idle sockets went with the run time; releasing the client must not touch its contexts
  // (AddressSanitizer reports it when it does).
  client.reset();
}

}  // namespace
}  // namespace torvel::server
