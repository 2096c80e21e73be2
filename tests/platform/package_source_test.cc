// The package sources against a local HTTP server playing the app store.
#include "platform/package_source.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/platform.h"
#include "platform_test_util.h"
#include "test_http_server.h"
#include "testing/test_util.h"

namespace wex {
namespace {

namespace fs = std::filesystem;
using testing::entries;

// The length is given because the text holds a zero byte, at which a plain C string would end; 22
// takes in the literal's closing zero as well. With the filler the package has 300022 bytes, so a
// copy that stopped at a zero byte or after one small buffer would not compare equal.
const std::string kPackage = std::string("PK\x03\x04 package bytes \0\xff", 22) + std::string(300000, 'x');

// The metadata route "/appstore/metarepo/zh/v3/app_<id>.json" of `store`: `handler` answers
// every page id; other names under the folder are not found.
void serveMetadataOn(testing::TestHttpServer& store, http::Handler handler) {
  store.get("/appstore/metarepo/zh/v3/*name",
            [handler = std::move(handler)](http::Request& req, http::Response& res) {
              const std::string& name = req.param("name");
              // The name keeps its leading slash. "/app_" and ".json" together have 10 characters,
              // so a size of 10 or less means an empty id, and the search for a further slash
              // starts at 1 to skip the first.
              if (name.size() <= 10 || !name.starts_with("/app_") || !name.ends_with(".json") ||
                  name.find('/', 1) != std::string::npos) {
                res.status = 404;
                return;
              }
              handler(req, res);
            });
}

// Gives a test a fresh folder for local packages, another for sessions, and a store that counts
// its requests. The order is: register the handlers, call start(), then use the package functions,
// because the settings need the store's origin, which start() gets from the running server.
class PackageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = scratch_ / "sessions";
    packageDir_ = scratch_ / "wexs";
    fs::create_directories(sessions_);
    fs::create_directories(packageDir_);
    settings_.PackageDir = packageDir_;
  }

  // Starts the store with the handlers registered so far and installs the settings.
  void start() {
    std::string origin = store_.start();
    settings_.AppStoreMetaURL = origin;
    // Ends in a slash, so that a pkg_path such as "p.wex" is fetched as "/dl/p.wex".
    settings_.AppStoreDownloadURL = origin + "/dl/";
    scoped_.emplace(settings_, sessions_);
  }

  // Metadata for every page id: `body` with status `status`.
  void serveMetadata(int status, std::string body) {
    // Status and body are captured by value, since the handler runs long after this function has
    // returned.
    serveMetadataOn(store_, [status, body](http::Request&, http::Response& res) {
      res.status = status;
      res.setContent(body, "application/json");
    });
  }
  void servePackage(const std::string& path, int status = 200) {
    store_.get(path, [status](http::Request&, http::Response& res) {
      res.status = status;
      res.setContent(kPackage, "application/octet-stream");
    });
  }

  // Members are destroyed in reverse order: the installed settings go first, then the store, and
  // the scratch folder with the sessions and packages last.
  testing::ScopedTempDir scratch_;
  fs::path sessions_;
  fs::path packageDir_;
  Settings settings_;
  testing::TestHttpServer store_;
  std::optional<testing::ScopedPlatformSettings> scoped_;
};

// A fetched session: exactly the package and an empty "output" folder.
void expectSession(const fs::path& dir, const std::string& pageId) {
  // The set has to match exactly, so a leftover temporary file fails as well.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"original_" + pageId + ".wex", "output"}));
  EXPECT_TRUE(fs::is_directory(dir / "output"));
  EXPECT_TRUE(fs::is_empty(dir / "output"));
  EXPECT_EQ(testing::readAll(dir / ("original_" + pageId + ".wex")), kPackage);
  // The folder's name is the session id, 16 characters long.
  EXPECT_EQ(dir.filename().string().size(), 16u);
}

