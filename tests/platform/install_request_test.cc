#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>
#include <vector>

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

// A fabricated interface list, in the order given.
class InterfaceList {
 public:
  void addV4(const char* address) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    add(reinterpret_cast<sockaddr*>(&a));
  }
  void addV6(const char* address) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    add(reinterpret_cast<sockaddr*>(&a));
  }
  void addNoAddress() { add(nullptr); }
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  void add(sockaddr* address) {
    ifaddrs e{};
    e.ifa_addr = address;
    entries_.push_back(e);
  }
  std::deque<sockaddr_in> v4_;  // deques: addresses stay where they are
  std::deque<sockaddr_in6> v6_;
  std::vector<ifaddrs> entries_;
};

TEST(FirstServerAddress, FirstNonLoopbackIPv4InListOrder) {
  {
    InterfaceList l;
    l.addNoAddress();
    l.addV4("127.0.0.1");
    l.addV6("fe80::1");
    l.addV4("192.168.1.20");
    l.addV4("10.0.0.2");
    EXPECT_EQ(firstServerAddress(l.head()), "192.168.1.20");
  }
  {
    InterfaceList l;  // only IPv6 besides loopback
    l.addV4("127.0.0.1");
    l.addV4("127.1.2.3");
    l.addV6("2001:db8::1");
    EXPECT_EQ(firstServerAddress(l.head()), "localhost");
  }
  EXPECT_EQ(firstServerAddress(nullptr), "localhost");
}

TEST(GetServerAddress, SettingFirstElseANonLoopbackIPv4AddressElseLocalhost) {
  {
    testing::ScopedEnv set("SERVER_ADDRESS", "box.local");
    EXPECT_EQ(getServerAddress(), "box.local");
  }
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
