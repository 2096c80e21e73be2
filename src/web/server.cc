#include "web/server.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/session.h"
#include "base/settings.h"
#include "http/embedded.h"
#include "http/file_serving.h"
#include "http/server.h"
#include "web/context.h"
#include "web/embedded.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/json_request.h"
#include "web/request_policy.h"
#include "web/service.h"
#include "web/sessions.h"
#include "web/status.h"

namespace wex::web {
namespace {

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

void logRequest(const http::Request& req, const http::Response& res,
                std::chrono::nanoseconds latency, bool colors) {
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
                       status, formatLatency(latency), req.remoteAddr, method, quotePath(target)));
}

// The recovery block for a handler that failed with an exception.
void logRecovery(const http::Request& req, std::string_view what) {
  std::string block = fmt::format("[Recovery] {} panic recovered:\n{} {} HTTP/{}.{}\n",
                                  localStamp("%Y/%m/%d - %H:%M:%S"), req.method, req.target,
                                  req.version / 10, req.version % 10);
  for (const auto& [key, value] : req.headers) {
    bool hidden = ::strcasecmp(key.c_str(), "Authorization") == 0;
    block += key + ": " + (hidden ? std::string("*") : value) + "\n";
  }
  block += fmt::format("{}\n", what);
  printErr(block);
}

}  // namespace

// The page is checked again on every load, so that a new version shows at once; the editor's
// files, which change only with the program, are kept for an hour.
constexpr std::string_view kPageCache = "no-cache";
constexpr std::string_view kStaticCache = "public, max-age=3600";

