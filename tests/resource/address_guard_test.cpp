/*
 * Checks which IP addresses count as public and which urls are accepted on that basis. The first
 * test feeds address literals through IpAddress::parse into is_public_ip. The other two start from
 * the url parser: one compares the error message of assert_public_https_url for a table of urls,
 * the other looks at the port and addresses that check_public_https_url hands back. The tests
 * share no state, and apart from localhost their hosts are literal addresses, so they need no name
 * server.
 */
#include "ventrel/resource/address_guard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ventrel/support/quoted.hpp"

namespace {

using namespace ventrel::resource;

// The edges of every refused block, the public addresses beside them, and IPv4 addresses
// carried inside IPv6 ones.
TEST(IsPublicIp, RefusesEveryBlockThatIsNotGloballyReachable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4
      {"0.0.0.0", false},
      {"0.0.0.1", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.64.0.1", false},
      {"100.100.100.200", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"128.0.0.1", true},
      {"169.254.0.1", false},
      {"169.254.169.254", false},
      {"169.253.255.255", true},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.8", false},
      {"192.0.0.9", false},
      {"192.0.0.170", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.2.1", false},
      {"192.0.3.1", true},
      {"192.31.196.1", true},
      {"192.52.193.1", true},
      {"192.167.255.255", true},
      {"192.168.1.5", false},
      {"192.169.0.1", true},
      {"192.175.48.1", true},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"198.51.101.7", true},
      {"203.0.113.9", false},
      {"203.0.114.9", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.254", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      // IPv6
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"1::", false},
      {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::1", false},
      {"1fff:ffff::1", false},
      {"2000::1", true},
      {"2001:1::1", false},
      {"2001:1::2", false},
      {"2001:2::1", false},
      {"2001:3::1", true},
      {"2001:4:112::1", true},
      {"2001:10::1", false},
      {"2001:20::1", true},
      {"2001:30::1", true},
      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"2001:db7:ffff::1", true},
      {"2001:db8::1", false},
      {"2001:db8:ffff::1", false},
      {"2001:db9::1", true},
      {"2606:4700::1111", true},
      {"2620:4f:8000::1", true},
      {"3ffe:ffff::1", true},
      {"3fff::1", false},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"4000::1", false},
      {"5f00::1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe00::1", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", false},
      {"ff00::1", false},
      {"ff02::1", false},
      // IPv4 carried in IPv6, judged as IPv4.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:0.0.0.0", false},
      {"::127.0.0.1", false},
      {"::169.254.169.254", false},
      {"::8.8.8.8", true},
      {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:169.254.169.254", false},
      {"::ffff:0:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:0:1::808:808", false},
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1:ffff::1", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:7f00:1::", false},
      {"2002:c0a8:105:1::1", false},
      {"2002:808:808::1", true},
      // Teredo: server 65.54.227.120, client 192.0.2.45, 8.8.8.8 or 169.254.169.254
      // (bit-inverted in the last 32 bits); a private server.
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},
      {"2001:0:4136:e378:8000:63bf:5601:5601", false},
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},
      {"2001:0:4136:e378:8000:63bf:ffff:fffe", false},
  };
  for (const auto& c : cases) {
    const auto ip = IpAddress::parse(c.address);
    // The rows all report from the same source line, so the literal is streamed to tell which one
    // failed.
    EXPECT_TRUE(ip) << c.address;
    // The failed parse is already recorded above; skipping the row avoids dereferencing an empty
    // result and lets the remaining rows run.
    if (!ip) continue;
    EXPECT_EQ(is_public_ip(*ip), c.is_public) << c.address;
  }
}

TEST(AssertPublicHttpsUrl, SchemeHostAndResolvedAddresses) {
  struct Case {
    const char* url;
    const char* failure;  // empty: passes
  };
  const Case cases[] = {
      {"http://8.8.8.8/", "only https:// resource urls are allowed"},
      {"ftp://8.8.8.8/", "only https:// resource urls are allowed"},
      {"HTTPS://8.8.8.8/x", ""},
      {"https://8.8.8.8:8443/x", ""},
      {"https://[2606:4700::1111]/x", ""},
      {"https://127.0.0.1/", "resource host 127.0.0.1 resolves to a non-public address"},
      {"https://10.1.2.3/", "resource host 10.1.2.3 resolves to a non-public address"},
      {"https://169.254.169.254/latest",
       "resource host 169.254.169.254 resolves to a non-public address"},
      {"https://[::1]/", "resource host [::1] resolves to a non-public address"},
      {"https://[::ffff:127.0.0.1]/",
       "resource host [::ffff:7f00:1] resolves to a non-public address"},
      {"https://100.100.100.200/latest",
       "resource host 100.100.100.200 resolves to a non-public address"},
      {"https://[64:ff9b::169.254.169.254]/latest",
       "resource host [64:ff9b::a9fe:a9fe] resolves to a non-public address"},
      {"https://[2002:a9fe:a9fe::]/",
       "resource host [2002:a9fe:a9fe::] resolves to a non-public address"},
      {"https://[::ffff:0:a9fe:a9fe]/",
       "resource host [::ffff:0:a9fe:a9fe] resolves to a non-public address"},
      {"https://[2001:0:4136:e378:8000:63bf:5601:5601]/",
       "resource host [2001:0:4136:e378:8000:63bf:5601:5601] resolves to a non-public address"},
      {"https://0.1.2.3/", "resource host 0.1.2.3 resolves to a non-public address"},
      {"https://[64:ff9b::8.8.8.8]/x", ""},
      // Decimal and hexadecimal forms are normalised by the URL parser first.
      {"https://2130706433/", "resource host 127.0.0.1 resolves to a non-public address"},
      {"https://0x7f.1/", "resource host 127.0.0.1 resolves to a non-public address"},
      // The machine's hosts file maps this name to the loopback addresses.
      {"https://localhost/", "resource host localhost resolves to a non-public address"},
  };
  for (const auto& c : cases) {
    const auto url = ventrel::url::parse(c.url);
    EXPECT_TRUE(url) << c.url;
    if (!url) continue;
    const auto result = assert_public_https_url(*url);
    // Success maps to an empty string, so one comparison covers both directions: a url wrongly
    // refused shows its message, and one wrongly accepted shows an empty string against the
    // expected message.
    EXPECT_EQ(result ? "" : result.error().message, c.failure) << c.url;
  }
}

// The checked result carries what was resolved, not just a yes or no, so this test pins down the
// port and the address list a caller gets.
TEST(AssertPublicHttpsUrl, ExplicitPortIsResolvedWithTheHost) {
  const auto checked = check_public_https_url(*ventrel::url::parse("https://8.8.8.8:8443/x"));
  ASSERT_TRUE(checked);
  // The port must come from the url; falling back to the https default would give 443.
  EXPECT_EQ(checked->port, 8443);
  // A literal address stands for itself alone, hence one entry. The size is asserted, not just
  // expected, because the next line indexes the first element.
  ASSERT_EQ(checked->addresses.size(), 1u);
  EXPECT_EQ(checked->addresses[0].to_string(), "8.8.8.8");
}

}  // namespace
