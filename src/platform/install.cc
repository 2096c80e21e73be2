// Installation by URL: the platform fetches the package from this service's install route.
#include "platform/install.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "base/url.h"
#include "platform/gateway.h"
#include "platform/platform.h"
#include "platform/platform_settings.h"

namespace wex {

namespace pb = cloud::tessaro::apis::sys;

// Takes the first usable IPv4 address in list order; an entry that cannot be turned into text is
// passed over like a loopback one.
std::string firstServerAddress(const ifaddrs* list) {
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address, so that test must come
    // first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;  // loopback, 127.0.0.0/8
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return "localhost";
}

std::string getServerAddress() {
  if (const char* env = std::getenv("SERVER_ADDRESS"); env != nullptr && *env != '\0') return env;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "localhost";
  // The address is copied into a string, so it outlives the list freed on the next line.
  std::string address = firstServerAddress(list);
  freeifaddrs(list);
  return address;
}

pb::InstallWEXRequest installWEXRequest(const std::string& url) {
  pb::InstallWEXRequest request;
  request.set_wex_url(url);
  request.set_wait_unit_done(true);
  return request;
}

Status InstallApp(const std::string& uid, const std::filesystem::path& wexPath) {
  APIGateway* api = qvxApi();
  if (api == nullptr) return fail(ErrorKind::Unavailable, "qvx api not initialized");
  if (!validUserID(uid)) return fail(ErrorKind::Invalid, "invalid user id");

  // The install route serves the session base directory only: a path outside it has no URL.
  const std::filesystem::path& base = sessionBaseDir();
  // Both paths are normalized first, so "a/../b" steps cannot hide where the path ends up. The
  // comparison is on the text alone; symbolic links are not resolved.
  std::filesystem::path rel =
      wexPath.lexically_normal().lexically_relative(base.lexically_normal());
  // With base /tmp/s, the path /tmp/x/p.wex becomes ../x/p.wex and is refused, while
  // /tmp/s/ab/p.wex becomes ab/p.wex and is served as /wex-install/ab/p.wex. An empty result means
  // that no relative path exists, as between an absolute and a relative one.
  if (rel.empty() || *rel.begin() == "..") {
    return fail(wrap("failed to get relative path", Error("Rel: can't make " + wexPath.string() +
                                                          " relative to " + base.string())));
  }
  std::string url = "http://" + getServerAddress() + ":" + std::to_string(platformSettings().Port) +
                    "/wex-install/" + escapePath(rel.generic_string());

  grpc::ClientContext context;
  // gRPC metadata keys must be lower case.
  context.AddMetadata("x-hc-user-id", uid);
  pb::InstallWEXResponse response;
  grpc::Status status = api->PkgManager->InstallWEX(&context, installWEXRequest(url), &response);
  if (!status.ok()) {
    return fail(wrap("failed to install wex " + wexPath.string(), grpcError(status)));
  }
  return {};
}

Result<std::map<std::string, Status>> InstallApps(const std::string& uid,
                                                  const std::vector<std::string>& pageIds) {
  if (pageIds.empty()) return fail("pageIds list is empty");
  // Every session made here is gone when the caller gets the map: the platform has fetched each
  // package before InstallWEX (with wait_unit_done) returns.
  std::vector<TempDir> sessions;
  std::map<std::string, Status> results;
  // A failure is recorded under its page id and the loop goes on, so one bad package does not keep
  // the others from being installed.
  for (const std::string& pageId : pageIds) {
    Status outcome;
    auto session = fetchPackage(pageId);
    if (!session) {
      outcome = fail(wrap("failed to get wex", session.error()));
    } else {
      // Handed over before the path is resolved, so the directory is also cleaned up when that or
      // the installation fails.
      sessions.emplace_back(session->dir());
      std::error_code ec;
      std::filesystem::path wexPath = std::filesystem::absolute(session->sourcePackage(pageId), ec);
      if (ec) {
        outcome = fail(wrap("failed to resolve absolute path", Error(ec.message(), ec.value())));
      } else {
        outcome = InstallApp(uid, wexPath);
      }
    }
    // An id listed twice is fetched and installed twice, and the later outcome replaces the
    // earlier one.
    results.insert_or_assign(pageId, std::move(outcome));
  }
  return results;
}

}  // namespace wex
