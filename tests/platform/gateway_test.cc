// Building the credentials, and the end of start-up when they cannot be built.
#include "platform/gateway.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/session.h"
#include "platform_test_util.h"
#include "testing/platform_sim.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;

TEST(GatewayPaths, FollowThePlatformRoot) {
  GatewayPaths p = gatewayPaths("/qvxapp");
  EXPECT_EQ(p.CAPath, "/qvxapp/run/certs/box.crt");
  EXPECT_EQ(p.APPCertPath, "/qvxapp/run/certs/app.crt");
  EXPECT_EQ(p.APPKeyPath, "/qvxapp/run/certs/app.key");
  EXPECT_EQ(p.RuntimeSocketPath, "unix:///qvxapp/run/sys/qvx-apis.socket");
  // A root with a trailing slash must not produce a double slash where "run" is joined to it.
  EXPECT_EQ(gatewayPaths("/srv/platform/").RuntimeSocketPath,
            "unix:///srv/platform/run/sys/qvx-apis.socket");
}

// Codes are spelled in camel case, so INVALID_ARGUMENT becomes InvalidArgument, and an empty
// description still leaves "desc = " with its trailing space.
TEST(GrpcError, ReadsLikeTheGatewaysOwnErrors) {
  EXPECT_EQ(grpcError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).message(),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(grpcError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "x")).message(),
            "rpc error: code = InvalidArgument desc = x");
  EXPECT_EQ(grpcError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "")).message(),
            "rpc error: code = Unauthenticated desc = ");
}

// Gives a test two freshly made certificate sets: root_ is the one in use, and other_ supplies a
// key that does not belong to root_'s certificate. A test may change these files freely, because
// gtest makes a new fixture object, and with it new folders, for each test.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makePlatformCerts(root_.path());
    testing::makePlatformCerts(other_.path());
    certs_ = root_.path() / "run/certs";
  }
  // The order is CA, key, certificate. The three arguments have the same type, so the compiler
  // would not notice a swap.
  Result<std::shared_ptr<grpc::ChannelCredentials>> build() {
    return BuildClientCredOption(certs_ / "box.crt", certs_ / "app.key", certs_ / "app.crt");
  }
  testing::ScopedTempDir root_;
  testing::ScopedTempDir other_;
  fs::path certs_;
};

TEST_F(CredentialsTest, BuildsFromTheThreeFiles) {
  auto cred = build();
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_NE(*cred, nullptr);
  // Non-certificate blocks beside a certificate in the CA file are skipped.
  std::string ca = testing::readAll(certs_ / "box.crt");
  // The key block is put first, so reading has to go on past it to reach the certificate.
  ASSERT_TRUE(writeFile(certs_ / "box.crt", testing::readAll(certs_ / "app.key") + ca));
  EXPECT_TRUE(build());
}

TEST_F(CredentialsTest, EveryBrokenFileIsAnError) {
  struct Case {
    const char* name;
    const char* file;      // replaced or removed
    const char* content;   // nullptr: remove the file; "OTHER_KEY": the other set's key
    std::string error;
  };
  const std::string ca = (certs_ / "box.crt").string();
  // The message names the path when a file cannot be opened or the CA file holds no usable
  // certificate, but not when the certificate or key has bad content.
  const Case cases[] = {
      {"no client certificate", "app.crt", nullptr,
       "open " + (certs_ / "app.crt").string() + ": no such file or directory"},
      {"no key", "app.key", nullptr,
       "open " + (certs_ / "app.key").string() + ": no such file or directory"},
      {"no CA file", "box.crt", nullptr, "open " + ca + ": no such file or directory"},
      {"certificate is not PEM", "app.crt", "garbage",
       "tls: failed to find any PEM data in certificate input"},
      {"key is not PEM", "app.key", "garbage", "tls: failed to find any PEM data in key input"},
      {"key of another certificate", "app.key", "OTHER_KEY",
       "tls: private key does not match public key"},
      {"CA file without PEM", "box.crt", "garbage", "no certificate found in CA file " + ca},
      {"CA file with only a key", "box.crt", "OTHER_KEY", "no certificate found in CA file " + ca},
      {"CA file with a broken certificate", "box.crt",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "no certificate found in CA file " + ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = certs_ / c.file;
    // A row breaks one file and puts it back at the end of the loop body. Without that, later rows
    // would fail on the damage of an earlier one.
    std::string saved = testing::readAll(file);
    if (c.content == nullptr) {
      fs::remove(file);
    } else if (std::string_view(c.content) == "OTHER_KEY") {
      ASSERT_TRUE(writeFile(file, testing::readAll(other_.path() / "run/certs/app.key")));
    } else {
      ASSERT_TRUE(writeFile(file, c.content));
    }
    auto cred = build();
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().message(), c.error);
    ASSERT_TRUE(writeFile(file, saved));
  }
}

using InitQvxApiDeathTest = CredentialsTest;

// gtest runs suites whose names end in "DeathTest" before the others, which is why the fixture has
// a second name for these tests.
TEST_F(InitQvxApiDeathTest, MissingCertificateEndsStartUpEvenWithThePlaintextOverride) {
  // The override does not waive the certificates: the process has to end on the missing app.crt
  // whatever target is set.
  testing::ScopedEnv plaintext("QVXAPP_API_GATEWAY_ADDRESS", "127.0.0.1:1");
  fs::remove(certs_ / "app.crt");
  fs::path sessionBase = other_.path() / "wex-sessions-1";
  // Puts a session into the base folder, so that the check after the exit shows that a folder with
  // content is removed too.
  fs::create_directories(sessionBase / "abc");
  setSessionBaseDir(sessionBase);
  // The call runs in a child process, so exit code 1 ends only the child. Its stderr is matched
  // against the text as a regular expression, in which a dot of the path matches any character.
  EXPECT_EXIT(initQvxApi(gatewayPaths(root_.path())), ::testing::ExitedWithCode(1),
              "Initial Qvx Api failed: open " + (certs_ / "app.crt").string() +
                  ": no such file or directory");
  // The child works on the same file system, so the parent can see what it removed.
  EXPECT_FALSE(fs::exists(sessionBase));
  // What the child changed in memory is lost with it. The parent still holds the base folder set
  // above and has to clear it for later tests.
  setSessionBaseDir({});
}

TEST_F(InitQvxApiDeathTest, CAFileWithoutCertificateEndsStartUp) {
  testing::ScopedEnv noOverride("QVXAPP_API_GATEWAY_ADDRESS", std::nullopt);
  ASSERT_TRUE(writeFile(certs_ / "box.crt", "no PEM here\n"));
  EXPECT_EXIT(initQvxApi(gatewayPaths(root_.path())), ::testing::ExitedWithCode(1),
              "Initial Qvx Api failed: no certificate found in CA file");
}

}  // namespace
}  // namespace wex
