/*
 * Probes TCP ports on the IPv4 loopback address: whether one accepts connections, whether one can
 * be bound, and which one the kernel offers as free. Each probe works on a socket of its own and
 * keeps nothing open, so an answer describes that moment and reserves no port.
 */
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace torvel::base {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

UniqueFd tcp_socket(int extra_flags = 0) {
  return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
}

}  // namespace

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd = tcp_socket(SOCK_NONBLOCK);
  if (!fd) return false;
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  // A non-blocking connect reports EINPROGRESS while the attempt is still running; other errors
  // count as no answer.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection, or an
  // error such as ECONNREFUSED.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool loopback_port_bindable(std::uint16_t port) {
  UniqueFd fd = tcp_socket();
  if (!fd) return false;
  const int on = 1;  // a port left in TIME_WAIT by a closed connection counts as free
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0;
}

std::optional<std::uint16_t> free_loopback_port() {
  UniqueFd fd = tcp_socket();
  if (!fd) return std::nullopt;
  // Port 0 lets the kernel choose; getsockname() then overwrites `a` with the chosen port, in
  // network byte order.
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0)
    return std::nullopt;
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return ntohs(a.sin_port);
}

}  // namespace torvel::base
