#include "host/http_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ForwardedClient, IsTheLastHopNoTrustedProxyAdded) {
  const std::vector<std::string> trusted{"10.0.0.1", "10.0.0.2", "2001:db8::1"};
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For fields in order
    std::string client;
  };
  const Case cases[] = {
      {"a peer that is no proxy is the client", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"a proxy without the header is the client", "10.0.0.1", {}, "10.0.0.1"},
      {"one hop", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"what the client wrote itself is skipped",
       "10.0.0.1",
       {"6.6.6.6, 198.51.100.1"},
       "198.51.100.1"},
      {"trusted hops are passed over", "10.0.0.1", {"198.51.100.1,10.0.0.2"}, "198.51.100.1"},
      {"fields are read in order", "10.0.0.1", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
      {"all trusted: the furthest", "10.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"a malformed hop stops the walk", "10.0.0.1", {"198.51.100.1, junk, 10.0.0.2"}, "10.0.0.2"},
      {"a malformed last hop leaves the proxy", "10.0.0.1", {"198.51.100.1, unknown"}, "10.0.0.1"},
      {"an empty hop is malformed", "10.0.0.1", {"198.51.100.1,,10.0.0.2"}, "10.0.0.2"},
      {"IPv6 in its canonical spelling", "2001:db8::1", {"2001:DB8:0::5"}, "2001:db8::5"},
      {"IPv4 mapped into IPv6 is IPv4", "10.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"a port is no address", "10.0.0.1", {"198.51.100.1:443"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    ventrel::server::Headers headers{{"Host", "h"}};
    for (const auto& value : c.forwarded) headers.emplace_back("X-Forwarded-For", value);
    EXPECT_EQ(host::forwarded_client(c.peer, headers, trusted), c.client) << c.name;
  }
}

}  // namespace
