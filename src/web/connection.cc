#include "web/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace wex::web {
namespace {

using Clock = std::chrono::steady_clock;

// Set by closeConnectionAfterAnswer during the request being served on this thread.
thread_local bool tCloseAfterAnswer = false;

int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    return;
  }
  ip = text;
}

// A client socket with the bounds of ConnectionLimits. Reads and writes never block past them:
// each waits with poll() for as long as the bounds allow, then moves what it can without
// blocking.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  // Waits up to `idle` for the first byte of the next request; false when the time ran out or
  // the client closed the connection without sending one.
  bool awaitRequest(std::chrono::seconds idle) {
    const Clock::time_point end = Clock::now() + idle;
    for (;;) {
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, pollMillis(left));
      if (r > 0) {
        if ((p.revents & POLLIN) == 0) return false;
        char c;
        // Readable with no byte pending means the client has closed its end.
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      }
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // The request line and headers are due within the header bound from now.
  void beginRequest() {
    readingHeaders_ = true;
    headerDeadline_ = Clock::now() + limits_.headers;
    resetStall();
  }
  // The headers are in: the body and the answer are bounded by progress.
  void headersRead() {
    readingHeaders_ = false;
    resetStall();
  }

  bool is_readable() const override { return await(POLLIN); }
  bool is_writable() const override { return await(POLLOUT); }

  // Fills all `size` bytes unless the client closes its end first. The library asks for exactly
  // what it expects (one byte of a header line, the next piece of a body up to its remaining
  // length), and its multipart parser needs the first boundary line whole in its first read:
  // handing it whatever one recv() gives would refuse a form whose first bytes arrive in small
  // pieces.
  ssize_t read(char* ptr, size_t size) override {
    size_t got = 0;
    while (got < size) {
      if (!await(POLLIN)) return -1;
      ssize_t n = ::recv(fd_, ptr + got, size - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        moved_ += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return -1;
      }
    }
    return static_cast<ssize_t>(got);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!await(POLLOUT)) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        moved_ += static_cast<size_t>(n);
        return n;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // True once a bound has run out: the connection carries no further request.
  bool expired() const { return expired_; }

 private:
  bool expire() const {
    expired_ = true;
    return false;
  }

  void resetStall() const {
    waited_ = Clock::duration::zero();
    moved_ = 0;
  }

  // Waits until the socket is ready for `events` within the bounds; false when a bound ran out
  // or the socket failed. (Const for the library's is_readable and is_writable: the bookkeeping
  // is not part of the stream's visible state.)
  bool await(short events) const {
    const bool headerRead = readingHeaders_ && events == POLLIN;
    // The answer has a progress bound of its own: a body cut for stalling is still answered.
    if ((events == POLLOUT) != writing_) {
      writing_ = events == POLLOUT;
      resetStall();
    }
    for (;;) {
      Clock::duration left;
      if (headerRead) {
        left = headerDeadline_ - Clock::now();
        if (left <= Clock::duration::zero()) return expire();
      } else {
        if (waited_ >= limits_.stall) {
          if (moved_ < limits_.stallBytes) return expire();
          resetStall();
        }
        left = limits_.stall - waited_;
      }
      pollfd p{fd_, events, 0};
      const Clock::time_point start = Clock::now();
      int r = ::poll(&p, 1, pollMillis(left));
      if (!headerRead) waited_ += Clock::now() - start;
      if (r > 0) return (p.revents & (events | POLLHUP)) != 0;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  const int fd_;
  const ConnectionLimits limits_;
  bool readingHeaders_ = false;
  Clock::time_point headerDeadline_{};
  mutable bool expired_ = false;
  mutable bool writing_ = false;  // the last wait was for writing
  mutable Clock::duration waited_{};
  mutable size_t moved_ = 0;
};

}  // namespace

void closeConnectionAfterAnswer() { tCloseAfterAnswer = true; }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream stream(sock, limits_);
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (svr_sock_ == INVALID_SOCKET) break;  // the server is stopping
    if (!stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
    stream.beginRequest();
    tCloseAfterAnswer = false;
    bool closed = false;
    ok = process_request(stream, left == 1, closed,
                         [&stream](httplib::Request&) { stream.headersRead(); });
    // A request cut for its time bound may have been answered; the connection still ends.
    if (!ok || closed || stream.expired() || tCloseAfterAnswer) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace wex::web
