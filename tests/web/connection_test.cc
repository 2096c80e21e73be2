// Connections with time bounds, on a real loopback server with bounds of a fraction of a second:
// requests that arrive together or in pieces are read whole; clients that dribble are cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "web/connection.h"
#include "web/context.h"

namespace wex::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A BoundedServer on a free loopback port with one GET and one multipart POST route.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionLimits limits;
    limits.headers = 600ms;
    limits.stall = 300ms;
    server_ = std::make_unique<BoundedServer>(limits);
    server_->set_keep_alive_timeout(5);
    server_->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    server_->Post("/form", [](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      Context ctx(req, res, &reader);
      std::string seen;
      auto st = ctx.readMultipart(
          [&](const FormPart& part) {
            seen += "[" + part.name + "]";
            return true;
          },
          [&](const char* data, size_t len) {
            seen.append(data, len);
            return true;
          });
      ctx.text(st == Context::BodyStatus::kOk ? 200 : 400, seen);
      ctx.drainBody();
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  static void send(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Everything the server sends until it closes the connection or `wait` passes without a byte.
  static std::string receive(int fd, std::chrono::milliseconds wait = 3000ms) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  static size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<BoundedServer> server_;
  std::thread thread_;
  int port_ = 0;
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

TEST_F(ConnectionTest, RequestsSentTogetherAreEachAnswered) {
  int fd = connect();
  send(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n" + formRequest() +
               "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = receive(fd);
  ::close(fd);
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 3u) << got;
  EXPECT_EQ(count(got, "pong"), 2u) << got;
  EXPECT_NE(got.find("[count]3[file]PK\x03\x04"), std::string::npos) << got;
}

// The first boundary line in pieces of three bytes, a little apart: the form is read whole (the
// HTTP library's parser alone would refuse it).
TEST_F(ConnectionTest, FormArrivingInSmallPiecesIsReadWhole) {
  int fd = connect();
  const std::string request = formRequest("close");
  const size_t body = request.size() - kForm.size();
  send(fd, request.substr(0, body));
  for (size_t i = body; i < request.size(); i += 3) {
    send(fd, request.substr(i, 3));
    std::this_thread::sleep_for(2ms);
  }
  std::string got = receive(fd);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(got.find("[count]3[file]PK\x03\x04"), std::string::npos) << got;
}

TEST_F(ConnectionTest, HeadersThatNeverEndAreCutAtTheirBound) {
  int fd = connect();
  const auto start = Clock::now();
  send(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n");
  std::string got;
  // A header byte every 50 ms until the server gives up.
  for (int i = 0; i < 100; ++i) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      got = receive(fd, 2000ms);
      break;
    }
  }
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
}

TEST_F(ConnectionTest, BodyThatStallsIsCutAndAnsweredAsBroken) {
  int fd = connect();
  const std::string request = formRequest();
  const size_t body = request.size() - kForm.size();
  const auto start = Clock::now();
  send(fd, request.substr(0, body + 10));
  std::string got;
  // A body byte every 50 ms: far less than 1 KiB in the 300 ms of waiting allowed.
  for (size_t i = body + 10; i < request.size(); ++i) {
    if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) break;
  }
  got = receive(fd, 2000ms);  // ends when the server closes: no keep-alive after a cut
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

// A client that connects and sends nothing does not keep the others from being served.
TEST_F(ConnectionTest, IdleClientDoesNotBlockOthers) {
  int idle = connect();
  int fd = connect();
  send(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = receive(fd);
  ::close(fd);
  ::close(idle);
  EXPECT_NE(got.find("pong"), std::string::npos) << got;
}

}  // namespace
}  // namespace wex::web
