// Reading a descriptor file under its bound: the one reader of the pipeline and the editor.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "descriptor/descriptor.h"
#include "testing/test_util.h"

namespace wex {
namespace {

// Runs readDescriptorFile against four paths in a scratch directory and checks either the size of
// the text it returns or the exact message and kind of its error. The paths are set up before the
// table is built, because the expected messages contain their full names.
TEST(ReadDescriptorFile, BoundAndErrors) {
  testing::ScopedTempDir tmp;
  const std::string atLimit(kMaxDescriptorBytes, '#');
  ASSERT_TRUE(writeFile(tmp / "limit.yml", atLimit));
  // One byte past the bound, so this and the file above pin the limit as inclusive.
  ASSERT_TRUE(writeFile(tmp / "over.yml", atLimit + "#"));
  std::filesystem::create_directories(tmp / "dir.yml");
  struct Case {
    const char* file;
    std::string error;  // "" when the file is read
    ErrorKind kind;
  } cases[] = {
      {"limit.yml", "", ErrorKind::Other},
      {"over.yml",
       "read " + (tmp / "over.yml").native() +
           ": larger than 16 MiB, the limit for descriptor files",
       ErrorKind::TooLarge},
      {"missing.yml", "open " + (tmp / "missing.yml").native() + ": no such file or directory",
       ErrorKind::NotFound},
      {"dir.yml", "read " + (tmp / "dir.yml").native() + ": is a directory", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = readDescriptorFile(tmp / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(text->size(), kMaxDescriptorBytes);
      // Skips the error checks, since a successful result holds no error to read.
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
    EXPECT_EQ(text.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace wex