namespace {

// The session a request names: the ":sid" of its route, or the first folder of an install path.
std::string sessionOf(const http::Request& req) {
  if (const std::string& sid = req.param("sid"); !sid.empty()) return sid;
  std::string_view path = req.param("filepath");
  if (path.empty() || req.path.rfind("/wex-install/", 0) != 0) return {};
  path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

// Who may use a route: every request is held to the host names of this service; those that
// change something or read the user's data also to requests from its own page.
enum class Reach { kAnySite, kOwnPageOnly };

// The names this service answers to, from its settings.
HostPolicy hostPolicy(const Settings& settings) {
  HostPolicy policy;
  policy.allowedHosts = settings.AllowedHosts;
  if (const char* address = std::getenv("SERVER_ADDRESS")) policy.serverAddress = address;
  return policy;
}

// Answers `req` with its refusal when the policy refuses it; false when it may go on.
bool refused(const HostPolicy& policy, Reach reach, const http::Request& req, http::Response& res) {
  std::optional<Refusal> refusal = checkHost(req, policy);
  if (!refusal && reach == Reach::kOwnPageOnly) refusal = checkSameOrigin(req, policy);
  if (!refusal) return false;
  logf("[policy] refused {} {} with {}: Host={} Origin={} Sec-Fetch-Site={}", req.method,
       req.target, refusal->status, req.header("Host"), req.header("Origin"),
       req.header("Sec-Fetch-Site"));
  res.status = refusal->status;
  res.setContent(refusal->text, kTextType);
  return true;
}

http::Handler guarded(Service& service, const HostPolicy& policy, Reach reach,
                      http::Handler handler) {
  return [&service, policy, reach, handler = std::move(handler)](http::Request& req,
                                                                 http::Response& res) {
    if (refused(policy, reach, req, res)) return;
    SessionKeeper::Use use;
    if (std::string sid = sessionOf(req); !sid.empty() && !isRefusedPathValue(sid)) {
      use = service.sessions.use(sid);
    }
    handler(req, res);
    // Error answers name files inside their session, never where sessions live.
    if (res.status >= 400 && !res.source) res.body = withoutServerPaths(res.body);
  };
}

}  // namespace

void setupRoutes(http::Router& r, Service& service, http::EmbeddedFile page,
                 http::EmbeddedTree staticTree) {
  auto pageFile = std::make_shared<const http::EmbeddedFile>(std::move(page));
  auto tree = std::make_shared<const http::EmbeddedTree>(std::move(staticTree));
  const HostPolicy policy = hostPolicy(service.settings);
  // Answered on the serving threads: they never wait for anything but the disk.
  http::RouteOptions serving;
  serving.blocking = false;
  auto route = [&r, &service, &policy](std::vector<std::string> methods, std::string pattern,
                                       void (*handler)(Context&), http::RouteOptions options = {},
                                       Reach reach = Reach::kOwnPageOnly) {
    r.add(std::move(methods), std::move(pattern),
          guarded(service, policy, reach,
                  [&service, handler](http::Request& req, http::Response& res) {
                    Context ctx(req, res, service);
                    handler(ctx);
                  }),
          std::move(options));
  };
  // The page, its files and the install route may be reached from anywhere (a link, the
  // platform); they change nothing.
  r.add({"GET", "HEAD"}, "/static/*filepath",
        guarded(service, policy, Reach::kAnySite,
                [tree](http::Request& req, http::Response& res) {
                  http::serveEmbeddedTree(req, res, *tree, req.param("filepath"), kStaticCache);
                }),
        serving);
  r.add({"GET"}, "/",
        guarded(service, policy, Reach::kAnySite,
                [pageFile](http::Request& req, http::Response& res) {
                  http::serveEmbeddedFile(req, res, *pageFile, kPageCache);
                }),
        serving);
  http::RouteOptions upload;
  upload.body = http::BodyPolicy::form(service.settings.MaxUploadBytes, kMaxFormMemory, {"file"},
                                       [] { return sessionBaseDir(); });
  // An upload whose announced size would pass the sessions' budget is refused before its body.
  upload.body.admit = [&service, policy](const http::Request& req, http::Response& res) {
    if (refused(policy, Reach::kOwnPageOnly, req, res)) return false;
    uint64_t announced = 0;
    const std::string length = req.header("Content-Length");
    if (length.empty() || !parseDecimal(length, announced)) return true;
    auto room = service.sessions.reserve(announced);
    if (room) return true;
    res.status = statusFor(room.error(), {ErrorKind::NoSpace});
    res.setContent(room.error().message(), kTextType);
    return false;
  };
  // A run id sent before the file begins its run while the file still arrives.
  upload.body.onFileStart = [&service](http::Request& req) { beginUploadRun(service, req); };
  route({"POST"}, "/upload", uploadHandler, upload);
  route({"GET"}, "/download/:sid/:file", downloadHandler);
  route({"GET"}, "/download-all/:sid", downloadAllHandler);
  route({"GET"}, "/get-all-wex", getAllWex);
  http::RouteOptions form;
  form.body = http::BodyPolicy::form(kMaxFormBody, kMaxFormMemory);
  route({"POST"}, "/clone-wex", cloneWex, form);
  http::RouteOptions list;
  list.body = http::BodyPolicy::buffer(kMaxJsonListBody);
  route({"POST"}, "/sync-clones", syncClonesHandler, list);
  route({"POST"}, "/install-apps", installAppsHandler, list);
  route({"POST"}, "/install/:sid/:file", installFromSessionHandler);
  route({"DELETE"}, "/cleanup/:sid", cleanupSessionHandler);
  route({"GET"}, "/get-manifest/:pageId", getManifestHandler);
  http::RouteOptions manifest;
  manifest.body = http::BodyPolicy::buffer(kMaxJsonManifestBody);
  route({"POST"}, "/save-manifest/:sid", saveManifestHandler, manifest);
  route({"GET", "HEAD"}, "/wex-install/*filepath", wexInstallHandler, serving, Reach::kAnySite);
  route({"GET"}, "/progress/:runId", progressHandler, serving);
  route({"DELETE"}, "/progress/:runId", cancelRunHandler, serving);
}

int startWebServer() {
  // A client that goes away mid-answer, or a closed log pipe, must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<http::EmbeddedFile> files = loadEmbeddedFiles();
  const http::EmbeddedFile* page = nullptr;
  for (const http::EmbeddedFile& f : files) {
    if (f.path == "templates/index.html") page = &f;
  }
  if (page == nullptr) {
    printOut("Failed to load templates: pattern matches no files: templates/*.html\n");
    return 1;
  }
  auto staticTree = http::EmbeddedTree::sub(files, "static");
  if (!staticTree) {
    printOut(fmt::format("Failed to load static files: {}\n", staticTree.error().message()));
    return 1;
  }

  const Settings& s = settings();
  // Never destroyed: the sessions' sweeper uses the keeper until the process ends.
  Service& service = *new Service{
      s, *gatewayPlatform().release(),
      *new SessionKeeper(SessionKeeper::budgetOf(s), std::chrono::seconds(s.SessionTtlSeconds)),
      *new RunRegistry()};
  auto router = std::make_shared<http::Router>();
  setupRoutes(*router, service, *page, std::move(*staticTree));

  http::ServerOptions options;
  options.port = static_cast<uint16_t>(s.Port);
  options.headerTimeout = std::chrono::seconds(s.HeaderTimeoutSeconds);
  options.stallTimeout = std::chrono::seconds(s.StallTimeoutSeconds);
  options.maxConnections = static_cast<size_t>(s.MaxConnections);
  const bool colors = ::isatty(STDOUT_FILENO) == 1;
  options.log = [colors](const http::Request& req, const http::Response& res,
                         std::chrono::nanoseconds latency) {
    logRequest(req, res, latency, colors);
  };
  options.onHandlerException = [](const http::Request& req, std::string_view what) {
    logRecovery(req, what);
  };
  options.notFound =
      guarded(service, hostPolicy(s), Reach::kAnySite, [](http::Request&, http::Response& res) {
        res.status = 404;
        res.setContent(std::string(kNotFoundText), kTextType);
      });
  http::Server server(std::move(options), router);
  service.sessions.startSweeper();

  printOut(fmt::format("Starting web server on http://0.0.0.0:{}\n", s.Port));
  printOut("Open your browser to access the WEX Cloner interface.\n");
  if (Status st = server.listen(); !st) {
    printOut(fmt::format("Failed to start server: {}\n", st.error().message()));
    return 1;
  }
  server.run();
  printOut("Failed to start server: http: Server closed\n");
  return 1;
}

}  // namespace wex::web
