// The HTTP/1.1 server: asynchronous accept, reads and writes on a small pool of serving threads
// (an idle or slow connection holds no thread), handlers that may block on a separate pool of
// workers that grows on demand, and the bounds a home network needs:
//
// - the request line and header fields within `headerTimeout` of the request's start (64 KiB at
//   most: 431 beyond);
// - a body or an answer that stalls (fewer than `stallBytes` moving in `stallTimeout`) is cut;
// - a kept-alive connection idle for `idleTimeout` is closed;
// - at most `maxConnections` at once: more are answered 503 and closed;
// - a body is read only as far as its route allows (RouteOptions): a declared length beyond the
//   bound is answered at once, without `100 Continue`;
// - framing that could be read two ways is answered 400 (or 501 for an unknown transfer coding)
//   and the connection closed (RequestParser).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"

namespace wex::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 8080;  // 0: any free port (see Server::port)
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds stallTimeout{10'000};
  size_t stallBytes = 1024;
  std::chrono::milliseconds idleTimeout{60'000};
  size_t maxConnections = 10'000;
  size_t maxHeaderBytes = size_t{64} << 10;
  unsigned serveThreads = 0;  // 0: one per core, at least 2
  // Every request that got an answer, once the answer is done (sent or failed).
  std::function<void(const Request&, const Response&, std::chrono::nanoseconds)> log;
  // A handler threw: the answer becomes an empty 500.
  std::function<void(const Request&, std::string_view what)> onHandlerException;
  // The answer for a request no route matches (default: 404 "404 page not found").
  Handler notFound;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();  // stops serving and waits for running handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; raises the soft descriptor limit to the hard one. Error text as the
  // system gives it: "listen tcp 0.0.0.0:8080: bind: address already in use".
  Status listen();
  // The bound port (after listen).
  uint16_t port() const;
  // Serves until stop(); returns then.
  void run();
  // Serves on threads of its own and returns at once.
  void start();
  void stop();

  // Open connections now.
  size_t connections() const;

  class Impl;  // the serving state (server.cc)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wex::http
