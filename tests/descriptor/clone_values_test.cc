#include <gtest/gtest.h>

#include "descriptor/descriptor.h"

namespace wex {
namespace {

TEST(CloneValues, IdAndSuffix) {
  EXPECT_EQ(cloneID("org.example.notes", 3), "org.example.notes.clone3");
  EXPECT_EQ(cloneID("", 7), ".clone7");
  EXPECT_EQ(cloneID("a$1\\b", 12), "a$1\\b.clone12");
  EXPECT_EQ(cloneSuffix(3), "-clone3");
  EXPECT_EQ(cloneSuffix(999), "-clone999");
  EXPECT_EQ(cloneSuffix(INT64_MAX), "-clone9223372036854775807");
  EXPECT_EQ(cloneID("a.b", 5000000000), "a.b.clone5000000000");
}

TEST(FormatNamePattern, Table) {
  struct Case {
    const char* pattern;
    int64_t index;
    const char* want;
  } cases[] = {
      {" (Clone %d)", 3, " (Clone 3)"},
      {"%d", 12, "12"},
      {"", 1, ""},
      {" copy", 2, " copy"},           // no placeholder: copied as it stands
      {"%d-%d", 4, "4-%!d(MISSING)"},  // a second "%d" has no value
      {" %d%% done", 5, " 5% done"},   // "%%" is one "%"
      {"%%d", 6, "%d"},                // "%%" then a plain "d"
      {" %s and %d", 7, " %s and 7"},  // other verbs are left alone
      {"%x %5d %", 8, "%x %5d %"},     // so are widths and a lone "%" at the end
      {"{} {0} %n", 9, "{} {0} %n"},   // no format-string syntax of any library
      {" 副本%d", 10, " 副本10"},
      {"%d", 9000000000, "9000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(formatNamePattern(c.pattern, c.index), c.want);
  }
}

}  // namespace
}  // namespace wex
