// The handlers against a fake platform: what each route answers for the platform's outcomes, the
// clone numbering after the installed clones, and the statuses that error kinds map to.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/session.h"
#include "testing/test_util.h"
#include "web/handlers.h"
#include "web/service.h"
#include "web/status.h"

namespace wex::web {
namespace {
namespace fs = std::filesystem;

// A platform whose installed applications, package and outcomes a test sets.
class FakePlatform : public Platform {
 public:
  std::vector<std::string> installed;  // deploy ids
  std::optional<Error> listError;
  fs::path package;  // copied into each fetched session; empty: fetching fails with fetchError
  Error fetchError{ErrorKind::NotFound, "failed to fetch app config, status: 404"};
  std::optional<Error> installError;
  // What was asked.
  std::vector<std::string> fetched;
  std::vector<fs::path> installs;

  // Ignores the user id and fills in the deploy id alone, which is all that the clone numbering
  // under test gets to work with.
  Result<std::vector<AppInfo>> installedApps(const std::string&) override {
    if (listError) return fail(*listError);
    std::vector<AppInfo> apps;
    for (const std::string& id : installed) {
      apps.emplace_back();
      apps.back().set_deploy_id(id);
    }
    return apps;
  }
  // The id is recorded before the outcome is decided, so a test can tell "never asked" from "asked
  // and failed". On success the caller gets a new session that already holds the package where
  // sourcePackage(pageId) points.
  Result<Session> fetchPackage(const std::string& pageId) override {
    fetched.push_back(pageId);
    if (package.empty()) return fail(fetchError);
    auto session = Session::create();
    if (!session) return session;
    std::error_code ec;
    fs::copy_file(package, session->sourcePackage(pageId), ec);
    // A failed copy is a broken test setup, so it shows up as a test failure and not as an answer
    // of the platform.
    EXPECT_FALSE(ec) << ec.message();
    return session;
  }
  // Records the path even when the install is set to fail; an empty `installs` therefore proves
  // that the handler refused the request before it reached the platform.
  Status install(const std::string&, const fs::path& wexPath) override {
    installs.push_back(wexPath);
    if (installError) return fail(*installError);
    return {};
  }
  Result<std::map<std::string, Status>> installAll(const std::string&,
                                                   const std::vector<std::string>&) override {
    return fail("not used here");
  }
};

struct Answer {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON
};

class HandlerTest : public ::testing::Test {
 protected:
  // The base directory is set through a free function and so outlives the fixture object. TearDown
  // puts the empty path back while base_ still exists; otherwise the setting would go on pointing
  // at this test's directory.
  void SetUp() override { setSessionBaseDir(base_.path()); }
  void TearDown() override { setSessionBaseDir({}); }

  // Calls the handler directly, without router or socket, so a test has to fill in route
  // parameters and form values itself. The Service is built anew for each call, but it refers to
  // the fixture's platform, keeper and runs, whose state carries over from one call to the next
  // within a test.
  Answer call(void (*handler)(Context&), http::Request req, SessionKeeper* keeper = nullptr) {
    http::Response res;
    Service service{settings_, platform_, keeper != nullptr ? *keeper : keeper_, runs_};
    Context ctx(req, res, service);
    handler(ctx);
    // The last argument turns exceptions off, so a body that is not JSON ends in a failed
    // comparison in the test and does not throw out of it.
    return {res.status, nlohmann::json::parse(res.body, nullptr, false)};
  }
  static http::Request form(std::map<std::string, std::string> values) {
    http::Request req;
    req.method = "POST";
    req.form.values = std::move(values);
    return req;
  }
  static http::Request withParams(std::map<std::string, std::string> params,
                                  std::string body = {}) {
    http::Request req;
    req.params = std::move(params);
    req.body = std::move(body);
    return req;
  }
  // Lists whatever lies directly in the base directory, so a leftover spool file would show up
  // here as well as a leftover session.
  std::set<std::string> sessions() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(base_.path())) names.insert(e.path().filename());
    return names;
  }
  // The manifest is pasted into a Python bytes literal. Tests therefore write "\\n", which arrives
  // as backslash and n and becomes a newline there; a single quote in the manifest would end the
  // literal early.
  void usePackage(const std::string& manifest) {
    platform_.package = scratch_ / "source.wex";
    testing::writeFixturePackage(platform_.package, "zip",
                                 "{'manifest.yml': b'" + manifest + "'}");
  }

