/*
 * Pins how an error gets its kind and its text. A kind comes from an errno value, is named by the
 * code that makes the error, or is taken over from the cause when a wrapping layer names none.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace wex {
namespace {

// EACCES and EIO stand for errno values without a kind of their own, which become Io. An error
// made from text alone is Other.
TEST(ErrorKind, SystemErrorsTakeTheirKindFromErrno) {
  struct Case {
    int sysErrno;
    ErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::NotFound}, Case{ENOTDIR, ErrorKind::NotFound},
                        Case{EFBIG, ErrorKind::TooLarge}, Case{ENOSPC, ErrorKind::NoSpace},
                        Case{EDQUOT, ErrorKind::NoSpace}, Case{ECANCELED, ErrorKind::Cancelled},
                        Case{EACCES, ErrorKind::Io}, Case{EIO, ErrorKind::Io}}) {
    EXPECT_EQ(systemError("open", "/x", c.sysErrno).kind(), c.kind) << c.sysErrno;
  }
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
}

TEST(ErrorKind, WrappingKeepsTheCausesKindUnlessItNamesItsOwn) {
  const Error missing = systemError("open", "/x/manifest.yml", ENOENT);
  const Error read = wrap("failed to read manifest.yml", missing);
  EXPECT_EQ(read.kind(), ErrorKind::NotFound);
  EXPECT_EQ(read.message(),
            "failed to read manifest.yml: open /x/manifest.yml: "
            "no such file or directory");

  // Naming a kind changes only what kind() reports. isNotFound() still looks at the cause, so this
  // error is Invalid and not found at once.
  const Error invalid = wrap(ErrorKind::Invalid, "not a package", read);
  EXPECT_EQ(invalid.kind(), ErrorKind::Invalid);
  EXPECT_EQ(invalid.sysErrno(), ENOENT);  // the cause stays reachable
  EXPECT_TRUE(invalid.isNotFound());
  // The nearest named kind wins: Invalid, not the NotFound further down.
  EXPECT_EQ(wrap("outer", invalid).kind(), ErrorKind::Invalid);

  // A kind set on the innermost error shows through layers that name none.
  const Error tooMany(ErrorKind::TooLarge, "too many targets");
  EXPECT_EQ(wrap("b", wrap("a", tooMany)).kind(), ErrorKind::TooLarge);
  auto failed = []() -> Status { return fail(ErrorKind::Unavailable, "no answer"); }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(failed.error().message(), "no answer");
}

}  // namespace
}  // namespace wex
