// The server on loopback, driven with raw sockets: requests sent together or in pieces, clients
// that stall or idle, framings that could be read two ways, the bounds on headers, bodies and
// connections. The time bounds are a fraction of a second so that the tests stay short; every
// timed check allows several times the bound.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace wex::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking loopback client: sends bytes, reads answers or everything up to the server's close.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // True once the server closed its side (or reset the connection).
  bool closed() const { return closed_; }

  // All of `data`; false when the server is gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server closes, or until `wait` passes without a byte.
  std::string readToEnd(std::chrono::milliseconds wait = 5000ms) {
    while (fill(wait)) {
    }
    return std::exchange(pending_, std::string());
  }

  // The next whole answer (a 1xx one too), "" when none comes within `wait` of quiet.
  std::string readAnswer(std::chrono::milliseconds wait = 5000ms) {
    for (;;) {
      if (size_t n = answerSize(pending_); n > 0) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
      }
      if (!fill(wait)) return {};
    }
  }

  // Whether a byte (or the close) arrives within `wait`.
  bool readable(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One read into pending_; false on close, error or `wait` of quiet.
  bool fill(std::chrono::milliseconds wait) {
    if (closed_ || !readable(wait)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The size of the whole answer at the front of `text`, 0 when it is not all there.
  static size_t answerSize(const std::string& text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    end += 4;
    const int status = std::atoi(text.c_str() + 9);
    if (status < 200 || status == 204 || status == 304) return end;
    size_t at = text.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > end) return end;
    size_t length = std::strtoul(text.c_str() + at + 18, nullptr, 10);
    return text.size() >= end + length ? end + length : 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int statusOf(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

bool hasField(const std::string& answer, std::string_view line) {
  size_t end = answer.find("\r\n\r\n");
  size_t at = answer.find("\r\n" + std::string(line) + "\r\n");
  return at != std::string::npos && at < end;
}

// What a handler saw.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  BodyStatus status = BodyStatus::kOk;
  std::map<std::string, std::string> values;
};

const std::string kForm =
    "--b\r\nContent-Disposition: form-data; name=\"count\"\r\n\r\n3\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wex\"\r\n\r\nPK\x03\x04"
    "\r\n--b--\r\n";

std::string formRequest(std::string_view connection = "keep-alive") {
  return "POST /form HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(connection) +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
         std::to_string(kForm.size()) + "\r\n\r\n" + kForm;
}

// The request that a lenient reader would find hidden in the bytes before it.
const std::string kSmuggled = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    options_.address = "127.0.0.1";
    options_.port = 0;
    options_.headerTimeout = 500ms;
    options_.stallTimeout = 300ms;
    options_.idleTimeout = 5s;
  }

  // Records what the handler saw, then answers 200 with the body, 413 for a body beyond the
  // route's bound, 400 for a cut one.
  Handler recording() {
    return [this](Request& req, Response& res) {
      Seen seen{req.method, req.path, req.body, req.bodyStatus, req.form.values};
      for (const FormFile& f : req.form.files) {
        seen.values["file:" + f.filename] = testing::readAll(f.path);
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      switch (req.bodyStatus) {
        case BodyStatus::kOk: res.setContent(req.body, kTextType); break;
        case BodyStatus::kTooLarge: res.status = 413; break;
        case BodyStatus::kBroken: res.status = 400; break;
      }
    };
  }

  void start() {
    auto router = std::make_shared<Router>();
    router->add({"GET"}, "/ping", [](Request&, Response& res) { res.setContent("pong", kTextType); },
                {.blocking = false, .body = {}});
    router->add({"GET"}, "/x", recording());
    router->add({"POST"}, "/echo", recording(), {.blocking = true, .body = BodyPolicy::buffer(1 << 20)});
    router->add({"POST"}, "/small", recording(), {.blocking = true, .body = BodyPolicy::buffer(16)});
    router->add({"POST"}, "/form", recording(),
                {.blocking = true,
                 .body = BodyPolicy::form(1 << 20, 1024, {"file"}, [this] { return spool_.path(); })});
    // Waits on a request of its own to this server: one to an inline route, one to a blocking one.
    router->add({"GET"}, "/outer", [this](Request&, Response& res) {
      std::string got;
      for (const char* path : {"/ping", "/inner"}) {
        Client c(server_->port());
        c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        got += bodyOf(c.readAnswer(10s)) + ";";
      }
      res.setContent(got, kTextType);
    });
    router->add({"GET"}, "/inner", [](Request&, Response& res) { res.setContent("inner", kTextType); });
    router->add({"DELETE"}, "/drop", [](Request&, Response& res) {
      res.setContent("dropped", kTextType);
    });
    server_ = std::make_unique<Server>(options_, router);
    Status listening = server_->listen();
    ASSERT_TRUE(listening) << listening.error().message();
    server_->start();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t handled(std::string_view path) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }

  uint16_t port() const { return server_->port(); }

  testing::ScopedTempDir spool_;
  ServerOptions options_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RequestsSentTogetherAreEachAnsweredInOrder) {
  start();
  Client c(port());
  ASSERT_TRUE(c.connected());
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
         "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    std::string answer = c.readAnswer();
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_TRUE(hasField(answer, "X-Content-Type-Options: nosniff")) << answer;
    bodies.push_back(bodyOf(answer));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"pong", "hello", "abcde", "pong"}));
  EXPECT_EQ(c.readToEnd(), "");
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, FormsSentTogetherOrInSmallPiecesAreReadWhole) {
  start();
  {
    Client c(port());
    c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n" + formRequest() + formRequest("close"));
    std::string got = c.readToEnd();
    EXPECT_EQ(countOf(got, "HTTP/1.1 200 OK"), 3u) << got;
    EXPECT_TRUE(c.closed());
  }
  {
    // The body in pieces of three bytes, a little apart.
    Client c(port());
    const std::string request = formRequest("close");
    const size_t header = request.size() - kForm.size();
    c.send(request.substr(0, header));
    for (size_t i = header; i < request.size(); i += 3) {
      c.send(request.substr(i, 3));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(statusOf(c.readAnswer()), 200);
  }
  std::vector<Seen> forms = seen();
  ASSERT_EQ(forms.size(), 3u);
  for (const Seen& s : forms) {
    EXPECT_EQ(s.status, BodyStatus::kOk);
    EXPECT_EQ(s.values, (std::map<std::string, std::string>{{"count", "3"},
                                                             {"file:a.wex", "PK\x03\x04"}}));
  }
}

TEST_F(ServerTest, HeadersThatNeverEndAreCutAtTheirBound) {
  start();
  Client c(port());
  const auto begin = Clock::now();
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  // A header byte every 50 ms until the server gives up.
  for (int i = 0; i < 100 && !c.readable(50ms); ++i) {
    if (!c.send("a")) break;
  }
  std::string got = c.readToEnd();
  const auto took = Clock::now() - begin;
  EXPECT_TRUE(c.closed());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
}

TEST_F(ServerTest, BodyThatStallsIsCutAndTheHandlerSeesItBroken) {
  start();
  Client c(port());
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b');
  const size_t header = request.size() - 100;
  const auto begin = Clock::now();
  c.send(request.substr(0, header + 10));
  // A body byte every 50 ms: far less than 1 KiB in each 300 ms allowed.
  for (size_t i = header + 10; i < request.size() && !c.readable(50ms); ++i) {
    if (!c.send(request.substr(i, 1))) break;
  }
  std::string answer = c.readAnswer();
  const auto took = Clock::now() - begin;
  EXPECT_EQ(statusOf(answer), 400) << answer;
  EXPECT_TRUE(hasField(answer, "Connection: close")) << answer;
  EXPECT_LT(took, 4000ms);
  c.readToEnd();
  EXPECT_TRUE(c.closed());
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].status, BodyStatus::kBroken);
}

