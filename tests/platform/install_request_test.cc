/*
 * Checks the exact bytes of the install request, the empty encoding of an application query, and
 * the choice of the server address. The message tests work on serialized bytes, so a changed field
 * number fails even where the C++ accessors still compile. The address test depends on the machine
 * it runs on and accepts more than one result.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "platform/install.h"
#include "platform/platform.h"
#include "platform_test_util.h"

namespace wex {
namespace {

TEST(InstallWEXRequest, CarriesTheURLAndWaitUnitDoneOnly) {
  std::string url = "http://10.0.0.2:8080/wex-install/abc/original_x.wex";
  std::string wire = installWEXRequest(url).SerializeAsString();
  // Field 1 (length-delimited): the URL; field 2 (varint): true; nothing else.
  std::string expected;
  expected.push_back('\x0a');
  // One byte can hold the length only below 128, where a varint needs no second byte; this URL has
  // 51.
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

namespace wex {
namespace {

TEST(GetServerAddress, SettingFirstElseANonLoopbackIPv4AddressElseLocalhost) {
  {
    testing::ScopedEnv set("SERVER_ADDRESS", "box.local");
    EXPECT_EQ(getServerAddress(), "box.local");
  }
  // An empty setting counts the same as none.
  for (std::optional<std::string> unset : {std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    testing::ScopedEnv cleared("SERVER_ADDRESS", unset);
    std::string address = getServerAddress();
    if (address == "localhost") continue;  // a host without IPv4 interfaces beyond loopback
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
  }
}

}  // namespace
}  // namespace wex
