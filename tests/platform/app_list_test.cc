/*
 * Checks the user id fallback and the conversion of an application record into a list item. The
 * item is compared as its whole JSON text, so key order and omitted keys count as much as the
 * values. A small helper builds records with just the two ids, and a test adds whatever else it
 * needs.
 */
#include <gtest/gtest.h>

#include "package_manager.pb.h"
#include "platform/platform.h"

namespace wex {
namespace {

TEST(GetUID, HeaderValueOrC) {
  EXPECT_EQ(getUID(""), "c");
  EXPECT_EQ(getUID("1000"), "1000");
}

AppInfo appInfo(const char* appid, const char* deployId) {
  AppInfo info;
  info.set_appid(appid);
  info.set_deploy_id(deployId);
  return info;
}

// The clone fields come from the deploy id, not from the appid: "org.example.notes.clone2" splits
// into the base "org.example.notes" and index 2, while "app-7" is only passed through.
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
  // Null is legal input. The three id keys drop out of the JSON, while title, version and the
  // clone fields stay with empty values.
  appListItem item = buildAppListItem(nullptr);
  EXPECT_EQ(toJson(item).dump(),
            R"j({"title":"","version":"","isClone":false,"basePackageId":"","cloneIndex":0})j");
}

}  // namespace
}  // namespace wex
