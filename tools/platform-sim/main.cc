// wex-platform-sim: a small working stand-in for the platform, for tests and for trying the
// program on any machine.
//
// It serves the package manager's QueryApplication and InstallWEX over a unix socket with TLS
// client certificates and over TCP in plaintext (both honour the "x-hc-user-id" metadata), the
// app store's metadata ("/appstore/metarepo/zh/v3/app_<id>.json") and package downloads
// ("/download/packages/<id>.wex") over HTTP, and a local package folder. It starts with sample
// applications (see samples.h). When ready it prints the settings that reach it as shell lines
// ("export NAME=value"; the plaintext alternative behind "# "), then the line "ready", on
// standard output.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "http/file_serving.h"
#include "http/router.h"
#include "http/server.h"
#include "package_manager.grpc.pb.h"
#include "samples.h"
#include "sim_platform.h"

namespace wex::sim {
namespace {

namespace pb = cloud::tessaro::apis::sys;
namespace fs = std::filesystem;

struct Options {
  fs::path root;    // platform root: run/certs, run/sys, sim/server.{crt,key}
  fs::path socket;  // default <root>/run/sys/qvx-apis.socket
  fs::path data;    // default <root>/data
  std::string host = "127.0.0.1";
  int tcpPort = 0;   // 0: any free port
  int httpPort = 0;  // 0: any free port
  bool samples = true;
  std::string largeUser;  // a user with many applications, for trying a large catalogue
  int largeCount = 2000;
};

const char kUsage[] =
    "usage: wex-platform-sim --root DIR [--socket PATH] [--data DIR] [--host ADDR]\n"
    "                        [--tcp-port N] [--http-port N] [--no-samples]\n"
    "                        [--large-user UID[:COUNT]]\n"
    "  --root DIR       platform root made by scripts/make_platform_certs.sh\n"
    "  --socket PATH    gateway socket (default DIR/run/sys/qvx-apis.socket)\n"
    "  --data DIR       local package folder and store (default DIR/data; emptied at start)\n"
    "  --host ADDR      address of the TCP and HTTP listeners (default 127.0.0.1)\n"
    "  --tcp-port N     plaintext gRPC port, 0 for any free port (default 0)\n"
    "  --http-port N    app-store HTTP port, 0 for any free port (default 0)\n"
    "  --no-samples     start without sample applications\n"
    "  --large-user UID[:COUNT]\n"
    "                   also list COUNT applications (default 2000) with 5 KB icons for UID\n";

// Returns false for an unknown option, a missing value or a number out of range, and main() then
// prints the usage. On success the paths in `o` are absolute and the defaults that depend on
// --root are filled in.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves the loop past it, so a value is not read again as an
    // option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Accepts 0 to 65535 with nothing after the digits: "80x" and "65536" are refused, while 0
    // leaves the choice of port to the system.
    auto port = [&](int& out) {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) return false;
      out = static_cast<int>(n);
      return true;
    };
    // The conditions do the parsing as well as the matching, which is why the two port branches
    // are empty. If a value is missing or bad, its condition is false, no later branch matches the
    // same name, and the last else reports the error.
    std::string v;
    if (arg == "--root" && value(v)) {
      o.root = v;
    } else if (arg == "--socket" && value(v)) {
      o.socket = v;
    } else if (arg == "--data" && value(v)) {
      o.data = v;
    } else if (arg == "--host" && value(v)) {
      o.host = v;
    } else if (arg == "--tcp-port" && port(o.tcpPort)) {
    } else if (arg == "--http-port" && port(o.httpPort)) {
    } else if (arg == "--no-samples") {
      o.samples = false;
    } else if (arg == "--large-user" && value(v)) {
      // The last colon separates the count: "u1:500" is user u1 with 500 applications. Without a
      // colon, npos makes substr take the whole text and the default count stays.
      size_t colon = v.rfind(':');
      o.largeUser = v.substr(0, colon);
      if (colon != std::string::npos) {
        char* end = nullptr;
        long n = std::strtol(v.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || n < 1 || n > 100'000) return false;
        o.largeCount = static_cast<int>(n);
      }
      if (o.largeUser.empty()) return false;
    } else {
      return false;
    }
  }
  if (o.root.empty()) return false;
  // This has to come before the defaults below, which are built from the root. The root is also
  // printed for other programs, which may run in another working directory.
  o.root = fs::absolute(o.root).lexically_normal();
  if (o.socket.empty()) o.socket = o.root / "run/sys/qvx-apis.socket";
  if (o.data.empty()) o.data = o.root / "data";
  o.socket = fs::absolute(o.socket);
  o.data = fs::absolute(o.data);
  return true;
}