  testing::ScopedTempDir base_;
  testing::ScopedTempDir scratch_;
  Settings settings_;
  FakePlatform platform_;
  // A budget of 2^40 bytes (1 TiB) is far beyond what these small packages need, so only a test
  // that passes its own keeper meets the limit.
  SessionKeeper keeper_{uint64_t{1} << 40, std::chrono::hours(1)};
  RunRegistry runs_;
};

TEST_F(HandlerTest, ClonesAreNumberedAfterTheHighestInstalledClone) {
  usePackage("package: org.a\\nname: A\\n");
  // 007 counts as 7; other bases and clones of clones do not count.
  platform_.installed = {"org.a", "org.a.clone1", "org.a.clone007", "org.a.clone2",
                         "org.b.clone50", "org.a.clone3.clone60"};
  // The highest number decides, not how many clones there are: three clones of org.a are
  // installed, but 007 makes the answer 7.
  auto highest = findMaxCloneIndex(platform_, "c", "org.a");
  ASSERT_TRUE(highest);
  EXPECT_EQ(*highest, 7);

  // Two clones after 7 are 7 + 1 and 7 + 2, so the names must carry 8 and 9.
  Answer a = call(cloneWex, form({{"pageId", "org.a"}, {"count", "2"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["files"], nlohmann::json({"org.a-clone8.wex", "org.a-clone9.wex"}));
  const std::string sid = a.body["sessionId"];
  // The whole request shares one session, whatever the count.
  EXPECT_EQ(sessions(), std::set<std::string>{sid});
  auto session = Session::open(sid);
  ASSERT_TRUE(session);
  EXPECT_TRUE(fs::is_regular_file(session->outputDir() / "org.a-clone8.wex"));
  EXPECT_TRUE(fs::is_regular_file(session->outputDir() / "org.a-clone9.wex"));
  EXPECT_EQ(testing::readAll(session->sourcePackage("org.a")),
            testing::readAll(platform_.package));
  // One fetch serves both clones.
  EXPECT_EQ(platform_.fetched, std::vector<std::string>{"org.a"});
}

TEST_F(HandlerTest, EveryFailureOfACloneOrSyncRunIsA500WhateverItsKind) {
  // The routes answer 500 for every failure of these steps, also when the error's kind has a
  // status of its own (a package that is not found is not a 404 of the route).
  platform_.listError = Error(ErrorKind::Unavailable, "qvx api not initialized");
  Answer listing = call(cloneWex, form({{"pageId", "org.a"}}));
  EXPECT_EQ(listing.status, 500);
  EXPECT_EQ(listing.body,
            nlohmann::json({{"error", "Failed to find max clone index: qvx api not initialized"}}));
  // The numbering comes before the download, so a failed listing must not have asked for the
  // package.
  EXPECT_TRUE(platform_.fetched.empty());

  // With the listing working again, the unset package makes fetchPackage fail with its NotFound
  // error. The 404 in the message is the platform's and must not become the status of the route.
  platform_.listError.reset();
  Answer fetch = call(cloneWex, form({{"pageId", "org.a"}}));
  EXPECT_EQ(fetch.status, 500);
  EXPECT_EQ(fetch.body,
            nlohmann::json({{"error", "Failed to get wex: failed to fetch app config, status: 404"}}));

  http::Request sync = withParams({}, R"({"sourcePageId": "org.a", "targetPageIds": ["org.a.clone2"]})");
  Answer synced = call(syncClonesHandler, sync);
  EXPECT_EQ(synced.status, 500);
  EXPECT_EQ(synced.body, nlohmann::json({{"error", "Failed to get source wex: failed to fetch "
                                                   "app config, status: 404"}}));
  // The fake fails before it creates a session, so anything found here would have been left by a
  // handler.
  EXPECT_TRUE(sessions().empty());
}

TEST_F(HandlerTest, WorkPastTheBudgetIsRefusedWith507AndLeavesNoSession) {
  usePackage("package: org.a\\n");
  // The budget is expressed in package sizes so that the limit does not depend on how large the
  // fixture turns out: one fetched copy plus two clones is 3 × size, three clones would need 4 ×
  // size.
  const uint64_t size = fs::file_size(platform_.package);
  // Room for the fetched copy and two clones, not three.
  SessionKeeper small(3 * size, std::chrono::hours(1));
  Answer three = call(cloneWex, form({{"pageId", "org.a"}, {"count", "3"}}), &small);
  EXPECT_EQ(three.status, 507);
  ASSERT_TRUE(three.body["error"].is_string());
  EXPECT_TRUE(three.body["error"].get<std::string>().starts_with("Not enough room for this work"))
      << three.body;
  EXPECT_TRUE(sessions().empty());

  // A sync to three targets needs the same room as three clones, so it has to be refused with the
  // same message.
  http::Request sync = withParams(
      {}, R"({"sourcePageId": "org.a", "targetPageIds": ["org.a.clone1", "org.a.clone2", "org.a.clone3"]})");
  Answer synced = call(syncClonesHandler, sync, &small);
  EXPECT_EQ(synced.status, 507);
  EXPECT_EQ(synced.body["error"], three.body["error"]);
  EXPECT_TRUE(sessions().empty());

  // This uses the same keeper as the two refused requests. It fits exactly, so it succeeds only if
  // those requests gave back all the room they had claimed.
  Answer two = call(cloneWex, form({{"pageId", "org.a"}, {"count", "2"}}), &small);
  EXPECT_EQ(two.status, 200) << two.body;
}

TEST_F(HandlerTest, UploadIsKeptAsTheSessionsSourceAndClonedUnderItsOwnName) {
  usePackage("package: org.a\\n");
  // The spool file lies in the session base directory, as an upload received by the server would,
  // so it can be moved into a session by a rename.
  const fs::path spool = base_ / ".upload-1";
  fs::copy_file(platform_.package, spool);
  http::Request req = form({{"count", "2"}});
  req.form.multipart = true;
  // The client sends a full path with a drive letter. Only the last part may count: "notes.wex"
  // gives the stored name original_notes.wex and, without its extension, the clone names
  // notes-clone1 and notes-clone2.
  req.form.files.push_back({"file", "C:/Users/x/notes.wex", spool, fs::file_size(spool), ""});
  Answer a = call(uploadHandler, req);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["files"], nlohmann::json({"notes-clone1.wex", "notes-clone2.wex"}));
  const std::string sid = a.body["sessionId"];
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(base_ / sid)) kept.insert(e.path().filename());
  // Compared as a whole set, so a stray extra file in the session fails the test too.
  EXPECT_EQ(kept, (std::set<std::string>{"original_notes.wex", "output"}));
  EXPECT_EQ(testing::readAll(base_ / sid / "original_notes.wex"),
            testing::readAll(platform_.package));
  EXPECT_FALSE(fs::exists(spool));  // moved, not copied
}

TEST_F(HandlerTest, InstallFromSession) {
  auto session = Session::create();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->makeOutputDir());
  // The content is no real package: the handler passes the path on and the fake does not open the
  // file.
  ASSERT_TRUE(writeFile(session->outputDir() / "a-clone1.wex", "pk"));
  struct Case {
    std::string sid;
    std::string file;
    int status;
    nlohmann::json body;
  };
  const nlohmann::json started = {{"file", "a-clone1.wex"},
                                  {"message", "Installation started successfully"}};
  // Names containing ".." are refused with 403 before any lookup, even "x..y", which could not
  // leave the directory. The all-zero id is well formed but belongs to no session, so it gets as
  // far as the lookup and ends in 404.
  const Case cases[] = {
      {"..", "a-clone1.wex", 403, {{"error", "Invalid parameters"}}},
      {session->id(), "..", 403, {{"error", "Invalid parameters"}}},
      {session->id(), "x..y", 403, {{"error", "Invalid parameters"}}},
      {session->id(), "missing.wex", 404, {{"error", "File not found"}}},
      {"0000000000000000", "a-clone1.wex", 404, {{"error", "File not found"}}},
      {session->id(), "a-clone1.wex", 200, started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid + "/" + c.file);
    // Cleared for each row, so that the count below belongs to this request alone.
    platform_.installs.clear();
    Answer a = call(installFromSessionHandler, withParams({{"sid", c.sid}, {"file", c.file}}));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(platform_.installs.size(), c.status == 200 ? 1u : 0u);
  }
  // The successful row is the last one in the table, so its path is still recorded after the loop.
  // Moving that row would break the checks below.
  ASSERT_EQ(platform_.installs.size(), 1u);
  EXPECT_EQ(platform_.installs[0], session->outputDir() / "a-clone1.wex");
  EXPECT_TRUE(platform_.installs[0].is_absolute());

  // A failed install is the route's 500, whatever its kind.
  platform_.installError = Error(ErrorKind::NotFound, "failed to install wex x: rpc error");
  Answer failed =
      call(installFromSessionHandler, withParams({{"sid", session->id()}, {"file", "a-clone1.wex"}}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, nlohmann::json({{"error", "failed to install wex x: rpc error"}}));
}

TEST_F(HandlerTest, SaveManifestChecksTheSessionAndThePageIdByTheirOwnRules) {
  auto session = Session::create();
  ASSERT_TRUE(session);
  // The manifest stays the same valid text, so the answers below differ only because of the two
  // ids.
  auto save = [&](const std::string& sid, const std::string& pageId) {
    nlohmann::json body = {{"manifest", "x: 1"}, {"pageId", pageId}};
    return call(saveManifestHandler, withParams({{"sid", sid}}, body.dump()));
  };
  Answer refused = save("..", "a");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, nlohmann::json({{"error", "Invalid session ID"}}));
  Answer slash = save(session->id(), "a/b");
  EXPECT_EQ(slash.status, 400);
  EXPECT_EQ(slash.body, nlohmann::json({{"error", "Invalid pageId"}}));
  // Both ids are well formed here, so only the lookup of the session can fail.
  Answer missing = save("0000000000000000", "a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, nlohmann::json({{"error", "Session not found"}}));
  // ".." inside a page id keeps it one file name: accepted here (the session holds no source
  // package, so the repack is what fails).
  Answer dots = save(session->id(), "a..b");
  EXPECT_EQ(dots.status, 500);
  EXPECT_TRUE(dots.body["error"].get<std::string>().starts_with("Failed to repack wex: "))
      << dots.body;
}

// statusFor answers with the kind's own status only if the caller lists that kind; otherwise it
// uses the fallback, which is 500 unless a third argument gives another. NotFound, for example, is
// 404 with {NotFound}, 500 with {} and 502 with {} and 502.
TEST(StatusFor, KindsMapOnlyWhereTheRouteAnswersThem) {
  struct Case {
    ErrorKind kind;
    int status;
  };
  const Case cases[] = {
      {ErrorKind::NotFound, 404}, {ErrorKind::Invalid, 400},     {ErrorKind::TooLarge, 413},
      {ErrorKind::NoSpace, 507},  {ErrorKind::Unavailable, 503}, {ErrorKind::Other, 500},
      {ErrorKind::Io, 500},       {ErrorKind::Cancelled, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Error e(c.kind, "x");
    EXPECT_EQ(statusOfKind(c.kind), c.status);
    EXPECT_EQ(statusFor(e, {c.kind}), c.status);
    EXPECT_EQ(statusFor(e, {}), 500);
    // The kind has to survive wrap(), or adding context to a message would change the status of
    // the answer.
    EXPECT_EQ(statusFor(wrap("context", e), {c.kind}, 502), c.status);
    EXPECT_EQ(statusFor(e, {}, 502), 502);
  }
  // A system error's kind comes from its errno, through any wrapping.
  const Error full = wrap("failed to save", systemError("write", "/x", ENOSPC));
  // ENOSPC becomes NoSpace, hence 507. The next line lists a different kind, so the same error
  // falls back to 500.
  EXPECT_EQ(statusFor(full, {ErrorKind::NoSpace}), 507);
  EXPECT_EQ(statusFor(full, {ErrorKind::NotFound}), 500);
}

}  // namespace
}  // namespace wex::web