TEST_F(ServerTest, IdleClientsDoNotBlockOthers) {
  // Bounds far beyond the wait below: the answer cannot come from the others being cut.
  options_.serveThreads = 1;
  options_.headerTimeout = 20s;
  options_.stallTimeout = 20s;
  start();
  Client idle(port());
  Client partial(port());
  partial.send("GET /ping HTTP/1.1\r\nHo");
  Client body(port());
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Client c(port());
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto begin = Clock::now();
  std::string answer = c.readAnswer();
  EXPECT_EQ(bodyOf(answer), "pong") << answer;
  EXPECT_LT(Clock::now() - begin, 10s);
}

// Framings that two readers could split differently: refused, the connection closed, and the
// request hidden behind them never reached.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndWhatFollowsNeverAnswered) {
  start();
  const std::string smuggledLength = std::to_string(kSmuggled.size());
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"GET with a body", "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + smuggledLength +
                              "\r\n\r\n" + kSmuggled, 400},
      {"HEAD with a body", "HEAD /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + smuggledLength +
                               "\r\n\r\n" + kSmuggled, 400},
      {"OPTIONS with a body", "OPTIONS /ping HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  smuggledLength + "\r\n\r\n" + kSmuggled, 400},
      {"GET with a chunked body", "GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                  "\r\n0\r\n\r\n" + kSmuggled, 400},
      {"two different lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                "Content-Length: " + std::to_string(5 + kSmuggled.size()) +
                                    "\r\n\r\nhello" + kSmuggled, 400},
      {"two equal lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                            "Content-Length: 5\r\n\r\nhello" + kSmuggled, 400},
      {"a list of lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello" +
                                kSmuggled, 400},
      {"a signed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello" +
                              kSmuggled, 400},
      {"blank before the colon", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n"
                                 "Content-Length: 5\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"hex prefix in a chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                                     "\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunked and a length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"a length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Length: 5\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"gzip before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked"
                              "\r\n\r\n0\r\n\r\n" + kSmuggled, 501},
      {"chunked before gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip"
                              "\r\n\r\n0\r\n\r\n" + kSmuggled, 501},
      {"an unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity"
                            "\r\n\r\n" + kSmuggled, 501},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              "\r\n0\r\n\r\n" + kSmuggled, 400},
      {"obsolete line folding", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\n"
                                "hello" + kSmuggled, 400},
      {"a field that begins with a blank", "POST /echo HTTP/1.1\r\nHost: x\r\n Content-Length: "
                                           "5\r\n\r\nhello" + kSmuggled, 400},
      {"bare LF line ends", "POST /echo HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello" + kSmuggled,
       400},
      {"a bare LF in the header", "POST /echo HTTP/1.1\r\nHost: x\nContent-Length: 5\r\n\r\nhello" +
                                      kSmuggled, 400},
      {"a bare CR", "POST /echo HTTP/1.1\r\nHost: x\rContent-Length: 5\r\n\r\nhello" + kSmuggled,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    std::string got = client.readToEnd();
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(statusOf(got), c.status) << got;
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(hasField(got, "Connection: close")) << got;
    EXPECT_TRUE(hasField(got, "X-Content-Type-Options: nosniff")) << got;
  }
  EXPECT_EQ(handled("/x"), 0u);
  EXPECT_EQ(handled("/echo"), 0u);  // refused before any handler ran
}

TEST_F(ServerTest, HeaderBlockIsBoundedAt64KiB) {
  start();
  const struct {
    size_t fieldBytes;
    int status;
  } cases[] = {{60 << 10, 200}, {70 << 10, 431}, {1 << 20, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fieldBytes);
    Client client(port());
    client.send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(c.fieldBytes, 'a') +
                "\r\n\r\n" + kSmuggled);
    std::string answer = client.readAnswer();
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(statusOf(client.readAnswer()), 200);  // the next request on the same connection
    } else {
      EXPECT_TRUE(hasField(answer, "Connection: close")) << answer;
      EXPECT_EQ(client.readToEnd(), "");
      EXPECT_TRUE(client.closed());
    }
  }
  EXPECT_EQ(handled("/x"), 1u);
}