// One InstallWEX request as received, for tests: which fields were present.
struct InstallRecord {
  std::string uid;
  std::string url;
  // Protobuf field numbers of the fields that were set, in the order ListFields gives them.
  std::vector<int> fields;
};

// Keeps the latest install requests. gRPC threads add to it while the HTTP route reads it, so both
// methods hold the mutex.
class Recorder {
 public:
  void add(InstallRecord r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
    // Bounds the memory of a long run: the 101st request pushes out the oldest.
    if (records_.size() > 100) records_.pop_front();
  }
  nlohmann::json json() const {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : records_) {
      list.push_back({{"uid", r.uid}, {"url", r.url}, {"fields", r.fields}});
    }
    return list;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<InstallRecord> records_;
};

// The metadata value is not zero-terminated, so it is copied by length. An absent header and an
// empty one both give an empty string, which the calls below treat as "no user".
std::string userOf(const grpc::ServerContext& context) {
  const auto& md = context.client_metadata();
  auto it = md.find("x-hc-user-id");
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// Write callback for libcurl, which expects the number of bytes taken. fwrite counts items, hence
// the multiplication; a short write gives a smaller number, and libcurl then aborts the transfer.
size_t writeToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// Fetches `url` into `target`. Error: "fetch <url>: <reason>" or "fetch <url>: status <code>".
Status fetch(const std::string& url, const fs::path& target) {
  FILE* file = std::fopen(target.c_str(), "wb");
  if (file == nullptr) return fail(systemError("open", target.string(), errno));
  CURL* curl = curl_easy_init();
  // libcurl writes into this buffer during the transfer, so it has to live until the handle is
  // cleaned up.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Switches off any proxy set in the environment, so the download goes straight to the host in
  // the URL.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Installs run on several server threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Stays 0 if no response arrived; after redirects it is the status of the last response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Closing flushes what is still buffered, so a full disk may show up only here. The result is
  // kept until the transfer errors, which say more, have been ruled out.
  bool closed = std::fclose(file) == 0;
  if (rc != CURLE_OK) {
    return fail("fetch " + url + ": " + (errorText[0] ? errorText : curl_easy_strerror(rc)));
  }
  if (status != 200) return fail("fetch " + url + ": status " + std::to_string(status));
  if (!closed) return fail(systemError("write", target.string(), errno));
  return {};
}

// Answers the two calls of the package manager. gRPC may run calls at the same time on different
// threads; what they share is the platform, the recorder and the task counter, which is atomic for
// this reason.
class PackageManagerService final : public pb::PackageManager::Service {
 public:
  PackageManagerService(SimPlatform& platform, Recorder& recorder)
      : platform_(platform), recorder_(recorder) {}

  grpc::Status QueryApplication(grpc::ServerContext* context, const pb::QueryApplicationRequest*,
                                pb::QueryApplicationResponse* response) override {
    std::string uid = userOf(*context);
    if (uid.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "missing x-hc-user-id"};
    for (auto& app : platform_.apps(uid)) *response->add_info_list() = std::move(app);
    logf("[sim] QueryApplication uid={} apps={}", uid, response->info_list_size());
    return grpc::Status::OK;
  }

  grpc::Status InstallWEX(grpc::ServerContext* context, const pb::InstallWEXRequest* request,
                          pb::InstallWEXResponse* response) override {
    std::string uid = userOf(*context);
    InstallRecord record{uid, request->wex_url(), {}};
    std::vector<const google::protobuf::FieldDescriptor*> present;
    // Lists only the fields that are set, so a test can see whether a client sent an optional
    // field or left it out.
    request->GetReflection()->ListFields(*request, &present);
    for (const auto* f : present) record.fields.push_back(f->number());
    // Recorded before any check, so that refused and failed requests can be seen at
    // /sim/install-requests too.
    recorder_.add(record);
    logf("[sim] InstallWEX uid={} url={}", uid, request->wex_url());
    if (uid.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "missing x-hc-user-id"};
    if (request->wex_url().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "wex_url is empty"};

    // The install unit runs to its end before the answer, whether or not wait_unit_done asks
    // for it: the stand-in has no background tasks.
    auto work = TempDir::create("wex-sim-install-");
    if (!work) return {grpc::StatusCode::INTERNAL, work.error().message()};
    fs::path wex = work->path() / "package.wex";
    // The caller can tell the two failures apart: a download that fails is UNAVAILABLE, a package
    // that cannot be installed is INVALID_ARGUMENT.
    if (Status s = fetch(request->wex_url(), wex); !s) {
      logf("[sim] InstallWEX failed: {}", s.error().message());
      return {grpc::StatusCode::UNAVAILABLE, "download failed: " + s.error().message()};
    }
    auto info = platform_.install(uid, wex, /*keepLocal=*/true);
    if (!info) {
      logf("[sim] InstallWEX failed: {}", info.error().message());
      return {grpc::StatusCode::INVALID_ARGUMENT, "invalid package: " + info.error().message()};
    }
    logf("[sim] installed {} for uid={}", info->PackageID, uid);
    pb::PendingTaskInfo* task = response->mutable_task_info();
    task->set_task_id(generateTaskId());
    // The work is finished at this point, so the task is reported as installed at once and a
    // client has nothing to poll for.
    task->set_status(pb::PendingTaskInfo::INSTALL_OK);
    task->set_download_url(request->wex_url());
    task->set_real_pkg_id(info->PackageID);
    task->set_task_title(info->Title);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    task->mutable_create_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(now).count());
    return grpc::Status::OK;
  }

 private:
  // Numbers start at 1 and are unique within one run of the program; the atomic increment keeps
  // two parallel installs from getting the same id.
  std::string generateTaskId() { return "task-" + std::to_string(++taskCounter_); }

  SimPlatform& platform_;
  Recorder& recorder_;
  std::atomic<int64_t> taskCounter_{0};
};

