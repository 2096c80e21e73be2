#include "web/server.h"

#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "web/connection.h"
#include "web/context.h"
#include "web/file_server.h"
#include "web/handlers.h"
#include "web/json_request.h"

namespace wex::web {
namespace {

// A task queue that gives every connection a thread of its own. shutdown() waits for them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
    }
    try {
      std::thread([this, task] {
        (*task)();
        taskDone();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread rather than drop it.
      (*task)();
      taskDone();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void taskDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
};

// The most all header lines of one request may hold together; more is answered 431.
constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// The start of the request being served on this thread (connections are sequential per thread).
thread_local std::chrono::steady_clock::time_point tRequestStart;
thread_local bool tRequestTimed = false;

std::string localStamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// A duration the way people read it: "850ns", "12.5µs", "3.2ms", "1.25s".
std::string formatLatency(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

// The path as a quoted string with control characters escaped, so a log line stays one line.
std::string quotePath(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void logRequest(const httplib::Request& req, const httplib::Response& res, bool colors) {
  auto latency = tRequestTimed ? std::chrono::steady_clock::now() - tRequestStart
                               : std::chrono::steady_clock::duration::zero();
  tRequestTimed = false;
  std::string status = fmt::format(" {:3d} ", res.status);
  std::string method = fmt::format(" {:<7} ", req.method);
  if (colors) {
    const char* sc = res.status >= 500   ? "\x1b[97;41m"
                     : res.status >= 400 ? "\x1b[90;43m"
                     : res.status >= 300 ? "\x1b[90;47m"
                                         : "\x1b[97;42m";
    status = sc + status + "\x1b[0m";
    method = "\x1b[97;44m" + method + "\x1b[0m";
  }
  std::string target = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) target += req.target.substr(q);
  printOut(fmt::format("[WEB] {} |{}| {:>13} | {:>15} |{} {}\n", localStamp("%Y/%m/%d - %H:%M:%S"),
                       status,
                       formatLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                       req.remote_addr, method, quotePath(target)));
}

// The recovery block for a handler that failed with an exception.
void logRecovery(const httplib::Request& req, std::string_view what) {
  std::string block =
      fmt::format("[Recovery] {} panic recovered:\n{} {} {}\n", localStamp("%Y/%m/%d - %H:%M:%S"),
                  req.method, req.target, req.version);
  for (const auto& [key, value] : req.headers) {
    bool hidden = ::strcasecmp(key.c_str(), "Authorization") == 0;
    block += key + ": " + (hidden ? std::string("*") : value) + "\n";
  }
  block += fmt::format("{}\n", what);
  printErr(block);
}

// Static files of the embedded tree, the way a file server treats a folder: "/static/" lists the
// root, a folder without its trailing slash is redirected to it.
void serveEmbedded(Context& ctx, const EmbeddedTree& tree) {
  std::string upath = ctx.param("filepath");
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  std::string clean = cleanPath(upath);
  std::string rel = clean == "/" ? "" : clean.substr(1);
  if (const EmbeddedFile* f = tree.file(rel)) {
    if (upath.back() == '/') {
      ctx.redirect(301, "../" + escapePathSegment(baseName(clean)));
      return;
    }
    FileSource src;
    src.size = f->data.size();
    src.name = std::string(f->path);
    std::string_view data = f->data;
    src.read = [data](char* buf, size_t len, uint64_t offset) -> ssize_t {
      if (offset >= data.size()) return 0;
      size_t n = std::min<size_t>(len, data.size() - offset);
      std::copy_n(data.data() + offset, n, buf);
      return static_cast<ssize_t>(n);
    };
    serveContent(ctx, std::move(src));
    return;
  }
  if (!tree.isDir(rel)) {
    ctx.text(404, kNotFoundText);
    return;
  }
  if (upath.back() != '/') {
    ctx.redirect(301, escapePathSegment(baseName(clean)) + "/");
    return;
  }
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : tree.list(rel)) {
    std::string escaped;
    for (char c : name) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
      }
    }
    bool dir = name.back() == '/';
    std::string href = escapePathSegment(dir ? name.substr(0, name.size() - 1) : name);
    if (dir) href.push_back('/');
    html += "<a href=\"" + href + "\">" + escaped + "</a>\n";
  }
  html += "</pre>\n";
  ctx.res.status = 200;
  ctx.res.set_content(html, "text/html; charset=utf-8");
}

// The Location of a trailing-slash redirect: the other path, escaped, with the query.
std::string redirectLocation(const httplib::Request& req, const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out += escapePathSegment(std::string_view(path).substr(i, j - i));
    if (j < path.size()) out.push_back('/');
    i = j + 1;
  }
  size_t q = req.target.find('?');
  if (q != std::string::npos) out += req.target.substr(q);
  return out;
}

void dispatch(const Router& router, const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
  // Ranges are answered by our file server, after its own checks.
  const_cast<httplib::Request&>(req).ranges.clear();
  Context ctx(req, res, reader);
  try {
    if (req.path.find('\0') != std::string::npos) {
      ctx.text(404, kNotFoundText);  // no file name holds a NUL
    } else if (auto m = router.match(req.method, req.path)) {
      ctx.setParams(std::move(m->params));
      m->route->handler(ctx);
    } else if (auto other = router.trailingSlashRedirect(req.method, req.path)) {
      ctx.redirect(req.method == "GET" ? 301 : 307, redirectLocation(req, *other));
    } else {
      ctx.text(404, kNotFoundText);
    }
  } catch (const std::exception& e) {
    logRecovery(req, e.what());
    res = httplib::Response();
    res.status = 500;
  } catch (...) {
    logRecovery(req, "unknown exception");
    res = httplib::Response();
    res.status = 500;
  }
  try {
    ctx.drainBody();
  } catch (...) {
  }
}

