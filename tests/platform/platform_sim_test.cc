// The platform module against the stand-in platform: real sockets, real TLS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "package_manager.pb.h"
#include "platform/gateway.h"
#include "platform/platform.h"
#include "platform_test_util.h"
#include "test_http_server.h"
#include "testing/platform_sim.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::ScopedEnv;

// The result is a fixed point in time: the seconds count from this call, not from the moment the
// connection is tried.
Deadline in(int seconds) { return std::chrono::system_clock::now() + std::chrono::seconds(seconds); }

// Order and duplicates are kept, so comparing the result also checks the order in which the
// applications came back.
std::vector<std::string> deployIds(const std::vector<AppInfo>& apps) {
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.deploy_id());
  return ids;
}

// One stand-in platform (with its samples) for the whole suite.
class PlatformSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testing::ScopedTempDir;
    sim_ = new testing::PlatformSim(scratch_->path() / "platform");
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete scratch_;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok());
    sessions_ = local_.path() / "sessions";
    fs::create_directories(sessions_);
    settings_.PlatformRoot = sim_->root();
    settings_.PackageDir = sim_->setting("WEX_CLONER_PACKAGE_DIR");
    settings_.AppStoreMetaURL = sim_->setting("WEX_CLONER_APPSTORE_META_URL");
    settings_.AppStoreDownloadURL = sim_->setting("WEX_CLONER_APPSTORE_DOWNLOAD_URL");
    // One of the samples has this id. It has to be missing from the results, though the platform
    // reports it.
    settings_.HiddenApps = {"cloud.tessaro.wexcloner"};
    scoped_.emplace(settings_, sessions_);
  }
  // The gateway is global to the process. Dropping it after each test means that a test which
  // needs one has to install it itself, mostly through connect().
  void TearDown() override { setQvxApi(nullptr); }

  // Connects over the unix socket with TLS and installs the gateway.
  void connect() {
    // With the variable set, the gateway would be dialled over TCP in plaintext and neither the
    // socket nor TLS would be tried.
    ScopedEnv noOverride("QVXAPP_API_GATEWAY_ADDRESS", std::nullopt);
    auto gateway = NewAPIGateway(in(30), gatewayPaths(sim_->root()));
    // A failed ASSERT leaves only connect(). The calling test goes on without a gateway, and its
    // first call then reports "qvx api not initialized".
    ASSERT_TRUE(gateway) << gateway.error().message() << "\n" << sim_->log();
    setQvxApi(std::move(*gateway));
  }

  // The InstallWEX requests the stand-in has received.
  static nlohmann::json installRequests() {
    testing::CommandResult r = testing::runCommand(
        {"curl", "-sS", sim_->setting("WEX_CLONER_APPSTORE_META_URL") + "/sim/install-requests"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  static testing::ScopedTempDir* scratch_;
  static testing::PlatformSim* sim_;
  testing::ScopedTempDir local_;
  fs::path sessions_;
  Settings settings_;
  std::optional<testing::ScopedPlatformSettings> scoped_;
};

testing::ScopedTempDir* PlatformSimTest::scratch_ = nullptr;
testing::PlatformSim* PlatformSimTest::sim_ = nullptr;

TEST_F(PlatformSimTest, ListsTheSamplesOverTlsOnTheUnixSocketWithoutHiddenApps) {
  connect();
  ::testing::internal::CaptureStderr();
  auto apps = GetAllApps("c");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(deployIds(*apps),
            (std::vector<std::string>{"org.example.notes", "org.example.board",
                                      "org.example.notes.clone1", "org.example.notes.clone2",
                                      "org.example.notes.clone5"}));
  for (const char* line : {"[GetAllApps] 开始查询应用, uid=c",
                           "[GetAllApps] 调用 PkgManager.QueryApplication",
                           "[GetAllApps] QueryApplication 成功, 原始应用数量=6",
                           "[GetAllApps] 过滤应用: cloud.tessaro.wexcloner",
                           "[GetAllApps] 过滤完成, 过滤数量=1, 返回数量=5"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // back() and [1] rely on the order checked above: clone5 comes last and board second.
  appListItem clone5 = buildAppListItem(&apps->back());
  EXPECT_EQ(clone5.Title, "Notes (Clone 5)");
  EXPECT_EQ(clone5.Version, "1.0.0");
  EXPECT_TRUE(clone5.Icon.starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(clone5.IsClone);
  EXPECT_EQ(clone5.BasePackageID, "org.example.notes");
  EXPECT_EQ(clone5.CloneIndex, 5);
  appListItem board = buildAppListItem(&(*apps)[1]);
  EXPECT_EQ(board.Title, "Board");
  EXPECT_EQ(board.Version, "2.1.0");
  EXPECT_FALSE(board.IsClone);
}

TEST_F(PlatformSimTest, TheUserIDReachesThePlatform) {
  connect();
  // A user without applications gets an empty list, not an error. Had the id been lost on the way,
  // the samples of "c" could turn up instead.
  auto other = GetAllApps("user-without-apps");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->empty());
  // A value gRPC cannot carry is refused, not sent.
  auto bad = GetAllApps("bad\nid");
  ASSERT_FALSE(bad);
  // The text has no "rpc error" part, which an answer from the platform would carry: the id is
  // refused before a call is made.
  EXPECT_EQ(bad.error().message(), "invalid user id");
}

TEST_F(PlatformSimTest, PlaintextOverrideDialsTheTcpTarget) {
  std::string tcp = sim_->setting("QVXAPP_API_GATEWAY_ADDRESS");
  ASSERT_FALSE(tcp.empty());
  ScopedEnv plaintext("QVXAPP_API_GATEWAY_ADDRESS", tcp);
  GatewayPaths paths = gatewayPaths(sim_->root());
  // No socket exists at this path, so a working gateway proves that the TCP target was used.
  paths.RuntimeSocketPath = "unix://" + (local_.path() / "no-such.socket").string();
  auto gateway = NewAPIGateway(in(30), paths);
  ASSERT_TRUE(gateway) << gateway.error().message();
  setQvxApi(std::move(*gateway));
  auto apps = GetAllApps("c");
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(apps->size(), 5u);
}

TEST_F(PlatformSimTest, EmptyOverrideUsesTheSocket) {
  // Empty counts as no override. The first gateway connects through the socket; the second is
  // given a socket that does not exist and has to fail.
  ScopedEnv empty("QVXAPP_API_GATEWAY_ADDRESS", "");
  auto gateway = NewAPIGateway(in(30), gatewayPaths(sim_->root()));
  ASSERT_TRUE(gateway) << gateway.error().message();
  GatewayPaths elsewhere = gatewayPaths(sim_->root());
  elsewhere.RuntimeSocketPath = "unix://" + (local_.path() / "no-such.socket").string();
  // The attempt lasts until the deadline, so the two seconds are also the time this step takes.
  auto none = NewAPIGateway(in(2), elsewhere);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "context deadline exceeded");
}

TEST_F(PlatformSimTest, WrongAuthorityOrForeignClientCertificateNeverConnects) {
  ScopedEnv noOverride("QVXAPP_API_GATEWAY_ADDRESS", std::nullopt);
  fs::path other = local_.path() / "other";
  testing::makePlatformCerts(other);
  // The gateway's certificate is not signed by the authority we trust.
  GatewayPaths wrongCA = gatewayPaths(sim_->root());
  // Only the authority is exchanged. The client certificate and key remain the right ones, so the
  // failure can come only from checking the gateway.
  wrongCA.CAPath = other / "run/certs/box.crt";
  auto a = NewAPIGateway(in(3), wrongCA);
  ASSERT_FALSE(a);
  // A refused handshake is not reported as such: the message is the same as for a socket that does
  // not exist.
  EXPECT_EQ(a.error().message(), "context deadline exceeded");
  // Our client certificate is not signed by the authority the gateway trusts.
  GatewayPaths foreignClient = gatewayPaths(sim_->root());
  foreignClient.APPCertPath = other / "run/certs/app.crt";
  // Certificate and key have to be exchanged together. A pair that does not match would already
  // fail while the credentials are built, before any connection.
  foreignClient.APPKeyPath = other / "run/certs/app.key";
  auto b = NewAPIGateway(in(3), foreignClient);
  // Both outcomes are accepted: no gateway within three seconds, or a gateway whose first call
  // fails.
  if (b) {
    // TLS 1.3 may finish the client side before the server refuses the certificate: the first
    // call then fails.
    setQvxApi(std::move(*b));
    auto apps = GetAllApps("c");
    ASSERT_FALSE(apps);
    EXPECT_TRUE(apps.error().message().starts_with("query application failed: rpc error: code = "))
        << apps.error().message();
  }
}

TEST_F(PlatformSimTest, NoGatewayIsAnError) {
  setQvxApi(nullptr);
  auto apps = GetAllApps("c");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().message(), "qvx api not initialized");
  // The file does not exist, yet the error is about the gateway, so that check comes before
  // anything is done with the path.
  Status s = InstallApp("c", sessions_ / "x" / "a.wex");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "qvx api not initialized");
}

// Serves the session base directory under "/wex-install/" like the web service does.
class InstallTest : public PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    // An ASSERT that fails in the base SetUp leaves only that function; without this check the
    // set-up would carry on after it.
    if (HasFatalFailure()) return;
    installRoute_.mount("/wex-install", sessions_);
    installRoute_.start();
    settings_.Port = installRoute_.port();
    // The base SetUp installed the settings before the route had a port. They are installed anew
    // because install URLs contain that port.
    scoped_.emplace(settings_, sessions_);
    connect();
  }
  // The address becomes the host of the install URL. Without a fixed value it would be a network
  // address of the machine or "localhost", and the URLs expected below would not match.
  ScopedEnv serverAddress_{"SERVER_ADDRESS", "127.0.0.1"};
  testing::TestHttpServer installRoute_;
};