// Adds the app store's routes and the one for tests. The handlers hold references to `platform`
// and `recorder`, so both must outlive the server that uses this router.
void setUpHttp(http::Router& http, SimPlatform& platform, Recorder& recorder) {
  http::RouteOptions serving;
  serving.blocking = false;
  // /appstore/metarepo/zh/v3/app_<id>.json
  http.add({"GET"}, "/appstore/metarepo/zh/v3/:file", [&](http::Request& req, http::Response& res) {
    std::string_view file = req.param("file");
    constexpr std::string_view kPrefix = "app_";
    constexpr std::string_view kSuffix = ".json";
    // With `<=`, at least one character must be left for the id: "app_.json" is a 404. It also
    // keeps the subtraction below from going under zero.
    if (file.size() <= kPrefix.size() + kSuffix.size() || !file.starts_with(kPrefix) ||
        !file.ends_with(kSuffix)) {
      res.status = 404;
      res.setContent("404 Not Found", http::kTextType);
      return;
    }
    // For "app_org.a.json" this takes 14 - 4 - 5 = 5 characters from position 4: "org.a".
    std::string id(file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size()));
    std::string pkgPath, version;
    if (!platform.storeEntry(id, &pkgPath, &version)) {
      res.status = 404;
      res.setContent("{\"error\":\"not found\"}", "application/json");
      return;
    }
    nlohmann::json meta = {{"id", id}, {"version", {{"version", version}, {"pkg_path", pkgPath}}}};
    res.setContent(meta.dump(), "application/json");
  });
  const fs::path store = platform.storeDir();
  http.add({"GET", "HEAD"}, "/download/packages/*file",
           [store](http::Request& req, http::Response& res) {
             std::string rel = cleanPath(req.param("file"));
             // The first character, the leading slash, has to go: fs::path's operator/ drops the
             // left side when the right side is absolute, and `store` would be lost.
             http::serveDiskFile(req, res, store / rel.substr(1));
           },
           serving);
  http.add({"GET"}, "/sim/install-requests", [&](http::Request&, http::Response& res) {
    res.setContent(recorder.json().dump(), "application/json");
  });
}

// Lists `count` applications for `uid`, each with an icon of about 5 KB: a catalogue whose
// answer passes 10 MB at 2,000 applications.
void addLargeCatalogue(SimPlatform& platform, const std::string& uid, int count) {
  // Base64 turns 3 bytes into 4 characters, so 3750 bytes make 5000; 2,000 such icons come to
  // 10,000,000 characters.
  std::string pixels(3750, '\0');
  // Start value of a xorshift generator: fixed, so that each run produces the same icon, and not
  // zero, because the generator would then yield nothing but zeros.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : pixels) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string icon = "data:image/png;base64," + base64(pixels);
  for (int i = 1; i <= count; ++i) {
    PackageInfo info;
    // The padding keeps the ids in numeric order when sorted as text, up to app9999.
    info.PackageID = fmt::format("org.example.large.app{:04d}", i);
    info.Title = fmt::format("Large App {:04d}", i);
    info.Version = "1.0.0";
    info.Icon = icon;
    platform.addApp(uid, info);
  }
  logf("[sim] listed {} applications for uid={}", count, uid);
}

