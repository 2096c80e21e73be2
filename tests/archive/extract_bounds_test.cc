// The counters and texts of the extraction bounds.
#include "archive/extract_bounds.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

// 10240 / 1024 gives 10.0 KiB, while one byte less is still printed in full. The largest value is
// just under 16 EiB and rounds up to it.
TEST(FormatBytes, ExactBelowTenKiBThenOneDecimal) {
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},           {10239, "10239 bytes"},           {10240, "10.0 KiB"},
      {1536 * 1024, "1.5 MiB"}, {uint64_t{16} << 30, "16.0 GiB"}, {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatBytes(c.bytes), c.want);
  }
}

TEST(UnpackCounter, HoldsEachEntryToItsSizeAndAllToTheLimit) {
  UnpackCounter counter(100);
  ASSERT_TRUE(counter.add("a", 60, 0, 60));
  // The arguments after the name are the declared size, the bytes already written and the bytes to
  // add.
  auto over = counter.add("b", 10, 0, 11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "entry b holds more than its declared 10 bytes");
  // Passes only because the refused 11 bytes were not counted: 60 + 30 + 10 makes exactly 100.
  ASSERT_TRUE(counter.add("b", 40, 0, 30));
  ASSERT_TRUE(counter.add("b", 40, 30, 10));  // exactly at the limit
  auto beyond = counter.add("c", 5, 0, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "package unpacks to more than the limit of 100 bytes (WEX_CLONER_MAX_UNPACKED_BYTES)");
}

}  // namespace
}  // namespace wex
