#include "http/server.h"

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/url.h"
#include "http/form_reader.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"

namespace wex::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = size_t{64} << 10;
// Below the allocator's threshold for mapping memory of its own: a chunk is cheap to take and
// give back for every answer.
constexpr size_t kWriteChunk = size_t{64} << 10;
// The kernel's send buffer per connection (it doubles the figure for its bookkeeping): enough
// for a full-speed download on a home network.
constexpr int kSendBuffer = 512 << 10;
// A body sent to a route that takes none is read and dropped up to this size; a larger one
// ends the connection after the answer.
constexpr uint64_t kDiscardLimit = uint64_t{64} << 10;
// After an answer that leaves a body unread, the connection is closed gracefully: what the
// client still sends is read and dropped for this long, so that its own close does not destroy
// the answer in its receive buffer.
constexpr auto kLinger = std::chrono::seconds(2);

const char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n"
    "503 Server too busy\n";

// Header values from handlers may carry outside text: a line break would start a new field.
void appendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The Location of a trailing-slash redirect: the other path, escaped, with the query.
std::string redirectLocation(const Request& req, const std::string& path) {
  std::string out = escapePath(path);
  size_t q = req.target.find('?');
  if (q != std::string::npos) out += req.target.substr(q);
  return out;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions o, std::shared_ptr<const Router> r)
      : options(std::move(o)),
        router(std::move(r)),
        workers(std::max<size_t>(options.maxConnections, 16)) {}

  void accept();

  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::atomic<size_t> connections{0};
  std::atomic<bool> stopping{false};
  WorkerPool workers;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::vector<std::thread> threads;
  uint16_t port = 0;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server),
        options_(server.options),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {
    ++server_.connections;
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    // What the kernel may hold unsent per connection, bounded: a thousand clients that stop
    // reading must not take the machine's TCP memory (each would otherwise grow to 4 MiB).
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    buffer_.resize(kReadChunk);
  }

  ~Connection() {
    finishAnswer();
    removeSpooledFiles();
    --server_.connections;
  }

  void start() { nextRequest(true); }

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kLinger, kClosed };

  // --- reading -------------------------------------------------------------------------------

  size_t buffered() const { return end_ - begin_; }
  const char* data() const { return buffer_.data() + begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  void readSome() {
    if (begin_ > 0 && end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) {
      // Only a header block still in the making fills the buffer: it may grow to the bound.
      buffer_.resize(std::min(buffer_.size() * 2, options_.maxHeaderBytes + kReadChunk));
      if (end_ == buffer_.size()) {
        refuse(431, "header too large");
        return;
      }
    }
    socket_.async_read_some(
        asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (phase_ == Phase::kBody) {
        bodyCut();
      } else {
        close();
      }
      return;
    }
    end_ += n;
    switch (phase_) {
      case Phase::kIdle:
        phase_ = Phase::kHeader;
        requestStart_ = Clock::now();
        arm(options_.headerTimeout);
        parseHeader();
        break;
      case Phase::kHeader: parseHeader(); break;
      case Phase::kBody:
        progress(n);
        parseBody();
        break;
      case Phase::kLinger:
        consume(buffered());
        readSome();
        break;
      default: break;
    }
  }

  void nextRequest(bool first) {
    parser_ = std::make_unique<RequestParser>(options_.maxHeaderBytes);
    parser_->request().remoteAddr = remote_;
    res_ = Response();
    route_ = nullptr;
    params_.clear();
    closeAfter_ = false;
    unreadBody_ = false;
    formReader_.reset();
    formStopped_ = false;
    overLimit_ = false;
    received_ = 0;
    answered_ = false;
    if (buffer_.size() > kReadChunk && buffered() <= kReadChunk) {
      std::memmove(buffer_.data(), data(), buffered());
      end_ = buffered();
      begin_ = 0;
      buffer_.resize(kReadChunk);
      buffer_.shrink_to_fit();
    }
    if (buffered() > 0) {
      phase_ = Phase::kHeader;
      requestStart_ = Clock::now();
      arm(options_.headerTimeout);
      parseHeader();
      return;
    }
    phase_ = Phase::kIdle;
    // A new connection owes its first request within the header bound; a kept-alive one may
    // rest until the idle bound.
    arm(first ? options_.headerTimeout : options_.idleTimeout);
    readSome();
  }

  void parseHeader() {
    size_t taken = parser_->feed(data(), buffered());
    if (parser_->state() == RequestParser::State::kRefused) {
      refuse(parser_->refusedStatus(), parser_->refusedReason());
      return;
    }
    consume(taken);
    if (parser_->state() == RequestParser::State::kHeader) {
      readSome();
      return;
    }
    onHeader();
  }

  Request& req() { return parser_->request(); }

  void onHeader() {
    Request& r = req();
    if (r.path.find('\0') == std::string::npos) {
      if (auto m = server_.router->match(r.method, r.path)) {
        route_ = m->route;
        r.params = std::move(m->params);
      }
    }
    static const BodyPolicy kNoBody;
    const BodyPolicy& policy = route_ != nullptr ? route_->options.body : kNoBody;
    if (parser_->state() == RequestParser::State::kDone || !parser_->hasBody()) {
      dispatch();
      return;
    }
    auto length = parser_->contentLength();
    if (policy.kind == BodyPolicy::Kind::kNone) {
      if (!length || *length > kDiscardLimit) {
        closeAfter_ = true;
        unreadBody_ = true;
        dispatch();
        return;
      }
    } else if (length && *length > policy.maxBytes) {
      // Refused before any of it is read, and without inviting it with 100 Continue.
      r.bodyStatus = BodyStatus::kTooLarge;
      closeAfter_ = true;
      unreadBody_ = true;
      dispatch();
      return;
    }
    if (policy.kind != BodyPolicy::Kind::kNone && policy.admit && !policy.admit(r, res_)) {
      closeAfter_ = true;
      unreadBody_ = true;
      removeSpooledFiles();
      writeAnswer();
      return;
    }
    if (r.version >= 11 && iequals(r.header("Expect"), "100-continue")) {
      phase_ = Phase::kWrite;
      arm(options_.stallTimeout);
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = shared_from_this(), &policy](const error_code& ec, size_t) {
                          if (ec || self->phase_ == Phase::kClosed) {
                            self->close();
                            return;
                          }
                          self->startBody(policy);
                        });
      return;
    }
    startBody(policy);
  }

  void startBody(const BodyPolicy& policy) {
    phase_ = Phase::kBody;
    moved_ = 0;
    arm(options_.stallTimeout);
    Request& r = req();
    const uint64_t max = policy.kind == BodyPolicy::Kind::kNone ? kDiscardLimit : policy.maxBytes;
    switch (policy.kind) {
      case BodyPolicy::Kind::kNone:
        parser_->setBodySink([this, max](const char*, size_t n) {
          received_ += n;
          if (received_ > max) overLimit_ = true;
          return !overLimit_;
        });
        break;
      case BodyPolicy::Kind::kBuffer:
        parser_->setBodySink([this, &r, max](const char* d, size_t n) {
          received_ += n;
          if (received_ > max) {
            overLimit_ = true;
            return false;
          }
          r.body.append(d, n);
          return true;
        });
        break;
      case BodyPolicy::Kind::kForm:
        formReader_ = std::make_unique<FormReader>(
            r.headers, policy, r.form,
            policy.onFileStart ? std::function<void()>([&r, &policy] { policy.onFileStart(r); })
                               : nullptr);
        parser_->setBodySink([this, max](const char* d, size_t n) {
          received_ += n;
          if (received_ > max) {
            overLimit_ = true;
            return false;
          }
          // Once the form has stopped, the rest of a body within its bound is read and
          // dropped, so that the connection can carry the answer and the next request.
          if (!formStopped_ && !formReader_->feed(d, n)) formStopped_ = true;
          return true;
        });
        break;
    }
    parseBody();
  }

  void parseBody() {
    size_t taken = parser_->feed(data(), buffered());
    consume(taken);
    if (parser_->stopped()) {
      req().bodyStatus = BodyStatus::kTooLarge;
      closeAfter_ = true;
      unreadBody_ = true;
      endBody();
      return;
    }
    if (parser_->state() == RequestParser::State::kRefused) {
      refuse(parser_->refusedStatus(), parser_->refusedReason());
      return;
    }
    if (parser_->state() == RequestParser::State::kDone) {
      endBody();
      return;
    }
    readSome();
  }

  // The body ended (or stopped): the form's own verdict, then the handler.
  void endBody() {
    Request& r = req();
    if (formReader_) {
      BodyStatus formStatus = formReader_->finish();
      formReader_.reset();
      if (r.bodyStatus == BodyStatus::kOk) r.bodyStatus = formStatus;
    }
    dispatch();
  }

  // The client stalled or went away in the middle of its body: the handler answers a cut body.
  void bodyCut() {
    Request& r = req();
    r.bodyStatus = BodyStatus::kBroken;
    closeAfter_ = true;
    unreadBody_ = true;
    if (formReader_) {
      (void)formReader_->finish();
      formReader_.reset();
    }
    dispatch();
  }

  void progress(size_t n) {
    moved_ += n;
    if (moved_ >= options_.stallBytes) {
      moved_ = 0;
      arm(options_.stallTimeout);
    }
  }

  // --- handling ------------------------------------------------------------------------------

  void dispatch() {
    phase_ = Phase::kHandler;
    disarm();
    handlerStart_ = Clock::now();
    if (route_ != nullptr && route_->options.blocking) {
      server_.workers.post([self = shared_from_this()] {
        self->runHandler();
        asio::post(self->socket_.get_executor(), [self] { self->writeAnswer(); });
      });
      return;
    }
    runHandler();
    writeAnswer();
  }

  void runHandler() {
    Request& r = req();
    try {
      if (route_ != nullptr) {
        route_->handler(r, res_);
      } else if (auto other = r.path.find('\0') == std::string::npos
                                  ? server_.router->trailingSlashRedirect(r.method, r.path)
                                  : std::nullopt) {
        res_.status = r.method == "GET" ? 301 : 307;
        res_.setHeader("Location", redirectLocation(r, *other));
      } else if (options_.notFound) {
        options_.notFound(r, res_);
      } else {
        res_.status = 404;
        res_.setContent("404 page not found", kTextType);
      }
    } catch (const std::exception& e) {
      handlerFailed(e.what());
    } catch (...) {
      handlerFailed("unknown exception");
    }
    removeSpooledFiles();
  }

  void handlerFailed(std::string_view what) {
    if (options_.onHandlerException) options_.onHandlerException(req(), what);
    finishAnswer();
    res_ = Response();
    res_.status = 500;
  }

  void removeSpooledFiles() {
    if (!parser_) return;
    for (const FormFile& f : req().form.files) {
      if (!f.path.empty()) (void)::unlink(f.path.c_str());
    }
    req().form.files.clear();
  }

  void refuse(int status, std::string reason) {
    (void)reason;
    res_ = Response();
    res_.status = status;
    std::string text = fmt::format("{} {}", status, reasonPhrase(status));
    res_.setContent(std::move(text), kTextType);
    closeAfter_ = true;
    unreadBody_ = true;
    refused_ = true;
    if (formReader_) {
      (void)formReader_->finish();
      formReader_.reset();
    }
    removeSpooledFiles();
    writeAnswer();
  }

  // --- writing -------------------------------------------------------------------------------

  void writeAnswer() {
    if (phase_ == Phase::kClosed) {
      finishAnswer();
      return;
    }
    phase_ = Phase::kWrite;
    moved_ = 0;
    arm(options_.stallTimeout);
    Request& r = req();
    keepAlive_ = !closeAfter_ && !res_.close && !server_.stopping && !refused_ &&
                 parser_->state() == RequestParser::State::kDone && parser_->keepAlive();
    if (parser_->state() != RequestParser::State::kDone &&
        parser_->state() != RequestParser::State::kRefused && !unreadBody_) {
      unreadBody_ = true;  // the handler answered before the body was read
    }
    const int status = res_.status;
    const bool bodiless = status < 200 || status == 204 || status == 304;
    const bool sendBody = !bodiless && r.method != "HEAD";
    head_.clear();
    head_ += fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    bool haveLength = false;
    for (const auto& [name, value] : res_.headers) {
      if (iequals(name, "Connection")) continue;
      if (iequals(name, "Content-Length")) haveLength = true;
      head_ += name;
      head_ += ": ";
      appendFieldValue(head_, value);
      head_ += "\r\n";
    }
    if (!haveLength && !bodiless) {
      uint64_t size = res_.source ? res_.source->size() : res_.body.size();
      head_ += fmt::format("Content-Length: {}\r\n", size);
    }
    if (!res_.headers.has("X-Content-Type-Options")) head_ += "X-Content-Type-Options: nosniff\r\n";
    if (!keepAlive_) {
      head_ += "Connection: close\r\n";
    } else if (r.version < 11) {
      head_ += "Connection: keep-alive\r\n";  // an HTTP/1.0 client closes without it
    }
    head_ += "\r\n";
    headSent_ = 0;
    memSent_ = 0;
    sourceAt_ = 0;
    sourceEnd_ = 0;
    chunkAt_ = chunkEnd_ = 0;
    memory_ = std::string_view(res_.body);
    if (!sendBody) {
      res_.body.clear();
      res_.source.reset();
      memory_ = {};
    } else if (res_.source) {
      // A body in memory that outlives the answer goes out from there; any other is read in
      // chunks as the client takes it.
      memory_ = res_.source->memory();
      if (memory_.empty()) sourceEnd_ = res_.source->size();
    }
    writeSome();
  }

  void writeSome() {
    // The next chunk of a streamed body is read before the head is sent, so that a small answer
    // leaves in one write.
    if (res_.source && chunkAt_ == chunkEnd_ && sourceAt_ < sourceEnd_) {
      if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kWriteChunk);
      size_t want = static_cast<size_t>(std::min<uint64_t>(kWriteChunk, sourceEnd_ - sourceAt_));
      ssize_t got = res_.source->read(chunk_.get(), want, sourceAt_);
      if (got <= 0) {
        // The promised length cannot be kept: the connection ends short.
        answerDone(false);
        return;
      }
      sourceAt_ += static_cast<uint64_t>(got);
      chunkAt_ = 0;
      chunkEnd_ = static_cast<size_t>(got);
    }
    std::array<asio::const_buffer, 3> bufs{
        asio::buffer(head_.data() + headSent_, head_.size() - headSent_),
        asio::buffer(memory_.data() + memSent_, memory_.size() - memSent_),
        asio::buffer(chunk_.get() + chunkAt_, chunkEnd_ - chunkAt_)};
    if (asio::buffer_size(bufs) == 0) {
      answerDone(true);
      return;
    }
    socket_.async_write_some(bufs, [self = shared_from_this()](const error_code& ec, size_t n) {
      self->onWrite(ec, n);
    });
  }

  void onWrite(const error_code& ec, size_t n) {
    if (ec || phase_ == Phase::kClosed) {
      answerDone(false);
      return;
    }
    progress(n);
    size_t inHead = std::min(n, head_.size() - headSent_);
    headSent_ += inHead;
    n -= inHead;
    size_t inMem = std::min(n, memory_.size() - memSent_);
    memSent_ += inMem;
    n -= inMem;
    chunkAt_ += n;
    writeSome();
  }

  void answerDone(bool sent) {
    disarm();
    if (options_.log && !req().method.empty()) {
      options_.log(req(), res_, Clock::now() - requestStart_);
    }
    finishAnswer();
    res_.source.reset();
    memory_ = {};
    chunk_.reset();
    if (!sent) {
      close();
      return;
    }
    if (keepAlive_) {
      nextRequest(false);
      return;
    }
    if (unreadBody_) {
      linger();
      return;
    }
    close();
  }

  void finishAnswer() {
    if (answered_) return;
    answered_ = true;
    if (res_.onDone) {
      auto done = std::move(res_.onDone);
      res_.onDone = nullptr;
      done();
    }
  }

  void linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    phase_ = Phase::kLinger;
    consume(buffered());
    arm(kLinger);
    readSome();
  }

  void close() {
    phase_ = Phase::kClosed;
    disarm();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // --- deadlines -----------------------------------------------------------------------------

  void arm(Clock::duration d) {
    ++timerGeneration_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = timerGeneration_](const error_code& ec) {
      if (ec || gen != self->timerGeneration_) return;
      self->onTimeout();
    });
  }

  void disarm() {
    ++timerGeneration_;
    timer_.cancel();
  }

  void onTimeout() {
    switch (phase_) {
      case Phase::kBody: {
        // The pending read ends with an error and the body counts as cut.
        error_code ec;
        socket_.cancel(ec);
        break;
      }
      case Phase::kHandler: break;
      case Phase::kWrite: {
        // A client that stopped taking its answer: reset rather than close, so that the kernel
        // drops what it still holds for it at once. Closed normally, the unsent data of many
        // such clients would fill the machine's TCP memory and slow every other connection.
        error_code ec;
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
        close();
        break;
      }
      default: close(); break;
    }
  }

  Server::Impl& server_;
  const ServerOptions& options_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timerGeneration_ = 0;
  std::string remote_;
  Phase phase_ = Phase::kIdle;

  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;

  std::unique_ptr<RequestParser> parser_;
  const Route* route_ = nullptr;
  std::map<std::string, std::string> params_;
  std::unique_ptr<FormReader> formReader_;
  bool formStopped_ = false;
  bool overLimit_ = false;
  uint64_t received_ = 0;
  size_t moved_ = 0;
  bool closeAfter_ = false;
  bool unreadBody_ = false;
  bool refused_ = false;
  bool keepAlive_ = false;
  Clock::time_point requestStart_ = Clock::now();
  Clock::time_point handlerStart_;

  Response res_;
  bool answered_ = false;
  std::string head_;
  size_t headSent_ = 0;
  size_t memSent_ = 0;
  std::string_view memory_;        // the body's bytes in memory: res_.body, or the source's own
  std::unique_ptr<char[]> chunk_;  // the streamed body's chunk being written
  size_t chunkAt_ = 0;
  size_t chunkEnd_ = 0;
  uint64_t sourceAt_ = 0;
  uint64_t sourceEnd_ = 0;
};

}  // namespace

