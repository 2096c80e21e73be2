// A small HTTP server on 127.0.0.1 for the package-source and installation tests: handlers
// registered by the test, every request counted, run on its own thread until destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace wex::testing {

class TestHttpServer {
 public:
  TestHttpServer() {
    // Counted before routing, so the count is complete when the client has its answer.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      ++requests_;
      std::lock_guard lock(mutex_);
      paths_ += req.path + "\n";
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestHttpServer() { stop(); }

  httplib::Server& server() { return server_; }

  // Binds to a free port and serves in the background; returns the origin "http://127.0.0.1:N".
  std::string start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return origin();
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The paths requested so far, one a line.
  std::string paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string paths_;
};

}  // namespace wex::testing
