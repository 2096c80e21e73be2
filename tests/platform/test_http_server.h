// A small HTTP server on 127.0.0.1 for the package-source and installation tests: routes
// registered by the test, every request counted, served on threads of its own until stop() or
// destruction.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/file_serving.h"
#include "http/router.h"
#include "http/server.h"

namespace wex::testing {

class TestHttpServer {
 public:
  TestHttpServer() = default;
  ~TestHttpServer() { stop(); }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Routes to serve (before start()). A pattern may end in a catch-all ("/dl/*rest") whose
  // handler reads the rest from req.param("rest").
  void get(std::string pattern, http::Handler handler) {
    router_.add({"GET", "HEAD"}, std::move(pattern), std::move(handler));
  }
  // Serves the files below `dir` under `prefix` ("/wex-install").
  void mount(const std::string& prefix, std::filesystem::path dir) {
    get(prefix + "/*filepath", [dir = std::move(dir)](http::Request& req, http::Response& res) {
      const std::string& rel = req.param("filepath");
      // Only names below the folder: no segment may climb out of it.
      if (rel.find("/../") != std::string::npos || rel.ends_with("/..")) {
        res.status = 404;
        res.setContent("404 page not found", http::kTextType);
        return;
      }
      http::serveDiskFile(req, res, dir / rel.substr(1));
    });
  }

  // Binds to a free port and serves in the background; returns the origin "http://127.0.0.1:N".
  std::string start() {
    // Counted as the handler starts, so the count is complete when the client has its answer.
    auto counted = std::make_shared<http::Router>();
    for (const http::Route& route : router_.routes()) {
      counted->add(route.methods, route.pattern, countFirst(route.handler), route.options);
    }
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.notFound = countFirst([](http::Request&, http::Response& res) {
      res.status = 404;
      res.setContent("404 page not found", http::kTextType);
    });
    server_ = std::make_unique<http::Server>(std::move(options), std::move(counted));
    if (Status s = server_->listen(); !s) throw std::runtime_error(s.error().message());
    port_ = server_->port();
    server_->start();
    return origin();
  }
  // Stops serving and closes the port: later connections are refused.
  void stop() { server_.reset(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The paths requested so far, one a line.
  std::string paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  http::Handler countFirst(http::Handler handler) {
    return [this, handler = std::move(handler)](http::Request& req, http::Response& res) {
      ++requests_;
      {
        std::lock_guard lock(mutex_);
        paths_ += req.path + "\n";
      }
      handler(req, res);
    };
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string paths_;
};

}  // namespace wex::testing