TEST_F(PackageSourceTest, LocalCopyMakesNoNetworkRequest) {
  // The store could answer too. Zero requests at the end therefore show that the local copy was
  // preferred, not that the store was out of reach.
  serveMetadata(200, R"({"version":{"pkg_path":"p.wex"}})");
  servePackage("/dl/p.wex");
  start();
  ASSERT_TRUE(writeFile(packageDir_ / "org.example.notes.wex", kPackage));
  auto dir = GetAppWex("org.example.notes");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->parent_path(), sessions_);
  expectSession(*dir, "org.example.notes");
  EXPECT_EQ(store_.requests(), 0);
}

TEST_F(PackageSourceTest, DirectoryNamedLikeThePackageFallsBackToTheStore) {
  serveMetadata(200, R"({"version":{"pkg_path":"files/org.b.wex"}})");
  servePackage("/dl/files/org.b.wex");
  start();
  // A folder of that name passes the existence check but fails on reading. That drives the whole
  // fallback: the local copy fails and is logged, the metadata gives pkg_path, and the download
  // fills a new session.
  fs::create_directories(packageDir_ / "org.b.wex");
  ::testing::internal::CaptureStderr();
  auto dir = GetAppWex("org.b");
  // Capturing ends before the first ASSERT, because a failed ASSERT leaves the test and stderr
  // would stay redirected.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dir) << dir.error().message();
  expectSession(*dir, "org.b");
  // The failed local copy leaves nothing behind.
  EXPECT_EQ(entries(sessions_), (std::set<std::string>{dir->filename().string()}));
  EXPECT_NE(log.find("[wexExistsToLocal] 文件存在: " + (packageDir_ / "org.b.wex").string()),
            std::string::npos);
  EXPECT_NE(log.find("[GetAppWex] 本地获取失败: failed to save wex: read " +
                     (packageDir_ / "org.b.wex").string() + ": is a directory, 尝试方式2: 远程下载"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[getAppConfig] 获取配置成功, pkg_path=files/org.b.wex"), std::string::npos);
  EXPECT_NE(log.find("[downloadWex] 下载完成, 写入 " + std::to_string(kPackage.size()) + " bytes"),
            std::string::npos);
  EXPECT_NE(log.find("[GetAppWex] 远程下载成功, filePath=" + dir->string()), std::string::npos);
}

TEST_F(PackageSourceTest, MetadataFailures) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* error;  // exact, or a prefix when it ends in "..."
  };
  // A pkg_path that is missing, null or empty counts as not set, and so does a null at a higher
  // level. A value of the wrong type is a decoding error instead, and its message names the place,
  // such as "version.pkg_path".
  const Case cases[] = {
      {"not found", 404, "{}", "failed to fetch app config, status: 404"},
      {"server error", 500, "{}", "failed to fetch app config, status: 500"},
      {"no version", 200, R"({"title":"x"})", "pkg_path not found in app config"},
      {"version null", 200, R"({"version":null})", "pkg_path not found in app config"},
      {"empty pkg_path", 200, R"({"version":{"pkg_path":""}})", "pkg_path not found in app config"},
      {"pkg_path null", 200, R"({"version":{"pkg_path":null}})", "pkg_path not found in app config"},
      {"top-level null", 200, "null", "pkg_path not found in app config"},
      {"version string", 200, R"({"version":"1.0"})",
       "failed to decode app config: cannot decode string as version"},
      {"pkg_path number", 200, R"({"version":{"pkg_path":3}})",
       "failed to decode app config: cannot decode number as version.pkg_path"},
      {"top-level array", 200, "[]", "failed to decode app config: cannot decode array as app config"},
      {"empty body", 200, "", "failed to decode app config: EOF"},
      {"cut off", 200, R"({"version":{"pkg_path":)", "failed to decode app config: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each row keeps the request count at the end to this row alone.
    testing::TestHttpServer store;
    serveMetadataOn(store, [&c](http::Request&, http::Response& res) {
      res.status = c.status;
      res.setContent(c.body, "application/json");
    });
    settings_.AppStoreMetaURL = store.start();
    settings_.AppStoreDownloadURL = settings_.AppStoreMetaURL + "/dl/";
    testing::ScopedPlatformSettings scoped(settings_, sessions_);
    auto dir = GetAppWex("org.example.gone");
    ASSERT_FALSE(dir);
    std::string want = c.error;
    if (want.ends_with("...")) {
      EXPECT_TRUE(dir.error().message().starts_with(want.substr(0, want.size() - 3)))
          << dir.error().message();
      // The message must go on after the prefix, so an error that lost its cause fails here.
      EXPECT_GT(dir.error().message().size(), want.size() - 3);
    } else {
      EXPECT_EQ(dir.error().message(), want);
    }
    EXPECT_TRUE(entries(sessions_).empty());
    EXPECT_EQ(store.requests(), 1);  // the metadata only
  }
}

TEST_F(PackageSourceTest, DownloadStatusOtherThan200Fails) {
  serveMetadata(200, R"({"version":{"pkg_path":"x.wex"}})");
  // The handler holds a reference to this variable and reads it on each request, so one store can
  // play all the statuses in turn.
  int status = 0;
  store_.get("/dl/x.wex", [&status](http::Request&, http::Response& res) {
    res.status = status;
    // HTTP allows no body in a 204 response.
    if (status != 204) res.setContent(kPackage.substr(0, 10), "application/octet-stream");
  });
  start();
  // 201, 204 and 206 are successes in HTTP terms, yet they are refused like 404 and 500. A 206,
  // for one, carries only part of a file, and saving it would leave a cut package.
  for (int s : {206, 204, 404, 500, 201}) {
    SCOPED_TRACE(s);
    status = s;
    auto dir = GetAppWex("x");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "failed to download wex, status: " + std::to_string(s));
    EXPECT_TRUE(entries(sessions_).empty());
  }
}

