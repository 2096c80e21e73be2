/*
 * Checks how an id is split into a base package and a clone number, then how that split shows up
 * in list items built from application records. The split is driven by a table whose rows pair an
 * id with the expected flag, base and index, while the item tests compare complete JSON text. The
 * tests use no fixture and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "package_manager.pb.h"
#include "platform/platform.h"

namespace wex {
namespace {

TEST(ParseCloneAppID, SplitsAtTheLastCloneSuffix) {
  // For a rejected id the base is the whole id unchanged and the index is 0, so a caller can use
  // the base without looking at the flag first.
  struct Case {
    const char* id;
    bool isClone;
    const char* base;
    int64_t index;
  };
  // An accepted id is a non-empty base, ".clone" in lower case, and digits without a leading zero
  // up to the end of the text. The limit is INT64_MAX: 9223372036854775807 is still a clone
  // number, and one more makes the id an ordinary one instead of a clamped or wrapped number.
  const Case cases[] = {
      {"org.example.notes.clone3", true, "org.example.notes", 3},
      {"org.example.notes.clone1.clone3", true, "org.example.notes.clone1", 3},  // nested
      {"org.example.notes.clone10", true, "org.example.notes", 10},
      {"a.clone9223372036854775807", true, "a", INT64_MAX},
      {"x.clone1", true, "x", 1},
      {"org.example.notes", false, "org.example.notes", 0},
      {"org.example.notes.clone0", false, "org.example.notes.clone0", 0},    // zero
      {"org.example.notes.clone01", false, "org.example.notes.clone01", 0},  // leading zero
      {"org.example.notes.clone", false, "org.example.notes.clone", 0},      // no digits
      {".clone1", false, ".clone1", 0},                                      // no base
      {"org.example.notes.clone3x", false, "org.example.notes.clone3x", 0},  // text after
      {"org.example.notes.clone3.", false, "org.example.notes.clone3.", 0},
      {"org.example.notes-clone3", false, "org.example.notes-clone3", 0},
      {"org.example.notes.Clone3", false, "org.example.notes.Clone3", 0},
      // More digits than a signed 64-bit integer holds.
      {"a.clone9223372036854775808", false, "a.clone9223372036854775808", 0},
      {"a.clone12345678901234567890", false, "a.clone12345678901234567890", 0},  // 20 digits
      {"a\n.clone2", false, "a\n.clone2", 0},  // "." never matches a line break
      {"a.clone2\n", false, "a.clone2\n", 0},  // "$" is the end of the text only
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    // Puts the id into a failure message, since the rows share the same three checks.
    SCOPED_TRACE(c.id);
    CloneAppInfo info = parseCloneAppID(c.id);
    EXPECT_EQ(info.IsClone, c.isClone);
    EXPECT_EQ(info.BasePackageID, c.base);
    EXPECT_EQ(info.CloneIndex, c.index);
  }
}

TEST(GetUID, HeaderValueOrC) {
  EXPECT_EQ(getUID(""), "c");
  EXPECT_EQ(getUID("1000"), "1000");
}

// Title, version and icon stay unset, so a test that does not fill them sees what absent fields
// turn into.
AppInfo appInfo(const char* appid, const char* deployId) {
  AppInfo info;
  info.set_appid(appid);
  info.set_deploy_id(deployId);
  return info;
}

TEST(BuildAppListItem, FillsFromTheRecordAndTheCloneSplit) {
  AppInfo info = appInfo("app-7", "org.example.notes.clone2");
  info.set_title("Notes (Clone 2)");
  info.set_version("1.0.0");
  info.set_icon("data:image/png;base64,AAAA");
  appListItem item = buildAppListItem(&info);
  EXPECT_EQ(toJson(item).dump(),
            R"j({"title":"Notes (Clone 2)","version":"1.0.0","icon":"data:image/png;base64,AAAA",)j"
            R"j("appid":"app-7","package":"org.example.notes.clone2",)j"
            R"j("deploy_id":"org.example.notes.clone2","isClone":true,)j"
            R"j("basePackageId":"org.example.notes","cloneIndex":2})j");
}

// With the deploy id standing in for the appid, the keys appid, package and deploy_id carry the
// same text.
TEST(BuildAppListItem, EmptyAppIDFallsBackToDeployIDAndAbsentFieldsAreOmitted) {
  AppInfo info = appInfo("", "org.example.board");
  appListItem item = buildAppListItem(&info);
  // No title: the key stays with an empty text; no icon: no key at all.
  EXPECT_EQ(toJson(item).dump(),
            R"j({"title":"","version":"","appid":"org.example.board",)j"
            R"j("package":"org.example.board","deploy_id":"org.example.board",)j"
            R"j("isClone":false,"basePackageId":"org.example.board","cloneIndex":0})j");
}

TEST(BuildAppListItem, NoRecordGivesAnEmptyNonClone) {
  appListItem item = buildAppListItem(nullptr);
  EXPECT_EQ(toJson(item).dump(),
            R"j({"title":"","version":"","isClone":false,"basePackageId":"","cloneIndex":0})j");
}

}  // namespace
}  // namespace wex