TEST_F(InstallTest, InstallsFromTheInstallRouteWithAnEscapedURL) {
  // The blank and the "#" need escaping in the URL, where the name becomes "my%20notes%231.wex". A
  // bare "#" would end the path after "my notes".
  fs::path wex = sessions_ / "0123456789abcdef" / "output" / "my notes#1.wex";
  fs::create_directories(wex.parent_path());
  fs::copy_file(fs::path(settings_.PackageDir) / "org.example.notes.clone2.wex", wex);
  // Only a URL is sent: the platform fetches the package from installRoute_ while this call waits.
  // The user id is used by no other test, so the list read afterwards holds just this install.
  Status s = InstallApp("installer", wex);
  ASSERT_TRUE(s) << s.error().message() << "\n" << sim_->log();

  auto apps = GetAllApps("installer");
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(deployIds(*apps), std::vector<std::string>{"org.example.notes.clone2"});
  EXPECT_EQ((*apps)[0].title(), "Notes (Clone 2)");

  nlohmann::json requests = installRequests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  EXPECT_EQ(last["uid"], "installer");
  EXPECT_EQ(last["url"], "http://127.0.0.1:" + std::to_string(installRoute_.port()) +
                             "/wex-install/0123456789abcdef/output/my%20notes%231.wex");
  // The numbers of the fields found in the message: the URL and the wait flag, and nothing
  // besides.
  EXPECT_EQ(last["fields"], nlohmann::json::array({1, 2}));
}