TEST_F(PackageSourceTest, RedirectsAreFollowedUpToTen) {
  serveMetadata(200, R"({"Version":{"PKG_PATH":"r/0"}})");  // keys match without regard to case
  store_.get("/dl/r/:n", [](http::Request& req, http::Response& res) {
    const std::string& digits = req.param("n");
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      res.status = 404;
      return;
    }
    // At most three digits get this far, so stoi cannot throw.
    int n = std::stoi(digits);
    // The numbers 0 to 9 redirect to the next one, which makes exactly ten redirects before
    // "/dl/r/10" sends the package.
    if (n < 10) {
      res.status = 302;
      // The location has no host, so the client has to resolve it against the URL it has just
      // asked for.
      res.setHeader("Location", "/dl/r/" + std::to_string(n + 1));
    } else {
      res.setContent(kPackage, "application/octet-stream");
    }
  });
  store_.get("/dl/loop", [](http::Request&, http::Response& res) {
    res.status = 302;
    res.setHeader("Location", "/dl/loop");
  });
  start();
  auto dir = GetAppWex("org.r");
  ASSERT_TRUE(dir) << dir.error().message();
  expectSession(*dir, "org.r");

  // Endless redirection is reported as a failed request with the URL, not as a download with
  // status 302.
  auto loop = downloadWex(settings_.AppStoreDownloadURL + "loop", "org.loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().message().starts_with("failed to download wex: Get \"" +
                                                 settings_.AppStoreDownloadURL + "loop\": "))
      << loop.error().message();
  // The one session left is that of org.r; the failed download must not add a second.
  EXPECT_EQ(entries(sessions_).size(), 1u);
}

TEST_F(PackageSourceTest, TransportFailures) {
  start();
  // Starting and then stopping the store gives an origin with a real port on which it no longer
  // listens.
  store_.stop();
  std::string origin = store_.origin();
  auto config = getAppConfig("org.x");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with(
      "failed to fetch app config: Get \"" + origin + "/appstore/metarepo/zh/v3/app_org.x.json\": "))
      << config.error().message();
  // Called directly, because GetAppWex would already stop at the metadata and never reach the
  // download.
  auto dir = downloadWex(origin + "/dl/x.wex", "org.x");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("failed to download wex: Get \"" + origin +
                                                "/dl/x.wex\": "))
      << dir.error().message();
  EXPECT_TRUE(entries(sessions_).empty());
}