// A declared length beyond the route's bound is answered at once, before any of the body is
// sent, and never invited with 100 Continue.
TEST_F(ServerTest, BodyBeyondTheRoutesBoundIsAnsweredBeforeItIsSent) {
  start();
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect);
    Client c(port());
    c.send(std::string("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n") +
           (expect ? "Expect: 100-continue\r\n" : "") + "\r\n");
    std::string answer = c.readAnswer();
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_TRUE(hasField(answer, "Connection: close")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    c.send(std::string(1000, 'z'));
    EXPECT_EQ(c.readToEnd(), "");
    EXPECT_TRUE(c.closed());
  }
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 2u);
  for (const Seen& one : s) {
    EXPECT_EQ(one.status, BodyStatus::kTooLarge);
    EXPECT_EQ(one.body, "");
  }
}

TEST_F(ServerTest, BodyThatGrowsBeyondTheBoundWhileChunkedIsTooLarge) {
  start();
  Client c(port());
  c.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "10\r\n0123456789abcdef\r\n1\r\nz\r\n0\r\n\r\n" + kSmuggled);
  std::string answer = c.readAnswer();
  EXPECT_EQ(statusOf(answer), 413) << answer;
  EXPECT_TRUE(hasField(answer, "Connection: close")) << answer;
  EXPECT_EQ(c.readToEnd(), "");
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].status, BodyStatus::kTooLarge);
  EXPECT_EQ(handled("/x"), 0u);
}

