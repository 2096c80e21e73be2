#include <gtest/gtest.h>

#include "platform/install.h"

namespace wex {
namespace {

TEST(InstallWEXRequest, CarriesTheURLAndWaitUnitDoneOnly) {
  std::string url = "http://10.0.0.2:8080/wex-install/abc/original_x.wex";
  std::string wire = installWEXRequest(url).SerializeAsString();
  // Field 1 (length-delimited): the URL; field 2 (varint): true; nothing else.
  std::string expected;
  expected.push_back('\x0a');
  expected.push_back(static_cast<char>(url.size()));
  expected += url;
  expected += std::string("\x10\x01", 2);
  EXPECT_EQ(wire, expected);
}

TEST(QueryApplicationRequest, EmptyEncodesToNothingAndEmptyResponseHasNoApps) {
  EXPECT_EQ(cloud::tessaro::apis::sys::QueryApplicationRequest().SerializeAsString(), "");
  cloud::tessaro::apis::sys::QueryApplicationResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.info_list_size(), 0);
}

}  // namespace
}  // namespace wex