std::string listenError(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string where = fmt::format("listen tcp 0.0.0.0:{}", port);
  if (fd < 0) return where + ": socket: " + errnoText(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string out = where + ": bind failed";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out = where + ": bind: " + errnoText(errno);
  }
  ::close(fd);
  return out;
}

}  // namespace

bool isRefusedPathValue(std::string_view value) {
  return value == "." || value.find("..") != std::string_view::npos;
}

void setupRoutes(Router& r, std::string page, EmbeddedTree staticTree) {
  auto pageText = std::make_shared<const std::string>(std::move(page));
  auto tree = std::make_shared<const EmbeddedTree>(std::move(staticTree));
  r.add({"GET", "HEAD"}, "/static/*filepath", [tree](Context& c) { serveEmbedded(c, *tree); });
  r.add({"GET"}, "/", [pageText](Context& c) {
    c.res.status = 200;
    c.res.set_content(*pageText, "text/html; charset=utf-8");
  });
  r.add({"POST"}, "/upload", uploadHandler);
  r.add({"GET"}, "/download/:sid/:file", downloadHandler);
  r.add({"GET"}, "/download-all/:sid", downloadAllHandler);
  r.add({"GET"}, "/get-all-wex", getAllWex);
  r.add({"POST"}, "/clone-wex", cloneWex);
  r.add({"POST"}, "/sync-clones", syncClonesHandler);
  r.add({"POST"}, "/install-apps", installAppsHandler);
  r.add({"POST"}, "/install/:sid/:file", installFromSessionHandler);
  r.add({"DELETE"}, "/cleanup/:sid", cleanupSessionHandler);
  r.add({"GET"}, "/get-manifest/:pageId", getManifestHandler);
  r.add({"POST"}, "/save-manifest/:sid", saveManifestHandler);
  r.add({"GET", "HEAD"}, "/wex-install/*filepath", wexInstallHandler);
}

int startWebServer() {
  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::string page;
  for (const EmbeddedFile& f : loadEmbeddedFiles()) {
    if (f.path == "templates/index.html") page = std::string(f.data);
  }
  if (page.empty()) {
    printOut("Failed to load templates: pattern matches no files: templates/*.html\n");
    return 1;
  }
  auto staticTree = EmbeddedTree::sub("static");
  if (!staticTree) {
    printOut(fmt::format("Failed to load static files: {}\n", staticTree.error().message()));
    return 1;
  }

  auto router = std::make_shared<Router>();
  setupRoutes(*router, std::move(page), std::move(*staticTree));

  ConnectionLimits limits;
  limits.headers = std::chrono::seconds(settings().HeaderTimeoutSeconds);
  limits.stall = std::chrono::seconds(settings().StallTimeoutSeconds);
  BoundedServer server(limits);
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port instead of failing to start.
  socket_t listenSocket = INVALID_SOCKET;
  server.set_socket_options([&listenSocket](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSocket = sock;
  });
  // A request may take as long as its handler needs; the client itself is held to the bounds of
  // ConnectionLimits (headers in time, a body and an answer that keep moving).
  server.set_keep_alive_timeout(60);
  server.set_keep_alive_max_count(1000);
  // The library refuses a body declared larger than this before any handler sees it: the larger
  // of the upload bound and the bound of JSON bodies, which each handler then applies itself.
  server.set_payload_max_length(static_cast<size_t>(
      std::max<uint64_t>(settings().MaxUploadBytes, kMaxJsonBody)));

  bool colors = ::isatty(STDOUT_FILENO) == 1;
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = std::chrono::steady_clock::now();
    tRequestTimed = true;
    // Each header line is bounded by the library; their number is not.
    size_t headerBytes = 0;
    for (const auto& [key, value] : req.headers) headerBytes += key.size() + value.size() + 4;
    if (headerBytes > kMaxHeaderBytes) {
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content("Request Header Fields Too Large", std::string(kTextType));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([colors](const httplib::Request& req, const httplib::Response& res) {
    logRequest(req, res, colors);
  });
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logRecovery(req, what);
        res = httplib::Response();
        res.status = 500;
      });

  auto plain = [router](const httplib::Request& req, httplib::Response& res) {
    dispatch(*router, req, res, nullptr);
  };
  auto streamed = [router](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    dispatch(*router, req, res, &reader);
  };
  const std::string any = ".*";
  server.Get(any, plain);
  server.Post(any, streamed);
  server.Post(any, plain);
  server.Put(any, streamed);
  server.Put(any, plain);
  server.Patch(any, streamed);
  server.Patch(any, plain);
  server.Delete(any, streamed);
  server.Delete(any, plain);
  server.Options(any, plain);

  int port = settings().Port;
  printOut(fmt::format("Starting web server on http://0.0.0.0:{}\n", port));
  printOut("Open your browser to access the WEX Cloner interface.\n");
  if (!server.bind_to_port("0.0.0.0", port)) {
    printOut(fmt::format("Failed to start server: {}\n", listenError(port)));
    return 1;
  }
  // The library listens with a backlog of 5: a burst of new connections (a page load with the
  // editor's files, a batch of installs) would overflow it. Listening again only resizes the
  // queue.
  if (listenSocket != INVALID_SOCKET) (void)::listen(listenSocket, SOMAXCONN);
  if (!server.listen_after_bind()) {
    printOut(
        fmt::format("Failed to start server: accept tcp 0.0.0.0:{}: {}\n", port, errnoText(errno)));
    return 1;
  }
  printOut("Failed to start server: http: Server closed\n");
  return 1;
}

}  // namespace wex::web