TEST_F(PackageSourceTest, PageIDsThatCouldNameAnotherFileAreRefusedBeforeAnything) {
  serveMetadata(200, R"({"version":{"pkg_path":"x.wex"}})");
  servePackage("/dl/x.wex");
  start();
  // Each of these would reach a file outside the package folder or another session's name.
  ASSERT_TRUE(writeFile(scratch_ / "secret.wex", kPackage));
  // The ids "a..b" and ".." show that two dots are refused anywhere in the id, even without a
  // slash. The last id needs its explicit length of 3; without it the string would end at the zero
  // byte and be a plain "a".
  for (const std::string& id : std::vector<std::string>{"../secret", "..", "a/b", "/etc/passwd", "a..b", "x/../../secret",
                               std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto dir = GetAppWex(id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "invalid page id: " + id);
  }
  EXPECT_EQ(store_.requests(), 0);
  EXPECT_TRUE(entries(sessions_).empty());
}

TEST_F(PackageSourceTest, PageIDIsEscapedInTheMetadataURL) {
  // The 404 ends the fetch after the metadata, so exactly one path is recorded.
  serveMetadata(404, "{}");
  start();
  auto dir = GetAppWex("a b#c?d%e");
  ASSERT_FALSE(dir);
  // The recorded path is the decoded one, so it shows the id as it was before escaping. Unescaped,
  // the "#" would begin a fragment and the path would end at "app_a b".
  EXPECT_EQ(store_.paths(), "/appstore/metarepo/zh/v3/app_a b#c?d%e.json\n");
}

TEST_F(PackageSourceTest, SessionDirectoryThatCannotBeMadeIsTheError) {
  start();
  ASSERT_TRUE(writeFile(packageDir_ / "org.a.wex", kPackage));
  // Takes over from the settings installed by start(). The folder is never created, so making a
  // session folder inside it has to fail.
  testing::ScopedPlatformSettings missingBase(settings_, scratch_ / "missing");
  // LocalWex is called directly, since GetAppWex would answer a local failure by trying the store.
  auto dir = LocalWex("org.a");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("mkdir " + (scratch_ / "missing").string() + "/"))
      << dir.error().message();
  EXPECT_TRUE(dir.error().message().ends_with(": no such file or directory"));
}

TEST_F(PackageSourceTest, MissingLocalFileIsNotFoundAndNoStoreIsAClearError) {
  settings_.AppStoreMetaURL.clear();
  scoped_.emplace(settings_, sessions_);
  auto local = LocalWex("org.none");
  ASSERT_FALSE(local);
  // A missing package can be told from one that exists but cannot be read.
  EXPECT_TRUE(local.error().isNotFound());
  auto exists = wexExistsToLocal("org.none");
  ASSERT_TRUE(exists);
  // Absence is a normal answer, false, and not an error.
  EXPECT_FALSE(*exists);
  auto dir = GetAppWex("org.none");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "failed to fetch app config: no app-store metadata URL is set "
            "(WEX_CLONER_APPSTORE_META_URL)");
}

TEST_F(PackageSourceTest, NoDownloadURLIsAClearError) {
  serveMetadata(200, R"({"version":{"pkg_path":"x.wex"}})");
  start();
  settings_.AppStoreDownloadURL.clear();
  // emplace destroys the holder made by start() before it builds the new one, so the settings with
  // the cleared URL are the ones in force for the call below.
  scoped_.emplace(settings_, sessions_);
  auto dir = GetAppWex("org.x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "failed to download wex: no app-store download URL is set "
            "(WEX_CLONER_APPSTORE_DOWNLOAD_URL)");
}