TEST_F(ServerTest, SmallBodyWithExpectIsInvitedWithContinue) {
  start();
  Client c(port());
  c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  std::string answer = c.readAnswer();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(bodyOf(answer), "hello");
  EXPECT_FALSE(hasField(answer, "Connection: close")) << answer;
  // The connection carries the next request.
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "pong");
}

TEST_F(ServerTest, SmallBodyForARouteWithoutOneIsInvitedAndDropped) {
  start();
  Client c(port());
  // A route that reads no body still invites a small one it will drop, so that the client does
  // not wait before sending it, and the connection goes on.
  c.send("DELETE /drop HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("GET /");  // five bytes of body that look like the start of a request
  std::string answer = c.readAnswer();
  EXPECT_EQ(bodyOf(answer), "dropped") << answer;
  EXPECT_FALSE(hasField(answer, "Connection: close")) << answer;
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "pong");
}

TEST_F(ServerTest, Http10WithKeepAliveIsToldItStays) {
  start();
  Client c(port());
  c.send("GET /ping HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  std::string answer = c.readAnswer();
  EXPECT_TRUE(hasField(answer, "Connection: keep-alive")) << answer;
  c.send("GET /ping HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "pong");
}

TEST_F(ServerTest, Http10WithoutKeepAliveCloses) {
  start();
  Client c(port());
  c.send("GET /ping HTTP/1.0\r\nHost: x\r\n\r\n");
  std::string got = c.readToEnd();
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u) << got;
  EXPECT_EQ(statusOf(got), 200) << got;
  EXPECT_EQ(bodyOf(got), "pong");
  EXPECT_TRUE(hasField(got, "Connection: close")) << got;
  EXPECT_TRUE(hasField(got, "X-Content-Type-Options: nosniff")) << got;
}

TEST_F(ServerTest, EveryAnswerSaysNoSniff) {
  start();
  Client c(port());
  c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"               // inline route
         "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"                  // blocking route
         "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"            // no route
         "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"  // no route for POST
         "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n");             // refused
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) {
    std::string answer = c.readAnswer();
    statuses.push_back(statusOf(answer));
    EXPECT_TRUE(hasField(answer, "X-Content-Type-Options: nosniff")) << answer;
  }
  // A version other than 1.0 and 1.1 is a request we cannot read: 400, like other such lines.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 404, 400}));
}

// Handlers that wait on other requests to this very server finish: blocking handlers run on
// workers of their own, never on the threads that serve the inline routes.
TEST_F(ServerTest, HandlerWaitingOnTheSameServerCompletes) {
  options_.serveThreads = 2;
  start();
  std::vector<std::future<std::string>> outers;
  for (int i = 0; i < 4; ++i) {
    outers.push_back(std::async(std::launch::async, [this] {
      Client c(port());
      c.send("GET /outer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      return bodyOf(c.readAnswer(20s));
    }));
  }
  for (auto& f : outers) EXPECT_EQ(f.get(), "pong;inner;");
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreTurnedAway) {
  options_.maxConnections = 3;
  start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port()));
    // An answer proves the server holds the connection.
    open.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(bodyOf(open.back()->readAnswer()), "pong");
  }
  EXPECT_EQ(server_->connections(), 3u);
  {
    Client fourth(port());
    fourth.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = fourth.readToEnd();
    EXPECT_TRUE(fourth.closed());
    EXPECT_EQ(statusOf(got), 503) << got;
    EXPECT_TRUE(hasField(got, "Connection: close")) << got;
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u) << got;
  }
  EXPECT_EQ(handled("/x"), 0u);
  open.front()->close();
  const auto deadline = Clock::now() + 5s;
  while (server_->connections() > 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->connections(), 2u);
  Client next(port());
  next.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(next.readAnswer()), "pong");
  // The ones that stayed are still served.
  open.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(open.back()->readAnswer()), "pong");
}

// After stop() the port takes no new connection, even while the server object lives on.
TEST_F(ServerTest, StopClosesThePort) {
  start();
  {
    Client c(port());
    c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(bodyOf(c.readAnswer()), "pong");
  }
  server_->stop();
  const auto deadline = Clock::now() + 5s;
  bool refused = false;
  while (!refused && Clock::now() < deadline) {
    refused = !Client(port()).connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace wex::http