// Starts everything, prints the settings and blocks until a stop signal; returns 0 after that, or
// 1 if a step of the start fails. The stop signals must already be blocked when it is called, as
// main() does, because the servers started here create threads.
int run(const Options& o) {
  // Done before any server thread exists: libcurl's global setup is not safe in every build while
  // other threads run.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto caPem = readFile(o.root / "run/certs/box.crt");
  auto serverCert = readFile(o.root / "sim/server.crt");
  auto serverKey = readFile(o.root / "sim/server.key");
  for (const auto* r : {&caPem, &serverCert, &serverKey}) {
    if (!*r) {
      printErr("wex-platform-sim: " + r->error().message() +
               " (make the certificates with scripts/make_platform_certs.sh)\n");
      return 1;
    }
  }

  // The data folder belongs to the stand-in: its package folder and store start empty.
  fs::path packageDir = o.data / "wexs";
  fs::path storeDir = o.data / "store";
  std::error_code ec;
  // Errors are ignored because a folder that does not exist yet is normal. Only these two folders
  // are emptied; anything else under the data folder stays.
  fs::remove_all(packageDir, ec);
  fs::remove_all(storeDir, ec);
  for (const auto& d : {packageDir, storeDir, o.socket.parent_path()}) {
    if (Status s = makeDirectories(d, 0755); !s) {
      printErr("wex-platform-sim: " + s.error().message() + "\n");
      return 1;
    }
  }
  // Declared before the recorder, the service and the servers, which refer to it, so it is
  // destroyed after them.
  SimPlatform platform(packageDir, storeDir);
  if (o.samples) {
    if (Status s = installSamples(platform); !s) {
      printErr("wex-platform-sim: samples: " + s.error().message() + "\n");
      return 1;
    }
  }

  if (!o.largeUser.empty()) addLargeCatalogue(platform, o.largeUser, o.largeCount);

  Recorder recorder;
  PackageManagerService service(platform, recorder);
  // A client must present a certificate, and it must verify against the root loaded from box.crt;
  // otherwise the handshake fails and no call reaches the service.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = *caPem;
  tls.pem_key_cert_pairs.push_back({*serverKey, *serverCert});
  fs::remove(o.socket, ec);  // a socket left by an earlier run
  int tcpPort = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + o.socket.string(), grpc::SslServerCredentials(tls));
  // The port actually bound is written to tcpPort during BuildAndStart(). It stays 0 if this
  // address cannot be bound, which is why the check below looks at it as well as at the server.
  builder.AddListeningPort(o.host + ":" + std::to_string(o.tcpPort),
                           grpc::InsecureServerCredentials(), &tcpPort);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || tcpPort == 0) {
    printErr("wex-platform-sim: cannot listen on " + o.socket.string() + " and " + o.host + ":" +
             std::to_string(o.tcpPort) + "\n");
    return 1;
  }

  auto routes = std::make_shared<http::Router>();
  setUpHttp(*routes, platform, recorder);
  http::ServerOptions httpOptions;
  httpOptions.address = o.host;
  httpOptions.port = static_cast<uint16_t>(o.httpPort);
  http::Server http(std::move(httpOptions), routes);
  // Listening is separate from start(), so a port already in use is reported here, and the real
  // port is known before any request is served.
  if (Status st = http.listen(); !st) {
    printErr("wex-platform-sim: cannot listen: " + st.error().message() + "\n");
    return 1;
  }
  const int httpPort = http.port();
  http.start();

  std::string origin = "http://" + o.host + ":" + std::to_string(httpPort);
  // Printed only now that both servers are up: a script that waits for "ready" can connect at
  // once. The ports are the bound ones, so 0 on the command line works.
  printOut("export WEX_CLONER_PLATFORM_ROOT=" + o.root.string() + "\n" +
           "export WEX_CLONER_PACKAGE_DIR=" + packageDir.string() + "\n" +
           "export WEX_CLONER_APPSTORE_META_URL=" + origin + "\n" +
           "export WEX_CLONER_APPSTORE_DOWNLOAD_URL=" + origin + "/download/\n" +
           "export SERVER_ADDRESS=127.0.0.1\n" +
           "# plaintext gRPC over TCP instead of the TLS socket " + o.socket.string() + ":\n" +
           "# export QVXAPP_API_GATEWAY_ADDRESS=" + o.host + ":" + std::to_string(tcpPort) + "\n" +
           "ready\n");

  // Runs until SIGINT or SIGTERM (blocked in every thread, taken here).
  sigset_t stopSignals;
  // The same set that main() blocks. A signal waited for here but not blocked there could end the
  // process before the cleanup below.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  http.stop();
  // Calls still running get two seconds to finish and are then cancelled, so a slow download
  // cannot hold up the exit for long.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  fs::remove(o.socket, ec);
  return 0;
}

}  // namespace
}  // namespace wex::sim

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection that the other side has closed then fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  wex::sim::Options options;
  if (!wex::sim::parseOptions(argc, argv, options)) {
    wex::printErr(wex::sim::kUsage);
    // 2 stands for a wrong command line, which a script can tell from the 1 that run() returns
    // when the start fails.
    return 2;
  }
  return wex::sim::run(options);
}