TEST_F(PackageSourceTest, PackageFileThatCannotBeCreatedIsTheError) {
  serveMetadata(200, R"({"version":{"pkg_path":"x.wex"}})");
  servePackage("/dl/x.wex");
  start();
  // "original_" + id + ".wex" is longer than a file name may be; id + ".wex" is not.
  std::string id(250, 'a');
  // The usual limit for a file name is 255 bytes. The package's name has 250 + 4 = 254 and fits,
  // while the session's copy would need 9 + 250 + 4 = 263.
  ASSERT_TRUE(writeFile(packageDir_ / (id + ".wex"), kPackage));
  auto local = LocalWex(id);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().message().starts_with("open " + sessions_.string() + "/"));
  EXPECT_TRUE(local.error().message().ends_with("/original_" + id + ".wex: file name too long"))
      << local.error().message();
  auto remote = GetAppWex(id);  // the local copy fails, then the download's file does
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().message().ends_with("/original_" + id + ".wex: file name too long"))
      << remote.error().message();
  // Both attempts fail at the file inside their session folder, and neither may leave that folder
  // behind.
  EXPECT_TRUE(entries(sessions_).empty());
}

TEST_F(PackageSourceTest, BodyThatBreaksOffIsNotSaved) {
  serveMetadata(200, R"({"version":{"pkg_path":"cut.wex"}})");
  // Announces 1000 bytes, sends 10, then fails: the server drops the connection.
  class CutShort : public http::BodySource {
   public:
    uint64_t size() const override { return 1000; }
    ssize_t read(char* buf, size_t len, uint64_t offset) override {
      if (offset > 0 || len < 10) return -1;
      std::memcpy(buf, "0123456789", 10);
      return 10;
    }
  };
  store_.get("/dl/cut.wex", [](http::Request&, http::Response& res) {
    res.setHeader("Content-Type", "application/octet-stream");
    res.source = std::make_shared<CutShort>();
  });
  start();
  auto dir = GetAppWex("org.cut");
  ASSERT_FALSE(dir);
  // The response had begun, so the failure belongs to saving and its cause starts with "read". A
  // request that gets no answer reads "failed to download wex: Get" instead.
  EXPECT_TRUE(dir.error().message().starts_with("failed to save wex: read \"" +
                                                settings_.AppStoreDownloadURL + "cut.wex\": "))
      << dir.error().message();
  EXPECT_TRUE(entries(sessions_).empty());
}

TEST(DecodeAppConfig, ReadsTheFirstValueAndMatchesKeysWithoutCase) {
  struct Case {
    const char* body;
    const char* pkgPath;
  };
  // Text after the first JSON value is ignored. Where two keys differ only in case, the exact
  // spelling wins, in this row although it comes second.
  const Case cases[] = {
      {R"({"version":{"pkg_path":"a/b.wex"}})", "a/b.wex"},
      {R"({"VERSION":{"Pkg_Path":"c.wex"},"other":[1,2]})", "c.wex"},
      {R"({"version":{"pkg_path":"d.wex"}} trailing text)", "d.wex"},
      {R"({"Version":{"pkg_path":"wrong"},"version":{"pkg_path":"exact"}})", "exact"},
      {R"(  {"version":{"pkg_path":"e.wex","size":3}} )", "e.wex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto config = decodeAppConfig(c.body);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Version.PkgPath, c.pkgPath);
  }
}

TEST(DecodeAppConfig, DeepNestingIsAnAnswerNotACrash) {
  // With 300000 levels, a parser or destructor that calls itself once per level could run out of
  // stack. The expected answer is the ordinary type error that a plain "[]" gives.
  std::string deep = std::string(300000, '[') + std::string(300000, ']');
  auto config = decodeAppConfig(deep);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "cannot decode array as app config");
  std::string deepVersion =
      R"({"version":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // The depth now sits under a key that is read, so the outer object is accepted and the error
  // names version.
  config = decodeAppConfig(deepVersion);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "cannot decode array as version");
}

}  // namespace
}  // namespace wex
