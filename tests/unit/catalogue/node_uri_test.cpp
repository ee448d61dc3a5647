#include "catalogue/node_uri.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(NodeUri, Socks5WithEncodedCredentials) {
  std::string error;
  auto p = parseNodeUri("socks5://us%40er:p%3Ass@proxy.example:1080", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->type, kNodeSocks5);
  EXPECT_EQ(p->server, "proxy.example");
  EXPECT_EQ(p->server_port, 1080);
  EXPECT_EQ(p->username, "us@er");
  EXPECT_EQ(p->password, "p:ss");
}

TEST(NodeUri, Socks4AndCase) {
  std::string error;
  auto p = parseNodeUri("SOCKS4://10.1.2.3:1081", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->type, kNodeSocks4);
  EXPECT_EQ(p->server, "10.1.2.3");
  EXPECT_TRUE(p->username.empty());
}

TEST(NodeUri, Ipv6AddressWithoutBrackets) {
  std::string error;
  auto p = parseNodeUri("socks5://u:pw@[fd00::1]:1080", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->server, "fd00::1");
  EXPECT_EQ(p->server_port, 1080);
  EXPECT_EQ(p->username, "u");
  p = parseNodeUri("ss://aes-128-gcm:pw@[::1]:8388", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->server, "::1");
}

TEST(NodeUri, RejectsMalformed) {
  for (const char* bad :
       {"", "garbage", "socks5://", "socks5://host", "socks5://host:0", "socks5://host:99999", "http://host:80",
        "socks5://host:1080/path", "socks4://u:p@host:1080", "socks5://[fe80::1%25eth0]:1080"}) {
    std::string error;
    EXPECT_FALSE(parseNodeUri(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace vantor
