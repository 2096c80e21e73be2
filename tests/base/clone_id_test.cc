// The clone-id scheme: making, splitting and the highest number in use.
#include "base/clone_id.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wex {
namespace {

TEST(ParseCloneAppID, SplitsAtTheLastCloneSuffix) {
  struct Case {
    const char* id;
    bool isClone;
    const char* base;
    int64_t index;
  };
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
    SCOPED_TRACE(c.id);
    CloneAppInfo info = parseCloneAppID(c.id);
    EXPECT_EQ(info.IsClone, c.isClone);
    EXPECT_EQ(info.BasePackageID, c.base);
    EXPECT_EQ(info.CloneIndex, c.index);
  }
}

TEST(ParseCloneAppID, InvalidUtf8InTheBaseIsNotAClone) {
  // The base matches any character but a line break, and a character is valid UTF-8.
  for (const char* id : {"a\xFF.clone2", "\xC3.clone2", "a\xE2\x82.clone2"}) {
    SCOPED_TRACE(id);
    CloneAppInfo info = parseCloneAppID(id);
    EXPECT_FALSE(info.IsClone);
    EXPECT_EQ(info.BasePackageID, id);
  }
  CloneAppInfo accented = parseCloneAppID("caf\xC3\xA9.clone4");
  EXPECT_TRUE(accented.IsClone);
  EXPECT_EQ(accented.BasePackageID, "caf\xC3\xA9");
  EXPECT_EQ(accented.CloneIndex, 4);
  // A NUL byte is a character like any other.
  CloneAppInfo nul = parseCloneAppID(std::string("a\0b.clone5", 10));
  EXPECT_TRUE(nul.IsClone);
  EXPECT_EQ(nul.BasePackageID, std::string("a\0b", 3));
}

TEST(MakeCloneID, AppendsTheSuffixAndParsesBack) {
  EXPECT_EQ(makeCloneID("org.example.notes", 3), "org.example.notes.clone3");
  EXPECT_EQ(makeCloneID("a.clone2", 10), "a.clone2.clone10");
  EXPECT_EQ(makeCloneID("a", INT64_MAX), "a.clone9223372036854775807");
  // What is made is read back as made: the same base and number.
  for (int64_t n : {int64_t{1}, int64_t{9}, int64_t{10}, int64_t{999}, INT64_MAX}) {
    for (const char* base : {"org.example.notes", "x", "a.clone1", "a b"}) {
      SCOPED_TRACE(std::string(base) + " " + std::to_string(n));
      CloneAppInfo info = parseCloneAppID(makeCloneID(base, n));
      EXPECT_TRUE(info.IsClone);
      EXPECT_EQ(info.BasePackageID, base);
      EXPECT_EQ(info.CloneIndex, n);
    }
  }
}

TEST(CloneNumberOf, CountsLeadingZerosAndZeroButOnlyOfTheExactBase) {
  struct Case {
    const char* id;
    bool has;
    int64_t number;
  };
  const Case cases[] = {
      {"org.a.clone3", true, 3},
      {"org.a.clone007", true, 7},  // leading zeros count
      {"org.a.clone0", true, 0},
      {"org.a.clone9223372036854775807", true, INT64_MAX},
      {"org.a.clone9223372036854775808", false, 0},  // past int64
      {"org.a.clone18446744073709551616", false, 0},  // past 64 bits
      {"org.a.clone", false, 0},                      // no digits
      {"org.a.clone3x", false, 0},
      {"org.a.clone-3", false, 0},
      {"org.a.clone+3", false, 0},
      {"org.a.clone 3", false, 0},
      {"org.a", false, 0},
      {"org.ab.clone3", false, 0},         // another base that starts alike
      {"orgXa.clone3", false, 0},          // "." is literal, not "any character"
      {"org.a.clone1.clone2", false, 0},   // a clone of a clone has another base
      {"xorg.a.clone3", false, 0},
      {"org.a.Clone3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<int64_t> n = cloneNumberOf(c.id, "org.a");
    EXPECT_EQ(n.has_value(), c.has);
    if (n) {
      EXPECT_EQ(*n, c.number);
    }
  }
  EXPECT_EQ(cloneNumberOf("org.a.clone1.clone2", "org.a.clone1"), 2);
}

TEST(HighestCloneIndex, TakesTheHighestOfTheBaseOnly) {
  const std::vector<std::string> ids = {"org.a",          "org.a.clone1",  "org.a.clone2",
                                        "org.a.clone5",   "org.b.clone90", "org.a.clone05x",
                                        "org.a.clone1.clone40"};
  EXPECT_EQ(highestCloneIndex(ids, "org.a"), 5);
  EXPECT_EQ(highestCloneIndex(ids, "org.b"), 90);
  EXPECT_EQ(highestCloneIndex(ids, "org.a.clone1"), 40);
  EXPECT_EQ(highestCloneIndex(ids, "org.c"), 0);
  EXPECT_EQ(highestCloneIndex({}, "org.a"), 0);
  // "007" counts as 7 and beats 5; "0" never raises the highest.
  const std::vector<std::string> padded = {"org.a.clone0", "org.a.clone007", "org.a.clone5"};
  EXPECT_EQ(highestCloneIndex(padded, "org.a"), 7);
  EXPECT_EQ(highestCloneIndex(std::vector<std::string>{"org.a.clone0"}, "org.a"), 0);
  // A number past int64 is skipped, not taken as the highest.
  const std::vector<std::string> huge = {"org.a.clone99999999999999999999", "org.a.clone4"};
  EXPECT_EQ(highestCloneIndex(huge, "org.a"), 4);
}

}  // namespace
}  // namespace wex