TEST_F(InstallTest, FailuresNameTheFileAndCarryThePlatformsError) {
  std::string route = "http://127.0.0.1:" + std::to_string(installRoute_.port()) + "/wex-install/";
  // Not served: the platform cannot fetch it.
  fs::path missing = sessions_ / "s1" / "missing.wex";
  Status a = InstallApp("u", missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "failed to install wex " + missing.string() +
                ": rpc error: code = Unavailable desc = download failed: fetch " + route +
                "s1/missing.wex: status 404");
  // Fetched, but not a package.
  fs::path junk = sessions_ / "s2" / "junk.wex";
  ASSERT_TRUE(makeDirectories(junk.parent_path(), 0755));
  ASSERT_TRUE(writeFile(junk, "not a package"));
  Status b = InstallApp("u", junk);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with(
      "failed to install wex " + junk.string() +
      ": rpc error: code = InvalidArgument desc = invalid package: "))
      << b.error().message();
  // Outside the session base directory there is no URL for it.
  Status c = InstallApp("u", local_.path() / "elsewhere.wex");
  ASSERT_FALSE(c);
  // Relative to the base the file would be "../elsewhere.wex", and a path that climbs out of the
  // base is refused. The message has no "rpc error" part, as it fails before the platform is
  // asked.
  EXPECT_EQ(c.error().message(), "failed to get relative path: Rel: can't make " +
                                     (local_.path() / "elsewhere.wex").string() +
                                     " relative to " + sessions_.string());
}