void Server::Impl::accept() {
  // Handlers hold the Impl by pointer: it owns the io_context, which destroys them first.
  acceptor.async_accept(
      asio::make_strand(io), [self = this](const error_code& ec, tcp::socket socket) {
        if (self->stopping) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors (or another passing failure): pause instead of spinning.
          self->acceptPause.expires_after(std::chrono::milliseconds(50));
          self->acceptPause.async_wait([self](const error_code& e) {
            if (!e) self->accept();
          });
          return;
        }
        if (self->connections.load() >= self->options.maxConnections) {
          error_code ignored;
          socket.non_blocking(true, ignored);
          socket.write_some(asio::buffer(kBusyAnswer, sizeof kBusyAnswer - 1), ignored);
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        } else {
          std::make_shared<Connection>(*self, std::move(socket))->start();
        }
        self->accept();
      });
}

Server::Server(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

Server::~Server() {
  stop();
  impl_->workers.waitIdle();
  impl_->io.stop();
  for (std::thread& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Status Server::listen() {
  raiseDescriptorLimit();
  const std::string where =
      fmt::format("listen tcp {}:{}", impl_->options.address, impl_->options.port);
  error_code ec;
  auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return fail(where + ": " + ec.message());
  tcp::endpoint endpoint(address, impl_->options.port);
  tcp::acceptor& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (ec) return fail(where + ": socket: " + ec.message());
  // Only SO_REUSEADDR: a second instance must fail to start rather than share the port.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) {
    std::string text = ec.message();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fail(where + ": bind: " + text);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + ec.message());
  impl_->port = a.local_endpoint(ec).port();
  return {};
}

uint16_t Server::port() const { return impl_->port; }

void Server::start() {
  unsigned n = impl_->options.serveThreads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  impl_->accept();
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          // A handler that threw on a serving thread: that connection is lost, serving goes on.
        }
      }
    });
  }
}

void Server::run() {
  start();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  // The serving threads stop only after the listening socket is closed: stopping them first
  // could leave the close undone, and the port would keep taking connections that no one serves.
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->acceptPause.cancel();
    impl->io.stop();
  });
  // Not serving (or never started): no thread would run the close.
  if (impl_->threads.empty()) {
    error_code ec;
    impl_->acceptor.close(ec);
    impl_->io.stop();
  }
}

size_t Server::connections() const { return impl_->connections.load(); }

}  // namespace wex::http
