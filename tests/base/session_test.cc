// Sessions: the layout below the base directory, and the checks of names from requests.
#include "base/session.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace wex {
namespace {
namespace fs = std::filesystem;

// The base directory is a setting shared by the whole process. Each test points it at its own
// temporary folder, and TearDown clears it before base_ is destroyed, so no later test inherits a
// path that is gone.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { setSessionBaseDir(base_.path()); }
  void TearDown() override { setSessionBaseDir({}); }

  testing::ScopedTempDir base_;
};

// Nothing has been made below the base here, so open() succeeds for an id without a folder: it
// checks the id, not the disk. sourcePackage adds ".wex" to a page id, while uploadedSource keeps
// the file name it is given.
TEST_F(SessionTest, LayoutBelowTheBase) {
  auto session = Session::open("0123456789abcdef");
  ASSERT_TRUE(session) << session.error().message();
  const fs::path dir = base_ / "0123456789abcdef";
  EXPECT_EQ(session->id(), "0123456789abcdef");
  EXPECT_EQ(session->dir(), dir);
  EXPECT_EQ(session->sourcePackage("org.example.notes"), dir / "original_org.example.notes.wex");
  EXPECT_EQ(session->uploadedSource("My App.wex"), dir / "original_My App.wex");
  EXPECT_EQ(session->outputDir(), dir / "output");
  EXPECT_EQ(session->bundle(), dir / "all_clones.zip");
  auto file = session->outputFile("notes-clone1.wex");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir / "output" / "notes-clone1.wex");
  EXPECT_EQ(sourceFileName("x.wex"), "original_x.wex");
}

TEST_F(SessionTest, FreshIdsAreNewAndMadeOnlyWhenAsked) {
  // fresh() only picks an id. The folder appears with make(), which is why exists() answers false
  // until then, as a value and not as an error.
  Session a = Session::fresh();
  Session b = Session::fresh();
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 16u);
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos) << a.id();
  EXPECT_EQ(a.dir(), base_ / a.id());
  EXPECT_FALSE(fs::exists(a.dir()));
  auto exists = a.exists();
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  ASSERT_TRUE(a.make());
  EXPECT_TRUE(fs::is_directory(a.dir()));
  exists = a.exists();
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  // Making the folder twice is an error, so an id that is already taken on disk is reported and
  // its folder is not silently shared.
  Status again = a.make();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mkdir " + a.dir().native() + ": file exists");

  auto made = Session::create();
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(made->dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner's bits are checked, since the umask may take away the others.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(SessionTest, CreateWithoutABaseIsTheMkdirError) {
  // The folder "missing" is never made, and create() does not make parents, so its mkdir fails
  // with ENOENT, which maps to NotFound.
  setSessionBaseDir(base_ / "missing");
  auto made = Session::create();
  ASSERT_FALSE(made);
  // The id after the slash is random, so only the start of the message can be compared.
  EXPECT_TRUE(made.error().message().starts_with("mkdir " + (base_ / "missing").native() + "/"));
  EXPECT_EQ(made.error().kind(), ErrorKind::NotFound);
}

// Unlike make(), makeOutputDir() and remove() may be repeated: a folder already there, or already
// gone, counts as success. remove() takes the contents along, nested folders included.
TEST_F(SessionTest, OutputFolderAndRemoval) {
  auto session = Session::create();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->makeOutputDir());
  ASSERT_TRUE(session->makeOutputDir());  // already there: fine
  EXPECT_TRUE(fs::is_directory(session->outputDir()));
  testing::writeTree(session->outputDir(), {{"a.wex", "a"}, {"deep/b.wex", "b"}});
  ASSERT_TRUE(session->remove());
  EXPECT_FALSE(fs::exists(session->dir()));
  EXPECT_TRUE(session->remove());  // gone already: fine

  // An output folder whose place is taken by a file cannot be made.
  auto other = Session::create();
  ASSERT_TRUE(other);
  // A plain file under the name "output" makes mkdir fail as an existing folder would, so
  // makeOutputDir() has to tell the two apart.
  testing::writeTree(other->dir(), {{"output", "x"}});
  Status made = other->makeOutputDir();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("mkdir " + other->outputDir().native()))
      << made.error().message();
  other->removeQuietly();
  EXPECT_FALSE(fs::exists(other->dir()));
}

// A value is refused when it is "." or holds ".." anywhere, so "..." is refused and ".hidden" is
// not. The same table runs through isRefusedPathValue, Session::open and outputFile, which must
// agree on each row; only the message differs.
TEST_F(SessionTest, PathValuesThatCouldClimbAreRefused) {
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {".", true},
      {"..", true},
      {"a..b", true},  // ".." anywhere
      {"x..", true},
      {"..x", true},
      {"0123456789abcdef", false},
      {".hidden", false},
      {"a.b", false},
      {"...", true},
      {"", false},  // the router never gives an empty segment
      {std::string("a\0b", 3), false},  // a NUL names no file; the lookup fails on its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isRefusedPathValue(c.value), c.refused);
    auto session = Session::open(c.value);
    EXPECT_EQ(!session, c.refused);
    if (!session) {
      EXPECT_EQ(session.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(session.error().message(), "invalid session id: " + c.value);
    }
    // outputFile needs a session that opened, and open() has just failed for the refused values,
    // so a known good id is used here.
    auto ok = Session::open("0123456789abcdef");
    ASSERT_TRUE(ok);
    auto file = ok->outputFile(c.value);
    EXPECT_EQ(!file, c.refused);
    if (!file) {
      EXPECT_EQ(file.error().message(), "invalid file name: " + c.value);
    }
  }
}

// Within a session the id is only a part of one file name: "a..b" becomes "original_a..b.wex",
// where the dots cannot climb. A slash would split that name and a NUL would end it early, so both
// are refused. For a fetch ".." is refused too, which makes that rule the stricter one in this
// table.
TEST(CheckPageID, TheRuleOfEachUse) {
  struct Case {
    std::string pageId;
    bool refusedInSession;
    bool refusedFetched;
  };
  const Case cases[] = {
      {"org.example.notes", false, false},
      {"a b#c?d%e", false, false},
      {"a..b", false, true},  // one file name, but the fetch refuses ".." anywhere
      {"..", false, true},
      {"../secret", true, true},
      {"a/b", true, true},
      {"/etc/passwd", true, true},
      {std::string("a\0b", 3), true, true},
      {".", false, false},  // "original_..wex" is one file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageId);
    Status inSession = checkPageID(c.pageId, PageIdUse::kInSession);
    Status fetched = checkPageID(c.pageId, PageIdUse::kFetched);
    EXPECT_EQ(!inSession, c.refusedInSession);
    EXPECT_EQ(!fetched, c.refusedFetched);
    // Both uses must give the same message and kind, so the error does not tell which rule refused
    // the id. An accepted status is skipped because it carries no error to read.
    for (const Status* s : {&inSession, &fetched}) {
      if (*s) continue;
      EXPECT_EQ(s->error().message(), "invalid page id: " + c.pageId);
      EXPECT_EQ(s->error().kind(), ErrorKind::Invalid);
    }
  }
}

}  // namespace
}  // namespace wex