TEST_F(InstallTest, InstallAppsGoesOnAfterAFailureAndRemovesItsSessions) {
  // An empty list fails the call as a whole. With at least one id the call itself succeeds, and
  // the outcome of each install is found under its page id.
  auto empty = InstallApps("batch", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "pageIds list is empty");

  // The first is nowhere, the second local, the third only in the app store.
  auto results = InstallApps("batch", {"org.example.gone", "org.example.notes", "org.example.board"});
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 3u);
  const Status& gone = results->at("org.example.gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "failed to get wex: failed to fetch app config, status: 404");
  EXPECT_TRUE(results->at("org.example.notes")) << results->at("org.example.notes").error().message();
  EXPECT_TRUE(results->at("org.example.board")) << results->at("org.example.board").error().message();
  // A session may go only after the platform has fetched its package, so the two successes above
  // and the empty folder have to hold together.
  EXPECT_TRUE(entries(sessions_).empty());

  auto apps = GetAllApps("batch");
  ASSERT_TRUE(apps);
  EXPECT_EQ(deployIds(*apps),
            (std::vector<std::string>{"org.example.notes", "org.example.board"}));
}

TEST_F(PlatformSimTest, PackagesComeFromTheLocalFolderOrTheStore) {
  // No connect() is needed, because packages come from a folder or over HTTP and not through the
  // gateway.
  auto board = GetAppWex("org.example.board");  // not in the local folder
  ASSERT_TRUE(board) << board.error().message();
  testing::CommandResult tar =
      testing::runCommand({"tar", "-tf", (*board / "original_org.example.board.wex").string()});
  EXPECT_EQ(tar.exitCode, 0) << tar.err;
  EXPECT_NE(tar.out.find("package.yml"), std::string::npos) << tar.out;
  EXPECT_NE(tar.out.find("icon.png"), std::string::npos);

  auto notes = GetAppWex("org.example.notes");
  ASSERT_TRUE(notes) << notes.error().message();
  testing::CommandResult zip =
      testing::runCommand({"unzip", "-Z1", (*notes / "original_org.example.notes.wex").string()});
  EXPECT_EQ(zip.exitCode, 0) << zip.err;
  EXPECT_NE(zip.out.find("manifest.yml"), std::string::npos) << zip.out;
  // Equal bytes show that the package was copied as it is, without being unpacked or rewritten.
  EXPECT_EQ(testing::readAll(*notes / "original_org.example.notes.wex"),
            testing::readAll(fs::path(settings_.PackageDir) / "org.example.notes.wex"));
}

TEST(PlatformGone, CallsFailWithTheUnavailableStatus) {
  testing::ScopedTempDir scratch;
  testing::PlatformSim sim(scratch / "platform", {.samples = false, .args = {}});
  ASSERT_TRUE(sim.ok());
  ScopedEnv noOverride("QVXAPP_API_GATEWAY_ADDRESS", std::nullopt);
  auto gateway = NewAPIGateway(in(30), gatewayPaths(sim.root()));
  ASSERT_TRUE(gateway) << gateway.error().message();
  setQvxApi(std::move(*gateway));
  auto none = GetAllApps("c");
  ASSERT_TRUE(none);
  // The empty answer shows that the connection worked before the stop, so the later failure comes
  // from the stop alone.
  EXPECT_TRUE(none->empty());
  sim.stop();
  auto apps = GetAllApps("c");
  // There is no fixture whose TearDown would drop the gateway, so it is done by hand, and before
  // the checks, because a failed ASSERT would skip it.
  setQvxApi(nullptr);
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().message().starts_with(
      "query application failed: rpc error: code = Unavailable desc = "))
      << apps.error().message();
}

}  // namespace
}  // namespace wex
