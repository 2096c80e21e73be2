// Client connections with time bounds. The HTTP library bounds each single wait for a client
// (its read and write timeouts) but not a request as a whole, so a client that sends one byte
// every few seconds would hold its thread for ever. Here every connection is served by our own
// loop over the library's request processing, on a stream that enforces:
//
// - the request line and headers must arrive within `headers` of their first byte;
// - while reading a body or writing an answer, the connection may spend at most `stall` waiting
//   for the client without `stallBytes` moving (counted over the time spent waiting only, so a
//   handler that works for minutes before it answers is not cut; the answer is counted apart
//   from the body, so a body cut for stalling still gets its answer);
// - between requests a connection may stay idle for the library's keep-alive timeout.
//
// A connection past a bound is shut down: a read or write on it fails, the handler sees a broken
// body (or a failed write), and the thread is free again.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace wex::web {

struct ConnectionLimits {
  std::chrono::milliseconds headers{60'000};
  std::chrono::milliseconds stall{10'000};
  size_t stallBytes = 1024;
};

// Ends the connection of the request being served on this thread once its answer is written
// (for a request whose body was not read to its end: the rest cannot be told from a next
// request). Does nothing outside a BoundedServer connection.
void closeConnectionAfterAnswer();

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ConnectionLimits limits) : limits_(limits) {}

 private:
  // Called by the library, on the connection's own task, for every accepted socket.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

}  // namespace wex::web
